# Bytes the watch writes to storage per event, and its resident memory, with
# and without --history-db (and with MQTT to a broker on PORT, so that the
# outbox is written too): upflowd, the watch, then RUNS runs of the rising
# scene (an object at a time, as a quiet scene has them); the watch's
# /proc/PID/io and VmRSS just before it stops.
#   unshare --ipc sh bench/history_io.sh build/bin none|history|mqtt RUNS PORT
bin=$(cd "$1" && pwd); mode=$2; runs=$3; port=$4
dir=$(mktemp -d); cd "$dir" || exit 1
broker=
if [ "$mode" = mqtt ]; then
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >b.conf
  mosquitto -c b.conf >b.log 2>&1 & broker=$!
  tries=0; until mosquitto_pub -p "$port" -t probe -m x 2>/dev/null; do tries=$((tries+1)); [ $tries -gt 400 ] && exit 1; sleep 0.05; done
fi
"$bin/upflowd" >daemon.log 2>&1 & daemon=$!
tries=0; until grep -q "shm success!" daemon.log; do tries=$((tries+1)); [ $tries -gt 400 ] && exit 1; sleep 0.05; done
case $mode in
  none) set -- ;;
  history) set -- --history-db "$dir/h.db" ;;
  mqtt) set -- --history-db "$dir/h.db" --mqtt "127.0.0.1:$port" ;;
esac
"$bin/upflow-watch" --events-only "$@" >w.jsonl 2>w.err & watch=$!
tries=0; until [ -s w.jsonl ]; do tries=$((tries+1)); [ $tries -gt 400 ] && exit 1; sleep 0.05; done
for i in $(seq "$runs"); do "$bin/upflow-feed" --scene rising --hold 1 --events-only --no-progress >/dev/null 2>>f.err; done
# What the last events left in the page cache counts when it was dirtied.
grep -E "^(wchar|write_bytes)" /proc/$watch/io | tr '\n' ' '; grep VmRSS /proc/$watch/status | tr -s '\t ' ' ' | tr '\n' ' '
kill -TERM $watch; wait $watch; kill $daemon; [ -z "$broker" ] || kill $broker
echo "events $(grep -c '"type":"appear"' w.jsonl) file $(cat h.db h.db-wal 2>/dev/null | wc -c)"
rm -rf "$dir"
