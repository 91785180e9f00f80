#!/bin/sh
# Runs launcher_bench.py (or the script LT_BENCH_SCRIPT names beside it) with a display, a private
# keyring session, and network and process namespaces of its own, so that a launcher running
# elsewhere does not take the benchmark's starts as second launches, and the launcher's list of
# running programs holds only the benchmark's own (another program's DAW would hold up its jobs).
# As root the namespaces are made without a user namespace, which would hide the page frames
# that the figures of memory alone are made from.
#
#   launcher_bench.sh <loomtide> <loomtide-devserver> <sample data folder> [--runs=N] [--settle=S]
here=$(cd "$(dirname "$0")" && pwd)
# With the kernel's autogroups the scheduler shares the processors between sessions, and a nice
# value counts only against the same session's processes: the benchmark takes a session of its
# own and gives it the nice value it was started with, so that `nice` weighs it against the work
# beside (lowering it needs root; otherwise the session keeps the usual weight).
if [ -z "$LT_BENCH_SESSION" ] && [ -e /proc/self/autogroup ]; then
    export LT_BENCH_SESSION=1
    exec setsid -w sh "$0" "$@"
fi
if [ -e /proc/self/autogroup ]; then
    echo "$(nice)" 2>/dev/null >/proc/self/autogroup || true
fi
set -- sh "$here/../scripts/with_keyring.sh" xvfb-run -a -s '-screen 0 1400x900x24' \
    /usr/bin/python3 "$here/${LT_BENCH_SCRIPT:-launcher_bench.py}" "$@"
if [ "$(id -u)" = 0 ]; then
    # The shell stays as the namespace's first process (see tests/app/isolated.sh).
    exec unshare --net --pid --fork --kill-child --mount-proc \
        sh -c 'ip link set lo up && "$@"' isolated "$@"
fi
exec sh "$here/../tests/app/isolated.sh" "$@"
