#!/usr/bin/python3
"""The launcher's self-update end to end (run under xvfb-run).

    update_test.py <launcher built for tests> <loomtide-devserver> <minisign>

The development server's feed offers 0.3.0 with an installer signed by a key pair made here by
minisign; the launcher is told that key and that feed (its test build takes both from the
environment). Its temporary folder is mounted noexec, as hardened machines mount /tmp, wherever
the test may mount (it runs in a mount namespace of its own under isolated.sh).
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
from launcher_test import Launcher, read, wait_until  # noqa: E402

APP = DEVSERVER = MINISIGN = None  # from the command line (see the end)

RESTART = "window.__lt.invoke('restart_to_update', {}); return true;"
IDENTIFIER = 'com.fernhollowsoundguild.loomtide'


def in_user_namespace():
    """Whether this runs in a user namespace of its own (isolated.sh's): what it mounts then stays
    in the test's namespaces, whatever becomes of the test."""
    with open('/proc/self/uid_map') as f:
        return f.read().split() != ['0', '0', '4294967295']


def mount_noexec(folder):
    """Mounts an empty file system over `folder` that lets no program run; whether it could."""
    if not in_user_namespace():
        return False
    done = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'noexec,mode=0700', 'tmpfs', folder],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    return done and bool(os.statvfs(folder).f_flag & os.ST_NOEXEC)


def b64_of_file(path):
    with open(path, 'rb') as f:
        return base64.b64encode(f.read()).decode()


