#!/usr/bin/env bash
# The suites whose state is shared between threads (locks, wake-ups, the job queue and its
# progress reporter) under ThreadSanitizer, in a build of their own.
# "build" only builds them (scripts/test does that early); "run" only runs them.
set -euo pipefail
cd "$(dirname "$0")/../.."
mode=${1:-all}
jobs=$(nproc)
source scripts/build-options.sh  # build_options, as scripts/test's builds have them
if [ "$mode" != run ]; then
    cmake --preset tsan -DLT_WERROR=ON "${build_options[@]}" >/dev/null
    cmake --build --preset tsan -j "$jobs"
fi
if [ "$mode" != build ]; then
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -j "$jobs" --timeout 600
fi
