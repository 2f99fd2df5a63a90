#!/usr/bin/env bash
# An emulated camera: Debian armhf with systemd, booted under qemu-system-arm
# (-M virt -cpu cortex-a7, 512 MB, software emulation), with upflow's armhf
# .deb installed as an installer would, one camera configured on a recording
# and its units enabled at boot.
#
#   scripts/camera-vm.sh run [PACKAGE.deb]   the one command: image, boot,
#                          install, camera "cam1" on a recording; stays up
#                          until Ctrl-C, printing how to reach it
#   scripts/camera-vm.sh image [SUITE]      builds (or finds) the cached root
#                          of SUITE (bookworm, the default, with the kernel and
#                          the services; bullseye: a bare root for qemu-user);
#                          prints its folder
#   scripts/camera-vm.sh boot DIR           boots a copy-on-write overlay of the
#                          cached image in DIR (DIR/vm.env says how to reach it)
#   scripts/camera-vm.sh ssh DIR CMD...     a command in the booted camera
#   scripts/camera-vm.sh copy DIR FILE... DEST   files into the camera
#   scripts/camera-vm.sh reboot DIR / stop DIR
#
# The root is made by mmdebstrap from Debian's armhf packages, through the
# mirror this machine's apt is configured with; its second stage (the
# packages' maintainer scripts) runs under qemu-arm-static, registered with
# binfmt_misc in a user namespace of its own, so this machine's binfmt_misc
# stays as it was. Cached under /var/cache/upflow/camera-vm/ (or
# UPFLOW_CAMERA_VM_CACHE), keyed on the functions below that build it, the
# suite and the mirror: a change to any of them builds a new one. (The
# mirror's own updates are not in the key: a cached image keeps the package
# versions it was built from until its inputs change or the cache is
# emptied.)
#
# Reaching it: QEMU's user network with restrict=on (the guest reaches
# nothing outside) and hostfwd=tcp:127.0.0.1:HOSTPORT-10.0.2.15:PORT for ssh
# (22) and the guest's mosquitto (1883, bound to 10.0.2.15); the host ports
# are free ports picked at boot.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${UPFLOW_CAMERA_VM_CACHE:-/var/cache/upflow/camera-vm}
guest_ip=10.0.2.15

die() { echo "camera-vm: $*" >&2; exit 1; }

# The Debian mirror this machine's apt uses, as apt itself reads its sources
# (deb822 .sources or sources.list lines): the one that serves the machine's
# own release.
host_mirror() {
  local codename uri
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  uri=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' "Release: $codename" \
          'Origin: Debian' 2>/dev/null | head -n 1)
  [[ -n $uri ]] || die "no Debian mirror for $codename in this machine's apt sources (apt-get update first?)"
  echo "${uri%/}"
}

# What each suite's root holds. bookworm: the camera (systemd, the kernel,
# mosquitto for the broker, ssh to drive it). bullseye: an older C library
# (glibc 2.31) for the static tools under qemu-user, nothing else.
packages_of() {
  case $1 in
    bookworm) echo "systemd-sysv,udev,kmod,linux-image-armmp,mosquitto,openssh-server,iproute2,procps" ;;
    bullseye) echo "" ;;
    *) die "unknown suite $1 (bookworm or bullseye)" ;;
  esac
}

image_key() {
  local suite=$1
  # What makes the image: the functions that build it, the suite, the mirror.
  { declare -f packages_of with_arm_binfmt build_image customize; echo "$suite"; host_mirror; } |
    sha256sum | cut -c1-16
}

# Runs "$@" as root of a user namespace with the machine's ids mapped one to
# one, with a binfmt_misc of its own that hands 32-bit ARM programs to
# qemu-arm-static (F: opened now, so it works inside a chroot too).
with_arm_binfmt() {
  command -v qemu-arm-static >/dev/null || die "qemu-arm-static not found (apt-get install qemu-user-static)"
  # The ids are mapped from here (root may map any), as unshare --map-users
  # would need /etc/subuid entries for root.
  unshare --user --mount --pid --fork --propagation private bash -c '
      set -e
      while [ -z "$(cat /proc/self/uid_map)" ]; do sleep 0.05; done
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
      printf "%s" ":upflow-arm:M::\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:$(command -v qemu-arm-static):F" \
        >/proc/sys/fs/binfmt_misc/register
      exec "$@"' bash "$@" &
  local child=$! self
  self=$(readlink /proc/self/ns/user)
  while kill -0 "$child" 2>/dev/null && [[ $(readlink "/proc/$child/ns/user") == "$self" ]]; do sleep 0.05; done
  echo "0 0 65536" >"/proc/$child/uid_map"
  echo "0 0 65536" >"/proc/$child/gid_map"
  wait "$child"
}

