#!/usr/bin/env bash
# Builds the packages of upflow into out/packages/:
#   upflow-<version>-armhf.tar.gz, upflow_<version>_armhf.deb   the camera
#       (32-bit ARM, hard-float; upflowd and the tools statically linked)
#   upflow-<version>-amd64.tar.gz, upflow_<version>_amd64.deb   a PC
# Each holds upflowd, upflow-feed, upflow-replay, upflow-watch, the contract
# header upflow/frame_exchange.h, a pkg-config file (upflow.pc), the systemd
# unit with its sysusers.d entry, the manual pages, the copyright and the
# changelog; the armhf tarball also a README on installing it by hand. Before
# packing, upflowd's static planes are checked against their budget; after,
# lintian checks each .deb (no error and no warning may remain).
#   scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/install-deps.sh

out="$PWD/out/packages"
mkdir -p "$out"
# Packages of an earlier version must not be taken for this one's.
rm -f "$out"/upflow-*.tar.gz "$out"/upflow-*.tar.gz.sha256 "$out"/upflow_*.deb "$out"/upflow_*.deb.sha256
for arch in armhf amd64; do
  echo "== $arch"
  cmake --preset "package-$arch" >/dev/null
  cmake --build --preset "package-$arch" -j "$(nproc)" | tail -n 1
  dir="build-package-$arch"
  nm=$(sed -n 's/^CMAKE_NM:FILEPATH=//p' "$dir/CMakeCache.txt")
  objdump=$(sed -n 's/^CMAKE_OBJDUMP:FILEPATH=//p' "$dir/CMakeCache.txt")
  cmake -DNM="$nm" -DOBJDUMP="$objdump" -DBINARY="$dir/bin/upflowd" -P cmake/CheckStaticMemory.cmake 2>&1 |
    grep -E "budget|further|whole"
  (cd "$dir" && cpack -B "$out" | grep -E "generated")
done
rm -rf "$out/_CPack_Packages"
echo "== the service's exposure, as systemd rates it (at most 2.0)"
for unit in build-package-amd64/packaging/*.service; do
  systemd-analyze security --offline=true --threshold=20 "$unit" | tail -n 1
done
echo "== lintian"
for deb in "$out"/upflow_*.deb; do
  lintian --fail-on error,warning "$deb"
  echo "$(basename "$deb"): no error, no warning"
done
echo "== out/packages"
ls -l "$out" | grep -E "\.(deb|tar\.gz)$"
