#!/usr/bin/env bash
# Refreshes docs/live-view.png: the live view's page in headless Chromium at
# the moment its browser test passes (a box on the scene's object and its
# appear in the event list), beside upflowd and a generated scene.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target upflowd upflow-feed upflow-watch
unshare --ipc /usr/bin/python3 tests/tools/web/live_view_browser_test.py build/bin --screenshot docs/live-view.png
echo "docs/live-view.png refreshed"
