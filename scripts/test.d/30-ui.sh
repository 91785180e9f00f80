#!/usr/bin/env bash
# Front-end checks: formatting (Prettier), type and template check (svelte-check), then the unit
# tests (vitest).
set -euo pipefail
cd "$(dirname "$0")/../../ui"
stamp=node_modules/.lt-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
npm run --silent format:check
npm run --silent check
npm run --silent test
