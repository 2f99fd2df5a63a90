#!/usr/bin/env bash
# Debian's armhf builds of the libraries the camera's tools link, unpacked
# into a folder of their own (default /var/cache/upflow/armhf-libraries, or
# UPFLOW_ARMHF_LIBRARIES): libmosquitto with OpenSSL for MQTT and TLS,
# libturbojpeg for JPEG snapshots, cpp-httplib for the web view, expat for
# the ONVIF device. apt reads the armhf package lists into a private state
# folder and only downloads; dpkg gets no second architecture, so the build
# machine's own packages are never held to the armhf versions.
# The armhf CMake preset takes them from there (cmake/TargetLibraries.cmake).
#   scripts/armhf-libraries.sh     (scripts/install-deps.sh runs it)
set -euo pipefail

root=${UPFLOW_ARMHF_LIBRARIES:-/var/cache/upflow/armhf-libraries}
packages=(libmosquitto1 libmosquitto-dev libssl3 libssl-dev libturbojpeg0 libturbojpeg0-dev
          libcpp-httplib0.11 libcpp-httplib-dev libbrotli1 libbrotli-dev zlib1g zlib1g-dev libexpat1 libexpat1-dev)
if [[ -f $root/.packages && $(cat "$root/.packages") == "${packages[*]}" ]]; then
  exit 0
fi
echo "fetching Debian's armhf ${packages[*]} into $root"
state=$(mktemp -d)
trap 'rm -rf "$state" "$root.new"' EXIT
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
touch "$state/status"
apt_private=(-o APT::Architecture=armhf -o APT::Architectures::=armhf
             -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
             -o Dir::Cache="$state/cache" -o APT::Sandbox::User=root)
apt-get "${apt_private[@]}" update -qq
(cd "$state/debs" && apt-get "${apt_private[@]}" download -qq "${packages[@]}")
rm -rf "$root.new"
mkdir -p "$root.new"
for deb in "$state"/debs/*.deb; do
  dpkg-deb -x "$deb" "$root.new"
done
echo "${packages[*]}" >"$root.new/.packages"
rm -rf "$root"
mv "$root.new" "$root"
