#!/usr/bin/env bash
# docs/performance.md, measured in one run on this machine: the page is this
# script's output, with the commit, the date and the machine; nobody edits it.
#
# x86-64, one thread. Every stage and scene below is timed by its Google
# Benchmark (median CPU time of N runs) in four builds, which take turns run
# by run, so that all of a row meets the same machine:
#   now             the release preset: the best row kernels the CPU runs
#   now, scalar     the same code with -fno-tree-vectorize -fno-tree-slp-vectorize
#                   and UPFLOW_REFERENCE_KERNELS=ON (the reference kernels alone)
#   before          the pipeline before the speed work (commit $baseline, the
#                   one whose armhf counts docs/performance.md calls "before"), release
#   before, scalar  the same with -fno-tree-vectorize -fno-tree-slp-vectorize
# The whole-frame rows use today's bench/pipeline_bench.cpp in every build.
# The idle frame is set against its memory floor (clearing the FlowField and
# copying the frame), timed in the same run.
#
# x86-64 instructions of the worst-case frame (sixteen boxes of 120 x 127):
# valgrind --tool=callgrind counting inside ProcessFrame only, per frame as
# (count over 6 frames - count over 2 frames) / 4, so the first frame (which
# has no previous frame) drops out; and, for today's release build, the
# heaviest functions of those six frames (callgrind_annotate).
#
# armhf guest instructions per frame: scripts/arm-insns.sh on this tree and on
# the baseline's (scenes the baseline does not have show a dash). Peak
# resident memory of upflowd (VmHWM) after the worst-case frames and after
# 100 frames of the handheld scene, fed through a segment in a private IPC
# namespace.
#
#   scripts/speed-report.sh               writes docs/performance.md (about 30 minutes)
#   UPFLOW_SPEED_REPETITIONS=N            repetitions per benchmark (default 7)
#   UPFLOW_SPEED_REPORT=FILE              writes FILE instead
#
# Progress goes to standard error. The page is written under a temporary name
# and renamed once complete, so a run that fails leaves the last page as it was.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/install-deps.sh

baseline=7c6efe5
report=${UPFLOW_SPEED_REPORT:-docs/performance.md}
# What was measured, taken before anything is built: a tree with changes
# that are not committed says so.
measured_commit=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- || measured_commit+=" with changes not yet committed"
measured_date=$(date -u '+%Y-%m-%d %H:%M UTC')
measured_machine="$(uname -m), $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores"
measured_load=$(cut -d' ' -f1-3 /proc/loadavg)
reps=${UPFLOW_SPEED_REPETITIONS:-7}
work=build-speed
scalar_flags="-fno-tree-vectorize -fno-tree-slp-vectorize"
targets=(pipeline_bench segmentation_bench flow_bench upflow-replay)
mkdir -p "$work"

say() { echo "== $*" >&2; }

# ---------------------------------------------------------------- builds
say "building now (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release --target "${targets[@]}" upflowd upflow-feed worst_case_frames -- -j2 >/dev/null

say "building now, scalar"
cmake -S . -B "$work/now-scalar" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPFLOW_BUILD_TESTS=OFF \
  -DUPFLOW_REFERENCE_KERNELS=ON -DCMAKE_CXX_FLAGS="$scalar_flags" >/dev/null
cmake --build "$work/now-scalar" --target "${targets[@]}" -- -j2 >/dev/null

# The baseline's sources, with today's whole-frame benchmark (it needs only
# InitPipeline and ProcessFrame, and the golden scenes the baseline has).
say "building before ($baseline), release and scalar"
rm -rf "$work/before-src"
mkdir -p "$work/before-src"
git archive "$baseline" | tar -x -C "$work/before-src"
cp bench/pipeline_bench.cpp "$work/before-src/bench/pipeline_bench.cpp"
# The baseline kept the driver and its context under src/exchange: today's
# include paths lead there.
mkdir -p "$work/before-src/src/pipeline"
for header in frame_driver pipeline; do
  [[ -e $work/before-src/src/pipeline/$header.h ]] ||
    echo "#include \"exchange/$header.h\"" >"$work/before-src/src/pipeline/$header.h"
