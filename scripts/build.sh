#!/usr/bin/env bash
# Configures and builds the program, its private runtime, the test host, the benchmarks and (unless
# AIRGAUGE_UNIT_TESTS=OFF) the unit tests in build/. Extra arguments go to cmake's configure step.
# Optimised, without debug information: configure a folder of your own with
# -DCMAKE_BUILD_TYPE=RelWithDebInfo or Debug to debug.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DAIRGAUGE_UNIT_TESTS="${AIRGAUGE_UNIT_TESTS:-ON}" "$@" >/dev/null
cmake --build build -j"$(nproc)"
