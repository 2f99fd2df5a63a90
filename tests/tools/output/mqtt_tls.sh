# Makes a CA, a certificate for 127.0.0.1 signed by it and an unrelated CA,
# starts the broker, then runs the replay once per case; each case leaves
# NAME.status, NAME.out and NAME.err. The subscriber of the good case reads
# over TLS too, and stops after the replay's offline.
port=$1; dir=$2; replay=$3; broker=; sub=
cd "$dir" || exit 91
trap 'kill $sub $broker 2>/dev/null' EXIT
await() { tries=0; until eval "$1"; do tries=$((tries+1)); [ $tries -gt 1200 ] && { echo "gave up waiting for: $1" >&2; exit 90; }; sleep 0.05; done; }
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key; key other.key; key server.key
openssl req -x509 -new -key ca.key -subj /CN=upflow-test-ca -days 2 -out ca.crt || exit 92
openssl req -x509 -new -key other.key -subj /CN=another-ca -days 2 -out wrong-ca.crt || exit 92
openssl req -new -key server.key -subj /CN=127.0.0.1 -out server.csr || exit 92
printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.crt 2>/dev/null || exit 92
mosquitto_passwd -b -c passwd cam good-words 2>/dev/null || exit 93
chmod 600 passwd
printf 'listener %s 127.0.0.1\ncafile %s/ca.crt\ncertfile %s/server.crt\nkeyfile %s/server.key\nallow_anonymous false\npassword_file %s/passwd\nuser root\n' \
  "$port" "$dir" "$dir" "$dir" "$dir" >broker.conf
mosquitto -c broker.conf >broker.log 2>&1 & broker=$!
tls="-h 127.0.0.1 -p $port --cafile ca.crt -u cam -P good-words"
await 'mosquitto_pub $tls -t probe -m x 2>/dev/null'
mosquitto_pub $tls -t tls/ready -m yes -r -q 1
mosquitto_sub $tls -q 1 -v -t 'tls/#' >sub.txt 2>sub.err & sub=$!
await 'grep -q "^tls/ready yes" sub.txt'
run() {
  name=$1; shift
  UPFLOW_MQTT_USERNAME=cam UPFLOW_MQTT_PASSWORD=$password "$replay" --scene rising --frames 30 --hold 255 \
    --clear-mask 1 --events-only --mqtt-topic tls --camera-id gate "$@" >$name.out 2>$name.err
  echo $? >$name.status
}
password=good-words run good --mqtt "mqtts://127.0.0.1:$port" --mqtt-cafile ca.crt
await 'grep -q "^tls/gate/available offline$" sub.txt'
password=good-words run wrongca --mqtt "mqtts://127.0.0.1:$port" --mqtt-cafile wrong-ca.crt
password=bad-words run wrongpass --mqtt "127.0.0.1:$port" --mqtt-cafile ca.crt
exit 0
