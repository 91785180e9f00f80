#!/bin/sh
# Runs a command as root on a computer of its own making that two scratch accounts share:
#   two_accounts.sh <loomtide> <loomtide-helper> command...
# In private mount and network namespaces: the machine-wide folders (/opt, /usr/local/lib,
# /usr/local/share, /var/lib) and /home are empty stand-ins; the accounts "ltone" and "lttwo"
# exist only in the namespace's own copies of /etc/passwd, /etc/group and /etc/shadow, with the
# password given to the command as LT_ACCOUNT_PASSWORD; a system bus and a polkitd of the
# namespace's own run with a rule that lets those two accounts run programs through pkexec
# without a prompt (a command may add rules that ask for the password); and the launcher with
# its helper is installed in a folder only root can write (/mnt/loomtide). Nothing of it is seen
# outside the namespaces, and the bus and polkitd end with the command. The command gets LT_APP
# (the installed launcher). With LT_HOMES_ON (an empty folder, say on a btrfs or xfs disk), the
# homes are made there instead.
#
# Needs root, pkexec, polkitd and dbus-daemon (scripts/bootstrap installs them); where any is
# missing, or the system refuses the namespaces, the test is skipped (exit code 77).
set -eu
skip() {
    echo "two accounts: skipped: $1" >&2
    exit 77
}
[ "$(id -u)" = 0 ] || skip "the accounts and the system bus need root"
polkitd=/usr/lib/polkit-1/polkitd
for tool in pkexec dbus-daemon dbus-send setpriv gnome-keyring-daemon openssl; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done
[ -x "$polkitd" ] || skip "polkitd is missing"
unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private true \
    2>/dev/null || skip "the system refuses private mount, network and process namespaces"

launcher=$(realpath "$1")
helper=$(realpath "$2")
shift 2

# A process namespace too: the launchers' process lists hold only this computer's processes.
exec unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private sh -c '
    set -eu
    launcher=$1 helper=$2 polkitd=$3
    shift 3
    ip link set lo up
    for folder in /opt /usr/local/lib /usr/local/share /var/lib /home /mnt /run/dbus \
            /etc/polkit-1/rules.d; do
        mkdir -p "$folder"
        # Bound before /mnt is covered, in case the homes folder is below it.
        if [ "$folder" = /home ] && [ -n "${LT_HOMES_ON:-}" ]; then
            mount --bind "$LT_HOMES_ON" /home
            continue
        fi
        mount -t tmpfs -o mode=0755 two-accounts "$folder"
    done
    mkdir /usr/local/share/applications

    # The scratch accounts, in copies of the account files that only this namespace sees.
    mkdir -m 0755 /mnt/etc /mnt/loomtide
    cp /etc/passwd /etc/group /etc/shadow /mnt/etc/
    password=loomtide-two-accounts
    hash=$(openssl passwd -6 "$password")
    for account in ltone:61001 lttwo:61002; do
        name=${account%:*} id=${account#*:}
        if getent passwd "$id" >/dev/null || getent passwd "$name" >/dev/null; then
            echo "two accounts: $name or $id is taken on this machine" >&2
            exit 1
        fi
        echo "$name:x:$id:$id:Loomtide test:/home/$name:/bin/sh" >>/mnt/etc/passwd
        echo "$name:x:$id:" >>/mnt/etc/group
        echo "$name:$hash:20000:0:99999:7:::" >>/mnt/etc/shadow
    done
    for file in passwd group shadow; do
        mount --bind /mnt/etc/$file /etc/$file
    done

    # Either account may run programs as root through pkexec, without a prompt.
    cat >/etc/polkit-1/rules.d/10-loomtide-test.rules <<"RULE"
polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.policykit.exec" &&
        (subject.user == "ltone" || subject.user == "lttwo"))
        return polkit.Result.YES;
});
RULE

    # The launcher with its helper beside it, as a machine-wide installation has them.
    cp "$launcher" /mnt/loomtide/loomtide
    cp "$helper" /mnt/loomtide/loomtide-helper
    chmod 0755 /mnt/loomtide/loomtide /mnt/loomtide/loomtide-helper

    dbus-daemon --system --nofork --nopidfile &
    bus=$!
    policy=
    stop() {
        kill $policy "$bus" 2>/dev/null || true
        wait $policy "$bus" 2>/dev/null || true
    }
    trap stop EXIT
    # A loaded machine may take a while to start them: up to a minute each, unless one ends
    # first. polkitd ends at once while the bus is not answering yet, so the bus comes first.
    deadline=$(($(date +%s) + 60))
    until dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetId >/dev/null 2>&1; do
        if ! kill -0 "$bus" 2>/dev/null || [ "$(date +%s)" -gt "$deadline" ]; then
            echo "two accounts: the system bus did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
    "$polkitd" --no-debug >/dev/null 2>&1 &
    policy=$!
    deadline=$(($(date +%s) + 60))
    until dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
            grep -q "boolean true"; do
        if ! kill -0 "$policy" 2>/dev/null || [ "$(date +%s)" -gt "$deadline" ]; then
            echo "two accounts: polkitd did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
    status=0
    LT_APP=/mnt/loomtide/loomtide LT_ACCOUNT_PASSWORD=$password "$@" || status=$?
    exit "$status"' two-accounts "$launcher" "$helper" "$polkitd" "$@"
