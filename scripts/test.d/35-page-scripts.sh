#!/usr/bin/env bash
# The desktop framework's page scripts, under the front-end's test runner in a jsdom page.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
node_modules/.bin/vitest run --root ../desktop/scripts --config ../desktop/scripts/vitest.config.mjs
