# The broker keeps sessions across its restart (persistence), so the
# subscriber's persistent session (-c, QoS 1) collects what is published
# while it is away. The replay reads its frames from a FIFO in three parts:
# the first with the broker up, the second with the broker down (its events
# wait in the publisher's queue), the third after the broker is back and the
# replay has reconnected. Then a second replay is killed outright, and its
# last will must tell "offline". Every wait ends on its event, with a limit.
port=$1; dir=$2; replay=$3; clip=$4; frame=130560; tool=; victim=; sub=; broker=
conf=$dir/broker.conf
# user root: a broker started by root otherwise drops to its own user, which
# cannot write its session store into this test's private folder.
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\nuser root\n' "$port" "$dir" >"$conf"
trap 'kill $tool $victim $sub $broker 2>/dev/null' EXIT
await() { tries=0; until eval "$1"; do tries=$((tries+1)); [ $tries -gt 1200 ] && { echo "gave up waiting for: $1" >&2; exit 90; }; sleep 0.05; done; }
# Children started while a FIFO is open for writing must not hold it open.
start_broker() { mosquitto -c "$conf" >>"$dir/broker.log" 2>&1 3>&- 4>&- & broker=$!; await 'mosquitto_pub -p $port -t probe -m x 2>/dev/null'; }
start_subscriber() { mosquitto_sub -p "$port" -c -i upflow-test-subscriber -q 1 -v -t 'test/#' >>"$dir/sub.txt" 2>/dev/null 3>&- 4>&- & sub=$!; }
online() { grep -c '^test/cam1/available online$' "$dir/sub.txt"; }

start_broker
mosquitto_pub -p "$port" -t test/ready -m yes -r -q 1
start_subscriber
await 'grep -q "^test/ready yes" "$dir/sub.txt"'
mkfifo "$dir/frames"
"$replay" - --hold 255 --clear-mask 1 --mqtt "127.0.0.1:$port" --mqtt-topic test --camera-id cam1 <"$dir/frames" >"$dir/out.jsonl" 2>"$dir/replay.err" & tool=$!
exec 3>"$dir/frames"
head -c $((20 * frame)) "$clip" >&3
await 'grep -q "\"type\":\"frame\",\"frame\":19," "$dir/out.jsonl"'
await '[ "$(online)" -ge 1 ]'
kill "$broker"; wait "$broker"
tail -c +$((20 * frame + 1)) "$clip" | head -c $((10 * frame)) >&3
await 'grep -q "\"type\":\"frame\",\"frame\":29," "$dir/out.jsonl"'
start_broker
kill -0 "$sub" 2>/dev/null || start_subscriber
await '[ "$(online)" -ge 2 ]'
tail -c +$((30 * frame + 1)) "$clip" >&3
exec 3>&-
wait "$tool"; status=$?
await 'grep -q "^test/cam1/available offline$" "$dir/sub.txt"'

mkfifo "$dir/held"
"$replay" - --mqtt "127.0.0.1:$port" --mqtt-topic test --camera-id will <"$dir/held" >/dev/null 2>&1 & victim=$!
exec 4>"$dir/held"
head -c "$frame" "$clip" >&4  # one frame, so that it runs (and waits for the next)
await 'grep -q "^test/will/available online$" "$dir/sub.txt"'
kill -KILL "$victim"; wait "$victim" 2>/dev/null
await 'grep -q "^test/will/available offline$" "$dir/sub.txt"'
exec 4>&-

kill "$sub" "$broker"; wait "$broker" 2>/dev/null; sub=; broker=
exit $status
