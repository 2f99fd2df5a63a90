# A broker that is down when the tool starts and comes up 5 s later. Its
# subscriber's persistent session is made first, with the broker's store on
# disk, so that every event the tool publishes once it is through is kept for
# the subscriber, whenever that comes back. The replay reads a FIFO: half the
# clip while the broker is down (its events wait in the queue), the rest once
# it has connected.
port=$1; dir=$2; replay=$3; clip=$4; frame=130560; tool=; sub=; broker=
conf=$dir/broker.conf
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\nautosave_interval 1\nuser root\n' "$port" "$dir" >"$conf"
trap 'kill $tool $sub $broker 2>/dev/null' EXIT
await() { tries=0; until eval "$1"; do tries=$((tries+1)); [ $tries -gt 1200 ] && { echo "gave up waiting for: $1" >&2; exit 90; }; sleep 0.05; done; }
start_broker() { mosquitto -c "$conf" >>"$dir/broker.log" 2>&1 3>&- & broker=$!; await 'mosquitto_pub -p $port -t probe -m x 2>/dev/null'; }
subscribe() { mosquitto_sub -p "$port" -c -i upflow-late-subscriber -q 1 -v -t 'late/#' >>"$dir/sub.txt" 2>/dev/null 3>&- & sub=$!; }
start_broker
subscribe
mosquitto_pub -p "$port" -t late/ready -m yes -r -q 1
await 'grep -q "^late/ready yes" "$dir/sub.txt"'
kill "$sub" "$broker"; wait "$broker"; sub=; broker=
mkfifo "$dir/frames"
"$replay" - --hold 255 --clear-mask 1 --mqtt "127.0.0.1:$port" --mqtt-topic late --camera-id cam \
  <"$dir/frames" >"$dir/out.jsonl" 2>"$dir/replay.err" & tool=$!
exec 3>"$dir/frames"
head -c $((20 * frame)) "$clip" >&3
await 'grep -q "\"type\":\"frame\",\"frame\":19," "$dir/out.jsonl"'
await 'grep -q "cannot be reached" "$dir/replay.err"'
# The scenario itself: the broker comes up 5 s after the tool.
sleep 5
start_broker
await 'grep -q "connected to 127.0.0.1" "$dir/replay.err"'
tail -c +$((20 * frame + 1)) "$clip" >&3
exec 3>&-
wait "$tool"; status=$?
subscribe
await 'grep -q "^late/cam/available offline$" "$dir/sub.txt"'
exit $status
