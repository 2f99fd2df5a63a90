#!/usr/bin/env bash
# Stream soak: upflow-feed reads a live HTTP stream (ffmpeg serving a generated
# test pattern on loopback at 12.5 fps) into upflowd, both in an IPC namespace
# of their own (root), for a long time. The server is killed and restarted
# every RESTART seconds, so the run also goes through that many reconnects.
# Prints one line per minute: elapsed seconds, frames handled, the resident
# memory (kB) of upflow-feed, of upflowd and of the decoding ffmpeg, and the
# source lines seen so far.
#   scripts/stream-soak.sh [SECONDS] [RESTART]   (default 3600 and 600; not part of scripts/test.sh)
set -euo pipefail

seconds="${1:-3600}"
restart="${2:-600}"
case "$seconds$restart" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS] [RESTART]" >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target upflowd upflow-feed -j2 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

exec unshare --ipc bash -c '
  set -u
  seconds=$1 restart=$2 work=$3
  port=$(python3 -c "import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])")
  serve() {
    ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i "testsrc2=size=480x272:rate=12.5" \
      -c:v mpeg4 -q:v 5 -f mpegts -listen 1 "http://127.0.0.1:$port/cam.ts" &
    server=$!
  }
  rss() { awk "/^VmRSS/ {print \$2}" "/proc/$1/status" 2>/dev/null || echo 0; }
  build/bin/upflowd >/dev/null & daemon=$!
  for _ in $(seq 200); do ipcs -m | grep -qi 3ade68b1 && break; sleep 0.05; done
  serve
  build/bin/upflow-feed "http://127.0.0.1:$port/cam.ts" --no-progress --stall-timeout 5 \
    >>"$work/feed.jsonl" 2>"$work/feed.err" & feed=$!
  start=$(date +%s); last_restart=$start; frames=0 lost=0 back=0
  echo "seconds frames feed_rss_kb upflowd_rss_kb ffmpeg_rss_kb lost reconnected"
  while :; do
    sleep 60
    now=$(date +%s)
    if ! kill -0 "$server" 2>/dev/null || [ $((now - last_restart)) -ge "$restart" ]; then
      kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; serve; last_restart=$now
    fi
    decoder=$(pgrep -P "$feed" ffmpeg | head -1 || true)
    frames=$((frames + $(grep -c "\"type\":\"frame\"" "$work/feed.jsonl" || true)))
    lost=$((lost + $(grep -c "\"state\":\"lost\"" "$work/feed.jsonl" || true)))
    back=$((back + $(grep -c "\"state\":\"reconnected\"" "$work/feed.jsonl" || true)))
    echo "$((now - start)) $frames $(rss "$feed") $(rss "$daemon") ${decoder:+$(rss "$decoder")} $lost $back"
    : >"$work/feed.jsonl"  # counted; appended to, so emptying it keeps the disk flat
    [ $((now - start)) -ge "$seconds" ] && break
  done
  kill "$feed" "$server" "$daemon" 2>/dev/null
  wait 2>/dev/null
  tail -5 "$work/feed.err"
' soak "$seconds" "$restart" "$work"
