#!/usr/bin/env bash
# The page's tests: installs the locked packages, type-checks, runs the tests, builds the page and
# checks the build (no inline script or style; every class the views use is in the stylesheet).
set -euo pipefail
cd "$(dirname "$0")/../ui"

npm ci --no-audit --no-fund --loglevel=error
npx tsc --noEmit -p .
classes=$(mktemp -d)
trap 'rm -rf "$classes"' EXIT
LOAM_CLASS_LOG="$classes" npx vitest run
npx vite build --logLevel warn
node scripts/check_dist.mjs "$classes"
