#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the page tests, the analysis package's tests
# and the end-to-end tests of the real window under Xvfb against the optimised build in build/; then
# the unit tests, which are built only under the sanitizers (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

stage() { echo "== test.sh: $* ($(date +%T))"; }

stage "setting up"
bash scripts/setup.sh
stage "building the program in build/"
AIRGAUGE_UNIT_TESTS=OFF bash scripts/build.sh

# Every test runs with a home of this run's own, removed at the end, so the real one is left as it was.
# XDG_CACHE_HOME matters beside HOME: Mesa finds its shader cache through the password database.
export HOME="$(mktemp -d -t airgauge-test-home-XXXXXX)"
trap 'rm -rf "$HOME"' EXIT
export XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" \
  XDG_STATE_HOME="$HOME/.local/state"

stage "page, analysis and end-to-end tests"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 1800
bash scripts/sanitize.sh
stage "all tests passed"