build_image() {
  local suite=$1 dir=$2 mirror include work
  mirror=$(host_mirror)
  include=$(packages_of "$suite")
  work=$dir.new
  rm -rf "$work"
  mkdir -p "$work"
  echo "camera-vm: building the $suite armhf root in $dir (mirror from this machine's apt)" >&2
  local started=$SECONDS
  local -a opts=(--mode=root --architectures=armhf --variant=apt --format=directory
                 --aptopt='Acquire::Check-Valid-Until "false"' --dpkgopt=path-exclude=/usr/share/doc/*
                 --dpkgopt=path-include=/usr/share/doc/*/copyright --dpkgopt=path-exclude=/usr/share/man/*
                 --dpkgopt=path-exclude=/usr/share/locale/*)
  [[ -n $include ]] && opts+=(--include="$include")
  if [[ $suite == bookworm ]]; then
    # The initramfs holds only what finds the root on QEMU's virt machine
    # (virtio over MMIO, ext4), not every driver: under qemu-user, building
    # the one with every module takes minutes, twice.
    opts+=(--essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d" &&
             echo MODULES=list >"$1/etc/initramfs-tools/conf.d/camera-vm" &&
             printf "virtio_mmio\nvirtio_blk\nvirtio_net\next4\n" >"$1/usr/share/initramfs-tools/modules.d/camera-vm.conf"')
    ssh-keygen -q -t ed25519 -N '' -C upflow-camera-vm -f "$work/id_ed25519"
    # The guest's set-up, done in the chroot before the image is packed.
    opts+=(--customize-hook="$here/camera-vm.sh customize \"\$1\" $work/id_ed25519.pub")
  fi
  with_arm_binfmt mmdebstrap "${opts[@]}" "$suite" "$work/root" "deb $mirror $suite main" >&2
  if [[ $suite == bookworm ]]; then
    cp -L "$(ls "$work"/root/boot/vmlinuz-* | tail -n 1)" "$work/vmlinuz"
    cp -L "$(ls "$work"/root/boot/initrd.img-* | tail -n 1)" "$work/initrd.img"
    # The root as an ext4 file system made from the folder (no loop device),
    # 1.5 GB of which the packages take about a third; qcow2 for overlays.
    mke2fs -q -t ext4 -L camera -d "$work/root" "$work/root.ext4" 1536M
    qemu-img convert -O qcow2 "$work/root.ext4" "$work/root.qcow2"
    rm -rf "$work/root" "$work/root.ext4"
  fi
  echo "$((SECONDS - started))" >"$work/build-seconds"
  rm -rf "$dir"
  mv "$work" "$dir"
  echo "camera-vm: $suite root built in $((SECONDS - started)) s" >&2
}

# In the chroot of the bookworm root (mmdebstrap's customize hook).
customize() {
  local root=$1 key=$2
  echo camera >"$root/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tcamera\n' >"$root/etc/hosts"
  # No name server: the guest reaches nothing outside (mmdebstrap copied
  # this machine's, which the guest cannot reach).
  echo "# the emulated camera's network has no name server" >"$root/etc/resolv.conf"
  printf '/dev/vda\t/\text4\terrors=remount-ro\t0\t1\n' >"$root/etc/fstab"
  # QEMU's user network: the guest is 10.0.2.15, the host's side 10.0.2.2.
  mkdir -p "$root/etc/systemd/network"
  cat >"$root/etc/systemd/network/10-user.network" <<EOF
[Match]
Name=eth0 en*
[Network]
Address=$guest_ip/24
Gateway=10.0.2.2
EOF
  chroot "$root" systemctl enable systemd-networkd.service >/dev/null 2>&1
  # The root logs in with the image's key only.
  install -d -m 0700 "$root/root/.ssh"
  install -m 0600 "$key" "$root/root/.ssh/authorized_keys"
  printf 'UseDNS no\nPasswordAuthentication no\n' >"$root/etc/ssh/sshd_config.d/camera.conf"
  # The broker listens on the user network's address (where hostfwd reaches
  # it), for anyone: the camera's own test network.
  cat >"$root/etc/mosquitto/conf.d/camera.conf" <<EOF
listener 1883 $guest_ip
allow_anonymous true
EOF
  # mosquitto starts once the address is there.
  mkdir -p "$root/etc/systemd/system/mosquitto.service.d"
  printf '[Unit]\nAfter=network-online.target\nWants=network-online.target\n' \
    >"$root/etc/systemd/system/mosquitto.service.d/camera.conf"
  chroot "$root" systemctl enable systemd-networkd-wait-online.service >/dev/null 2>&1 || true
  # The journal kept on disk, so that a reboot's predecessor can be read.
  mkdir -p "$root/var/log/journal"
  # No time wasted on a console login nobody uses.
  chroot "$root" systemctl mask serial-getty@ttyAMA0.service getty@tty1.service >/dev/null 2>&1 || true
  rm -f "$root/etc/machine-id"; : >"$root/etc/machine-id"
}

# Prints the folder of the cached image of SUITE, building it when missing.
image() {
  local suite=${1:-bookworm} dir
  dir=$cache/$suite-$(image_key "$suite")
  if [[ ! -f $dir/build-seconds ]]; then
    mkdir -p "$cache"
    # One build at a time for each image, whoever asks.
    exec 9>"$cache/.lock-$suite"
    flock 9
    [[ -f $dir/build-seconds ]] || build_image "$suite" "$dir"
    exec 9>&-
  fi
  [[ $suite == bullseye ]] && dir=$dir/root
  echo "$dir"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

load() {  # load DIR: the running camera's ports and key
  [[ -f $1/vm.env ]] || die "$1 has no booted camera (vm.env)"
  # shellcheck disable=SC1091
  . "$1/vm.env"
}

ssh_opts() {
  echo "-i $image_dir/id_ed25519 -p $ssh_port -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
        -o LogLevel=ERROR -o ConnectTimeout=20 -o ServerAliveInterval=15 -o BatchMode=yes"
}

guest_ssh() {
  local dir=$1
  shift
  load "$dir"
  # shellcheck disable=SC2046
  ssh $(ssh_opts) root@127.0.0.1 "$@"
}

copy() {
  local dir=$1
  shift
  load "$dir"
  local dest=${*: -1}
  local -a files=("${@:1:$#-1}")
  # shellcheck disable=SC2046
  scp -q $(ssh_opts | sed 's/-p /-P /') "${files[@]}" "root@127.0.0.1:$dest"
}

# Waits until the camera answers ssh, at most LIMIT seconds (TCG boots
# slowly, a busy machine more so).
wait_ssh() {
  local dir=$1 limit=${2:-600} start=$SECONDS
  load "$dir"
  while ((SECONDS - start < limit)); do
    kill -0 "$qemu_pid" 2>/dev/null || { tail -n 40 "$dir/console.log" >&2; die "qemu ended while booting"; }
    if guest_ssh "$dir" true 2>/dev/null; then
      echo "$((SECONDS - start))"
      return 0
    fi
    sleep 2
  done
  tail -n 40 "$dir/console.log" >&2
  die "the camera did not answer ssh within $limit s"
}

boot() {
  local dir=$1 img
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  img=$(image bookworm)
  if [[ ! -f $dir/disk.qcow2 ]]; then
    qemu-img create -q -f qcow2 -F qcow2 -b "$img/root.qcow2" "$dir/disk.qcow2"
  fi
  local ssh_port mqtt_port
  ssh_port=$(free_port)
  mqtt_port=$(free_port)
  # Two cores of a Cortex-A7, as on the cameras; QEMU spreads them over two
  # of this machine's threads.
  qemu-system-arm -M virt -cpu cortex-a7 -smp 2 -m 512 -nographic -monitor none \
    -kernel "$img/vmlinuz" -initrd "$img/initrd.img" \
    -append "root=/dev/vda rw rootwait console=ttyAMA0 systemd.show_status=false" \
    -drive "if=none,file=$dir/disk.qcow2,format=qcow2,id=hd" -device virtio-blk-device,drive=hd \
    -netdev "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:$ssh_port-$guest_ip:22,hostfwd=tcp:127.0.0.1:$mqtt_port-$guest_ip:1883" \
    -device virtio-net-device,netdev=net \
    -serial "file:$dir/console.log" </dev/null >"$dir/qemu.log" 2>&1 &
  cat >"$dir/vm.env" <<EOF
image_dir=$img
qemu_pid=$!
ssh_port=$ssh_port
mqtt_port=$mqtt_port
EOF
  local took
  took=$(wait_ssh "$dir")
  echo "camera-vm: booted in $took s (ssh 127.0.0.1:$ssh_port, mqtt 127.0.0.1:$mqtt_port)" >&2
}

stop() {
  local dir=$1
  load "$dir"
  guest_ssh "$dir" systemctl poweroff >/dev/null 2>&1 || true
  local start=$SECONDS
  while kill -0 "$qemu_pid" 2>/dev/null && ((SECONDS - start < 120)); do sleep 1; done
  kill "$qemu_pid" 2>/dev/null || true
  rm -f "$dir/vm.env"
}

# A reboot inside the guest resets the virt machine, which boots the same
# kernel again in the same QEMU (its ports stay): done when the guest answers
# with a new boot id.
reboot_guest() {
  local dir=$1 boot_id
  boot_id=$(guest_ssh "$dir" cat /proc/sys/kernel/random/boot_id)
  guest_ssh "$dir" systemctl reboot >/dev/null 2>&1 || true
  local start=$SECONDS
  while ((SECONDS - start < 600)); do
    local now
    now=$(guest_ssh "$dir" cat /proc/sys/kernel/random/boot_id 2>/dev/null || true)
    [[ -n $now && $now != "$boot_id" ]] && { echo "$((SECONDS - start))"; return 0; }
    sleep 3
  done
  die "the camera did not come back from its reboot within 600 s"
}

# Runs a command of the camera's static tools (BIN_DIR, seen as
# /opt/upflow) in ROOT, under qemu-arm, on an overlay of ROOT that is thrown
# away afterwards: a root as a camera has it, with /etc/hosts naming this
# machine's loopback broker.camera, /dev/null and /dev/urandom, and /proc.
chroot_run() {
  local root=$1 bin=$2
  shift 2
  with_arm_binfmt bash -c '
    set -e
    root=$1 bin=$2; shift 2
    top=$(mktemp -d)
    mount -t tmpfs tmpfs "$top"
    mkdir "$top/upper" "$top/work" "$top/root"
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$top/upper,workdir=$top/work" "$top/root"
    r=$top/root
    mkdir -p "$r/opt/upflow" "$r/etc" "$r/dev" "$r/proc" "$r/tmp"
    mount --bind "$bin" "$r/opt/upflow"
    printf "127.0.0.1\tlocalhost\n127.0.0.1\tbroker.camera\n" >"$r/etc/hosts"
    touch "$r/dev/null" "$r/dev/urandom"
    mount --bind /dev/null "$r/dev/null"
    mount --bind /dev/urandom "$r/dev/urandom"
    mount -t proc proc "$r/proc"
    exec chroot "$r" "$@"' bash "$root" "$bin" "$@"
}

# The one command: the package installed, and a camera "cam1" on a
# recording of the demo scene rendered by this machine's upflow-scene
# (build/bin of the release preset, or UPFLOW_SCENE).
run() {
  local deb=${1:-} scene=${UPFLOW_SCENE:-$here/../build/bin/upflow-scene}
  if [[ -z $deb ]]; then
    deb=$(ls "$here"/../out/packages/upflow_*_armhf.deb 2>/dev/null | head -n 1)
    [[ -n $deb ]] || die "no armhf package: scripts/package.sh builds it, or give its path"
  fi
  [[ -x $scene ]] || die "$scene not found: cmake --preset release && cmake --build --preset release"
  local dir
  dir=$(mktemp -d /tmp/upflow-camera.XXXXXX)
  trap 'stop "$dir"; rm -rf "$dir"' EXIT
  "$scene" demo 600 >"$dir/cam1.raw"
  boot "$dir"
  guest_ssh "$dir" mkdir -p /srv/upflow
  copy "$dir" "$deb" "$dir/cam1.raw" /srv/upflow/
  guest_ssh "$dir" "chmod 0644 /srv/upflow/cam1.raw && dpkg -i /srv/upflow/$(basename "$deb") >/dev/null &&
    install -d -m 0755 /etc/upflow && sed -e 's|^UPFLOW_STREAM_URL=.*|UPFLOW_STREAM_URL=/srv/upflow/cam1.raw|' \
      -e 's|^UPFLOW_FEED_OPTIONS=.*|UPFLOW_FEED_OPTIONS=--fps 10 --timeout 60|' \
      -e 's|^UPFLOW_MQTT=.*|UPFLOW_MQTT=$guest_ip:1883|' /usr/share/upflow/camera.env.example >/etc/upflow/cam1.env &&
    chmod 0600 /etc/upflow/cam1.env && systemctl enable --now upflow@cam1.target"
  load "$dir"
  cat <<EOF
The camera is up, camera cam1 playing a recording of the demo scene (Ctrl-C stops it):
  scripts/camera-vm.sh ssh $dir journalctl -f -u upflow-feed@cam1
  mosquitto_sub -h 127.0.0.1 -p $mqtt_port -t 'upflow/#' -v
EOF
  while kill -0 "$qemu_pid" 2>/dev/null; do sleep 5; done
}

case ${1:-} in
  image) shift; image "$@" ;;
  boot) boot "$2" ;;
  ssh) dir=$2; shift 2; guest_ssh "$dir" "$@" ;;
  copy) dir=$2; shift 2; copy "$dir" "$@" ;;
  reboot) reboot_guest "$2" ;;
  stop) stop "$2" ;;
  run) shift; run "$@" ;;
  customize) customize "$2" "$3" ;;
  chroot-run) shift; chroot_run "$@" ;;
  *) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d' >&2; exit 2 ;;
esac
