#!/usr/bin/env bash
# The page's tests: installs the locked packages, type-checks, checks that no modules import one
# another in a circle, runs the tests, builds the page and checks the build (no inline script or
# style; every class the views use is in the stylesheet; script and stylesheet under their size
# goal), then drives the built page in Chromium.
set -euo pipefail
cd "$(dirname "$0")/../ui"

if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "The page's tools need Node.js 20.19 or later; found $(node --version)" >&2
  exit 1
fi

npm ci --no-audit --no-fund --loglevel=error
npx tsc --noEmit -p .
node scripts/check_imports.mjs
classes=$(mktemp -d)
trap 'rm -rf "$classes"' EXIT
LOAM_CLASS_LOG="$classes" npx vitest run
npx vite build --logLevel warn
node scripts/check_dist.mjs "$classes"
node ../bench/page_size.mjs
node --test e2e/
