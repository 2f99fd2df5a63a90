# upflowd's segment removed while objects are held, then a new upflowd: the
# held objects leave at once with "reason":"gone" (not at the end of the
# run, and not a second time), and the watch follows the new segment.
log=$(mktemp); out=$(mktemp)
# A run that gives up leaves nothing running in the namespace.
trap 'kill $watch $daemon 2>/dev/null' EXIT
await() { tries=0; while ! eval "$1"; do tries=$((tries+1)); [ $tries -ge 1200 ] && { echo "timed out: $1" >&2; return 1; }; sleep 0.05; done; }
appears() { grep -c '"type":"appear"' "$out"; }
"$1" >"$log" 2>&1 & daemon=$!
await 'grep -q "shm success!" "$log"' || exit 11
"$2" --events-only >"$out" & watch=$!
await '[ -s "$out" ]' || exit 12
"$3" --scene rising --hold 255 --frames 30 --fps 10 --events-only >/dev/null || exit 13
await '[ "$(appears)" -ge 1 ]' || exit 14
ipcrm -M 987654321
await 'grep -q "\"reason\":\"gone\"" "$out"' || exit 15
wait $daemon
first=$(appears)
# A log of its own: the first upflowd's "shm success!" must not pass for the
# second's before its shell has even opened the file.
log2=$(mktemp)
"$1" >"$log2" 2>&1 & daemon=$!
await 'grep -q "shm success!" "$log2"' || exit 16
"$3" --scene rising --hold 255 --frames 30 --fps 10 --events-only >/dev/null || exit 17
await '[ "$(appears)" -gt "$first" ]' || exit 18
kill -TERM $watch; wait $watch
kill $daemon; wait $daemon 2>/dev/null
cat "$out"; rm -f "$log" "$log2" "$out"
