#!/usr/bin/env bash
# The build configures without its test suites (what a packager does); configure only.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cmake -S . -B "$dir" -G Ninja -DLT_BUILD_TESTS=OFF -DLT_BUILD_UI=OFF >/dev/null
echo "configure without tests: clean"