done
cat >>"$work/before-src/bench/CMakeLists.txt" <<'EOF'
target_sources(pipeline_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/testing/golden_scenes.cpp)
target_include_directories(pipeline_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
EOF
for flavour in before before-scalar; do
  flags=""
  [[ $flavour == before-scalar ]] && flags=$scalar_flags
  cmake -S "$work/before-src" -B "$work/$flavour" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DUPFLOW_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  cmake --build "$work/$flavour" --target "${targets[@]}" -- -j2 >/dev/null
done

builds=(build "$work/now-scalar" "$work/before" "$work/before-scalar")

# ---------------------------------------------------------------- timing
# CPU time in microseconds of one run of one benchmark, or "" when the build
# has none.
time_us() {
  local program=$1/bin/$2 filter=$3
  [[ -x $program ]] || return 0
  "$program" --benchmark_filter="$filter" --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /^"BM_/ {
      t = $4; u = $5
      if (u == "ns") t /= 1000; else if (u == "ms") t *= 1000; else if (u == "s") t *= 1e6
      printf "%.3f\n", t; exit }'
}

# The median of the arguments ("" when there are none).
median() {
  printf '%s\n' "$@" | grep . | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) exit
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }' || true
}

# Median CPU times of one benchmark in every build, one per line. The builds
# take turns, one run each per round, so that a machine whose speed drifts
# (a shared virtual machine does) meets all of them alike.
row_medians() {
  local program=$1 filter=$2 round b
  local -a runs=()
  for ((round = 0; round < reps; round++)); do
    for b in "${!builds[@]}"; do runs[b]+=" $(time_us "${builds[b]}" "$program" "$filter")"; done
  done
  # One line per build; "-" where the build has no such benchmark.
  for b in "${!builds[@]}"; do
    # shellcheck disable=SC2086
    local m
    m=$(median ${runs[b]})
    echo "${m:--}"
  done
}

show_time() {
  awk -v t="$1" 'BEGIN {
    if (t == "") { print "—"; exit }
    if (t >= 1000) printf "%.2f ms", t / 1000; else if (t >= 10) printf "%.0f µs", t; else printf "%.1f µs", t }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || a == 0) print "—"; else printf "%.2f×", b / a }'
}

# label | program | filter
rows=(
  "idle frame: still scene|pipeline_bench|^BM_ProcessFrameStill$"
  "idle frame's memory floor: FlowField clear and frame copy|pipeline_bench|^BM_IdleFrameMemoryFloor$"
  "four moving objects|pipeline_bench|^BM_ProcessFrameMovingObjects$"
  "worst case: 16 boxes of 120 × 127|pipeline_bench|^BM_ProcessFrameWorstCase$"
  "handheld camera: about ten boxes, 28 % of the frame|pipeline_bench|^BM_ProcessFrameHandheld$"
  "motion mask, still scene|segmentation_bench|^BM_BuildMotionMask/scene:0$"
  "motion mask, four objects|segmentation_bench|^BM_BuildMotionMask/scene:1$"
  "blob extraction, 1024 speckles|segmentation_bench|^BM_ExtractBlobs/scene:3$"
  "flow of one region 120 × 127|flow_bench|^BM_FlowRegion/120/127$"
  "blur 120 × 127, 3 taps|flow_bench|^BM_GaussianBlur/120/127/3$"
  "polynomial expansion 120 × 127|flow_bench|^BM_PolynomialExpansion$"
  "matrix update 120 × 127|flow_bench|^BM_UpdateMatrices$"
  "flow update 120 × 127, with matrix rebuild|flow_bench|^BM_UpdateFlow/1$"
)

