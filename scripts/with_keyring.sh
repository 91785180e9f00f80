#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked, throw-away GNOME Keyring, so
# tests reach a real Secret Service without touching the user's keyring or prompting anyone.
# With --keep-display, the command keeps the display it was started on (the demo's window).
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/run"
if [ "${1:-}" = --keep-display ]; then
    shift
else
    unset DISPLAY WAYLAND_DISPLAY
fi
unset DBUS_SESSION_BUS_ADDRESS
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"

# The daemon stays a child of this session so it ends with the command. A non-empty password
# creates and unlocks the login keyring; an empty one would need a prompt. The command starts
# only once the daemon owns the Secret Service name: a call before that would have D-Bus start
# a second, locked daemon, and the test would wait on a prompt nobody answers.
dbus-run-session -- sh -c '
    printf "\n" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
    keyring=$!
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 200 ]; then
            echo "with_keyring.sh: the keyring daemon did not start" >&2
            kill "$keyring" 2>/dev/null
            exit 1
        fi
        sleep 0.05
    done
    status=0
    "$@" || status=$?
    kill "$keyring" 2>/dev/null || true
    wait "$keyring" 2>/dev/null || true
    exit "$status"' sh "$@"
