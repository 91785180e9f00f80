"""Waiting on a condition and looking at processes through /proc: what the launcher's WebDriver
suites, the desktop framework's and the launcher benchmark share."""

import os
import time


def wait_until(predicate, timeout=15.0, step=0.05):
    """Calls `predicate` until it gives a true value, and returns that value; after `timeout`
    seconds, whatever it gives then."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def _pids():
    return [int(entry) for entry in os.listdir('/proc') if entry.isdigit()]


def processes_of(exe):
    """The processes running the program file `exe` (a resolved path). Not by name: other runs
    of these tests on the machine have processes of their own, which are not ours to stop or
    wait for."""
    found = []
    for pid in _pids():
        try:
            if os.readlink(f'/proc/{pid}/exe') == exe:
                found.append(pid)
        except OSError:  # ended since it was listed, or not ours to see
            pass
    return found


def process_tree(pid):
    """`pid` and every process below it."""
    children = {}
    for p in _pids():
        try:
            with open(f'/proc/{p}/stat') as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces and parentheses of its own.
        ppid = int(stat[stat.rindex(')') + 2:].split()[1])
        children.setdefault(ppid, []).append(p)
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found
