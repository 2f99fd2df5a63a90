#!/usr/bin/env bash
# The armhf package on an emulated camera (scripts/camera-vm.sh): Debian
# armhf with systemd under qemu-system-arm. An earlier version of the
# package is installed with dpkg -i and upgraded to this one, one camera
# (cam1) runs on a recording in the image, and the system is rebooted,
# upflowd killed, and the package purged, each followed by the checks that
# matter to a camera's owner.
#   tests/system/camera_test.sh out/packages/upflow_<version>_armhf.deb [NATIVE_BIN_DIR]
# NATIVE_BIN_DIR (default build/bin) holds the build machine's upflow-scene,
# which renders the recording. Needs root (the image build), qemu-system-arm,
# mmdebstrap, qemu-user-static. Exit status 0 when every check holds; every
# failure is named, and the guest's journal of this boot printed.
set -uo pipefail
[[ $# -ge 1 && -f $1 ]] || { echo "usage: $0 PACKAGE_armhf.deb [NATIVE_BIN_DIR]" >&2; exit 2; }
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
bin=${2:-$here/../../build/bin}
vmsh=$here/../../scripts/camera-vm.sh
started=$SECONDS
frames=150

work=$(mktemp -d /tmp/upflow-camera-test.XXXXXX)
vm=$work/vm
failures=0
say() { printf '[%4d s] %s\n' $((SECONDS - started)) "$*"; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then say "ok   $what"; else say "FAIL $what"; failures=$((failures + 1)); fi
}
g() { "$vmsh" ssh "$vm" "$@"; }
# Polls COMMAND every 2 s until it succeeds, at most LIMIT seconds: the
# guest is emulated instruction by instruction, on a machine others share.
wait_for() {
  local limit=$1 start=$SECONDS
  shift
  while ! "$@" 2>/dev/null; do
    ((SECONDS - start < limit)) || return 1
    sleep 2
  done
}
finish() {
  if ((failures > 0)) && [[ -f $vm/vm.env ]]; then
    echo "== the camera's journal of this boot (journalctl -b)"
    g journalctl -b --no-pager | tail -n 400
  fi
  [[ -f $vm/vm.env ]] && "$vmsh" stop "$vm"
  rm -rf "$work"
}
trap finish EXIT
fatal() { say "FAIL $*"; failures=$((failures + 1)); exit 1; }

# --- the inputs ----------------------------------------------------------
say "image"
"$vmsh" image bookworm >/dev/null || fatal "the camera's image could not be built"
say "image ready"
# The recording: the demo scene's frames, raw, as a capture would store them.
"$bin/upflow-scene" demo "$frames" >"$work/cam1.raw" || fatal "upflow-scene could not render the recording"
# The previous version: this package under a lower version number, so that
# the installation below is an upgrade with everything dpkg does for one.
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/prev"
sed -i "s/^Version: .*/Version: ${version}~prev1/" "$work/prev/DEBIAN/control"
dpkg-deb -b -Zxz "$work/prev" "$work/prev.deb" >/dev/null
rm -rf "$work/prev"

"$vmsh" boot "$vm" || fatal "the camera did not boot"
say "booted"
. "$vm/vm.env"
g mkdir -p /srv/upflow /root/debs
"$vmsh" copy "$vm" "$work/cam1.raw" /srv/upflow/ && g chmod 0644 /srv/upflow/cam1.raw
"$vmsh" copy "$vm" "$work/prev.deb" "$deb" /root/debs/

# --- install ------------------------------------------------------------
check "dpkg -i of the previous version" g dpkg -i /root/debs/prev.deb
check "the package made its system user" g getent passwd upflow
check "upflowd.service is enabled" g systemctl is-enabled upflowd.service
# One camera, configured by its administrator as camera.env.example says.
g "install -d -m 0755 /etc/upflow && sed \
  -e 's|^UPFLOW_STREAM_URL=.*|UPFLOW_STREAM_URL=/srv/upflow/cam1.raw|' \
  -e 's|^UPFLOW_HOLD=.*|UPFLOW_HOLD=255|' \
  -e 's|^UPFLOW_FEED_OPTIONS=.*|UPFLOW_FEED_OPTIONS=--fps 10 --timeout 120|' \
  -e 's|^UPFLOW_MQTT=.*|UPFLOW_MQTT=10.0.2.15:1883|' \
  /usr/share/upflow/camera.env.example >/etc/upflow/cam1.env && chmod 0600 /etc/upflow/cam1.env"
g "echo '# kept by the administrator' >/etc/upflow/notes"
check "upflow@cam1.target enabled and started" g systemctl enable --now upflow@cam1.target
units=(upflowd.service upflowd@cam1.service upflow-feed@cam1.service upflow-watch@cam1.service)
all_active() { g systemctl is-active --quiet "${units[@]}"; }
check "every unit is active under the previous version" wait_for 180 all_active
main_pids() { g systemctl show -p MainPID --value "${units[@]}" | tr '\n' ' '; }
before=$(main_pids)
env_sum=$(g sha256sum /etc/upflow/cam1.env /etc/upflow/notes)

# --- upgrade ------------------------------------------------------------
check "dpkg -i of this version (an upgrade)" g dpkg -i "/root/debs/$(basename "$deb")"
check "the installed version is $version" test "$(g dpkg-query -W -f='\${Version}' upflow)" = "$version"
check "every unit is active after the upgrade" wait_for 180 all_active
after=$(main_pids)
say "main PIDs before the upgrade: $before; after: $after"
restarted() {
  local -a b=($before) a=($after)
  local i
  for i in "${!units[@]}"; do [[ ${b[$i]} != "${a[$i]}" && ${a[$i]} != 0 ]] || { echo "${units[$i]} not restarted"; return 1; }; done
}
check "the upgrade restarted every unit" restarted
running_new() {  # no unit still runs the program the upgrade replaced
  local pid
  for pid in $(main_pids); do
    g readlink "/proc/$pid/exe" | grep -q '(deleted)' && { echo "PID $pid runs a replaced program"; return 1; }
  done
  return 0
}
check "no unit runs a program the upgrade replaced" running_new
check "/etc/upflow kept as it was" test "$(g sha256sum /etc/upflow/cam1.env /etc/upflow/notes)" = "$env_sum"

# --- reboot: the first run after boot -------------------------------------
took=$("$vmsh" reboot "$vm") || fatal "the camera did not come back from its reboot"
say "rebooted in $took s"
check "every unit is active after the reboot" wait_for 300 all_active
for unit in upflowd upflowd@cam1; do
  shm() { g journalctl -b -u "$unit" -o cat | grep -qx "shm success!"; }
  check "journalctl -u $unit shows \"shm success!\"" wait_for 120 shm
done
feed_json() { g journalctl -b -u upflow-feed@cam1 -o cat | grep '^{' ; }
first_run_done() { feed_json | grep -q '"type":"end"'; }
check "the feed's first run after boot reached its end" wait_for 600 first_run_done
feed_json | awk '{ print } /"type":"end"/ { exit }' >"$work/feed.jsonl"
g upflow-replay /srv/upflow/cam1.raw --hold 255 --sensitivity 8 --events-only >"$work/replay.jsonl"
# The events in type, id, box and frame; times and event ids follow the
# clock, the wall clock for the feed, a deterministic one for the replay.
events() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["type"] in ("appear", "leave"):
        print(e["type"], e["id"], e["frame"], e["x"], e["y"], e["width"], e["height"])
    elif e["type"] == "end":
        print("end", e["frames"], e["objects"])' "$1"
}
events "$work/feed.jsonl" >"$work/feed.events"
events "$work/replay.jsonl" >"$work/replay.events"
say "feed's events on the first run after boot:"
sed 's/^/         /' "$work/feed.events"
same_events() { [[ -s $work/feed.events ]] && grep -q appear "$work/feed.events" && diff "$work/replay.events" "$work/feed.events"; }
check "the feed's events equal upflow-replay's (type, id, box, frame)" same_events

# The watch publishes to the camera's broker; the host reads it through
# the forwarded port. With --hold 255 the recording's objects stay tracked
# from one run of the feed to the next, so new ones come after the kill
# below, which starts upflowd afresh: the host listens from now on, and the
# retained "online" shows that its subscription stands.
timeout 600 mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -v -t upflow/cam1/available -t upflow/cam1/events \
  >"$work/mqtt.txt" 2>&1 &
mqtt_sub=$!
online() { grep -qx 'upflow/cam1/available online' "$work/mqtt.txt"; }
check "upflow-watch@cam1 is online at the guest's mosquitto, read from the host" wait_for 90 online

# --- kill -9 of upflowd ---------------------------------------------------
# The feed's runs so far: how many started, how many ended (one read).
runs() { feed_json | awk '/"type":"start"/ { s++ } /"type":"end"/ { e++ } END { print s + 0, e + 0 }'; }
read -r starts_before ends_before < <(runs)
# Killed while the feed is inside a run: one that began after this point
# and has not ended.
in_run() { local s e; read -r s e < <(runs); ((s > starts_before && e == s - 1)); }
check "the feed began another run" wait_for 300 in_run
read -r _ ends_before < <(runs)
old_pid=$(g systemctl show -p MainPID --value upflowd@cam1)
g kill -9 "$old_pid"
say "killed upflowd@cam1 (PID $old_pid)"
new_pid() { local p; p=$(g systemctl show -p MainPID --value upflowd@cam1); [[ $p != 0 && $p != "$old_pid" ]] && g systemctl is-active --quiet upflowd@cam1; }
check "systemd started upflowd@cam1 again" wait_for 120 new_pid
say "upflowd@cam1 restarts: $(g systemctl show -p NRestarts --value upflowd@cam1)"
run_ended() { local s e; read -r s e < <(runs); ((e > ends_before)); }
check "the feed's run across the kill ended" wait_for 300 run_ended
last_end=$(feed_json | grep '"type":"end"' | sed -n "$((ends_before + 1))p")
say "its end: $last_end"
no_frame_lost() { grep -q "\"frames\":$frames," <<<"$last_end" && grep -q '"endedEarly":false' <<<"$last_end" && ! grep -q '"error"' <<<"$last_end"; }
check "the feed lost no frame across the kill" no_frame_lost
say "the feed said: $(g journalctl -b -u upflow-feed@cam1 -o cat | grep -m1 'restarted' || echo '(nothing about the restart)')"

mqtt_event() { grep -q '^upflow/cam1/events .*"type":"new"' "$work/mqtt.txt"; }
check "upflow-watch@cam1's events reach the host through the guest's mosquitto" wait_for 300 mqtt_event
kill "$mqtt_sub" 2>/dev/null
say "from the broker: $(grep -m1 '^upflow/cam1/events' "$work/mqtt.txt" | head -c 200)..."

# --- exposure, as systemd rates it on the booted camera ----------------------
security=$(g systemd-analyze security --threshold=20 upflowd.service 2>&1)
rc=$?
say "systemd-analyze security upflowd: $(tail -n 1 <<<"$security")"
check "upflowd's exposure is at most 2.0" test "$rc" -eq 0

# --- the facts of the target -----------------------------------------------
say "installed size: $(g dpkg-query -W -f='\${Installed-Size}' upflow) KiB"
for unit in upflowd@cam1 upflow-watch@cam1 upflow-feed@cam1; do
  # The feed may be between two runs of the recording: its next one.
  running() { pid=$(g systemctl show -p MainPID --value "$unit"); [[ $pid != 0 ]]; }
  wait_for 60 running
  say "$unit resident: $(g "grep -E 'VmRSS|VmHWM' /proc/$pid/status" | tr -s ' \t\n' ' ')"
done
say "upflowd's seccomp: $(g "grep -E '^Seccomp' /proc/$(g systemctl show -p MainPID --value upflowd.service)/status" | tr -s '\t\n' ' ')"
# The system calls upflowd's filter lets through on this kernel: the probe
# runs under the unit's own sandbox lines, denials answered with EHWPOISON.
if arm-linux-gnueabihf-gcc -static -O2 -o "$work/syscall_probe" "$here/syscall_probe.c"; then
  "$vmsh" copy "$vm" "$work/syscall_probe" /srv/upflow/
  # A unit of its own with upflowd.service's sandbox lines (the camera has
  # no D-Bus for systemd-run); its output goes to the journal.
  g "{ printf '[Service]\nType=oneshot\nExecStart=/srv/upflow/syscall_probe\nSystemCallErrorNumber=EHWPOISON\n'
       sed -n '/^\[Service\]/,/^\[/p' /lib/systemd/system/upflowd.service |
         grep -E '^(User|Group|UMask|NoNewPrivileges|CapabilityBoundingSet|AmbientCapabilities|Protect[A-Za-z]*|Private[A-Za-z]*|RestrictAddressFamilies|IPAddressDeny|ProcSubset|Restrict[A-Za-z]*|KeyringMode|LockPersonality|MemoryDenyWriteExecute|SystemCallArchitectures|SystemCallFilter|DevicePolicy)='
     } >/run/systemd/system/upflow-syscall-probe.service &&
     systemctl daemon-reload && systemctl start upflow-syscall-probe.service &&
     journalctl -u upflow-syscall-probe.service -o cat | grep -E ' (allowed|denied) '" >"$work/syscalls.txt" 2>&1
  say "upflowd's filter on armhf (linux $(g uname -r)):"
  sed 's/^/         /' "$work/syscalls.txt"
  filter_holds() { grep -q '^clock_gettime64 allowed' "$work/syscalls.txt" && grep -q '^semtimedop_time64 allowed' "$work/syscalls.txt" &&
                   grep -q '^clock_settime64 denied' "$work/syscalls.txt" && grep -q '^mount denied' "$work/syscalls.txt"; }
  check "the filter lets upflowd's 64-bit time calls through and denies the clock and mounts" filter_holds
