#!/usr/bin/env bash
# Long runs of the restart stress tests of the frame exchange, beyond the
# rounds the test command runs: upflowd and a new producer started together
# at random moments ROUNDS times, then the kills under running producers.
#
#   scripts/restart-stress.sh [ROUNDS] [BUILD_DIR]     (default 5000, build)
#
# Needs root for a private IPC namespace (unshare --ipc), like the tests.
set -euo pipefail
rounds="${1:-5000}"
build="${2:-build}"
here="$(cd "$(dirname "$0")/.." && pwd)"
binary="$here/$build/bin/exchange_native_tests"
if [[ ! -x "$binary" ]]; then
    echo "restart-stress.sh: $binary not found; build the release preset first" >&2
    exit 2
fi
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
    echo "restart-stress.sh: ROUNDS must be a positive number, not '$rounds'" >&2
    exit 2
fi
start=$(date +%s)
UPFLOW_RESTART_ROUNDS="$rounds" unshare --ipc "$binary" --gtest_filter='RestartStress.*'
echo "restart-stress.sh: $rounds rounds, $(( $(date +%s) - start )) s, $(git -C "$here" rev-parse --short HEAD)"
