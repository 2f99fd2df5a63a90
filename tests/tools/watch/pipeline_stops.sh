# A pipeline that stops while the watch holds objects, three ways: the feed
# ends (idle), upflowd is killed (gone: its lock is free), upflowd is stopped
# with a frame waiting (stuck). Then frames come back: a new feed on a
# restarted upflowd, or upflowd continued. A broker on a free loopback port
# and a subscriber log what the watch publishes. Every wait ends on its
# event, with a generous limit.
port=$1; dir=$2; upflowd=$3; watch=$4; feed=$5; how=$6
cd "$dir" || exit 91
broker=; sub=; daemon=; watcher=; feeder=
trap 'kill -CONT $daemon 2>/dev/null; kill $feeder $watcher $daemon $sub $broker 2>/dev/null' EXIT
await() { tries=0; until eval "$1"; do tries=$((tries+1)); [ $tries -gt 1200 ] && { echo "gave up waiting for: $1" >&2; exit 90; }; sleep 0.05; done; }
appears() { grep -c '"type":"appear"' out.jsonl; }
# Appearances since the pipeline came back: after a status line that says
# running, itself after one that did not; 0 until then.
appears_since_back() {
  awk '/"type":"status"/ { n = 0; back = stopped && /"state":"running"/; if (!/"state":"running"/) stopped = 1 }
       /"type":"appear"/ { n++ } END { print back ? n : 0 }' out.jsonl
}
# 1 once MQTT says running after a stop and motion ON after that.
motion_since_back() {
  awk '$1 == "test/cam/status" { back = stopped && $2 == "running"; on = 0; if ($2 != "running") stopped = 1 }
       $1 == "test/cam/motion" && $2 == "ON" { on = 1 } END { print back && on ? 1 : 0 }' mqtt.txt
}
feed() { "$feed" --scene rising --hold 255 --fps 10 --timeout 120 --events-only --no-progress "$@" >/dev/null 2>>feed.err; }
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >broker.conf
mosquitto -c broker.conf >broker.log 2>&1 & broker=$!
await 'mosquitto_pub -p $port -t probe -m x 2>/dev/null'
mosquitto_pub -p "$port" -t test/ready -m yes -r -q 1
mosquitto_sub -p "$port" -q 1 -v -t 'test/#' -t 'ha/#' >mqtt.txt 2>/dev/null & sub=$!
await 'grep -q "^test/ready yes" mqtt.txt'
"$upflowd" >daemon.log 2>&1 & daemon=$!
await 'grep -q "shm success!" daemon.log'
"$watch" --events-only --health-timeout 3 --mqtt "127.0.0.1:$port" --mqtt-topic test --camera-id cam \
  --mqtt-discovery=ha >out.jsonl 2>watch.err & watcher=$!
await 'grep -q "^test/cam/status running" mqtt.txt'
case $how in
  stop)
    feed --frames 40 || exit 13
    await 'grep -q "\"state\":\"idle\"" out.jsonl'
    feed --frames 30 || exit 14 ;;
  kill)
    feed --frames 400 & feeder=$!
    await '[ "$(appears)" -ge 2 ]'
    kill -KILL $daemon; wait $daemon 2>/dev/null
    await 'grep -q "\"state\":\"gone\"" out.jsonl'
    kill $feeder; wait $feeder 2>/dev/null; feeder=
    # A log of its own, so the killed upflowd's "shm success!" cannot pass
    # for the new one's.
    "$upflowd" >daemon2.log 2>&1 & daemon=$!
    await 'grep -q "shm success!" daemon2.log'
    feed --frames 30 || exit 15 ;;
  pause)
    feed --frames 400 & feeder=$!
    await '[ "$(appears)" -ge 2 ]'
    kill -STOP $daemon
    await 'grep -q "\"state\":\"stuck\"" out.jsonl'
    kill -CONT $daemon ;;
esac
await '[ "$(appears_since_back)" -ge 1 ]'
await '[ "$(motion_since_back)" -eq 1 ]'
kill -TERM $watcher; wait $watcher; status=$?; watcher=
exit $status
