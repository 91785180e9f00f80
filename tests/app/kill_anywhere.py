#!/usr/bin/python3
"""A hand run of the crash table at instants its stop points don't reach, with another user of
the machine getting in the way the whole time. Not a CI suite. As root, in real_road.sh's mount
namespace and in network and process namespaces without a user namespace of their own (so that
uid 65534 exists there; isolated.sh maps root alone), under with_keyring.sh and xvfb-run:

    real_road.sh unshare --net --pid --fork --kill-child --mount-proc \
        sh -c 'ip link set lo up && "$@"' sh with_keyring.sh xvfb-run -a \
        python3 kill_anywhere.py <loomtide> <loomtide-helper> <loomtide-devserver> <road data>

LT_ROAD_HOME=link gives the user a home reached through a symbolic link; LT_ONLY=test_x,test_y
chooses tests. Each row attaches strace to the running launcher (and so to the helper it
starts) and has it deliver SIGKILL to whichever of the two first makes one of some system calls
on a given path: while the intent is written, between the stored manifest and the account's
record, while the helper's plan file is about to be written, after an uninstall's record went
and before its folder did, before a shortcut or entry is written or removed, before a repaired
file is renamed into place, between an uninstall's removals and its pruning; or, after a kill
at a stop point, again while the next start records what the crash left (strace then starts the
launcher). Then the launcher starts again and the crash table's checks run: records, disk,
shortcuts and entries agree, the user's next try works, no temporary is left, no emptied folder
of the product stays.

Meanwhile a process of uid 65534 opens, flocks and read-locks every machine-wide folder and file
it can open, keeps its working folder in them and tries to create files there. The same, on its
own, gets in the way of the two-account run (two_accounts.sh ... sh -c 'setpriv ... python3
kill_anywhere.py --other-user /opt /usr/local/lib /var/lib /home & exec "$@"' sh xvfb-run ...).
"""
import fcntl
import inspect
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
import crash_table_test as table  # noqa: E402
import road  # noqa: E402
from launcher_test import wait_until  # noqa: E402

NOBODY = 65534
STRACE = '/usr/bin/strace'


def get_in_the_way(folders):
    """What another account can do to the folders, again and again until killed."""
    held, made = [], set()
    while True:
        for top in folders:
            for base, _, names in os.walk(top):
                for name in [None, *names]:
                    path = base if name is None else os.path.join(base, name)
                    try:
                        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
                    except OSError:
                        continue
                    for how in (fcntl.LOCK_EX | fcntl.LOCK_NB, fcntl.LOCK_SH | fcntl.LOCK_NB):
                        try:
                            fcntl.flock(fd, how)
                            break
                        except OSError:
                            pass
                    try:
                        fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
                    except OSError:
                        pass
                    held.append(fd)
                try:
                    os.chdir(base)
                    open(os.path.join(base, '.other-user'), 'x').close()
                    if base not in made:
                        made.add(base)
                        print('created a file in', base, flush=True)
                except OSError:
                    pass
        while len(held) > 2000:
            os.close(held.pop(0))
        time.sleep(0.05)


def real_path(path):
    """The path with the links of its part that exists resolved (strace knows an open file by
    its real path)."""
    head, rest = path, []
    while not os.path.exists(head):
        head, name = os.path.split(head)
        rest.insert(0, name)
    return os.path.join(os.path.realpath(head), *rest)


def killed_calls(trace):
    """The calls strace stopped with the signal, from its output."""
    return [line for line in (table.read(trace) or '').splitlines() if line.endswith('= ?')]


class OtherUser:
    """This program's get_in_the_way as uid 65534, until stopped."""

    def __init__(self, folders):
        # Its source, not this file's path: the checkout may be a folder only root can enter.
        code = ('import fcntl, os, sys, time\n' + inspect.getsource(get_in_the_way) +
                'get_in_the_way(sys.argv[1:])\n')
        self.process = subprocess.Popen(
            ['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups',
             sys.executable, '-c', code, *folders], stdout=subprocess.PIPE, text=True, cwd='/')

    def stop(self):
        """Stops it; answers what it did."""
        try:
            held = len(os.listdir(f'/proc/{self.process.pid}/fd'))
        except OSError:
            held = None
        self.process.kill()
        out = self.process.communicate()[0]
        return f'the other user held {held} open files at the end\n' + out


