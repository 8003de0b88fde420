#!/usr/bin/env bash
# Sets up what is missing, builds, runs every test, then builds and runs them again under
# AddressSanitizer and UndefinedBehaviorSanitizer; then the fuzz targets, the page's tests and
# the end-to-end tests in Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

# Debug information is line tables alone: enough for every stack a failure prints.
build_and_test() {
  local dir=$1 flags=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags -g1 -DNDEBUG" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

# The main build has the test hooks, for the sample world and the end-to-end tests; the
# sanitizer build has none, as a release build, and is optimised as sanitizers are best run.
echo "== Build and test"
build_and_test build -O2 -DLOAM_TEST_HOOKS=ON

echo "== Build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  build_and_test build-asan -O1 -DLOAM_SANITIZE=ON -DLOAM_BUILD_BENCH=OFF -DLOAM_TEST_HOOKS=OFF
)

for stage in fuzz ui e2e; do
  if [ -f "scripts/test_$stage.sh" ]; then
    echo "== $stage"
    bash "scripts/test_$stage.sh"
  fi
done
