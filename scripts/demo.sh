#!/usr/bin/env bash
# upflow in one command: builds upflowd and the two tools, starts
# upflowd in a private IPC namespace, feeds it the generated "demo" scene (an
# object rising from low in the frame, a falling one, sensor noise and a
# sudden brightness change), prints what it reports and writes out/demo.gif
# with the reported boxes drawn on the frames.
#   scripts/demo.sh            (needs root for unshare and apt-get)
set -euo pipefail
cd "$(dirname "$0")/.."

# What the demo's build and run need, installed only when missing; the test
# command installs the rest.
upflow_deps=demo source scripts/install-deps.sh

echo "== building (demo preset: the programs, in build/)"
cmake --preset demo >/dev/null
# The resident process and the two tools; the whole tree (tests, benchmarks)
# builds in the same folder with `cmake --preset release && cmake --build --preset release`.
cmake --build --preset demo --target upflowd upflow-feed upflow-replay -- -j2 | tail -n 1

mkdir -p out
echo "== feeding the demo scene to upflowd (100 frames at 25 fps, hold 1 s)"
# upflowd's segment lives under a fixed key; a private IPC namespace keeps the
# demo away from any upflowd already running on this machine. The segment goes
# with the namespace when the demo ends.
unshare --ipc bash -c '
  set -euo pipefail
  build/bin/upflowd >out/upflowd.log 2>&1 &
  daemon=$!
  trap "kill \$daemon 2>/dev/null || true; wait \$daemon 2>/dev/null || true" EXIT
  for _ in $(seq 100); do
    grep -q "shm success!" out/upflowd.log && break
    sleep 0.05
  done
  build/bin/upflow-feed --scene demo --fps 25 --hold 1 --annotate out/demo.gif --no-progress \
    >out/demo.jsonl
'

# The events, in words (the full JSON Lines are in out/demo.jsonl). The rising
# object is reported again each time it has left the box it was reported in;
# the falling object, the noise and the brightness step at frame 70 are not.
sed -nE \
  -e 's/^\{"type":"appear","frame":([0-9]+),"time":([0-9.]+),"id":([0-9]+),"x":(-?[0-9]+),"y":(-?[0-9]+),"width":([0-9]+),"height":([0-9]+).*/frame \1 (\2 s): object \3 appears  at x=\4 y=\5, \6 x \7/p' \
  -e 's/^\{"type":"leave","frame":([0-9]+),"time":([0-9.]+),"id":([0-9]+),.*"frames":([0-9]+),"seconds":([0-9.]+)\}$/frame \1 (\2 s): object \3 leaves after \4 frames (\5 s)/p' \
  -e 's/^\{"type":"end","frames":([0-9]+),"objects":([0-9]+).*/\1 frames, \2 objects reported/p' \
  out/demo.jsonl
echo "== annotated frames: out/demo.gif; events and per-frame objects: out/demo.jsonl"
