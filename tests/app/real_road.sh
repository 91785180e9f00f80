#!/bin/sh
# Runs a command the way a new user's machine meets the launcher: in a private mount namespace
# whose machine-wide folders (/opt, /usr/local/lib, /usr/local/share with an empty
# applications folder, /var/lib) are empty stand-ins, so installs without the install-root
# override and their helper runs change nothing of this machine. Needs root (CI runs as root):
# elsewhere, or where the system refuses the namespace, the test is skipped (exit code 77).
if [ "$(id -u)" != 0 ]; then
    echo "real road: skipped: the helper's machine-wide work needs root" >&2
    exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "real road: skipped: the system refuses a private mount namespace" >&2
    exit 77
fi
exec unshare --mount --propagation private sh -c '
    set -e
    for folder in /opt /usr/local/lib /usr/local/share /var/lib; do
        mkdir -p "$folder"
        mount -t tmpfs -o mode=0755 real-road "$folder"
    done
    mkdir /usr/local/share/applications
    exec "$@"' real-road "$@"
