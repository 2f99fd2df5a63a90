# Every way a first connect can go nowhere, with TLS and without, against a
# broker of each kind and a port that takes connections and says nothing:
# --mqtt-timeout ends the run within a second of its time, with a message
# that says what happened, and SIGTERM ends it within 2 s when nothing waits
# to be delivered. A timeout of 2 s passes while the tool still waits for the
# first answer at the start; one of 7 s while it waits for frames. The replay has one frame and then waits on its FIFO, so
# that nothing but the timeout or the signal can end it. The script prints
# "NAME STATUS SECONDS" per case; the tool's standard error is in NAME.err.
dir=$1; replay=$2; frame=$3; shift 3
cd "$dir" || exit 91
pp=$1; tp=$2; sp=$3; np=$4; shift 4
brokers=; tool=
trap 'kill $brokers $tool 2>/dev/null' EXIT
await() { tries=0; until eval "$1"; do tries=$((tries+1)); [ $tries -gt 1200 ] && { echo "gave up waiting for: $1" >&2; exit 90; }; sleep 0.05; done; }
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key; key server.key
openssl req -x509 -new -key ca.key -subj /CN=upflow-test-ca -days 2 -out ca.crt || exit 92
openssl req -new -key server.key -subj /CN=127.0.0.1 -out server.csr || exit 92
printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.crt 2>/dev/null || exit 92
printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser root\n' "$pp" >plain.conf
printf 'listener %s 127.0.0.1\ncafile %s/ca.crt\ncertfile %s/server.crt\nkeyfile %s/server.key\nallow_anonymous true\nuser root\n' \
  "$tp" "$dir" "$dir" "$dir" >tls.conf
mosquitto -c plain.conf >plain.log 2>&1 & brokers="$brokers $!"
mosquitto -c tls.conf >tls.log 2>&1 & brokers="$brokers $!"
# A port that takes every connection and never says a word.
/usr/bin/python3 -c 'import socket,sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64); held = []
while True: held.append(s.accept()[0])' "$sp" & brokers="$brokers $!"
await 'mosquitto_pub -p $pp -t probe -m x 2>/dev/null'
await 'mosquitto_pub -p $tp --cafile ca.crt -h 127.0.0.1 -t probe -m x 2>/dev/null'
await '/usr/bin/python3 -c "import socket; socket.create_connection((\"127.0.0.1\", $sp)).close()" 2>/dev/null'
now() { date +%s.%N; }
while [ $# -gt 0 ]; do
  name=$1; mode=$2; target=$3; tls=$4; limit=$5; shift 5
  case $target in plain) port=$pp;; tls) port=$tp;; silent) port=$sp;; nothing) port=$np;; esac
  if [ "$tls" = yes ]; then broker="--mqtt mqtts://127.0.0.1:$port --mqtt-cafile ca.crt"; else broker="--mqtt 127.0.0.1:$port"; fi
  rm -f fifo; mkfifo fifo; exec 3<>fifo; (head -c "$frame" clip.raw >&3 &)
  if [ "$mode" = timeout ]; then
    t0=$(now)
    timeout -s KILL 60 "$replay" - --no-progress --mqtt-timeout $limit $broker <fifo >$name.out 2>$name.err & tool=$!
    wait $tool; status=$?
  else
    timeout -s KILL 60 "$replay" - --no-progress $broker <fifo >$name.out 2>$name.err & tool=$!
    await "grep -q '\"type\":\"frame\"' $name.out"
    t0=$(now); kill -TERM $(pgrep -P $tool); wait $tool; status=$?
  fi
  t1=$(now); tool=
  exec 3>&-
  echo "$name $status $(awk "BEGIN { print $t1 - $t0 }")"
done
