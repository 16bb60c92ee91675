#!/usr/bin/env bash
# The unit tests under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/), and the tests that
# drive capture tasks, children and the runtime's waits across threads under ThreadSanitizer
# (build-tsan/, which builds only their files and the folders they reach). Optimised lightly and
# without debug information, which keeps the builds short; reports still name functions.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${SANITIZE_JOBS:-$(nproc)}"
stage() { echo "== sanitize.sh: $* ($(date +%T))"; }
tsan_tests='^(Capture[A-Za-z]*|[A-Za-z]*Capture[A-Za-z]*|WithDeadline|AsyncMutex|Latch|OnBlockingPool|ChildWait|Spawn[A-Za-z/]*|Pipe[A-Za-z]*|JobSlots)\.'

build() {  # folder, sanitizers
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE=-O1 \
    -DCMAKE_C_FLAGS_SANITIZE=-O1 -DAIRGAUGE_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j"$jobs" --target airgauge_unit_tests
}

stage "building the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/"
build build-asan address,undefined
stage "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs" --timeout 900

stage "building the threaded unit tests under ThreadSanitizer in build-tsan/"
build build-tsan thread
stage "threaded unit tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -L unit -R "$tsan_tests" --output-on-failure -j"$jobs" --timeout 900
