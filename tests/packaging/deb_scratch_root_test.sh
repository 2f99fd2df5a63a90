#!/usr/bin/env bash
# The .deb as dpkg installs, removes and purges it, maintainer scripts and
# all, in a scratch root: an overlay of this machine's root, writable in a
# tmpfs of a private mount namespace, so nothing of the machine changes.
# systemctl in the scratch root only writes down how it was called, so the
# scripts are seen both where systemd does not run (here: PID 1 is not
# systemd) and where it does (a /run/systemd/system made in the scratch root).
# The per-camera set-up is run as the documentation (README.md, docs/*.md)
# gives it: its lines that install into /etc/upflow or enable a camera.
#   tests/packaging/deb_scratch_root_test.sh out/packages/upflow_<version>_<arch>.deb
# Needs root (mount namespaces, overlayfs, chroot). Exit status 0 when every
# check holds; each failure is named.
set -euo pipefail
[[ $# -eq 1 && -f $1 ]] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
deb=$(realpath "$1")
docs=$(cd "$(dirname "$0")/../.." && cat README.md docs/*.md 2>/dev/null)
exec unshare --mount --propagation private bash -s "$deb" "$docs" <<'EOF'
set -euo pipefail
deb=$1 docs=$2
scratch=$(mktemp -d)
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch"/upper "$scratch"/work "$scratch"/root
mount -t overlay overlay -o lowerdir=/,upperdir="$scratch/upper",workdir="$scratch/work" "$scratch/root"
root=$scratch/root
mount --bind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"

failures=0
check() {  # check DESCRIPTION COMMAND...: one line per check
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
in_root() { chroot "$root" "$@"; }
# Whether upflow, whom the units run as, can read a file in the scratch root.
upflow_reads() { chroot --userspec=upflow:upflow "$root" cat "$1" >/dev/null 2>&1; }
upflow_cannot_read() { ! upflow_reads "$1"; }
calls() { cat "$root/systemctl.log" 2>/dev/null || true; }

# systemctl with --root (deb-systemd-helper enables units through it) works
# on the files alone and is the real one; every call that would talk to a
# running systemd is only written down, with the answers deb-systemd-invoke
# asks for before it starts a unit.
cp -a "$root/usr/bin/systemctl" "$root/usr/bin/systemctl.offline"
cat >"$root/usr/bin/systemctl" <<'SH'
#!/bin/sh
case "$*" in
  *--root=* | --version*) exec /usr/bin/systemctl.offline "$@" ;;
esac
echo "$*" >>/systemctl.log
case "$*" in
  *is-enabled*) echo enabled ;;
esac
exit 0
SH
chmod 0755 "$root/usr/bin/systemctl"
# No policy that forbids starting services (containers have one), and no
# rebuild of the manual-page index after every dpkg run.
rm -f "$root/usr/sbin/policy-rc.d" "$root/var/lib/man-db/auto-update"

# Whatever this machine has of upflow is not the scratch root's business.
dpkg --root="$root" --purge upflow >/dev/null 2>&1 || true
in_root userdel upflow >/dev/null 2>&1 || true
in_root groupdel upflow >/dev/null 2>&1 || true
wants=$root/etc/systemd/system/multi-user.target.wants/upflowd.service

echo "== installed where systemd does not run"
check "dpkg installs and configures the package" dpkg --root="$root" --install "$deb"
check "the package is installed" test "$(dpkg-query --root="$root" -W -f='${Status}' upflow)" = "install ok installed"
entry=$(in_root getent passwd upflow || true)
echo "     passwd: $entry"
IFS=: read -r _ _ uid gid gecos home shell <<<"$entry"
check "a system user upflow exists" test -n "$entry"
check "its id is a system id (below 1000)" test "${uid:-1000}" -lt 1000
check "it has a group of its own" test "$(in_root getent group upflow | cut -d: -f3)" = "${gid:-x}"
check "it has no home and no login" test "$home:$shell" = "/nonexistent:/usr/sbin/nologin"
check "the unit is enabled for multi-user.target" test -L "$wants"
check "the link names the packaged unit" test "$(readlink "$wants")" = /lib/systemd/system/upflowd.service
check "the packaged unit runs as upflow" grep -qx "User=upflow" "$root/lib/systemd/system/upflowd.service"
check "systemctl was not called" test -z "$(calls)"

echo "== a camera set up as the documentation says"
check "/etc/upflow is made, root's, mode 0755" test "$(in_root stat -c %a:%U:%G /etc/upflow)" = 755:root:root
# Its commands, comments dropped; enabling works on the files alone here
# (--root), as there is no systemd to start anything.
mapfile -t setup < <(grep -E '^(install .*/etc/upflow/|systemctl enable .*upflow@)' <<<"$docs" |
                     sed -e 's/[[:space:]]*#.*$//' -e 's/^systemctl enable --now /systemctl --root=\/ enable /')
check "the documentation gives the set-up (install into /etc/upflow, enable the target)" \
  test "${#setup[@]}" -ge 2
for line in "${setup[@]}"; do
  check "set-up: $line" in_root sh -c "$line"
done
check "frontdoor.env is root's, mode 0600" test "$(in_root stat -c %a:%U /etc/upflow/frontdoor.env)" = 600:root
check "upflow cannot read frontdoor.env (it holds passwords)" upflow_cannot_read /etc/upflow/frontdoor.env
credentials=$(find "$root/etc/upflow" -type f ! -name '*.env' -printf '%f\n' 2>/dev/null || true)
check "a credentials file is set up beside it" test -n "$credentials"
for name in $credentials; do
  # The tools refuse a credentials file that grants anything to group or others.
  check "$name is upflow's, mode 0600" test "$(in_root stat -c %a:%U "/etc/upflow/$name")" = 600:upflow
  check "upflow, whom the units run as, reads $name" upflow_reads "/etc/upflow/$name"
done
check "the camera's target is enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/upflow@frontdoor.target"

echo "== removed, then purged, where systemd does not run"
check "dpkg removes it" dpkg --root="$root" --remove upflow
check "upflowd is gone" test ! -e "$root/usr/bin/upflowd"
check "systemctl was not called" test -z "$(calls)"
check "dpkg purges it" dpkg --root="$root" --purge upflow
check "the camera's files stay, the administrator's" test -f "$root/etc/upflow/frontdoor.env"
rm -f "$root"/etc/upflow/* "$root/etc/systemd/system/multi-user.target.wants/upflow@frontdoor.target"
check "the enablement link is gone" test ! -e "$wants" -a ! -L "$wants"
check "deb-systemd-helper keeps no record of the unit" \
  test -z "$(find "$root/var/lib/systemd/deb-systemd-helper-enabled" "$root/var/lib/systemd/deb-systemd-helper-masked" \
                  -name 'upflowd.service*' 2>/dev/null)"
check "the user upflow is gone" test -z "$(in_root getent passwd upflow || true)"
check "the group upflow is gone" test -z "$(in_root getent group upflow || true)"

echo "== installed, upgraded and removed where systemd runs"
mkdir -p "$root/run/systemd/system"
check "dpkg installs it" dpkg --root="$root" --install "$deb"
check "upflowd is started" \
  grep -qx -e "--quiet --system start upflowd.service" "$root/systemctl.log"
check "systemd reloads its units" grep -qx -e "--system daemon-reload" "$root/systemctl.log"
rm -f "$root/systemctl.log"
check "dpkg installs it again (an upgrade)" dpkg --root="$root" --install "$deb"
check "upflowd is restarted" grep -qx -e "--quiet --system restart upflowd.service" "$root/systemctl.log"
rm -f "$root/systemctl.log"
check "dpkg removes it" dpkg --root="$root" --remove upflow
check "upflowd is stopped first" grep -q "stop upflowd.service" "$root/systemctl.log"
check "dpkg purges it" dpkg --root="$root" --purge upflow
check "an empty /etc/upflow goes with the purge" test ! -e "$root/etc/upflow"
rm -rf "$root/run/systemd/system" "$root/systemctl.log"

echo "== a user upflow the administrator made"
in_root useradd --system --user-group --comment "camera capture" upflow
check "dpkg installs it beside that user" dpkg --root="$root" --install "$deb"
check "the user keeps its comment" test "$(in_root getent passwd upflow | cut -d: -f5)" = "camera capture"
check "dpkg purges it" dpkg --root="$root" --purge upflow
check "the administrator's user stays" test -n "$(in_root getent passwd upflow || true)"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
EOF
