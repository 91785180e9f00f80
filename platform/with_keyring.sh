#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked, throw-away GNOME Keyring, so
# tests reach a real Secret Service without touching the user's keyring or prompting anyone.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
# A non-empty password creates the login keyring; an empty one would need a prompt.
dbus-run-session -- sh -c \
    'printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' \
    sh "$@"
