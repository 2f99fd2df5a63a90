#!/usr/bin/env bash
# Makes the pictures of docs/tuning.md from the generated scenes: builds
# upflow-replay, runs each scene with the settings a picture compares, and
# puts the chosen annotated frames side by side (left: first run, right:
# second). Deterministic: the same tree gives the same pictures.
#   scripts/tuning-pictures.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target upflow-replay -- -j2 | tail -n 1

out=docs/tuning
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# run NAME ARGS...: the annotated frames of one run, $work/NAME/frame_00001.png on (frame 0 first).
run() {
  local name=$1
  shift
  build/bin/upflow-replay --no-progress --events-only --annotate "$work/$name/" "$@" >"$work/$name.jsonl"
}
# frame NAME I: the path of frame I of a run.
frame() { printf '%s/%s/frame_%05d.png' "$work" "$1" $(($2 + 1)); }
# pair PICTURE LEFT RIGHT: two frames side by side.
pair() {
  ffmpeg -nostdin -loglevel error -y -i "$2" -i "$3" -filter_complex "[0:v][1:v]hstack" "$out/$1.png"
}

# Sensitivity: the rising object at level 5 (left) and 8 (right), frame 14.
run s5 --scene rising --hold 1 --sensitivity 5
run s8 --scene rising --hold 1 --sensitivity 8
pair sensitivity "$(frame s5 14)" "$(frame s8 14)"

# Hold: the demo at --hold 1 (left) and 3 (right), frame 60.
run h1 --scene demo --hold 1
run h3 --scene demo --hold 3
pair hold "$(frame h1 60)" "$(frame h3 60)"

# clearMask: the rising object without (left) and with bit 0 set (right), frame 24.
run c0 --scene rising --hold 255
run c1 --scene rising --hold 255 --clear-mask 0x01
pair clear-mask "$(frame c0 24)" "$(frame c1 24)"

# Zones: one around the object's whole path (left), one that leaves its
# later boxes sticking out at the top (right), frame 32.
run zall --scene rising --hold 255 --zone 150,0,300,271
run zpart --scene rising --hold 255 --zone 150,120,300,271
pair zones "$(frame zall 32)" "$(frame zpart 32)"

# --dump: the motion mask of demo frame 40 (left) beside the annotated frame (right).
build/bin/upflow-replay --no-progress --events-only --scene demo --hold 1 --frames 41 --dump "$work/dump" >/dev/null
ffmpeg -nostdin -loglevel error -y -i "$work/dump/mask_00040.pgm" -pix_fmt rgb24 "$work/mask40.png"
pair dump-mask "$work/mask40.png" "$(frame h1 40)"

# A swaying camera at the default level, frame 33 (left) and 37 (right).
run shake --scene shake --hold 1
pair shake "$(frame shake 33)" "$(frame shake 37)"

# A cut blended over six frames: level 8 (left) and 13 (right), frame 31.
run cut8 --scene cut --hold 1 --sensitivity 8
run cut13 --scene cut --hold 1 --sensitivity 13
pair cut "$(frame cut8 31)" "$(frame cut13 31)"

ls -l "$out"
