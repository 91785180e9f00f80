#!/usr/bin/python3
"""The launcher's self-update end to end (run under xvfb-run).

    update_test.py <launcher built for tests> <loomtide-devserver> <minisign>

The development server's feed offers 0.3.0 with an installer signed by a key pair made here by
minisign; the launcher is told that key and that feed (its test build takes both from the
environment).
"""
import base64
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
from launcher_test import Launcher, read, wait_until  # noqa: E402

APP = DEVSERVER = MINISIGN = None  # from the command line (see the end)

RESTART = "window.__lt.invoke('restart_to_update', {}); return true;"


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
        # Where the launcher writes the installer before it starts it.
        self.tmp = os.path.join(root, 'tmp')
        os.mkdir(self.tmp)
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

    def close(self):
        self.server.terminate()
        self.server.wait(timeout=10)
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
        feed = Feed(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{record}.tmp" && mv "{record}.tmp" '
                    f'"{record}"\n')
        launcher = self.start(feed)
        self.assertTrue(wait_until(lambda: launcher.call('pending_update') == {'ok': '0.3.0'},
                                   timeout=30), read(launcher.log))
        pid = launcher.pid()

        self.restart(launcher)
        self.assertEqual(launcher.exit_code(), 0)
        self.assertTrue(wait_until(lambda: read(record)), 'the installer did not run')
        self.assertEqual(read(record).splitlines(), [str(pid), os.path.dirname(APP)])
        log = read(launcher.log)
        self.assertIn('INFO updater: launcher 0.3.0 downloaded and verified; waiting for a restart',
                      log)
        self.assertIn('INFO updater: restarting to finish the launcher update', log)
        self.assertNotIn('failed to install', log)

    def test_an_installer_that_cannot_start_leaves_the_launcher_to_start_again(self):
        feed = Feed('#!/nonexistent/interpreter\n')
        launcher = self.start(feed)
        self.assertTrue(wait_until(lambda: launcher.call('pending_update') == {'ok': '0.3.0'},
                                   timeout=30), read(launcher.log))
        pid = launcher.pid()

        self.restart(launcher)
        # The same process, started again: a second start line, and no exit.
        starts = lambda: (read(launcher.log) or '').count('INFO app: Loomtide 0.2.6')
        self.assertTrue(wait_until(lambda: starts() == 2, timeout=30), read(launcher.log))
        log = read(launcher.log)
        self.assertIn('WARN updater: launcher update failed to install: couldn\'t start the '
                      'installer: No such file or directory', log)
        self.assertIsNone(read(launcher.exit_file))
        os.kill(pid, 0)  # still running
        # The new process holds the single-instance socket: a second launch is handed to it.
        self.assertEqual(launcher.second_launch(), 0)
        # Nothing of the installer is left behind, and the new process doesn't fetch the version
        # that failed just to fail again.
        self.assertEqual([n for n in os.listdir(feed.tmp) if n.startswith('loomtide-update-')], [])
        self.assertTrue(wait_until(
            lambda: 'launcher 0.3.0 failed to install before the last restart' in
            (read(launcher.log) or ''), timeout=30), read(launcher.log))
        self.assertEqual(read(launcher.log).count('launcher 0.3.0 downloaded and verified'), 1)
        os.kill(pid, signal.SIGTERM)
        self.assertIsNotNone(launcher.exit_code())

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
