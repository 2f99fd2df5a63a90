#!/usr/bin/env bash
# The live view's cost on the camera target: guest instructions per picture
# served on /stream.mjpeg (the boxes and zones drawn over the 480 x 272 frame
# and the colour JPEG encoded), under qemu-arm.
#
# Runs the armhf upflowd, upflow-feed (the demo scene) and upflow-watch
# --http in a private IPC namespace, with one MJPEG viewer, and counts with
# the project's plugin (bench/arm/insn_count_plugin.c) each picture made for
# the stream: the drawing and the encoding. The plugin counts every
# guest thread, so the watch's own work on the frame that arrives while a
# picture is made is counted in: the figures are an upper bound, by about
# that work (some tens of thousands of instructions a frame). libjpeg-turbo
# runs its NEON code, as on the camera.
#
#   scripts/live-view-insns.sh [FRAMES]     (default 150)
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-150}

source scripts/install-deps.sh

triple=arm-linux-gnueabihf
work=build-armhf/live-view-insns
echo "== building upflowd, upflow-feed and upflow-watch (armhf)" >&2
cmake --preset armhf >/dev/null
cmake --build --preset armhf --target upflowd upflow-feed upflow-watch -- -j2 >/dev/null
mkdir -p "$work"
gcc -O2 -Wall -Wextra -shared -fPIC bench/arm/insn_count_plugin.c -o "$work/insn_count_plugin.so"

bin=$PWD/build-armhf/bin
watch=$bin/upflow-watch
# A picture is made once, inside std::call_once, by a lambda that draws the
# frame (DrawAnnotatedFrame) and encodes it (EncodeJpeg): counted from the
# drawing's first instruction to the instruction after the encoding's call.
"$triple-objdump" -d --no-show-raw-insn "$watch" >"$work/watch.dis"
draw=$(awk '/^[0-9a-f]+ <_ZN6upflow5tools18DrawAnnotatedFrame/ && !n++ {print $1}' "$work/watch.dis")
site=$(awk '
  /^[0-9a-f]+ </ { inside = ($2 ~ /call_once.*ShownFrame13AnnotatedJpeg/); drawn = 0; next }
  inside && $2 == "bl" && $4 ~ /DrawAnnotatedFrame/ { drawn = 1; next }
  inside && drawn && $2 == "bl" && $4 ~ /EncodeJpeg/ && !n++ { sub(":", "", $1); print $1 }' "$work/watch.dis")
text=$("$triple-readelf" -lW "$watch" | awk '$1 == "LOAD" && ($7 ~ /E/ || $8 ~ /E/) && !n++ {print $3}')
if [[ -z "$draw" || -z "$site" || -z "$text" ]]; then
  echo "live-view-insns.sh: cannot find the drawing and encoding of a picture in $watch" >&2
  exit 1
fi
enter=$draw
leave_args=",leave=$(printf '%x' $((0x$site + 4)))"

calls=$PWD/$work/calls
rm -f "$calls"
port=$(/usr/bin/python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
qemu=(qemu-arm -L "/usr/$triple")
unshare --ipc bash -c '
  set -u
  work=$1 bin=$2 plugin=$3 port=$4 frames=$5 calls=$6
  shift 6
  qemu=("$@")
  "${qemu[@]}" "$bin/upflowd" >/dev/null 2>&1 & d=$!
  for _ in $(seq 600); do ipcs -m | grep -qi 3ade68b1 && break; sleep 0.1; done
  # libjpeg-turbo looks for NEON in /proc/cpuinfo, which under qemu-user is
  # the build machine'"'"'s: told here what every Cortex-A7 has.
  JSIMD_FORCENEON=1 "${qemu[@]}" -plugin "$plugin" -d plugin -D "$work/watch.log" "$bin/upflow-watch" \
    --http "127.0.0.1:$port" --http-fps 30 >/dev/null 2>"$work/watch.err" & w=$!
  for _ in $(seq 600); do grep -q "live view on" "$work/watch.err" && break; sleep 0.1; done
  curl -s -N -o "$work/stream.mjpeg" "http://127.0.0.1:$port/stream.mjpeg" & c=$!
  # The viewer is in before the first frame: every frame may make a picture.
  for _ in $(seq 600); do [ -s "$work/stream.mjpeg" ] && break; sleep 0.1; done
  "${qemu[@]}" "$bin/upflow-feed" --scene demo --frames "$frames" --fps 10 --no-progress >/dev/null
  kill $c; kill -INT $w; wait $w
  kill $d; wait $d 2>/dev/null
  exit 0' live-view-insns "$PWD/$work" "$bin" \
  "$PWD/$work/insn_count_plugin.so,text=$text,enter=$enter$leave_args,calls=$calls" "$port" "$frames" "$calls" \
  "${qemu[@]}"

awk '
  { n++; sum += $1; if ($1 > max) max = $1; if (min == 0 || $1 < min) min = $1 }
  END {
    if (n == 0) { print "live-view-insns.sh: no picture was made" > "/dev/stderr"; exit 1 }
    printf "pictures made: %d\nguest instructions per picture: mean %.0f, min %d, max %d\n", n, sum / n, min, max
  }' "$calls"