class KillAnywhere(table.CrashTable):
    folder_prefix = 'lt-kill-'

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other = OtherUser(road.STAND_INS)
        cls.addClassCleanup(lambda: print(cls.other.stop(), file=sys.stderr))

    def attach(self, paths, calls, when=1):
        """Attaches strace to the running launcher and its later children: the first of them
        to make the `when`th of `calls` on one of `paths` is killed on entering it."""
        pid = self.m.launcher.pid()
        names = ','.join(calls)
        self.trace = os.path.join(self.m.root, 'strace.txt')
        command = [STRACE, '-f', '-qq', '-o', self.trace, '-p', str(pid)]
        for path in paths:
            command += ['-P', path]
        command += ['-e', f'trace={names}', '-e', f'inject={names}:signal=KILL:when={when}']
        tracer = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)

        def traced():
            tasks = os.listdir(f'/proc/{pid}/task')
            return all('TracerPid:\t0\n' not in (table.read(f'/proc/{pid}/task/{t}/status') or
                                                 'TracerPid:\t0\n') for t in tasks)
        self.assertTrue(wait_until(traced, timeout=30), 'strace never attached')
        time.sleep(0.3)
        return tracer

    def kill_again_at_start(self, stop, point, start):
        """Kills the launcher at the stop point `stop` of the work, then again where the next
        start, bringing the records up to date, first makes one of the calls on the paths
        (`point`), and starts it once more."""
        launcher = self.m.start(LOOMTIDE_TEST_STOP_AT=stop)
        start()
        pid = launcher.pid()
        self.assertTrue(road.wait_for_stopped(pid), f'the launcher never reached {stop}')
        os.kill(pid, signal.SIGKILL)
        road.settle()
        paths, calls, when = point
        trace = os.path.join(self.m.root, 'strace.txt')
        names = ','.join(calls)
        command = [STRACE, '-f', '-qq', '-o', trace]
        for path in paths:
            command += ['-P', real_path(path)]
        command += ['-e', f'trace={names}', '-e', f'inject={names}:signal=KILL:when={when}']
        traced = os.path.join(self.m.root, 'traced-loomtide')
        with open(traced, 'w') as f:
            f.write('#!/bin/sh\nexec ' + ' '.join(f"'{a}'" for a in command) +
                    f' "{self.m.app}" "$@"\n')
        os.chmod(traced, 0o755)
        app, self.m.app = self.m.app, traced
        try:
            self.m.start()
        except Exception as e:  # the page may never load: it was killed while starting
            print('    the start after the crash:', repr(e)[:300], file=sys.stderr)
        finally:
            self.m.app = app
        killed = wait_until(lambda: '+++ killed by SIGKILL +++' in (table.read(trace) or ''),
                            timeout=60)
        if not killed:
            # strace, following the launcher from its start, doesn't always stop the call it
            # was asked to: this row then tried nothing.
            self.m.start()
            self.skipTest(f'strace let the call through: {table.read(trace)}')
        print('\n    killed at:', *killed_calls(trace), sep='\n    ',
              file=sys.stderr)
        road.settle()
        self.m.start()
        self.server.served()
        return set()

    def kill_at(self, point, victim, start):
        """`point` is (paths, system calls, which one); `victim` "launcher" or "helper", or
        "launcher, again at start" with (stop point, point)."""
        if victim == 'launcher, again at start':
            return self.kill_again_at_start(*point, start)
        paths, calls, when = point
        self.m.start()
        launcher = self.m.launcher
        message = 'the installer helper ended without saying what it did (exit code 137)'
        before = self.m.log().count(message)
        tracer = self.attach([real_path(p) for p in paths], calls, when)
        start()
        if victim == 'launcher':
            gone = wait_until(lambda: launcher.exit_code(timeout=0.1) is not None or
                              not os.path.exists(f'/proc/{launcher.pid()}'), timeout=180)
            self.assertTrue(gone, f'the launcher was never killed at {point}\n{self.m.log()}')
        else:
            killed = wait_until(lambda: self.m.log().count(message) > before, timeout=180)
            self.assertTrue(killed, f'the helper was never killed at {point}\n{self.m.log()}')
        tracer.terminate()
        tracer.wait(timeout=30)
        # Where it was killed, for the record of the run.
        print('\n    killed at:', *killed_calls(self.trace), sep='\n    ',
              file=sys.stderr)
        road.settle()
        self.m.start()
        self.server.served()
        return set()

    def product_files(self):
        """What is left in the product's own folder besides its records."""
        folder = self.m.product_dir(self.slug)
        if not os.path.isdir(folder):
            return []
        records = {'manifest.json', 'windows.json', 'listed-by-helper'}
        return sorted(set(os.listdir(folder)) - records)

    def assert_clean(self):
        super().assert_clean()
        self.assertEqual(self.product_files(), [])
        data = [n for n in os.listdir(self.m.data_dir) if n.endswith('.tmp')]
        self.assertEqual(data, [])

    def paths(self):
        """Where things of the product are, as the rows name them."""
        product = self.m.product_dir(self.slug)
        registry = os.path.join('/var/lib/loomtide/registry/HKLM', road.UNINSTALL_KEY)
        return {
            'intent': os.path.join(product, 'pending.json'),
            'intent temporary': os.path.join(product, 'pending.json.tmp'),
            'manifest temporary': os.path.join(product, 'manifest.json.tmp'),
            'record temporary': os.path.join(self.m.data_dir, 'installed.json.tmp'),
            'product folder': product,
            'helper folder': os.path.join(self.m.data_dir, 'helper'),
            'machine entries': registry,
            'user entries': os.path.join(self.m.data_home, 'loomtide/registry/HKCU',
                                         road.UNINSTALL_KEY),
            'machine menu': '/usr/local/share/applications/Fernhollow Sound Guild',
            'user desktop': os.path.join(self.m.home, 'Desktop'),
            'user menu': os.path.join(self.m.data_home, 'applications/Fernhollow Sound Guild'),
            'tidewell folder': '/opt/Tidewell',
            'tidewell resources': '/opt/Tidewell/resources',
            'vst3 contents': '/usr/local/lib/vst3/Undertow.vst3/Contents',
            'vst3 folder': '/usr/local/lib/vst3',
        }

    def test_killed_again_while_the_next_start_records_it(self):
        self.slug = 'undertow'
        p = self.paths()
        for work, stop, where, calls in [
                ('install', 'recording', 'manifest temporary', self.RENAME),
                ('update', 'recording', 'record temporary', self.RENAME),
                ('uninstall', 'recording', 'record temporary', self.RENAME),
                ('install', 'recording', 'intent', ['unlink', 'unlinkat']),
                ('uninstall', 'recording', 'product folder', self.RENAME)]:
            with self.subTest(work=work, stop=stop, where=where):
                self.row(work, (stop, ([p[where]], calls, 1)), 'launcher, again at start')

    def run_rows(self, slug, rows):
        self.slug = slug
        for work, where, calls, when, victim in rows:
            if where is None:
                # Only the work, to set the product up for the next row.
                self.job(slug, 'uninstall_product' if work == 'uninstall' else 'install_product')
                continue
            with self.subTest(work=work, where=where, calls=calls, when=when, killed=victim):
                self.row(work, ([self.paths()[where]], calls, when), victim)

    # Rows: (work, where, system calls, which one, who is killed)
    ANY = ['openat', 'unlinkat', 'renameat', 'renameat2', 'mkdirat', 'newfstatat', 'fsync',
           'write', 'fchmod', 'linkat', 'symlinkat']
    # What only the helper does in the machine-wide folders: the launcher looks at them too.
    WRITE = ['mkdirat', 'unlinkat', 'renameat', 'renameat2', 'fsync', 'fchmod', 'linkat',
             'symlinkat']
    RENAME = ['rename', 'renameat', 'renameat2']

    def test_plugins(self):
        self.run_rows('undertow', [
            ('install', 'intent temporary', ['write'], 1, 'launcher'),
            ('update', 'manifest temporary', self.RENAME, 1, 'launcher'),
            ('update', 'record temporary', self.RENAME, 1, 'launcher'),
            ('update', 'helper folder', ['openat', 'mkdir', 'newfstatat'], 1, 'launcher'),
            ('uninstall', 'product folder', self.RENAME, 1, 'launcher'),
        ])

    def test_folders_of_an_uninstall(self):
        self.run_rows('undertow', [
            ('install', None, None, None, None),
            ('uninstall', 'vst3 contents', ['unlinkat', 'rmdir'], 1, 'helper'),
            ('install', 'vst3 folder', ['mkdirat', 'mkdir'], 1, 'helper'),
            ('uninstall', 'vst3 folder', ['unlinkat', 'rmdir'], 1, 'helper'),
        ])
        self.run_rows('tidewell', [
            ('install', 'tidewell folder', self.WRITE, 1, 'helper'),
            ('install', None, None, None, None),
            ('uninstall', 'tidewell folder', ['unlinkat', 'rmdir'], 2, 'helper'),
        ])

    def test_folders_made_by_an_install(self):
        self.run_rows('undertow', [
            ('install', 'vst3 contents', self.WRITE, 1, 'helper'),
        ])

    def test_an_application_for_all_users(self):
        self.run_rows('tidewell', [
            ('install', 'machine entries', self.WRITE, 1, 'helper'),
            ('repair', 'tidewell folder', self.RENAME, 1, 'helper'),
            ('update', 'machine entries', self.WRITE, 1, 'helper'),
            ('update', 'machine menu', self.WRITE, 1, 'helper'),
            ('uninstall', 'machine entries', self.WRITE, 1, 'helper'),
            ('install', 'machine menu', self.WRITE, 1, 'helper'),
            ('uninstall', 'machine menu', self.WRITE, 1, 'helper'),
        ])

    def test_an_application_of_the_users_own(self):
        self.run_rows('saltmarsh', [
            ('install', 'user entries', self.ANY, 1, 'launcher'),
            ('uninstall', 'user desktop', self.ANY, 1, 'launcher'),
            ('install', 'user desktop', self.ANY, 1, 'launcher'),
            ('uninstall', 'user entries', self.ANY, 1, 'launcher'),
            ('install', 'user menu', self.ANY, 1, 'launcher'),
            ('uninstall', 'user menu', self.ANY, 1, 'launcher'),
        ])


# The crash table's own rows run in its own suite (they need its fixtures), whatever they are named.
for name in dir(table.CrashTable):
    if name.startswith('test_') and name not in vars(KillAnywhere):
        setattr(KillAnywhere, name, None)


if __name__ == '__main__':
    if sys.argv[1:2] == ['--other-user']:
        get_in_the_way(sys.argv[2:])
    KillAnywhere.programs, rest = command_line.take(sys.argv[1:], 4, __doc__)
    only = os.environ.get('LT_ONLY')
    command_line.run_tests(
        rest, defaultTest=[f'KillAnywhere.{t}' for t in only.split(',')] if only else None)
