# upflowd, then the watch (waiting until it has printed its start line, that
# is, until it looks at the segment), then the feed; the watch stops by itself
# after the feed's frame count, or is stopped if it saw fewer hand-backs.
# Every wait has a generous limit and ends as soon as its event has happened.
daemon_log=$(mktemp); watch_out=$(mktemp)
"$1" >"$daemon_log" 2>&1 & daemon=$!
tries=0; while [ $tries -lt 400 ] && ! grep -q "shm success!" "$daemon_log"; do sleep 0.05; tries=$((tries+1)); done
"$2" --frames "$4" --snapshots "$3" >"$watch_out" & watch=$!
tries=0; while [ $tries -lt 400 ] && [ ! -s "$watch_out" ]; do sleep 0.05; tries=$((tries+1)); done
shift 4
"$@" >/dev/null; status=$?
tries=0; while [ $tries -lt 200 ] && kill -0 $watch 2>/dev/null; do sleep 0.05; tries=$((tries+1)); done
kill -TERM $watch 2>/dev/null; wait $watch
kill $daemon; wait $daemon 2>/dev/null
cat "$watch_out"; rm -f "$daemon_log" "$watch_out"
exit $status
