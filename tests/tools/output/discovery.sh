# The replay reads a FIFO, so that it stays connected while Home Assistant's
# restart is played: the configs are removed from the broker as an empty
# store would lack them, and the birth message must bring them back. After
# the run a late subscriber reads what stays retained, until a plain message
# sent after its subscription ends it. Payloads are printed in hex (%x):
# pictures are binary.
port=$1; dir=$2; replay=$3; clip=$4; frame=130560; tool=; sub=; late=; broker=
cd "$dir" || exit 91
trap 'kill $tool $sub $late $broker 2>/dev/null' EXIT
await() { tries=0; until eval "$1"; do tries=$((tries+1)); [ $tries -gt 1200 ] && { echo "gave up waiting for: $1" >&2; exit 90; }; sleep 0.05; done; }
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >broker.conf
mosquitto -c broker.conf >broker.log 2>&1 & broker=$!
await 'mosquitto_pub -p $port -t probe -m x 2>/dev/null'
mosquitto_pub -p "$port" -t test/ready -m yes -r -q 1
mosquitto_sub -p "$port" -q 1 -F '%t %x' -t 'test/#' -t 'ha/#' >live.txt 2>/dev/null & sub=$!
await 'grep -q "^test/ready " live.txt'
mkfifo frames
"$replay" - --hold 255 --clear-mask 1 --snapshots snaps --mqtt "127.0.0.1:$port" --mqtt-topic test --camera-id cam1 \
  --mqtt-discovery=ha <frames >out.jsonl 2>replay.err 3>&- & tool=$!
exec 3>frames
head -c $((20 * frame)) "$clip" >&3
await 'grep -q "\"type\":\"frame\",\"frame\":19," out.jsonl'
for entity in binary_sensor/upflow_cam1/motion sensor/upflow_cam1/objects event/upflow_cam1/event image/upflow_cam1/snapshot; do
  mosquitto_pub -p "$port" -t "ha/$entity/config" -r -n -q 1
done
mosquitto_pub -p "$port" -t ha/status -m online -q 1
await '[ "$(grep -c "^ha/image/upflow_cam1/snapshot/config [0-9a-f]" live.txt)" -ge 2 ]'
tail -c +$((20 * frame + 1)) "$clip" >&3
exec 3>&-
wait "$tool"; status=$?
await 'grep -q "^test/cam1/available 6f66666c696e65$" live.txt'
mosquitto_sub -p "$port" -q 1 -F '%r %t %x' --retained-only -t 'test/cam1/#' -t 'ha/#' -t test/end >retained.txt 2>/dev/null & late=$!
await '{ mosquitto_pub -p "$port" -t test/end -m x; ! kill -0 $late 2>/dev/null; }'
exit $status
