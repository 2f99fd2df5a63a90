#!/usr/bin/env bash
# upflow in one command: builds upflowd and the two tools, starts
# upflowd in a private IPC namespace, feeds it the generated "demo" scene (an
# object rising from low in the frame, a falling one, sensor noise and a
# sudden brightness change), prints what it reports and writes out/demo.gif
# with the reported boxes drawn on the frames.
#   scripts/demo.sh [--build DIR] [--out DIR]   (needs root for unshare and apt-get)
# DIR defaults: build (the release build's folder) and out.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build out=out
while (($#)); do
  case $1 in
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    *) echo "demo.sh: unknown argument '$1' (use --build DIR, --out DIR)" >&2; exit 2 ;;
  esac
done

# What the demo's build and run need, installed only when missing; the test
# command installs the rest.
upflow_deps=demo source scripts/install-deps.sh

echo "== building (demo preset: the programs, in $build/)"
cmake --preset demo -B "$build" >/dev/null
# The resident process and the two tools; the whole tree (tests, benchmarks)
# builds in the same folder with `cmake --preset release && cmake --build --preset release`.
cmake --build "$build" --target upflowd upflow-feed upflow-replay -- -j2 | tail -n 1

mkdir -p "$out"
echo "== feeding the demo scene to upflowd (100 frames at 25 fps, hold 1 s)"
# upflowd's segment lives under a fixed key; a private IPC namespace keeps the
# demo away from any upflowd already running on this machine. The segment goes
# with the namespace when the demo ends.
unshare --ipc bash -c '
  set -euo pipefail
  bin=$1 out=$2
  "$bin/upflowd" >"$out/upflowd.log" 2>&1 &
  daemon=$!
  trap "kill \$daemon 2>/dev/null || true; wait \$daemon 2>/dev/null || true" EXIT
  # A busy machine may take a while to start it; 30 s is plenty.
  for _ in $(seq 600); do
    grep -q "shm success!" "$out/upflowd.log" && break
    kill -0 $daemon 2>/dev/null || { cat "$out/upflowd.log" >&2; exit 1; }
    sleep 0.05
  done
  "$bin/upflow-feed" --scene demo --fps 25 --hold 1 --annotate "$out/demo.gif" --no-progress \
    >"$out/demo.jsonl"
' demo "$build/bin" "$out"

# The events, in words (the full JSON Lines are in out/demo.jsonl). The rising
# object is reported again each time it has left the box it was reported in;
# the falling object, the noise and the brightness step at frame 70 are not.
# Read by field name, so fields added to the lines change nothing here.
jq -r '
  if .type == "appear" then
    "frame \(.frame) (\(.time) s): object \(.id) appears  at x=\(.x) y=\(.y), \(.width) x \(.height)"
  elif .type == "leave" then
    "frame \(.frame) (\(.time) s): object \(.id) leaves after \(.frames) frames (\(.seconds) s)" +
      (if .reason then ", \(.reason)" else "" end)
  elif .type == "end" then
    "\(.frames) frames, \(.objects) objects reported"
  else empty end' "$out/demo.jsonl"
echo "== annotated frames: $out/demo.gif; events and per-frame objects: $out/demo.jsonl"
