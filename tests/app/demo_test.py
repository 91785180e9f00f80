#!/usr/bin/python3
"""scripts/demo --headless as a user runs it from a plain shell: an empty home of its own, no
XDG variables, no session bus.

    demo_test.py <scripts/demo> <build folder>

The demo is given the build folder as it is (nothing installed or built) and a sandbox of the
test's own.
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402

DEMO = BUILD = None  # from the command line (see the end)
IDENTIFIER = 'com.fernhollowsoundguild.loomtide'


class HeadlessDemo(unittest.TestCase):
    def test_keeps_to_its_sandbox_and_its_dev_server(self):
        folder = tempfile.TemporaryDirectory(prefix='lt-demo-', ignore_cleanup_errors=True)
        self.addCleanup(folder.cleanup)
        home, sandbox = os.path.join(folder.name, 'home'), os.path.join(folder.name, 'sandbox')
        os.mkdir(home)
        env = {'PATH': os.environ['PATH'], 'HOME': home, 'LANG': 'C.UTF-8',
               'LT_DEMO_BUILD': BUILD, 'LT_DEMO_SANDBOX': sandbox}
        for name in ('WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS', 'TMPDIR'):
            if name in os.environ:
                env[name] = os.environ[name]
        run = subprocess.run(['bash', DEMO, '--headless'], env=env, capture_output=True,
                             text=True, timeout=240)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

        # Nothing of it outside the sandbox: no link handler of the user's, no cache.
        left = [os.path.relpath(os.path.join(d, f), home)
                for d, _, files in os.walk(home) for f in files]
        self.assertEqual(left, [], 'written outside the sandbox')

        # Its launcher asked the dev server's feed (which offers no update), not the release
        # server's.
        with open(os.path.join(sandbox, 'state', IDENTIFIER, 'logs', 'loomtide.log'),
                  encoding='utf-8') as f:
            log = f.read()
        self.assertIn('INFO updater: launcher is up to date', log)
        self.assertNotIn('launcher update check failed', log)

        # The screenshot is of the launcher's window (1200 by 800), not the 1400 by 900 screen.
        size = subprocess.run(['identify', '-format', '%wx%h', os.path.join(sandbox,
                                                                             'screenshot.png')],
                              capture_output=True, text=True, check=True).stdout
        self.assertEqual(size, '1200x800')


if __name__ == '__main__':
    (DEMO, BUILD), rest = command_line.take(sys.argv[1:], 2, __doc__)
    command_line.run_tests(rest)
