#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the native build
# (once with the best row kernels the machine runs, once with the references),
# the AddressSanitizer + UndefinedBehaviorSanitizer build, the armhf build of
# the camera target with its whole suite under qemu-arm, the packages (lintian,
# and the .deb installed, removed and purged in a scratch root), the camera's
# static tools on other roots and the package on an emulated camera, and a bounded
# fuzz run of the input readers. Prints how long each part took.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/install-deps.sh

jobs=$(nproc)
# The package builds compile the same sources with the same flags as the
# native and armhf builds: ccache hands them the objects already made. Paths
# under the project are hashed relative to it, so build folders at the same
# depth share their entries.
export CCACHE_BASEDIR=$PWD CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
started=$SECONDS
parts=()
# Closes the part that is running: its name and its minutes and seconds.
part_done() { parts+=("$(printf '%-44s %2d min %02d s' "$1" $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)))"); started=$SECONDS; }

echo "== native build and tests"
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
part_done "native build and tests"

# The suites that run the row kernels (label "pipeline") again on the
# references; tests labelled "once" (a browser, a fleet on one broker, the
# units' checks) depend neither on the kernels nor on the target and run in
# the native pass only.
echo "== native tests again on the reference row kernels"
UPFLOW_KERNELS=reference ctest --preset release -j "$jobs" -L pipeline
part_done "native tests on the reference kernels"

echo "== sanitizer build and tests"
cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset sanitize -j "$jobs" -LE once
part_done "sanitizer build and tests"

echo "== armhf build and tests under qemu-arm"
cmake --preset armhf
cmake --build --preset armhf -j "$jobs"
ctest --preset armhf -j "$jobs" -LE once
part_done "armhf build and tests under qemu-arm"

echo "== packages: built, lintian, maintainer scripts in a scratch root"
scripts/package.sh
tests/packaging/deb_scratch_root_test.sh out/packages/upflow_*_"$(dpkg --print-architecture)".deb
part_done "packages: build, lintian, scratch-root install"

# The camera as a whole (tests labelled "once": natively only, where the
# packages were built): the static tools on an older and on an empty root,
# then the armhf package on an emulated camera booted with systemd.
echo "== the camera's static tools on other roots, under qemu-arm"
tests/system/static_tools_test.sh build-package-armhf/bin
part_done "static tools on other roots"
echo "== the emulated camera (scripts/camera-vm.sh)"
tests/system/camera_test.sh out/packages/upflow_*_armhf.deb build/bin
part_done "the emulated camera"

if [[ -x scripts/fuzz.sh ]]; then
  echo "== fuzzing the input readers and the frame path"
  scripts/fuzz.sh "${UPFLOW_FUZZ_SECONDS:-20}"
  part_done "fuzzing"
fi

echo "== all passed"
printf '   %s\n' "${parts[@]}"
