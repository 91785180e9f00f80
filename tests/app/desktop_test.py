#!/usr/bin/python3
"""The launcher as a desktop session meets it, started as users start it and used with keys
only: read through its accessibility tree as screen readers read it (AT-SPI), at the desktop's
text scale, zoomed with the zoom keys, and on a small screen. Run under xvfb-run inside a
private D-Bus session (with a keyring, so the session survives a restart):

    desktop_test.py <loomtide> <loomtide-devserver> <sample data folder> <screenshot folder>

Screenshots of the window, at 100% and 200% text, go to the screenshot folder.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

APP, DEVSERVER, SAMPLE_DATA, SHOTS = (os.path.realpath(a) for a in sys.argv[1:5])
del sys.argv[1:5]
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from desktop_session import (Atspi, Keyboard, TextScale, application, descendants,  # noqa: E402
                             describe, pump, wait_for)

IDENTIFIER = 'com.fernhollowsoundguild.loomtide'

class Home:
    """A user's folders, kept across the launcher's starts."""

    def __init__(self, server_url='http://127.0.0.1:9/'):
        self.dir = tempfile.TemporaryDirectory(prefix='lt-desktop-', ignore_cleanup_errors=True)
        root = self.dir.name
        run = os.path.join(root, 'run')
        os.mkdir(run, 0o700)
        self.env = dict(os.environ, **{
            'XDG_CONFIG_HOME': os.path.join(root, 'config'),
            'XDG_DATA_HOME': os.path.join(root, 'data'),
            'XDG_STATE_HOME': os.path.join(root, 'state'),
            'XDG_CACHE_HOME': os.path.join(root, 'cache'),
            'XDG_RUNTIME_DIR': run,
            'LOOMTIDE_API_URL': server_url,
            'LOOMTIDE_ACCOUNT_URL': server_url,
            'LOOMTIDE_UPDATER': 'off',
            'LOOMTIDE_INSTALL_ROOT': os.path.join(root, 'installs'),
        })
        self.log = os.path.join(root, 'state', IDENTIFIER, 'logs', 'loomtide.log')

    def read_log(self):
        try:
            with open(self.log, encoding='utf-8') as f:
                return f.read()
        except OSError:
            return ''

    def close(self):
        self.dir.cleanup()


class Launcher:
    """One run of the launcher as users start it, and its accessible application."""

    def __init__(self, home, display=None):
        env = dict(home.env)
        if display:
            env['DISPLAY'] = display
        self.home = home
        self.process = subprocess.Popen([APP], env=env, start_new_session=True)
        self.app = application(self.process.pid)
        assert self.app is not None, 'the launcher never reached the accessibility bus'

    def objects(self):
        return list(descendants(self.app))

    def document(self):
        return next((o for o in self.objects() if o.get_role() == Atspi.Role.DOCUMENT_WEB), None)

    def heading(self, pattern):
        """The first heading whose name matches `pattern`, once the page shows one."""
        def found():
            return next((o for o in self.objects() if o.get_role() == Atspi.Role.HEADING
                         and re.fullmatch(pattern, o.get_name() or '')), None)
        return wait_for(found, timeout=30)

    def window_id(self):
        """The X window of the launcher's frame."""
        tree = subprocess.run(['xwininfo', '-root', '-tree'], capture_output=True, text=True,
                              env=dict(os.environ, DISPLAY=self.display()), check=True).stdout
        ids = re.findall(r'^\s*(0x[0-9a-f]+) "Loomtide": \((?:[^)]*)\)\s+(\d+)x(\d+)', tree, re.M)
        # The largest: GTK's group leader window shares the title.
        return max(ids, key=lambda i: int(i[1]) * int(i[2]))[0]

    def display(self):
        return self.process_env().get('DISPLAY', os.environ.get('DISPLAY'))

    def process_env(self):
        with open(f'/proc/{self.process.pid}/environ', 'rb') as f:
            pairs = [p.split(b'=', 1) for p in f.read().split(b'\0') if b'=' in p]
        return {k.decode(): v.decode(errors='replace') for k, v in pairs}

    def shot(self, name):
        """A screenshot of the window (not of the whole screen)."""
        pump(0.5)
        subprocess.run(['import', '-window', self.window_id(), os.path.join(SHOTS, name + '.png')],
                       env=dict(os.environ, DISPLAY=self.display()), check=True,
                       capture_output=True)

    def quit(self):
        """Ends the launcher as the session's end does (SIGTERM), waiting for it."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        pump(0.2)


def width(obj):
    return obj.get_extents(Atspi.CoordType.WINDOW).width


def setUpModule():
    shutil.rmtree(SHOTS, ignore_errors=True)
    os.makedirs(SHOTS)


class TextSize(unittest.TestCase):
    """The desktop's text scale and the window's zoom keys, read off the sign-in screen: the
    e-mail field is as wide as the card it is on, so its width follows the page's scale."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.scale = TextScale(self.home.dir.name)
        self.addCleanup(self.scale.close)
        self.keys = Keyboard()
        self.addCleanup(self.keys.close)

    def start(self):
        launcher = Launcher(self.home)
        self.addCleanup(launcher.quit)
        self.assertIsNotNone(launcher.heading('Sign in'), 'the sign-in screen did not show')
        field = wait_for(lambda: next((o for o in launcher.objects()
                                       if describe(o) == ('entry', 'EMAIL')), None))
        self.assertIsNotNone(field, 'no e-mail field')
        return launcher, field

    def assertScaled(self, field, base, factor, message):
        # A few hundred pixels wide: whole pixels are well within 2%.
        found = wait_for(lambda: abs(width(field) / base - factor) < 0.02)
        self.assertTrue(found, f'{message}: {width(field)} px wide, {base} px at 100%, '
                               f'expected {factor:.2f} times')

    def test_the_desktop_text_scale_reaches_the_page_at_once(self):
        launcher, field = self.start()
        base = width(field)
        launcher.shot('sign-in-100')
        self.scale.set(200)
        self.assertScaled(field, base, 2.0, 'the page kept its size at 200% text')
        launcher.shot('sign-in-200')
        self.scale.set(150)
        self.assertScaled(field, base, 1.5, 'the page did not follow the text scale back')

    def test_zoom_keys_zoom_the_page_and_the_zoom_is_kept(self):
        launcher, field = self.start()
        base = width(field)
        # Ctrl+plus and Ctrl+= (the same key without Shift) step up, the keypad's too; Ctrl+minus
        # steps down; Ctrl+0 goes back to 100%.
        for combo, factor in (('ctrl+plus', 1.1), ('ctrl+equal', 1.25), ('ctrl+KP_Add', 1.5),
                              ('ctrl+minus', 1.25)):
            self.keys.press(combo)
            self.assertScaled(field, base, factor, combo)
        launcher.quit()

        # The next start opens at the zoom the window had, on top of the desktop's text scale.
        self.scale.set(200)
        launcher, field = self.start()
        self.assertScaled(field, base, 2.5, 'the zoom was not kept across a restart')
        self.keys.press('ctrl+0')
        self.assertScaled(field, base, 2.0, 'Ctrl+0 did not go back to 100%')
        launcher.quit()
        self.scale.set(100)
        launcher, field = self.start()
        self.assertScaled(field, base, 1.0, 'the zoom of 100% was not kept')


if __name__ == '__main__':
    unittest.main(verbosity=2, warnings='ignore')
