#!/usr/bin/env bash
# Sets up what is missing, builds Loam and starts it; arguments go to the loam program
# (--port N, --no-open). It prints the address of its desktop page and opens it in the browser.
#
# With --demo first, Loam runs in the sample world instead: a temporary home with sample
# applications, update sources on loopback and stand-in macOS tools, so a whole check, update,
# install and roll-back can be seen on a Linux machine. The real home folder is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

if [ "${1:-}" = "--demo" ]; then
  shift
  cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOAM_TEST_HOOKS=ON -DLOAM_BUILD_BENCH=OFF >/dev/null
  cmake --build build-demo -j "$jobs" --target loam loam_sample_world
  exec build-demo/shell/loam_sample_world -- build-demo/shell/loam "$@"
fi

cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOAM_TEST_HOOKS=OFF -DLOAM_BUILD_TESTS=OFF \
  -DLOAM_BUILD_BENCH=OFF >/dev/null
cmake --build build-run -j "$jobs" --target loam
exec build-run/shell/loam "$@"
