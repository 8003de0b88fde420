#!/usr/bin/env bash
# Sets up what is missing, builds, runs every test, then builds and runs them again under
# AddressSanitizer and UndefinedBehaviorSanitizer; beside those, the fuzz targets, the page's
# tests and the end-to-end tests in Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

# Debug information is line tables alone: enough for every stack a failure prints.
build() {
  local dir=$1 flags=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags -g1 -DNDEBUG" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_tests() { (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 300); }

# The main build has the test hooks, for the sample world and the end-to-end tests; the
# sanitizer build has none, as a release build, and is optimised as sanitizers are best run.
echo "== Build and test"
build build -O2 -DLOAM_TEST_HOOKS=ON
run_tests build

echo "== Build under AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan -O1 -DLOAM_SANITIZE=ON -DLOAM_BUILD_BENCH=OFF -DLOAM_TEST_HOOKS=OFF

# The sanitizer build's tests leave cores idle while they wait for the programs they start and for
# the disk, so the other stages run beside them; their output follows the tests'.
others=$(mktemp)
(
  for stage in fuzz ui e2e; do
    echo "== $stage"
    bash "scripts/test_$stage.sh"
  done
) >"$others" 2>&1 &
others_pid=$!
trap 'kill "$others_pid" 2>/dev/null || true; rm -f "$others"' EXIT

echo "== Test under AddressSanitizer and UndefinedBehaviorSanitizer"
status=0
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_tests build-asan
) || status=$?
wait "$others_pid" || status=$?
cat "$others"
exit "$status"
