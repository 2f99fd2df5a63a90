#!/usr/bin/env bash
# Debian's armhf builds of the libraries the camera's tools link, unpacked
# into a folder of their own (default /var/cache/upflow/armhf-libraries, or
# UPFLOW_ARMHF_LIBRARIES): libmosquitto with OpenSSL for MQTT and TLS,
# libturbojpeg for JPEG snapshots, cpp-httplib for the web view, expat for
# the ONVIF device, c-ares for name resolution, SQLite for the event
# history. apt reads the armhf package
# lists into a private state folder and only downloads; dpkg gets no second
# architecture, so the build machine's own packages are never held to the
# armhf versions.
# The armhf CMake preset takes them from there (cmake/TargetLibraries.cmake).
#
# For the statically linked camera tools, static/ in that folder gets what
# Debian ships only as shared libraries, built from Debian's source packages
# (the same versions, Debian's patches applied) with the cross compiler:
#   static/lib/libmosquitto.a       libmosquitto against the static OpenSSL
#   static/include/httplib.h        cpp-httplib as the header-only library
#                                   (Debian's own header is its split form)
#   static/lib/pkgconfig/cpp-httplib.pc   how the tools' build finds it
#   scripts/armhf-libraries.sh     (scripts/install-deps.sh runs it)
set -euo pipefail

root=${UPFLOW_ARMHF_LIBRARIES:-/var/cache/upflow/armhf-libraries}
packages=(libmosquitto1 libmosquitto-dev libssl3 libssl-dev libturbojpeg0 libturbojpeg0-dev
          libcpp-httplib0.11 libcpp-httplib-dev libbrotli1 libbrotli-dev zlib1g zlib1g-dev libexpat1 libexpat1-dev
          libc-ares2 libc-ares-dev libsqlite3-0 libsqlite3-dev)
sources=(mosquitto cpp-httplib)
# What the folder was made from; a change to this script's recipe makes it anew.
recipe="${packages[*]} | ${sources[*]} static-1"
if [[ -f $root/.packages && $(cat "$root/.packages") == "$recipe" ]]; then
  exit 0
fi
echo "fetching Debian's armhf ${packages[*]} into $root"
state=$(mktemp -d)
trap 'rm -rf "$state" "$root.new"' EXIT
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs" "$state/src"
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

# The source packages, from the deb-src side of the mirror this machine's
# apt uses (its deb entries, read from its sources, with deb-src in front).
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' "Release: $codename" 'Origin: Debian' |
           head -n 1)
[[ -n $mirror ]] || { echo "armhf-libraries: no Debian mirror for $codename in this machine's apt sources" >&2; exit 1; }
echo "deb-src $mirror $codename main" >"$state/sources.list"
apt_src=(-o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts=/nonexistent
         -o Dir::State::Lists="$state/src-lists" -o Dir::State::status="$state/status"
         -o Dir::Cache="$state/cache" -o APT::Sandbox::User=root)
mkdir -p "$state/src-lists/partial"
apt-get "${apt_src[@]}" update -qq
(cd "$state/src" && apt-get "${apt_src[@]}" source --download-only -qq "${sources[@]}")
for dsc in "$state"/src/*.dsc; do
  name=$(basename "$dsc" | cut -d_ -f1)
  dpkg-source --no-check -x "$dsc" "$state/src/$name" >/dev/null
done
triple=arm-linux-gnueabihf
lib=$root.new/usr/lib/$triple
static=$root.new/static
mkdir -p "$static/lib/pkgconfig" "$static/include"
# libmosquitto alone (no broker, clients, plugins or cJSON), with TLS from
# the static OpenSSL unpacked above.
cmake -S "$state/src/mosquitto" -B "$state/mosquitto-build" -G Ninja \
  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=$triple-gcc -DCMAKE_CXX_COMPILER=$triple-g++ \
  -DCMAKE_C_FLAGS="-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard -I$root.new/usr/include/$triple" \
  -DWITH_STATIC_LIBRARIES=ON -DWITH_SHARED_LIBRARIES=OFF -DWITH_CJSON=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF \
  -DWITH_PLUGINS=OFF -DWITH_CLIENTS=OFF -DDOCUMENTATION=OFF \
  -DOPENSSL_INCLUDE_DIR="$root.new/usr/include" -DOPENSSL_SSL_LIBRARY="$lib/libssl.a" \
  -DOPENSSL_CRYPTO_LIBRARY="$lib/libcrypto.a" >"$state/mosquitto-configure.log" ||
  { cat "$state/mosquitto-configure.log" >&2; exit 1; }
cmake --build "$state/mosquitto-build" >"$state/mosquitto-build.log" || { cat "$state/mosquitto-build.log" >&2; exit 1; }
cp "$state/mosquitto-build/lib/libmosquitto_static.a" "$static/lib/libmosquitto.a"
cp "$state/src/mosquitto/include/mosquitto.h" "$static/include/"
cp "$state/src/cpp-httplib/httplib.h" "$static/include/"
# Paths inside the folder, which pkg-config puts under it (its sysroot); the
# libraries' archives are picked by the build (cmake/TargetLibraries.cmake).
cat >"$static/lib/pkgconfig/cpp-httplib.pc" <<EOF
Name: cpp-httplib
Description: cpp-httplib as the header-only library, with TLS, zlib and brotli
Version: $(sed -n 's/^Version: //p' "$state"/src/cpp-httplib_*.dsc | sed 's/+.*//')
Cflags: -I/static/include -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT -DCPPHTTPLIB_BROTLI_SUPPORT
Libs: -L/usr/lib/$triple -lssl -lcrypto -lbrotlienc -lbrotlidec -lbrotlicommon -lz -pthread
EOF
echo "$recipe" >"$root.new/.packages"
rm -rf "$root"
mv "$root.new" "$root"
