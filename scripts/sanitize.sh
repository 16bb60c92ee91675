#!/usr/bin/env bash
# The unit tests under AddressSanitizer + UndefinedBehaviorSanitizer, and the capture and runtime tests
# under ThreadSanitizer, each in a build folder of its own (build-asan/, build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${SANITIZE_JOBS:-$(nproc)}"
# Tests that drive capture tasks, children and the runtime's waits across threads.
tsan_filter='Capture*:*Capture*:WithDeadline.*:AsyncMutex.*:Latch.*:OnBlockingPool.*:ChildWait.*:Spawn*:Pipe*:JobSlots*'

build() {  # folder, sanitizers
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAIRGAUGE_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j"$jobs" --target airgauge_unit_tests
}

build build-asan address,undefined
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  AIRGAUGE_SOURCE_DIR="$PWD" AIRGAUGE_BINARY_DIR="$PWD/build-asan" build-asan/tests/airgauge_unit_tests

build build-tsan thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  AIRGAUGE_SOURCE_DIR="$PWD" AIRGAUGE_BINARY_DIR="$PWD/build-tsan" \
  build-tsan/tests/airgauge_unit_tests --gtest_filter="$tsan_filter"
