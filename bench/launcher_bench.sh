#!/bin/sh
# Runs launcher_bench.py (or the script LT_BENCH_SCRIPT names beside it) with a display, a private keyring session and a network namespace of its
# own, so that a launcher running elsewhere does not take the benchmark's starts as second
# launches. As root the namespace is made without a user namespace, which would hide the page
# frames that the figures of memory alone are made from.
#
#   launcher_bench.sh <loomtide> <loomtide-devserver> <sample data folder> [--runs=N] [--settle=S]
here=$(cd "$(dirname "$0")" && pwd)
set -- sh "$here/../platform/with_keyring.sh" xvfb-run -a -s '-screen 0 1400x900x24' \
    /usr/bin/python3 "$here/${LT_BENCH_SCRIPT:-launcher_bench.py}" "$@"
if [ "$(id -u)" = 0 ]; then
    exec unshare --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
exec sh "$here/../tests/app/isolated.sh" "$@"
