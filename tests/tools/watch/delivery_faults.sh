# upflow-watch --history-db --mqtt through its faults, with upflowd, an
# unpaced feed making events and a real broker (mosquitto) on a free loopback
# port, read by a subscriber with a persistent session (QoS 1) whose lines go
# to sub.txt:
#   kill      the watch killed with SIGKILL at random points, four times, then
#             run to the end: the file is whole after every kill
#   outage    the broker away while three watches in turn (two stopped by
#             SIGTERM) make the messages of more than 1,000 events wait,
#             then back
#   full      the database on a small tmpfs that another program fills, first
#             all but 300 KB, then whole; /healthz and /metrics
#   readonly  the database on a read-only mount; /healthz and /metrics
# The test (delivery_faults_test.cpp) checks what arrived against the files
# left here. Every wait ends on its event, with a generous limit.
dir=$1; upflowd=$2; watch=$3; feed=$4; port=$5; how=$6
cd "$dir" || exit 91
daemon=; watcher=; feeder=; broker=; sub=
trap 'kill $feeder $watcher $sub $broker $daemon 2>/dev/null' EXIT
await() { tries=0; until eval "$1"; do tries=$((tries+1)); [ $tries -gt 2400 ] && { echo "gave up waiting for: $1" >&2; exit 90; }; sleep 0.05; done; }
appears() { cat "$@" 2>/dev/null | grep -c '"type":"appear"'; }
waiting() { sqlite3 "$1" 'SELECT count(*) FROM outbox' 2>/dev/null || echo -1; }
waiting_events() { sqlite3 "$1" "SELECT count(*) FROM outbox WHERE message LIKE '{\"type\":\"new\"%'" 2>/dev/null || echo -1; }
# The broker keeps the subscriber's session and everything queued for it
# across its own restart, however much that is.
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\nuser root\nmax_queued_messages 0\n' \
  "$port" "$dir" >broker.conf
start_broker() { mosquitto -c broker.conf >>broker.log 2>&1 & broker=$!; await 'mosquitto_pub -p $port -t probe -m x 2>/dev/null'; }
stop_broker() { kill $broker; wait $broker 2>/dev/null; broker=; }
start_subscriber() { mosquitto_sub -p "$port" -c -i delivery-subscriber -q 1 -v -t 'test/#' >>sub.txt 2>/dev/null & sub=$!; }
# $1 database, $2 output, the rest more options.
start_watch() { db=$1; out=$2; shift 2
  "$watch" --events-only --history-db "$db" --mqtt "127.0.0.1:$port" --mqtt-topic test --camera-id cam "$@" \
    >"$out" 2>>watch.err & watcher=$!; }
