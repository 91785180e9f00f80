#!/bin/sh
# Runs a command in a network namespace of its own with only the loopback device, when the system
# allows it: the launcher's single-instance socket lives in that namespace, so a launcher that
# runs elsewhere on the machine neither receives the test's launches nor takes them.
if unshare --net --map-root-user true 2>/dev/null; then
    exec unshare --net --map-root-user sh -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
exec "$@"
