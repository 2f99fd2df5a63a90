#!/usr/bin/env bash
# How many cameras one core serves in real time: runs N pairs of upflowd and
# upflow-feed at once, each pair in an IPC namespace of its own (root), all
# pinned to one CPU, every feed handing over a generated scene at F frames a
# second for SECONDS. The scene is rendered once beforehand (upflow-scene) and
# read as raw frames: the feed then costs what a capture process does, not
# the rendering. A pair keeps up when its feed ends within half a second
# of the scene's length in real time. N doubles until a pair falls behind,
# then the largest N that keeps up is searched between the two (at most 128).
# Prints, per frame rate and scene: the most pairs that keep up, and the peak
# resident memory of one upflowd and of one upflow-feed (kB).
#   scripts/capacity.sh [SECONDS] [CPU] [SCENES] [RATES]
#   (defaults 15, 0, "shake demo", "12.5 25"; not part of scripts/test.sh)
set -euo pipefail

seconds="${1:-15}"
cpu="${2:-0}"
scenes="${3:-shake demo}"
rates="${4:-12.5 25}"

cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target upflowd upflow-feed upflow-scene -j2 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One pair: prints "ELAPSED UPFLOWD_PEAK_KB FEED_PEAK_KB".
pair() {
  local scene=$1 fps=$2 frames=$3 out=$4
  taskset -c "$cpu" unshare --ipc bash -c '
    scene=$1 fps=$2 frames=$3
    build/bin/upflowd >/dev/null & d=$!
    for _ in $(seq 400); do ipcs -m | grep -qi 3ade68b1 && break; sleep 0.05; done
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o "$4.time" build/bin/upflow-feed "$scene" --frames "$frames" --fps "$fps" \
      --events-only --no-progress >/dev/null
    end=$(date +%s.%N)
    peak=$(awk "/^VmHWM/ {print \$2}" /proc/$d/status)
    kill $d; wait $d 2>/dev/null
    echo "$(awk "BEGIN { print $end - $start }") $peak $(tail -1 "$4.time")"' pair "$scene" "$fps" "$frames" "$out" >"$out"
}

# True when N pairs all keep up; leaves their lines in $work/n.
keeps_up() {
  local n=$1 scene=$2 fps=$3 frames limit
  frames=$(awk "BEGIN { printf \"%d\", $fps * $seconds }")
  limit=$(awk "BEGIN { print $frames / $fps + 0.5 }")
  rm -f "$work"/pair.*
  [ -f "$work/$scene.raw" ] || build/bin/upflow-scene "$scene" $((30 * seconds)) >"$work/$scene.raw"
  for i in $(seq "$n"); do pair "$work/$scene.raw" "$fps" "$frames" "$work/pair.$i.out" & done
  wait
  cat "$work"/pair.*.out >"$work/n"
  awk -v limit="$limit" '$1 > limit { behind = 1 } END { exit behind }' "$work/n"
}

echo "fps scene pairs_per_core upflowd_peak_kb feed_peak_kb"
for fps in $rates; do
  for scene in $scenes; do
    good=0 bad=1
    while [ "$bad" -le 128 ] && keeps_up "$bad" "$scene" "$fps"; do
      good=$bad; cp "$work/n" "$work/good"; bad=$((bad * 2))
    done
    while [ $((bad - good)) -gt 1 ]; do
      mid=$(((good + bad) / 2))
      if keeps_up "$mid" "$scene" "$fps"; then good=$mid; cp "$work/n" "$work/good"; else bad=$mid; fi
    done
    if [ "$good" -gt 0 ]; then
      echo "$fps $scene $good $(awk '{print $2}' "$work/good" | sort -n | tail -1) $(awk '{print $3}' "$work/good" | sort -n | tail -1)"
    else
      echo "$fps $scene 0 - -"
    fi
  done
done
