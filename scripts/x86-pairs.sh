#!/usr/bin/env bash
# Wall time of one pipeline benchmark in two builds, run in alternating pairs
# on this machine, so that a machine whose speed drifts (a shared virtual
# machine does) meets both builds alike. Prints each run's real time, the
# medians and their ratio.
#
#   scripts/x86-pairs.sh FAST_BUILD SLOW_BUILD [FILTER] [PAIRS]
#     FILTER  a Google Benchmark filter of bench/pipeline_bench.cpp
#             (default ^BM_ProcessFrameHandheld$)
#     PAIRS   alternating runs of each (default 9)
#
# For example, the release build against its scalar build (the reference
# kernels alone, without the compiler's vectoriser), as scripts/speed-report.sh
# makes it:
#   cmake -S . -B build-speed/now-scalar -G Ninja -DCMAKE_BUILD_TYPE=Release \
#     -DUPFLOW_BUILD_TESTS=OFF -DUPFLOW_REFERENCE_KERNELS=ON \
#     -DCMAKE_CXX_FLAGS="-fno-tree-vectorize -fno-tree-slp-vectorize"
#   cmake --build build-speed/now-scalar --target pipeline_bench
#   scripts/x86-pairs.sh build build-speed/now-scalar
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -lt 2 || $# -gt 4 ]]; then
  echo "usage: scripts/x86-pairs.sh FAST_BUILD SLOW_BUILD [FILTER] [PAIRS]" >&2
  exit 2
fi
fast=$1/bin/pipeline_bench
slow=$2/bin/pipeline_bench
filter=${3:-^BM_ProcessFrameHandheld$}
pairs=${4:-9}
for program in "$fast" "$slow"; do
  [[ -x $program ]] || { echo "x86-pairs.sh: no $program" >&2; exit 1; }
done
# Real time of one run in microseconds.
run_us() {
  "$1" --benchmark_filter="$filter" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null |
    awk -F, '$1 ~ /^"BM_/ {
      t = $3; u = $5
      if (u == "ns") t /= 1000; else if (u == "ms") t *= 1000; else if (u == "s") t *= 1e6
      printf "%.1f\n", t; exit }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
a=() b=()
for ((i = 1; i <= pairs; i++)); do
  ta=$(run_us "$fast")
  tb=$(run_us "$slow")
  [[ -n $ta && -n $tb ]] || { echo "x86-pairs.sh: $filter gave no time" >&2; exit 1; }
  a+=("$ta") b+=("$tb")
  echo "pair $i: $ta µs / $tb µs"
done
ma=$(median "${a[@]}")
mb=$(median "${b[@]}")
awk -v a="$ma" -v b="$mb" -v f="$filter" 'BEGIN { printf "%s: median %.1f µs vs %.1f µs: %.2f x\n", f, a, b, b / a }'
