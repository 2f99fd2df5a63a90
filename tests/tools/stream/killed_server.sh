. "$(dirname "$0")/helpers.sh"
port=$(/usr/bin/python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
serve() {
  ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc2=size=480x272:rate=25 -c:v mpeg4 -f mpegts \
    -listen 1 "http://127.0.0.1:$port/live.ts" & server=$!
}
frames() { grep -c '"type":"frame"' "$dir/out" 2>/dev/null || true; }
serve
PATH="$dir/wrap:$PATH" timeout 120 "$2" "http://127.0.0.1:$port/live.ts" --frames 150 --stall-timeout 5 \
  --no-progress >"$dir/out" 2>"$dir/err" & client=$!
await '[ "$(frames)" -ge 20 ]' || exit 90
kill $server; wait $server 2>/dev/null
await 'grep -q "\"state\":\"lost\"" "$dir/out"' || exit 91
serve
wait $client; status=$?
kill $server 2>/dev/null; wait $server 2>/dev/null
await '! decoders_left' || exit 92
cat "$dir/out"; cat "$dir/err" >&2
exit $status
