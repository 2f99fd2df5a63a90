#!/usr/bin/env bash
# Fuzzes the Y4M and PGM readers of the tools and the whole frame path
# (several frames in a row through ProcessFrame, some rewritten by a second
# thread while they are processed) with libFuzzer for a bounded time.
#   scripts/fuzz.sh [SECONDS]     (default 20 seconds per fuzzer)
# Builds the `fuzz` CMake preset (clang, -fsanitize=fuzzer,address,undefined),
# makes a small seed corpus and runs each fuzzer; exits non-zero when a fuzzer
# finds a crash (the crashing input is left in build-fuzz/fuzz-artifacts/).
set -euo pipefail

seconds="${1:-20}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed (apt-get install clang)" >&2
  exit 1
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target y4m_fuzzer pgm_fuzzer frame_path_fuzzer -j2

work="$root/build-fuzz/fuzz-work"
artifacts="$root/build-fuzz/fuzz-artifacts"
rm -rf "$work"
mkdir -p "$work/y4m" "$work/pgm" "$artifacts"
# The frame path starts from the committed scenes (tools/fuzz/make_frame_path_seeds.py).
cp -r tools/fuzz/frame_path_seeds "$work/frame_path"

# Seeds: valid streams of each kind (so the fuzzer starts from deep paths)
# and a few near misses. Frames are 480 x 272; the bytes need not mean much.
frame() { head -c 130560 /dev/zero | tr '\0' "$1"; }
{ printf 'YUV4MPEG2 W480 H272 F25:1 Ip A1:1 Cmono\nFRAME\n'; frame 'a'; printf 'FRAME\n'; frame 'b'; } >"$work/y4m/mono"
{ printf 'YUV4MPEG2 W480 H272 C420jpeg\nFRAME Ixyz\n'; frame 'c'; head -c 65280 /dev/zero; } >"$work/y4m/420"
printf 'YUV4MPEG2 W640 H480 C444\n' >"$work/y4m/other"
printf 'YUV4MPEG2 W480 H272\nFRAME\nabc' >"$work/y4m/short"
{ printf 'P5\n# comment\n480 272\n255\n'; frame 'd'; } >"$work/pgm/full"
{ printf 'P5 480 272 100\n'; frame '2'; } >"$work/pgm/maxval"
printf 'P5\n480 272\n65535\n' >"$work/pgm/wide"
printf 'P2\n1 1\n255\n0\n' >"$work/pgm/plain"

status=0
for fuzzer in y4m pgm frame_path; do
  echo "== ${fuzzer}_fuzzer for ${seconds} s"
  # A frame-path input uses at most about 7 KB (eight frames of parameters,
  # zones, texture, rectangles and rewrites); longer ones would only be cut.
  # libFuzzer otherwise raises its length limit step by step from the longest
  # seed and, at a few dozen runs a second, never reaches -max_len: the whole
  # limit is open from the first run.
  max_len=300000
  [[ $fuzzer == frame_path ]] && max_len=8192
  if ! "$root/build-fuzz/bin/${fuzzer}_fuzzer" "$work/$fuzzer" \
        -max_total_time="$seconds" -max_len="$max_len" -len_control=0 -rss_limit_mb=1024 \
        -artifact_prefix="$artifacts/${fuzzer}-" -print_final_stats=1 2>"$work/${fuzzer}.log"; then
    echo "${fuzzer}_fuzzer found a problem:" >&2
    tail -n 40 "$work/${fuzzer}.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|^Done|^rewritten while processed' "$work/${fuzzer}.log" || true
  fi
done
exit $status