stop_watch() { kill -TERM $watcher; wait $watcher; status=$?; watcher=; [ $status -eq 0 ] || exit 30; }
stop_feed() { [ -z "$feeder" ] || { kill $feeder; wait $feeder 2>/dev/null; feeder=; }; }
whole() { check=$(sqlite3 "$1" 'PRAGMA integrity_check') || exit 20; [ "$check" = ok ] || { echo "$check" >&2; exit 21; }; }
# The live view's answer to a path: status, then the body.
get() { /usr/bin/python3 -c 'import sys, urllib.request, urllib.error
try:
    r = urllib.request.urlopen(sys.argv[1], timeout=30); print(r.status); print(r.read().decode())
except urllib.error.HTTPError as e:
    print(e.code); print(e.read().decode())' "$(sed -n 's/.*live view on \(http[^ ]*\).*/\1/p' watch.err | tail -1)$1"; }

start_broker
mosquitto_pub -p "$port" -t test/ready -m yes -r -q 1
start_subscriber
await 'grep -q "^test/ready yes" sub.txt'
"$upflowd" >daemon.log 2>&1 & daemon=$!
await 'grep -q "shm success!" daemon.log 2>/dev/null'
# About 25 appearances a second: every object dropped on every frame.
"$feed" --scene shake --hold 0 --clear-mask 255 --sensitivity 15 --frames 1000000 --timeout 600 --events-only --no-progress \
  >/dev/null 2>feed.err & feeder=$!
case $how in
  kill)
    for round in 1 2 3 4; do
      start_watch h.db out$round.jsonl --http 127.0.0.1:0
      await '[ "$(appears out$round.jsonl)" -ge $((round * 3)) ]'
      # Somewhere in the next 0.4 s: between writes, inside one, or while
      # acknowledgements are written down.
      sleep "$(awk -v seed="$$$round" 'BEGIN { srand(seed); printf "%.3f", rand() * 0.4 }')"
      kill -KILL $watcher; wait $watcher 2>/dev/null; watcher=
      whole h.db
    done
    start_watch h.db out5.jsonl
    await '[ "$(appears out5.jsonl)" -ge 3 ]'
    stop_feed
    stop_watch
    whole h.db
    [ "$(waiting h.db)" -eq 0 ] || { echo "messages still wait" >&2; exit 22; }
    sqlite3 h.db 'SELECT event_id, end IS NOT NULL FROM events ORDER BY sequence' >events.txt ;;
  outage)
    stop_broker
    kill $sub; wait $sub 2>/dev/null; sub=
    for round in 1 2 3; do
      start_watch h.db out$round.jsonl
      if [ $round -lt 3 ]; then
        await '[ "$(appears out$round.jsonl)" -ge 300 ]'
        stop_watch
      fi
    done
    await '[ "$(waiting_events h.db)" -gt 1000 ]'
    waiting_events h.db >waited.txt
    start_broker
    start_subscriber
    await '[ "$(waiting h.db)" -lt 50 ]'
    stop_feed
    stop_watch
    [ "$(waiting h.db)" -eq 0 ] || { echo "messages still wait" >&2; exit 22; } ;;
  full)
    mkdir fs && mount -t tmpfs -o size=4m tmpfs fs || exit 77
    start_watch fs/h.db out.jsonl --http 127.0.0.1:0
    await 'grep -q "live view on" watch.err'
    await '[ "$(appears out.jsonl)" -ge 40 ]'
    # Another program takes the space but 300 KB: the store makes room for
    # what comes by removing its oldest events.
    head -c $(($(df --output=avail -B1 fs | tail -1) - 300 * 1024)) /dev/zero >fs/filler
    await 'grep -q "\"state\":\"full\"" out.jsonl'
    before=$(appears out.jsonl)
    await '[ "$(appears out.jsonl)" -ge $((before + 40)) ]'
    get healthz >healthz.txt
    get metrics >metrics.txt
    sqlite3 fs/h.db 'SELECT min(sequence), count(*) FROM events' >kept.txt
    # Then none at all: the writes fail, the rest goes on.
    cat /dev/zero >>fs/filler 2>/dev/null
    before=$(appears out.jsonl)
    await '[ "$(appears out.jsonl)" -ge $((before + 10)) ]'
    stop_watch
    whole fs/h.db ;;
  readonly)
    mkdir ro
    start_watch ro/h.db first.jsonl
    await '[ "$(appears first.jsonl)" -ge 1 ]'
    stop_watch
    mount --bind ro ro && mount -o remount,bind,ro ro || exit 77
    start_watch ro/h.db out.jsonl --http 127.0.0.1:0
    await 'grep -q "\"state\":\"read-only\"" out.jsonl'
    await 'grep -q "live view on" watch.err'
    before=$(appears out.jsonl)
    await '[ "$(appears out.jsonl)" -ge $((before + 3)) ]'
    get healthz >healthz.txt
    get metrics >metrics.txt
    stop_watch ;;
esac
stop_feed
# The broker had every message of the watch before this one, so the
# subscriber has them all once this one has come.
mosquitto_pub -p "$port" -t test/done -m yes -q 1
await 'grep -q "^test/done yes$" sub.txt'
exit 0
