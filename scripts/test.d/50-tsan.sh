#!/usr/bin/env bash
# The suites whose state is shared between threads (locks, wake-ups, the job queue and its
# progress reporter) under ThreadSanitizer, in a build of their own.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
cmake --preset tsan -DLT_WERROR=ON >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -j "$jobs" --timeout 600
