#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the page tests, the analysis package's tests
# and the end-to-end tests of the real window under Xvfb against the optimised build in build/; then
# the unit tests, which are built only under the sanitizers (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
AIRGAUGE_UNIT_TESTS=OFF bash scripts/build.sh
export HOME="$(mktemp -d)"
trap 'rm -rf "$HOME"' EXIT
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 1800
bash scripts/sanitize.sh
