# The watch's event history through its faults, with upflowd and an unpaced
# feed making events: killed with SIGKILL mid-writing (the file is whole
# after every kill), a file system that fills (a small tmpfs), a database on
# a read-only mount. The JSON Lines events go on through each. Every wait
# ends on its event, with a generous limit.
dir=$1; upflowd=$2; watch=$3; feed=$4; how=$5
cd "$dir" || exit 91
daemon=; watcher=; feeder=
trap 'kill $feeder $watcher $daemon 2>/dev/null' EXIT
await() { tries=0; until eval "$1"; do tries=$((tries+1)); [ $tries -gt 2400 ] && { echo "gave up waiting for: $1" >&2; exit 90; }; sleep 0.05; done; }
appears() { cat "$1" 2>/dev/null | grep -c '"type":"appear"'; }
# Appearances on the JSON Lines after the store's notice of `state`.
appears_after() { awk -v s="\"state\":\"$2\"" 'index($0, "\"type\":\"history\"") && index($0, s) { on = 1 }
                   on && /"type":"appear"/ { n++ } END { print n + 0 }' "$1"; }
start_watch() { "$watch" --events-only --history-db "$1" >"$2" 2>>watch.err & watcher=$!; }
stop_watch() { kill -TERM $watcher; wait $watcher; status=$?; watcher=; [ $status -eq 0 ] || exit 30; }
"$upflowd" >daemon.log 2>&1 & daemon=$!
await 'grep -q "shm success!" daemon.log 2>/dev/null'
"$feed" --scene rising --hold 255 --fps 100 --frames 100000 --timeout 600 --events-only --no-progress \
  >/dev/null 2>feed.err & feeder=$!
case $how in
  kill)
    for round in 1 2 3 4; do
      start_watch h.db out$round.jsonl
      await '[ "$(appears out$round.jsonl)" -ge $round ]'
      kill -KILL $watcher; wait $watcher 2>/dev/null; watcher=
      check=$(sqlite3 h.db 'PRAGMA integrity_check') || exit 20
      [ "$check" = ok ] || { echo "round $round: $check" >&2; exit 21; }
    done
    [ "$(sqlite3 h.db 'SELECT count(*) FROM events')" -ge 4 ] || exit 22 ;;
  full)
    mkdir fs && mount -t tmpfs -o size=96k tmpfs fs || exit 77
    start_watch fs/h.db out.jsonl
    await '[ "$(appears_after out.jsonl full)" -ge 3 ]'
    grep -q -- '--history-db: .*\(database or disk is full\|KB free\)' watch.err || exit 23
    stop_watch ;;
  readonly)
    mkdir ro
    start_watch ro/h.db first.jsonl
    await '[ "$(appears first.jsonl)" -ge 1 ]'
    stop_watch
    mount --bind ro ro && mount -o remount,bind,ro ro || exit 77
    start_watch ro/h.db out.jsonl
    await '[ "$(appears_after out.jsonl read-only)" -ge 3 ]'
    stop_watch ;;
esac
