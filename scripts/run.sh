#!/usr/bin/env bash
# Sets up what is missing, builds Loam and starts it; arguments go to the loam program
# (--port N, --no-open). It prints the address of its desktop page and opens it in the browser.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target loam
exec build/shell/loam "$@"
