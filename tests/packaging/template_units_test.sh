#!/usr/bin/env bash
# The per-camera units as systemd reads them: systemd-analyze verify on one
# instance of each (no warning either), every variable their command lines
# use set in the example environment file, an exposure rating of at most
# 2.0 for each service, and `cmake --install` putting the
# units and the example in place.
#   template_units_test.sh VERIFY_DIR BUILD_DIR
set -euo pipefail
units=$1 build=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed"; exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for template in upflowd@.service upflow-feed@.service upflow-watch@.service upflow@.target; do
  cp "$units/$template" "$work/${template/@./@frontdoor.}"
done
cd "$work"
if ! out=$(systemd-analyze verify --man=no ./upflow@frontdoor.target ./upflowd@frontdoor.service \
             ./upflow-feed@frontdoor.service ./upflow-watch@frontdoor.service 2>&1) || [ -n "$out" ]; then
  echo "systemd-analyze verify:"; echo "$out"; exit 1
fi

status=0
# Each camera's services are locked down as far as upflowd.service: the
# offline exposure rating at or below 2.0 ("OK").
for unit in upflowd@frontdoor.service upflow-feed@frontdoor.service upflow-watch@frontdoor.service; do
  if ! rating=$(systemd-analyze security --offline=true --threshold=20 "./$unit" 2>&1); then
    echo "$unit is rated above 2.0:"; echo "$rating" | tail -1; status=1
  fi
done
for variable in $(grep -ho '\${\?UPFLOW_[A-Z_]*' "$units"/*@.service | tr -d '${' | sort -u); do
  if ! grep -q "^$variable=" "$source_dir/cmake/packaging/camera.env.example"; then
    echo "camera.env.example does not set $variable, which the units use"; status=1
  fi
done

cmake --install "$build" --prefix "$work/root" >/dev/null
for file in lib/systemd/system/upflowd@.service lib/systemd/system/upflow-feed@.service \
            lib/systemd/system/upflow-watch@.service lib/systemd/system/upflow@.target \
            share/upflow/camera.env.example; do
  [ -f "$work/root/$file" ] || { echo "not installed: $file"; status=1; }
done
exit $status
