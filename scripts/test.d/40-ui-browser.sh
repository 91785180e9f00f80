#!/usr/bin/env bash
# Front-end in a real browser: builds the page and the blocks' gallery, then drives Debian's
# Chromium against them (headless, 127.0.0.1 only). Screenshots land in ui/build/screenshots.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
stamp=node_modules/.lt-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
npm run --silent test:browser
