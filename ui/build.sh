#!/usr/bin/env bash
# Builds the front-end into dist/ (run by CMake). Installs the locked packages first when
# node_modules does not match package-lock.json.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.lt-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
npm run build --silent
