#!/usr/bin/env bash
# Every #include and target_link_libraries edge is one that scripts/dependencies.txt allows.
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 scripts/check_dependencies.py
