#!/usr/bin/env bash
# The end-to-end tests: the loam program in Chromium (Debian's, headless), driven by
# playwright-core from e2e/. Needs the build in build/ (scripts/test.sh makes it first).
set -euo pipefail
cd "$(dirname "$0")/.."

export LOAM_BIN="${LOAM_BIN:-$PWD/build/shell/loam}"
if [ ! -x "$LOAM_BIN" ]; then
  echo "test_e2e: $LOAM_BIN is missing; build first" >&2
  exit 1
fi
cd e2e
npm ci --no-audit --no-fund
# Each file starts its own Loam and Chromium: a few run side by side, one a core pair.
concurrency=$(( $(nproc) / 2 ))
[ "$concurrency" -ge 1 ] || concurrency=1
[ "$concurrency" -le 4 ] || concurrency=4
node --test --test-concurrency="$concurrency" ./*.test.mjs
