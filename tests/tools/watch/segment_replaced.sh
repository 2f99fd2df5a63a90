# Twenty times: upflowd serves a short scene (one object, held), its segment
# is removed and a new upflowd makes a new one, which the watch follows. The
# watch must hold only the segment standing, and count frames and objects
# over the whole run with ids that keep rising. Prints the watch's JSON
# Lines, then "attached N" (SysV mappings of the watch) and "removed N"
# (removed segments still kept for someone attached).
log=$(mktemp); out=$(mktemp)
# A run that gives up leaves nothing running in the namespace.
trap 'kill $watch $daemon 2>/dev/null' EXIT
await() { tries=0; while ! eval "$1"; do tries=$((tries+1)); [ $tries -ge 1200 ] && { echo "timed out: $1" >&2; return 1; }; sleep 0.05; done; }
appears() { grep -c '"type":"appear"' "$out"; }
gones() { grep -c '"reason":"gone"' "$out"; }
attached() { ipcs -m | awk 'tolower($1) == "0x3ade68b1" { print $6 }'; }
for round in $(seq 21); do
  "$1" >"$log" 2>&1 & daemon=$!
  await 'grep -q "shm success!" "$log"' || exit 11
  if [ "$round" -eq 1 ]; then "$2" --events-only >"$out" & watch=$!; fi
  await '[ "$(attached)" = 2 ]' || exit 12
  before=$(appears)
  "$3" --scene rising --hold 255 --frames 20 --events-only >/dev/null || exit 13
  await '[ "$(appears)" -gt "$before" ]' || exit 14
  [ "$round" -eq 21 ] && break
  ipcrm -M 987654321
  await '[ "$(gones)" -ge "$round" ]' || exit 15
  wait $daemon
done
echo "attached $(grep -c SYSV /proc/$watch/maps)" >&2
echo "removed $(ipcs -m | grep -c dest)" >&2
kill -TERM $watch; wait $watch
kill $daemon; wait $daemon 2>/dev/null
cat "$out"; rm -f "$log" "$out"
