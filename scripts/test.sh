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

# Every test runs with a temporary folder and a home of this run's own, removed at the end, so the real
# ones are left as they were. The folder's name is short: a browser's socket paths deep below it must
# stay within the 108 bytes a socket address holds. XDG_CACHE_HOME matters beside HOME: Mesa finds its
# shader cache through the password database.
export TMPDIR="$(mktemp -d /tmp/ag-XXXXXX)"
trap 'rm -rf "$TMPDIR"' EXIT
chmod 1777 "$TMPDIR"  # like /tmp: some tests hand folders in it to an ordinary user
export HOME="$(mktemp -d "$TMPDIR/home-XXXXXX")"
export XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" \
  XDG_STATE_HOME="$HOME/.local/state"

stage "page, analysis and end-to-end tests"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 1800
bash scripts/sanitize.sh
stage "all tests passed"
