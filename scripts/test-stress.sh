#!/usr/bin/env bash
# The native suite (release preset) N times over while stress-ng keeps every
# core busy: a test that passes only when its threads are scheduled in time,
# or only on a quiet machine, fails here. Whole passes are repeated until one
# fails (ctest's --repeat until-fail, over the suite rather than each test);
# the script stops at the first failing pass and exits 1. Prints each pass's
# time.
#   scripts/test-stress.sh N      (N >= 1 passes; UPFLOW_STRESS_JOBS: ctest's -j, default nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

passes=${1:-}
if [[ ! $passes =~ ^[1-9][0-9]*$ ]]; then
  echo "test-stress.sh: give the number of passes, a whole number from 1 (got '${passes}')" >&2
  exit 2
fi
jobs=${UPFLOW_STRESS_JOBS:-$(nproc)}

source scripts/install-deps.sh
export CCACHE_BASEDIR=$PWD CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

# One CPU worker per online core (--cpu 0), at the tests' own priority, for
# as long as the passes last; in a process group of its own, which ends
# with the script, workers and all.
setsid stress-ng --cpu 0 --cpu-method all --quiet &
load=$!
trap 'kill -- -$load 2>/dev/null || true; wait $load 2>/dev/null || true' EXIT
echo "== stress-ng (pid $load): $(nproc) CPU workers; $passes pass(es) of the native suite, ctest -j $jobs"

times=()
for ((pass = 1; pass <= passes; pass++)); do
  started=$SECONDS
  echo "== pass $pass of $passes"
  if ! ctest --preset release -j "$jobs"; then
    echo "== pass $pass failed after $((SECONDS - started)) s (passes before it: ${times[*]:-none})" >&2
    exit 1
  fi
  times+=("$(printf 'pass %d: %d min %02d s' "$pass" $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)))")
done
echo "== all $passes passes green under load"
printf '   %s\n' "${times[@]}"
