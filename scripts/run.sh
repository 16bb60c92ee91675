#!/usr/bin/env bash
# Installs what is missing, builds and starts Airgauge.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
AIRGAUGE_UNIT_TESTS=OFF bash scripts/build.sh
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; starting under Xvfb" >&2
  exec python3 scripts/with_display.py ./build/airgauge
fi
exec ./build/airgauge
