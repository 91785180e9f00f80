#!/bin/sh
# Runs a command in network and process namespaces of its own, when the system allows them: the
# launcher's single-instance socket lives in that network namespace, so a launcher that runs
# elsewhere on the machine neither receives the test's launches nor takes them; and the process
# list the launcher reads holds only the test's processes, so a product that another run on the
# machine has open (same path, another mount namespace) doesn't count as running here.
# With --kill-child, the whole namespace ends when the command's runner is killed.
pid_ns="--pid --fork --kill-child --mount-proc"
# The shell stays as the namespace's first process (init): a program that expects a parent of
# its own, such as xvfb-run waiting for its server's signal, doesn't run well as init.
if unshare --net $pid_ns --map-root-user true 2>/dev/null; then
    exec unshare --net $pid_ns --map-root-user sh -c 'ip link set lo up && "$@"' isolated "$@"
fi
if unshare --net --map-root-user true 2>/dev/null; then
    exec unshare --net --map-root-user sh -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
exec "$@"
