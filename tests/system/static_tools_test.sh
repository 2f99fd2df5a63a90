#!/usr/bin/env bash
# The camera's statically linked tools on roots they were not built for,
# under qemu-arm: Debian bullseye armhf (glibc 2.31, older than the build's)
# and a root with no C library at all, only the tools and the files a
# camera has (/etc/hosts, /etc/resolv.conf). In each: --version of every
# tool, a replay of a scene, and an MQTT run to a broker on this machine's
# loopback, named through the root's /etc/hosts (c-ares, no NSS module).
#   tests/system/static_tools_test.sh BIN_DIR    (the armhf package build's bin/)
# Needs root (user namespaces with a binfmt_misc of their own), mosquitto,
# mosquitto_sub and qemu-user-static. Exit status 0 when every check holds.
set -uo pipefail
[[ $# -eq 1 && -d $1 ]] || { echo "usage: $0 BIN_DIR" >&2; exit 2; }
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
vmsh=$here/../../scripts/camera-vm.sh
tools=(upflow-feed upflow-replay upflow-watch)
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
work=$(mktemp -d /tmp/upflow-static-tools.XXXXXX)
broker_pid=
cleanup() { [[ -n $broker_pid ]] && kill "$broker_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

for tool in "${tools[@]}"; do
  check "$tool is statically linked" bash -c "file -L '$bin/$tool' | grep -q 'statically linked'"
done

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Its log (written line by line, unlike its standard output) says when it
# listens and who subscribed; it writes as the user it drops to.
printf 'listener %s 127.0.0.1\nallow_anonymous true\nlog_type all\nlog_dest file %s\n' "$port" "$work/broker.log" \
  >"$work/mosquitto.conf"
chmod 0755 "$work"
install -m 0644 -o "$(id -u mosquitto 2>/dev/null || id -u)" /dev/null "$work/broker.log"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.out" 2>&1 &
broker_pid=$!
# Polls COMMAND every 0.2 s, at most LIMIT seconds.
wait_for() {
  local limit=$1 start=$SECONDS
  shift
  until "$@" 2>/dev/null; do ((SECONDS - start < limit)) || return 1; sleep 0.2; done
}
check "the broker listens" wait_for 30 grep -q "Opening ipv4 listen socket on port $port" "$work/broker.log"

bullseye=$("$vmsh" image bullseye) || { echo "FAIL the bullseye root could not be built"; exit 1; }
empty=$work/empty
mkdir -p "$empty/etc" "$empty/tmp"
: >"$empty/etc/resolv.conf"

# Runs the tools in ROOT: an overlay of it (the cached root stays as it is),
# the tools in /opt/upflow, the broker named broker.camera in /etc/hosts.
in_root() {
  local root=$1
  shift
  "$vmsh" chroot-run "$root" "$bin" "$@"
}

for root in "$bullseye" "$empty"; do
  name=$([[ $root == "$bullseye" ]] && echo "bullseye (glibc $(ls "$bullseye"/lib/arm-linux-gnueabihf/libc-*.so 2>/dev/null | sed 's/.*libc-//; s/\.so//'))" || echo "no C library")
  echo "== $name"
  [[ $root == "$empty" ]] && check "the root has no C library" test -z "$(find "$empty" -name 'libc.so*' -o -name 'ld-linux*')"
  for tool in "${tools[@]}"; do
    out=$(in_root "$root" /opt/upflow/$tool --version 2>&1)
    check "$tool --version: $out" grep -q "^$tool " <<<"$out"
  done
  in_root "$root" /opt/upflow/upflow-replay --scene rising --hold 255 --events-only >"$work/replay.jsonl" 2>"$work/replay.err"
  check "a replay of the rising scene reports its objects ($(grep -c '"appear"' "$work/replay.jsonl") appear)" \
    grep -q '"type":"end","frames":50' "$work/replay.jsonl"
  mosquitto_sub -h 127.0.0.1 -p "$port" -t 'upflow/static/events' -C 1 -W 120 >"$work/mqtt.txt" 2>&1 &
  sub=$!
  subscribed=$(grep -c "upflow/static/events" "$work/broker.log")
  more_subscribed() { (($(grep -c "upflow/static/events" "$work/broker.log") > subscribed)); }
  wait_for 60 more_subscribed
  in_root "$root" /opt/upflow/upflow-replay --scene rising --hold 255 --events-only --camera-id static \
    --mqtt "broker.camera:$port" --mqtt-timeout 60 >"$work/mqtt-run.jsonl" 2>"$work/mqtt-run.err"
  rc=$?
  wait "$sub"
  check "an MQTT run to broker.camera:$port (exit $rc) publishes: $(head -c 120 "$work/mqtt.txt")" \
    grep -q '"type":"new"' "$work/mqtt.txt"
  ((rc == 0)) || cat "$work/mqtt-run.err"
done
if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
