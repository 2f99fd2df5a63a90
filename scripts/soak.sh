#!/usr/bin/env bash
# Soak: upflowd driven for a long time by a capture side with six frames in
# flight and changing generated content, in an IPC namespace of its own (root).
# Prints one JSON line per sample: frames, rate, upflowd's RSS and peak RSS,
# threads, descriptors, the segments in the namespace and the processes
# attached to ours, consumer restarts followed and frames out of order.
#   scripts/soak.sh [FRAMES]     (default 200000; not part of scripts/test.sh)
set -euo pipefail

frames="${1:-200000}"
case "$frames" in
  ''|*[!0-9]*) echo "usage: $0 [FRAMES]" >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target upflowd upflow-soak -j2 >/dev/null

exec unshare --ipc bash -c '
  set -u
  build/bin/upflowd >/dev/null & daemon=$!
  for _ in $(seq 200); do ipcs -m | grep -qi 3ade68b1 && break; sleep 0.05; done
  build/bin/upflow-soak --pid "$daemon" --frames "$1" --in-flight 6; status=$?
  if ! kill -0 "$daemon" 2>/dev/null; then echo "upflowd is gone" >&2; status=1; fi
  kill "$daemon"; wait "$daemon" 2>/dev/null
  exit $status' soak "$frames"