say "timing (median CPU time of $reps runs per build, the builds taking turns)"
table=$(
  echo "| stage and scene | now | now, scalar | now vs. its scalar build | before | before, scalar | now vs. before, scalar |"
  echo "|---|---|---|---|---|---|---|"
  for row in "${rows[@]}"; do
    IFS='|' read -r label program filter <<<"$row"
    say "  $label"
    times=()
    mapfile -t times < <(row_medians "$program" "$filter" | sed 's/^-$//')
    [[ $label == "idle frame: still scene" ]] && echo "${times[0]}" >"$work/idle.us"
    [[ $label == idle\ frame\'s* ]] && echo "${times[0]}" >"$work/floor.us"
    echo "| $label | $(show_time "${times[0]}") | $(show_time "${times[1]}") | $(ratio "${times[0]}" "${times[1]}") |" \
         "$(show_time "${times[2]}") | $(show_time "${times[3]}") | $(ratio "${times[0]}" "${times[3]}") |"
  done
)

# ---------------------------------------------------------------- callgrind
frames_file=$work/worst.raw
build/bin/worst_case_frames 6 "$frames_file"
# Instructions inside ProcessFrame over the first n frames of the worst case.
collected() {
  local replay=$1/bin/upflow-replay n=$2 out
  out=$(mktemp "$work/callgrind.XXXXXX")
  valgrind --tool=callgrind --toggle-collect='*ProcessFrame*' --callgrind-out-file="$out" \
    "$replay" "$frames_file" --frames "$n" --no-progress --events-only >/dev/null 2>&1
  awk '/^(summary|totals):/ {print $2; exit}' "$out"
  rm -f "$out"
}
say "x86-64 instructions of the worst-case frame (callgrind)"
callgrind_rows=$(
  for b in "${builds[@]}"; do
    two=$(collected "$b" 2)
    six=$(collected "$b" 6)
    echo $(( (six - two) / 4 ))
  done
)
mapfile -t per_frame <<<"$callgrind_rows"
# Where they go in today's release build: the heaviest functions over the six
# frames, each with its share.
say "x86-64 profile of the worst-case frames (callgrind, now)"
profile_out=$work/callgrind-now.out
valgrind --tool=callgrind --toggle-collect='*ProcessFrame*' --callgrind-out-file="$profile_out" \
  build/bin/upflow-replay "$frames_file" --frames 6 --no-progress --events-only >/dev/null 2>&1
x86_profile=$(callgrind_annotate "$profile_out" 2>/dev/null |
  sed -nE 's/^ *([0-9,]+) \( *([0-9.]+)%\) +[^:]*:(.*)$/\1|\2|\3/p' |
  sed -E 's/\(anonymous namespace\):://g; s/\(.*$//; s/ \[.*$//' | grep -v 'PROGRAM TOTALS' | head -n 8 |
  awk -F'|' '{ printf "| `%s` | %s | %s %% |\n", $3, $1, $2 }')
grouped() { sed -E ':a; s/([0-9])([0-9]{3})($|,)/\1,\2\3/; ta' <<<"$1"; }

# ---------------------------------------------------------------- armhf
say "armhf guest instructions per frame, now"
arm_now=$(scripts/arm-insns.sh)
say "armhf guest instructions per frame, before"
arm_before=$(cd "$work/before-src" && scripts/arm-insns.sh)
# "mean max" of a scene's row.
arm_figures() { awk -F'|' -v s="$2" '$2 ~ "^ *" s " " { gsub(/[ ,]/, "", $4); gsub(/[ ,]/, "", $5); print $4, $5 }' <<<"$1"; }

# ---------------------------------------------------------------- memory
# Peak resident memory of upflowd after frames fed through a segment in a
# private IPC namespace.
peak_rss() {
  unshare --ipc sh -c '
  "$1" >/dev/null 2>&1 & pid=$!
  i=0
  while ! ipcs -m | grep -qi 0x3ade68b1 && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  "$2" "$3" --no-progress --events-only --timeout 60 >/dev/null 2>&1 || true
  awk "/^VmHWM/ {print \$2}" /proc/$pid/status
  kill $pid' sh build/bin/upflowd build/bin/upflow-feed "$1" 2>/dev/null || true
}
say "upflowd peak resident memory on the worst case and the handheld scene"
rss=$(peak_rss "$frames_file")
handheld_file=$work/handheld.raw
build/bin/worst_case_frames --handheld 100 "$handheld_file"
rss_handheld=$(peak_rss "$handheld_file")

# ---------------------------------------------------------------- report
# A 1 GHz Cortex-A7 retires 0.5 to 1 instruction a cycle: the estimate of a
# frame's time on the camera from its mean count.
estimate() { awk -v n="$1" 'BEGIN { if (n == "") print "?"; else printf "%.1f to %.1f ms", n / 1e6, 2 * n / 1e6 }'; }

page() {
  cat <<EOF
# Performance

This page is written by \`scripts/speed-report.sh\` in one run; nobody edits it
by hand. Measured at commit $measured_commit on $measured_date, on
$measured_machine (load average $measured_load when the run started).

The hot loops are row kernels in one table per instruction set
(\`src/kernels/kernel_dispatch.h\`): each has a readable scalar reference
(\`src/kernels/*_reference.cpp\`) and, where it pays, twins for SSE2 and AVX2 (x86-64) and NEON
(armhf) that give the same bits. The best set the CPU runs is chosen once at
start-up; \`UPFLOW_KERNELS=reference\` (or \`sse2\`, \`avx2\`, \`neon\`) forces
one, and the CMake option \`-DUPFLOW_REFERENCE_KERNELS=ON\` builds the
references alone. How the kernels and the shared level-0 expansions are
built, and what took the figures where they are, is in [kernels.md](kernels.md).

\`\`\`sh
scripts/speed-report.sh          # this page, in one run (about thirty minutes)
scripts/arm-insns.sh --profile   # armhf instructions per frame, where they go, each kernel against its floor
build/bin/kernel_bench           # each row kernel in each set the machine runs
\`\`\`

x86-64: "now" is the release preset (the best twins the CPU runs). "Scalar"
is the same code built with \`$scalar_flags\` and the reference kernels alone;
"before" is the pipeline before the kernel work (commit $baseline). The
builds take turns run by run, so a drifting machine meets all of them alike;
ratios from one run are what to compare (absolute times on a shared virtual
machine move by 30 % from hour to hour). Each time is the median CPU time of
$reps runs.

## x86-64, one thread: median CPU time

$table

EOF
  awk -v i="$(cat "$work/idle.us")" -v f="$(cat "$work/floor.us")" 'BEGIN { if (i != "" && f != "") printf "The idle frame costs %.2f times its memory floor.\n\n", i / f }'
  echo "## x86-64, instructions of the worst-case frame (callgrind, inside ProcessFrame)"
  echo
  echo "| now | now, scalar | before | before, scalar |"
  echo "|---|---|---|---|"
  echo "| $(grouped "${per_frame[0]}") | $(grouped "${per_frame[1]}") | $(grouped "${per_frame[2]}") | $(grouped "${per_frame[3]}") |"
  echo
  echo "Where they go (now, six worst-case frames):"
  echo
  echo "| function | instructions | share |"
  echo "|---|---|---|"
  echo "$x86_profile"
  echo
  echo "## armhf, guest instructions per frame under qemu-arm (frames 2 on)"
  echo
  echo "| scene | before: mean | now: mean | now / before | before: max | now: max | now / before |"
  echo "|---|---|---|---|---|---|---|"
  local scene bm bx nm nx
  for scene in idle typical worst busy handheld; do
    read -r bm bx <<<"$(arm_figures "$arm_before" "$scene")"
    read -r nm nx <<<"$(arm_figures "$arm_now" "$scene")"
    echo "| $scene | $(grouped "$bm") | $(grouped "$nm") | $(ratio "$bm" "$nm" | tr -d ×) |" \
         "$(grouped "$bx") | $(grouped "$nx") | $(ratio "$bx" "$nx" | tr -d ×) |"
  done
  echo
  echo "upflowd peak resident memory (VmHWM) after the worst-case frames: ${rss:-?} kB;" \
       "after 100 frames of the handheld scene: ${rss_handheld:-?} kB."
  echo
  local idle_mean typical_mean worst_mean rest
  read -r idle_mean rest <<<"$(arm_figures "$arm_now" idle)"
  read -r typical_mean rest <<<"$(arm_figures "$arm_now" typical)"
  read -r worst_mean rest <<<"$(arm_figures "$arm_now" worst)"
  cat <<EOF
On the camera (32-bit ARM) the cost is counted, not timed: \`scripts/arm-insns.sh\`
builds \`upflow-replay\` for armhf, runs it under qemu-arm with the project's own
instruction-counting plugin (\`bench/arm/insn_count_plugin.c\`) and counts the
guest instructions of every \`ProcessFrame\` call, exactly and repeatably. For a
1 GHz Cortex-A7 at 0.5 to 1 instruction per cycle, the means above are an
**estimate** of $(estimate "$idle_mean") for an idle frame, $(estimate "$typical_mean") for a
typical one and $(estimate "$worst_mean") for the worst case (16 boxes of 120 × 127 in
every frame); a frame period at 25 fps is 40 ms.
EOF
}

tmp=$(mktemp "$report.XXXXXX")
page >"$tmp"
mv "$tmp" "$report"
say "wrote $report"
