#!/usr/bin/env bash
# Every tracked C++ source follows .clang-format.
set -euo pipefail
cd "$(dirname "$0")/../.."
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "formatting: clean"
