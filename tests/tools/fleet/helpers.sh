# Sourced by the fleet tests' scripts, run as SCRIPT DIR UPFLOWD WATCH FEED
# FRAMES. Shell helpers: `await CONDITION` retries for up to 60 s; `broker NAME
# [EXTRA]` starts a mosquitto on a free loopback port with EXTRA appended to
# its configuration, and sets NAME_port and NAME_pid; `camera ID SCENE PORT`
# runs one camera's upflowd, watch (publishing to the broker at PORT under
# ID) and feed (the scene, at 10 frames a second, hold 255 s so that
# upflowd's wall clock and the replay's agree) in a namespace of its own.
set -u
dir=$1 upflowd=$2 watch=$3 feed=$4 frames=$5
await() { for _ in $(seq 600); do eval "$1" && return 0; sleep 0.1; done; echo "timed out: $1" >&2; return 1; }
free_port() { /usr/bin/python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"; }
broker() {
  local name=$1 port; port=$(free_port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser root\n%b' "$port" "${2:-}" >"$dir/$name.conf"
  mosquitto -c "$dir/$name.conf" >"$dir/$name.log" 2>&1 & eval "${name}_pid=$!; ${name}_port=$port"
  await "mosquitto_pub -p $port -t probe -m x 2>/dev/null"
}
camera() {
  unshare --ipc bash -c '
    dir=$1 upflowd=$2 watch=$3 feed=$4 id=$5 scene=$6 port=$7 frames=$8
    "$upflowd" >/dev/null & d=$!
    for _ in $(seq 600); do ipcs -m | grep -qi 3ade68b1 && break; sleep 0.1; done
    "$watch" --mqtt "127.0.0.1:$port" --camera-id "$id" --frames "$frames" \
      >"$dir/watch.$id" 2>"$dir/watch.$id.err" & w=$!
    for _ in $(seq 600); do grep -q "\"type\":\"start\"" "$dir/watch.$id" && break; kill -0 $w || break; sleep 0.1; done
    timeout 120 "$feed" --scene "$scene" --frames "$frames" --hold 255 --fps 10 --events-only --no-progress \
      >"$dir/feed.$id" 2>"$dir/feed.$id.err"; s=$?
    [ $s -eq 124 ] && echo "camera $id: upflow-feed did not end within 120 s" >&2
    # The watch ends on its own once it has counted every frame; never wait
    # for it unbounded.
    for _ in $(seq 600); do kill -0 $w 2>/dev/null || break; sleep 0.1; done
    if kill -0 $w 2>/dev/null; then
      echo "camera $id: upflow-watch did not end within 60 s after the feed had sent $frames frames" >&2
      kill $w
    fi
    wait $w; s2=$?
    kill $d; wait $d 2>/dev/null
    [ $s -eq 0 ] && [ $s2 -eq 0 ]' camera "$dir" "$upflowd" "$watch" "$feed" "$1" "$2" "$3" "$frames"
}
