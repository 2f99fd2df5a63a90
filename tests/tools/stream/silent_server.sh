. "$(dirname "$0")/helpers.sh"
/usr/bin/python3 "$here/server.py" silent - "$dir/port" - - & server=$!
await '[ -s "$dir/port" ]' || exit 90
PATH="$dir/wrap:$PATH" "$2" "http://127.0.0.1:$(cat "$dir/port")/cam.ts" --stall-timeout 1 --no-progress \
  >"$dir/out" 2>"$dir/err" & client=$!
# Two attempts, each ended by the stall timeout: 1 s, a pause of 1 s, 1 s.
await '[ "$(grep -c "no frame for 1 s" "$dir/err")" -ge 2 ]'; seen=$?
kill -TERM $client; wait $client; status=$?
kill $server; wait $server 2>/dev/null
await '! decoders_left' || exit 92
cat "$dir/err" >&2
[ $seen -eq 0 ] || exit 91
exit $status
