#!/usr/bin/env bash
# The pipeline's cost on the camera target, in guest instructions per frame.
#
# Builds upflow-replay for armhf, runs it under qemu-arm with the project's
# own instruction-counting plugin (bench/arm/insn_count_plugin.c) and counts
# every call of ProcessFrame, the whole per-frame pipeline from the motion mask
# to the published results, on three scenes:
#   idle     `--scene static`: a still picture, nothing moves (30 frames)
#   typical  `--scene demo`: a rising and a falling object, sensor noise and a
#            brightness step (100 frames)
#   worst    sixteen detection boxes of 120 x 127 on every frame, through the
#            real segmentation (12 frames written by worst_case_frames)
#   busy     a busy street: several textured objects that move and grow and
#            shrink from frame to frame, so that the boxes move, change size
#            and overlap (20 frames written by worst_case_frames --busy)
# UPFLOW_INSNS_SCENES="busy handheld" measures those scenes alone.
# Times under emulation mean nothing; instruction counts are exact and the
# same on every run, so they compare two builds of the pipeline exactly.
#
#   scripts/arm-insns.sh            prints a Markdown table
#   scripts/arm-insns.sh --profile  and, per scene, where the instructions go:
#                                   the pipeline's functions, heaviest first
#                                   (bench/arm/block_profile.py), and their
#                                   instructions by class: VFP double and
#                                   single, conversions, NEON float and
#                                   integer, loads/stores, branches
#                                   (bench/arm/insn_classes.py); then per
#                                   kernel family (reference and twins
#                                   together) the floor of its arithmetic,
#                                   the measured instructions and their
#                                   multiple of it, for the whole frame too,
#                                   and the family's instructions by class
#                                   (bench/arm/floor_table.py)
#
# The floor is counted natively: kernel_census (bench/arm/kernel_census.h)
# runs the same frames through the pipeline with kernels that count their
# calls and arguments, and adds up per call the least arithmetic the order of
# operations leaves on ARMv7: single-precision operations at four per NEON
# instruction, double operations and conversions to and from double at one
# VFP instruction each, integer byte operations at sixteen per NEON
# instruction, a product and the sum it goes into as one multiply-accumulate.
# The pipeline's control flow is the same on both targets for the same
# frames, so its calls are the camera's. The profile's figures per frame are
# means over every frame of a scene, frame 1 included.
#
# Frame 1 of every scene is compared with an empty previous frame; it is shown
# apart from the mean and maximum of the frames after it.
set -euo pipefail
cd "$(dirname "$0")/.."

profile=false
case "${1:-}" in
  "") ;;
  --profile) profile=true ;;
  *) echo "usage: scripts/arm-insns.sh [--profile]" >&2; exit 2 ;;
esac

source scripts/install-deps.sh

triple=arm-linux-gnueabihf
work=build-armhf/insns
echo "== building upflow-replay (armhf) and the worst-case frames (native)" >&2
cmake --preset armhf >/dev/null
cmake --build --preset armhf --target upflow-replay -- -j2 >/dev/null
cmake --preset release >/dev/null
native_targets=(worst_case_frames)
$profile && native_targets+=(kernel_census)
cmake --build --preset release --target "${native_targets[@]}" -- -j2 >/dev/null
mkdir -p "$work"
gcc -O2 -Wall -Wextra -shared -fPIC bench/arm/insn_count_plugin.c -o "$work/insn_count_plugin.so"

replay=build-armhf/bin/upflow-replay
build/bin/worst_case_frames 12 "$work/worst.raw"
build/bin/worst_case_frames --busy 20 "$work/busy.raw"
build/bin/worst_case_frames --handheld 20 "$work/handheld.raw"

# Where ProcessFrame starts and where its caller resumes, as linked; the
# plugin moves them to where qemu loads the program.
symbol=$("$triple-nm" "$replay" | awk '$2 == "T" && $3 ~ /^_ZN6upflow12ProcessFrameE/ {print $3}')
enter=$("$triple-nm" "$replay" | awk -v s="$symbol" '$3 == s {print $1}')
text=$("$triple-readelf" -lW "$replay" | awk '$1 == "LOAD" && ($7 ~ /E/ || $8 ~ /E/) {print $3; exit}')
leave_args=""
while read -r site; do
  # Each call is a 32-bit Thumb-2 `bl`: the caller resumes 4 bytes on.
  leave_args+=",leave=$(printf '%x' $((0x$site + 4)))"
