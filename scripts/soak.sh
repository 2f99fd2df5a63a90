#!/usr/bin/env bash
# Soak: upflowd driven for a long time by a capture side with six frames in
# flight and changing generated content, in an IPC namespace of its own (root).
# Prints one JSON line per sample: frames, rate, upflowd's RSS and peak RSS,
# threads, descriptors, the segments in the namespace and the processes
# attached to ours, consumer restarts followed and frames out of order.
# A complete run then writes its figures, with the date, the commit and the
# machine, into docs/soak.md (or --record FILE), which the documentation
# quotes: the figures are always this script's own.
#   scripts/soak.sh [FRAMES] [--build DIR] [--record FILE]
#   (FRAMES default 200000; DIR default build; not part of scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

frames=200000 build=build record=docs/soak.md
while (($#)); do
  case $1 in
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --record) record=${2:?--record needs a file}; shift 2 ;;
    *[!0-9]* | '') echo "usage: $0 [FRAMES] [--build DIR] [--record FILE]" >&2; exit 2 ;;
    *) frames=$1; shift ;;
  esac
done
if ((frames < 1)); then
  echo "usage: $0 [FRAMES] [--build DIR] [--record FILE]: FRAMES from 1" >&2
  exit 2
fi

# What the run is of, taken before the build: the tree may move on while
# it runs.
commit=$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || commit+=" with local changes"

# A folder already configured (the test's own build) is built as it is.
[[ -f $build/CMakeCache.txt ]] || cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target upflowd upflow-soak -j2 >/dev/null

samples=$(mktemp)
trap 'rm -f "$samples"' EXIT
status=0
unshare --ipc bash -c '
  set -u
  "$2/upflowd" >/dev/null & daemon=$!
  for _ in $(seq 600); do ipcs -m | grep -qi 3ade68b1 && break; sleep 0.05; done
  "$2/upflow-soak" --pid "$daemon" --frames "$1" --in-flight 6; status=$?
  if ! kill -0 "$daemon" 2>/dev/null; then echo "upflowd is gone" >&2; status=1; fi
  kill "$daemon"; wait "$daemon" 2>/dev/null
  exit $status' soak "$frames" "$build/bin" | tee "$samples" || status=$?
if ((status != 0)); then
  echo "soak.sh: the run failed (status $status); $record is left as it was" >&2
  exit "$status"
fi

# The record: what this run measured, and where and when.
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
python3 - "$samples" "$record" "$(date -u '+%Y-%m-%d %H:%M UTC')" "$commit" "$(nproc)" "${cpu:-unknown CPU}" \
  "$(cut -d' ' -f1 /proc/loadavg)" <<'PY'
import json, sys
samples_path, record, date, commit, cores, cpu, load = sys.argv[1:]
rows = [json.loads(line) for line in open(samples_path) if line.startswith("{")]
first, last, later = rows[0], rows[-1], rows[1:] or rows
def span(key):
    low, high = min(r[key] for r in later), max(r[key] for r in later)
    return f"{low:,}" if low == high else f"{low:,} to {high:,}"
n = lambda v: f"{v:,}"
text = f"""# Soak

Written by `scripts/soak.sh` from its last complete run; run it again to
replace it (`sudo scripts/soak.sh 200000`).

Run of {date}, commit {commit}, on {cores} cores ({cpu}), load {load} at the
end: {n(last['frames'])} frames with six in flight took {last['seconds']:.0f} s
({n(last['fps'])} frames per second).

- `upflowd`'s resident memory: {n(first['rssKiB'])} KiB before the first frame,
  {span('rssKiB')} KiB at the samples from {n(later[0]['frames'])} frames to the end
  (peak {n(max(r['hwmKiB'] for r in rows))} KiB).
- threads {span('threads')}, descriptors {span('descriptors')}; segments in the namespace
  {span('segments')}, processes attached {span('attached')} (`upflowd` and the driver).
- restarts of `upflowd` followed: {last['restarts']}; frames offered again: {last['resent']};
  every frame came back, in order (the driver ends with an error otherwise).

| frames | seconds | RSS KiB | peak KiB | threads | descriptors |
|---:|---:|---:|---:|---:|---:|
"""
for r in rows:
    text += f"| {n(r['frames'])} | {r['seconds']:.1f} | {n(r['rssKiB'])} | {n(r['hwmKiB'])} | {r['threads']} | {r['descriptors']} |\n"
with open(record + ".partial", "w") as f:
    f.write(text)
import os
os.replace(record + ".partial", record)
print(f"soak.sh: wrote {record}", file=sys.stderr)
PY
