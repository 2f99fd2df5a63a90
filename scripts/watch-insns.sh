#!/usr/bin/env bash
# What publishing over MQTT and serving ONVIF recorders cost upflow-watch on
# the camera target: guest instructions per frame and resident memory, with
# them off and on, under qemu-arm.
#
# Runs the armhf upflowd, upflow-feed (the demo scene, at 25 fps) and
# upflow-watch --events-only in a private IPC namespace, the watch counted
# by the project's plugin (bench/arm/insn_count_plugin.c), in three set-ups:
#   off          no MQTT
#   mqtt         --mqtt to a mosquitto on loopback, --camera-id, --mqtt-discovery
#   mqtt+jpeg    the same with --snapshots (a JPEG per new object, published)
#   onvif        --onvif on loopback, no subscription
#   onvif+1      the same with one pull point pulled without pause
#   onvif+8      the same with eight (scripts/onvif-pull.py, a native Python)
# A frame's figure is the watch's work on it: from the moment the observer
# hands it over to the next time the watch asks for one (the identities, the
# JSON lines, the publisher, the snapshot). The polling while the watch waits
# is left out: it depends on how long the frame took to come, not on what the
# watch does with it. The plugin counts every guest thread, so what
# libmosquitto's network thread does meanwhile is counted in, and what it
# does while the watch waits is not. The whole run's total is given too.
# libjpeg-turbo looks for NEON in /proc/cpuinfo, which under qemu-user is the
# build machine's: it is told what every Cortex-A7 has (JSIMD_FORCENEON=1).
# Resident memory is the watch's peak (VmHWM) in a native run of the same
# set-up: under qemu-user the figure would be the emulator's.
#
#   scripts/watch-insns.sh [FRAMES [SETUP...]]     (default 250, every set-up)
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-250}
shift $(( $# > 0 ? 1 : 0 ))
setups=("$@")
(( ${#setups[@]} )) || setups=(off mqtt mqtt+jpeg onvif onvif+1 onvif+8)

source scripts/install-deps.sh

triple=arm-linux-gnueabihf
work=build-armhf/watch-insns
echo "== building upflowd, upflow-feed and upflow-watch (armhf and native)" >&2
cmake --preset armhf >/dev/null
cmake --build --preset armhf --target upflowd upflow-feed upflow-watch -- -j2 >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target upflowd upflow-feed upflow-watch -- -j2 >/dev/null
mkdir -p "$work"
gcc -O2 -Wall -Wextra -shared -fPIC bench/arm/insn_count_plugin.c -o "$work/insn_count_plugin.so"
watch=build-armhf/bin/upflow-watch
text=$("$triple-readelf" -lW "$watch" | awk '$1 == "LOAD" && ($7 ~ /E/ || $8 ~ /E/) && !n++ {print $3}')
# The window: from where the main loop resumes with a frame (after its one
# call of ResultObserver::Next) to the next entry into Next.
next=$("$triple-nm" "$watch" | awk '$3 ~ /^_ZN6upflow5tools14ResultObserver4NextE/ {print $1}')
site=$("$triple-objdump" -d --no-show-raw-insn "$watch" |
       awk '$2 == "bl" && $4 ~ /ResultObserver4NextE/ {sub(":", "", $1); print $1}')
if [[ -z "$text" || -z "$next" || $(wc -w <<<"$site") != 1 ]]; then
  echo "watch-insns.sh: cannot find the watch's one call of ResultObserver::Next in $watch" >&2
  exit 1
fi
window="enter=$(printf '%x' $((0x$site + 4))),leave=$next"

free_port() { /usr/bin/python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"; }

# run BIN_DIR SETUP FRAMES RUNNER WATCH_RUNNER: runs one set-up, prints its folder.
# RUNNER starts upflowd and the feed (qemu-arm, or env natively), WATCH_RUNNER
# the watch (the same, with the plugin under qemu-arm).
run() {
  local bin=$1 setup=$2 frames=$3 runner=$4 watch_runner=$5
  local dir=$work/$setup-$frames-$(basename "$bin")
  rm -rf "$dir" && mkdir -p "$dir/snaps"
  local port
  port=$(free_port)
  local options=(--events-only --frames "$frames")
  case $setup in
    off) ;;
    mqtt) options+=(--mqtt "127.0.0.1:$port" --camera-id cam --mqtt-discovery) ;;
    mqtt+jpeg) options+=(--mqtt "127.0.0.1:$port" --camera-id cam --mqtt-discovery --snapshots "$PWD/$dir/snaps") ;;
    onvif*) options+=(--onvif "127.0.0.1:$port") ;;
  esac
  local pullers=0
  [[ $setup == onvif+* ]] && pullers=${setup#onvif+}
  unshare --ipc bash -c '
    set -u
    dir=$1 bin=$2 port=$3 frames=$4 setup=$5 pullers=$8
    read -r -a wrapper <<<"$6"
    read -r -a watch_wrapper <<<"$7"
    shift 8
    options=("$@")
    broker=
    if [ "${setup#mqtt}" != "$setup" ]; then
      printf "listener %s 127.0.0.1\nallow_anonymous true\n" "$port" >"$dir/mosquitto.conf"
      mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 & broker=$!
      for _ in $(seq 300); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
    fi
    "${wrapper[@]}" "$bin/upflowd" >/dev/null 2>&1 & d=$!
    for _ in $(seq 600); do ipcs -m | grep -qi 3ade68b1 && break; sleep 0.1; done
    "${watch_wrapper[@]}" "$bin/upflow-watch" "${options[@]}" >"$dir/watch.jsonl" 2>"$dir/watch.err" & w=$!
    # The recorders are pulling before the first frame comes.
    if [ "$pullers" -gt 0 ]; then
      /usr/bin/python3 scripts/onvif-pull.py "$port" "$pullers" >"$dir/pull.log" 2>&1 & pull=$!
      for _ in $(seq 1200); do grep -qs pulling "$dir/pull.log" && break; sleep 0.1; done
    fi
    "${wrapper[@]}" "$bin/upflow-feed" --scene demo --frames $((frames + 1000)) --fps 25 --no-progress \
      >/dev/null 2>&1 & f=$!
    # The native run samples the watch'"'"'s peak resident memory just before it ends.
    while kill -0 $w 2>/dev/null; do
      grep -s VmHWM /proc/$w/status >"$dir/hwm.new" && mv "$dir/hwm.new" "$dir/hwm"
      sleep 0.2
    done
    wait $w; echo $? >"$dir/status"
    kill $f $d 2>/dev/null; wait $f $d 2>/dev/null
    [ -n "$broker" ] && { kill $broker; wait $broker 2>/dev/null; }
    exit 0' watch-insns "$PWD/$dir" "$bin" "$port" "$frames" "$setup" "$runner" "$watch_runner" "$pullers" \
    "${options[@]}"
  if [[ $(cat "$dir/status") != 0 ]]; then
    echo "watch-insns.sh: upflow-watch ($setup, $frames frames) ended with status $(cat "$dir/status"):" >&2
    cat "$dir/watch.err" >&2
    exit 1
  fi
  echo "$dir"
}

printf '%-10s %8s %16s %16s %14s %10s\n' setup frames "per frame, mean" "per frame, max" "whole run" "VmHWM kB"
for setup in "${setups[@]}"; do
  calls="$PWD/$work/$setup.calls"
  rm -f "$calls"
  plugin="$PWD/$work/insn_count_plugin.so,text=$text,$window,calls=$calls"
  run "$PWD/build-armhf/bin" "$setup" "$frames" "qemu-arm -L /usr/$triple" \
    "env JSIMD_FORCENEON=1 qemu-arm -L /usr/$triple -plugin $plugin -d plugin -D $PWD/$work/$setup.log" >/dev/null
  total=$(awk '/^guest instructions:/ {print $3}' "$work/$setup.log")
  dir=$(run "$PWD/build/bin" "$setup" "$frames" env env)
  hwm=$(awk '{print $2}' "$dir/hwm")
  awk -v setup="$setup" -v total="$total" -v hwm="$hwm" '
    { n++; sum += $1; if ($1 > max) max = $1 }
    END { printf "%-10s %8d %16.0f %16d %14d %10d\n", setup, n, sum / n, max, total, hwm }' "$calls"
done
