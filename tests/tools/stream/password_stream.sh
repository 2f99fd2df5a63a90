. "$(dirname "$0")/helpers.sh"
/usr/bin/python3 "$here/server.py" serve "$dir/scene.nut" "$dir/port" cam 'pa:ss w0rd!' & server=$!
await '[ -s "$dir/port" ]' || exit 90
PATH="$dir/wrap:$PATH" timeout 60 "$2" "http://127.0.0.1:$(cat "$dir/port")/cam.nut" --frames 36 --no-progress
status=$?
kill $server; wait $server 2>/dev/null
exit $status
