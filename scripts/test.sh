#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the native build
# (once with the best row kernels the machine runs, once with the references),
# the AddressSanitizer + UndefinedBehaviorSanitizer build, and a bounded fuzz
# run of the input readers.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/install-deps.sh

jobs=$(nproc)

echo "== native build and tests"
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

echo "== native tests again on the reference row kernels"
UPFLOW_KERNELS=reference ctest --preset release -j "$jobs"

echo "== sanitizer build and tests"
cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset sanitize -j "$jobs"

if [[ -x scripts/fuzz.sh ]]; then
  echo "== fuzzing the input readers and the frame path"
  scripts/fuzz.sh "${UPFLOW_FUZZ_SECONDS:-20}"
fi