fi

# --- purge ----------------------------------------------------------------
check "dpkg --purge" g dpkg --purge upflow
# What the package put there, and what systemd's state held of it.
leftover() {
  g 'ls -d /usr/bin/upflow* /usr/lib/systemd/system/upflow* /lib/systemd/system/upflow* \
     /etc/systemd/system/*/upflow* /etc/systemd/system/upflow* /var/lib/systemd/deb-systemd-helper-enabled/upflow* \
     /var/lib/systemd/deb-systemd-helper-enabled/*/upflow* /usr/lib/sysusers.d/upflow.conf /usr/share/upflow \
     /usr/share/doc/upflow /usr/include/upflow 2>/dev/null'
}
nothing_left() { local l; l=$(leftover); [[ -z $l ]] || { echo "left behind: $l"; return 1; }; }
check "no file or unit of the package is left" nothing_left
check "no upflow process runs" bash -c "! $(printf %q "$vmsh") ssh $(printf %q "$vm") pgrep -u upflow >/dev/null 2>&1 && ! $(printf %q "$vmsh") ssh $(printf %q "$vm") pgrep -f /usr/bin/upflow"
check "the system user is gone" bash -c "! $(printf %q "$vmsh") ssh $(printf %q "$vm") getent passwd upflow"
check "the administrator's /etc/upflow files stay" test "$(g sha256sum /etc/upflow/cam1.env /etc/upflow/notes)" = "$env_sum"
say "stays: $(g 'ls -d /etc/upflow/* /var/lib/upflow 2>/dev/null' | tr '\n' ' ')"
say "camera test: $failures failed, $((SECONDS - started)) s"
((failures == 0))
