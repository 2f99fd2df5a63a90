# upflow-watch beside upflowd and a feed (in a private IPC namespace),
# publishing to a real broker read by a real subscriber: in the armhf build
# all three programs run under qemu-arm. The watch stops after the feed's
# frames, while objects are still held: they end with "reason":"shutdown".
# It announces itself to Home Assistant and publishes its JPEG snapshots; at
# the end a late subscriber takes the retained picture and configs.
port=$1; dir=$2; daemon_bin=$3; watch_bin=$4; feed_bin=$5; frames=$6; daemon=; watch=; sub=; broker=
cd "$dir" || exit 91
trap 'kill $watch $daemon $sub $broker 2>/dev/null' EXIT
await() { tries=0; until eval "$1"; do tries=$((tries+1)); [ $tries -gt 2400 ] && { echo "gave up waiting for: $1" >&2; exit 90; }; sleep 0.05; done; }
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >broker.conf
mosquitto -c broker.conf >broker.log 2>&1 & broker=$!
await 'mosquitto_pub -p $port -t probe -m x 2>/dev/null'
mosquitto_pub -p "$port" -t cams/ready -m yes -r -q 1
mosquitto_sub -p "$port" -q 1 -v -t cams/ready -t 'cams/+/events' -t 'cams/+/objects' -t 'cams/+/available' >sub.txt 2>/dev/null & sub=$!
await 'grep -q "^cams/ready yes" sub.txt'
"$daemon_bin" >daemon.log 2>&1 & daemon=$!
await 'grep -q "shm success!" daemon.log'
"$watch_bin" --frames "$frames" --events-only --mqtt "127.0.0.1:$port" --mqtt-topic cams --camera-id cam-a \
  --mqtt-discovery --snapshots snaps >watch.out 2>watch.err & watch=$!
await 'grep -q "^cams/cam-a/available online$" sub.txt'
"$feed_bin" --scene rising --frames "$frames" --hold 255 --clear-mask 1 --fps 10 --events-only >/dev/null || exit 92
# A starved watch may count fewer hand-backs than were fed: then a signal
# ends it, which is an orderly end too.
tries=0; while [ $tries -lt 400 ] && kill -0 $watch 2>/dev/null; do sleep 0.05; tries=$((tries+1)); done
kill -TERM $watch 2>/dev/null; wait $watch; status=$?
await 'grep -q "^cams/cam-a/available offline$" sub.txt'
mosquitto_sub -p "$port" -C 4 -W 120 -v -t 'homeassistant/+/upflow_cam-a/+/config' >configs.txt 2>/dev/null || exit 93
if ls snaps/*.jpg >/dev/null 2>&1; then
  mosquitto_sub -p "$port" -C 1 -W 120 -N -t cams/cam-a/snapshot >last.jpg 2>/dev/null || exit 94
fi
exit $status