class Feed:
    """A development server whose feed announces `version` with a signed installer."""

    def __init__(self, installer, version='0.3.0', feed=None):
        self.dir = tempfile.TemporaryDirectory(prefix='lt-update-')
        root = self.dir.name
        self.root = root
        data = os.path.join(root, 'data')
        os.makedirs(os.path.join(data, 'launcher'))
        for name in ('accounts.json', 'products.json'):
            with open(os.path.join(data, name), 'w') as f:
                f.write('[]')
        pub, key = os.path.join(root, 'release.pub'), os.path.join(root, 'release.key')
        self.minisign('-G', '-W', '-p', pub, '-s', key)
        # The name the launcher expects its platform's installer to be signed under.
        name = f'Loomtide-{version}-windows-x86_64-setup'
        setup = os.path.join(data, 'launcher', name)
        with open(setup, 'w') as f:
            f.write(installer)
        self.minisign('-S', '-s', key, '-m', setup, '-x', setup + '.minisig', '-t',
                      f'timestamp:1772373909\tfile:{name}\tversion:{version}')
        if feed is None:
            feed = {'version': version, 'notes': 'Faster start', 'platforms': {
                'windows-x86_64': {'url': '{{server}}/launcher/' + name,
                                   'signature': b64_of_file(setup + '.minisig')}}}
        with open(os.path.join(data, 'launcher', 'feed.json'), 'w') as f:
            json.dump(feed, f)

        self.server = subprocess.Popen([DEVSERVER, '--data', data], stdout=subprocess.PIPE,
                                       text=True)
        line = self.server.stdout.readline().strip()
        assert line.startswith('listening on '), line
        url = line[len('listening on '):]
        # The launcher's temporary folder, where it wrote the installer before it wrote it to a
        # folder of its own.
        self.tmp = os.path.join(root, 'tmp')
        os.mkdir(self.tmp)
        self.mounts = [self.tmp] if mount_noexec(self.tmp) else []
        self.env = {
            'TMPDIR': self.tmp,
            'LT_TEST_UPDATE_FEED': url + '/v1/launcher/update/{{target}}/{{arch}}/'
                                         '{{current_version}}',
            'LT_TEST_UPDATE_PUBKEY': b64_of_file(pub),
            'LOOMTIDE_UPDATER': None,
        }

    @staticmethod
    def minisign(*args):
        subprocess.run([MINISIGN, *args], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def noexec_folder(self, name):
        """A folder below the feed's that lets no program run, or None where none can be made."""
        folder = os.path.join(self.root, name)
        os.mkdir(folder)
        if not mount_noexec(folder):
            return None
        self.mounts.append(folder)
        return folder

    def close(self):
        self.server.terminate()
        self.server.wait(timeout=10)
        for folder in self.mounts:
            subprocess.run(['umount', '--lazy', folder], check=False)
        self.dir.cleanup()


class SelfUpdate(unittest.TestCase):
    def start(self, feed):
        self.addCleanup(feed.close)
        launcher = Launcher(app=APP, extra_env=feed.env)
        self.addCleanup(launcher.close)
        return launcher

    def restart(self, launcher):
        # The answer may never reach the page: the process ends or starts again meanwhile.
        try:
            launcher.driver.execute_script(RESTART)
        except Exception:
            pass

    def test_restart_runs_the_signed_installer_and_the_launcher_ends_with_zero(self):
        record = os.path.join(tempfile.gettempdir(), f'lt-installer-{os.getpid()}')
        self.addCleanup(lambda: os.path.exists(record) and os.remove(record))
        feed = Feed(f'#!/bin/sh\nprintf "%s\\n" "$0" "$@" > "{record}.tmp" && '
                    f'mv "{record}.tmp" "{record}"\n')
        launcher = self.start(feed)
        self.assertTrue(wait_until(lambda: launcher.call('pending_update') == {'ok': '0.3.0'},
                                   timeout=30), read(launcher.log))
        pid = launcher.pid()

        self.restart(launcher)
        self.assertEqual(launcher.exit_code(), 0)
        self.assertTrue(wait_until(lambda: read(record)), 'the installer did not run')
        program, *args = read(record).splitlines()
        self.assertEqual(args, [str(pid), os.path.dirname(APP)])
        # From a folder of the launcher's own: the temporary folder lets no program run.
        own = os.path.join(launcher.env['XDG_DATA_HOME'], IDENTIFIER, 'updates')
        self.assertTrue(program.startswith(own + '/loomtide-update-'), program)
        log = read(launcher.log)
        self.assertIn('INFO updater: launcher 0.3.0 downloaded and verified; waiting for a restart',
                      log)
        self.assertIn('INFO updater: restarting to finish the launcher update', log)
        self.assertNotIn('failed to install', log)

    def test_an_install_that_cannot_start_is_answered_and_the_launcher_keeps_running(self):
        feed = Feed('#!/nonexistent/interpreter\n')
        self.addCleanup(feed.close)
        noexec_data = feed.noexec_folder('launcher-data')
        cases = [('an installer that cannot start', {},
                  "couldn't start the installer: No such file or directory")]
        if noexec_data and feed.mounts[0] == feed.tmp:
            own = os.path.join(noexec_data, IDENTIFIER, 'updates')
            cases.append(('no folder lets a program run', {'XDG_DATA_HOME': noexec_data},
                          f"couldn't start the installer: {own} doesn't let programs run (it is "
                          f"mounted noexec); {feed.tmp} doesn't let programs run (it is mounted "
                          'noexec)'))
        for what, env, why in cases:
            with self.subTest(what):
                launcher = Launcher(app=APP, extra_env={**feed.env, **env})
                self.addCleanup(launcher.close)
                self.assertTrue(wait_until(
                    lambda: launcher.call('pending_update') == {'ok': '0.3.0'}, timeout=30),
                    read(launcher.log))
                pid = launcher.pid()
                # The page is told why (it shows it), and nothing restarts.
                self.assertEqual(launcher.call('restart_to_update'), {'err': {
                    'code': 'update_failed',
                    'message': f"Loomtide 0.3.0 couldn't be installed: {why}"}})
                log = read(launcher.log)
                self.assertIn(f'WARN updater: launcher update failed to install: {why}', log)
                self.assertEqual(log.count('INFO app: Loomtide 0.2.6'), 1)
                self.assertIsNone(read(launcher.exit_file))
                os.kill(pid, 0)  # still running
                self.assertEqual(launcher.call('pending_update'), {'ok': None})
                # Nothing of the installer is left behind.
                for folder in (feed.tmp, os.path.join(launcher.env['XDG_DATA_HOME'], IDENTIFIER,
                                                      'updates')):
                    if os.path.isdir(folder):
                        self.assertEqual([n for n in os.listdir(folder)
                                          if n.startswith('loomtide-update-')], [])
                launcher.quit_app()
                self.assertEqual(launcher.exit_code(), 0)

    def test_the_temporary_folder_lets_no_program_run(self):
        feed = Feed('#!/bin/sh\n')
        self.addCleanup(feed.close)
        if not feed.mounts:
            self.skipTest('no file system can be mounted here (no namespaces of its own)')
        self.assertTrue(os.statvfs(feed.tmp).f_flag & os.ST_NOEXEC)

    def test_a_failure_that_quotes_a_token_is_logged_redacted(self):
        launcher = self.start(Feed('#!/bin/sh\n',
                                   feed={'version': 'https://evil.example/?token=SECRET123'}))
        line = wait_until(lambda: [l for l in (read(launcher.log) or '').splitlines()
                                   if 'launcher update check failed' in l], timeout=30)
        self.assertTrue(line, read(launcher.log))
        self.assertIn('https://evil.example/?<redacted>', line[0])
        self.assertNotIn('SECRET123', read(launcher.log))
        self.assertEqual(launcher.call('pending_update'), {'ok': None})


if __name__ == '__main__':
    (APP, DEVSERVER, MINISIGN), rest = command_line.take(sys.argv[1:], 3, __doc__)
    command_line.run_tests(rest)