done < <("$triple-objdump" -d --no-show-raw-insn "$replay" |
           awk -v s="<$symbol>" '$2 == "bl" && $4 == s {sub(":", "", $1); print $1}')
if [[ -z "$symbol" || -z "$enter" || -z "$text" || -z "$leave_args" ]]; then
  echo "arm-insns.sh: cannot find ProcessFrame and its call sites in $replay" >&2
  exit 1
fi

# Counts one run; prints "frames first mean max" of the per-call counts.
count() {
  local name=$1
  shift
  local calls="$work/$name.calls" log="$work/$name.log" blocks=""
  $profile && blocks=",blocks=$work/$name.blocks"
  # A fixed, empty environment: the start-up's count depends on it.
  env -i qemu-arm -L "/usr/$triple" \
    -plugin "$work/insn_count_plugin.so,text=$text,enter=$enter$leave_args,calls=$calls$blocks" \
    -d plugin -D "$log" "$replay" "$@" --no-progress --events-only >/dev/null
  awk -v name="$name" -v want="$expect" '
    NR == 1 { first = $1; next }
    { sum += $1; if ($1 > max) max = $1 }
    END {
      if (NR != want) { printf "arm-insns.sh: %s: %d calls counted, %d frames\n", name, NR, want > "/dev/stderr"; exit 1 }
      printf "%d %d %.0f %d\n", NR, first, sum / (NR - 1), max
    }' "$calls"
}

# Exact counts with thousands separators; and an estimate of the time on a
# 1 GHz Cortex-A7 for 0.5 to 1 instruction per cycle (an in-order core on
# scalar float code).
grouped() { sed -E ':a; s/([0-9])([0-9]{3})($|,)/\1,\2\3/; ta' <<<"$1"; }
estimate() { awk -v n="$1" 'BEGIN { printf "%.1f to %.1f ms", n / 1e6, n / 0.5e6 }'; }

# The input of a scene and its frame count.
scene_input() {
  case $1 in
    idle)    expect=30;  args=(--scene static) ;;
    typical) expect=100; args=(--scene demo) ;;
    worst)   expect=12;  args=("$work/worst.raw") ;;
    busy)    expect=20;  args=("$work/busy.raw") ;;
    handheld) expect=20; args=("$work/handheld.raw") ;;
  esac
}

echo "| scene (frames) | frame 1 | mean of frames 2.. | max of frames 2.. | 1 GHz Cortex-A7, mean (estimate) |"
echo "|---|---|---|---|---|"
for scene in ${UPFLOW_INSNS_SCENES:-idle typical worst busy handheld}; do
  scene_input "$scene"
  counts=$(count "$scene" "${args[@]}")
  read -r frames first mean max <<<"$counts"
  echo "| $scene ($frames) | $(grouped "$first") | $(grouped "$mean") | $(grouped "$max") | $(estimate "$mean") |"
done

if $profile; then
  for scene in ${UPFLOW_INSNS_SCENES:-idle typical worst busy handheld}; do
    echo
    echo "Where the instructions of the $scene scene go (per frame, over all its frames):"
    echo
    python3 bench/arm/block_profile.py "$replay" "$work/$scene.blocks" "$work/$scene.calls"
    echo
    echo "The same by instruction class (bench/arm/insn_classes.py):"
    echo
    python3 bench/arm/insn_classes.py "$replay" "$work/$scene.blocks" "$work/$scene.calls"
    echo
    echo "The kernels of the $scene scene against the floor of their arithmetic (bench/arm/floor_table.py), per frame:"
    echo
    scene_input "$scene"
    build/bin/kernel_census "${args[@]}" --no-progress --events-only >"$work/$scene.census"
    python3 bench/arm/floor_table.py "$replay" "$work/$scene.blocks" "$work/$scene.calls" "$work/$scene.census"
  done
fi
