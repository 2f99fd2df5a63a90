# Sourced by the stream tests' scripts, run as SCRIPT DIR REPLAY: `await
# CONDITION` retries for up to 60 s; the stand-in ffmpeg on PATH
# ($dir/wrap) notes "pid args..." in $dir/decoders.
set -u
dir=$1
here=$(dirname "${BASH_SOURCE[0]}")
await() { for _ in $(seq 600); do eval "$1" && return 0; sleep 0.1; done; echo "timed out: $1" >&2; return 1; }
mkdir -p "$dir/wrap"
real=$(command -v ffmpeg)
printf '#!/bin/sh\necho "$$ $*" >>"%s/decoders"\nexec "%s" "$@"\n' "$dir" "$real" >"$dir/wrap/ffmpeg"
chmod +x "$dir/wrap/ffmpeg"
decoders_left() { [ -f "$dir/decoders" ] || return 1; while read -r pid _; do kill -0 "$pid" 2>/dev/null && return 0; done <"$dir/decoders"; return 1; }
