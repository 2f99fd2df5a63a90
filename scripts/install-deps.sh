# Sourced by the scripts: installs the Debian packages the build needs, only
# those that are missing. With upflow_deps=demo, only what the demo needs (a
# compiler, the tools' libraries, ffmpeg for the GIF, unshare, jq to read its
# events); the test command installs the rest. stress-ng loads the machine
# for scripts/test-stress.sh.
upflow_packages=(cmake ninja-build g++ clang libclang-rt-14-dev valgrind libgtest-dev libgmock-dev
                 libbenchmark-dev libcli11-dev nlohmann-json3-dev libfmt-dev libxxhash-dev ffmpeg util-linux
                 g++-arm-linux-gnueabihf qemu-user libmosquitto-dev mosquitto mosquitto-clients libstb-dev
                 dpkg-dev file python3 libturbojpeg0-dev ccache
                 libcpp-httplib-dev pkg-config prometheus chromium chromium-driver python3-selenium openssl jq
                 stress-ng)
# The ONVIF device reads requests with expat; its tests join network
# namespaces with iproute2 and drive the device with the npm client "onvif",
# which needs Node.js and npm (a machine that has them from elsewhere keeps
# its own).
upflow_packages+=(libexpat1-dev iproute2)
# upflow-watch --history-db keeps its events in SQLite; the tests read the
# files back with the sqlite3 shell.
upflow_packages+=(libsqlite3-dev sqlite3)
command -v node >/dev/null || upflow_packages+=(nodejs)
command -v npm >/dev/null || upflow_packages+=(npm)
# The packages: manual pages, lintian, the unit's security rating, the
# maintainer scripts in a scratch root.
upflow_packages+=(scdoc lintian systemd passwd init-system-helpers)
# The emulated camera (scripts/camera-vm.sh): its root made from Debian's
# armhf packages, booted under qemu-system-arm, reached over ssh.
upflow_packages+=(mmdebstrap qemu-system-arm qemu-user-static qemu-utils e2fsprogs openssh-client file)
if [[ ${upflow_deps:-} == demo ]]; then
  upflow_packages=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev libfmt-dev ffmpeg util-linux jq)
fi
upflow_missing=()
for p in "${upflow_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || upflow_missing+=("$p")
done
if (( ${#upflow_missing[@]} )); then
  echo "installing: ${upflow_missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${upflow_missing[@]}"
fi
# The camera's tools link Debian's armhf libmosquitto, OpenSSL, libturbojpeg
# and cpp-httplib; the demo runs on the build machine and needs none of them.
if [[ ${upflow_deps:-} != demo ]]; then
  upflow_root_cmd=(); [[ $(id -u) -ne 0 ]] && upflow_root_cmd=(sudo)
  "${upflow_root_cmd[@]}" "$(dirname "${BASH_SOURCE[0]}")/armhf-libraries.sh"
fi
