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
from desktop_session import (Atspi, Display, Keyboard, Screen, TextScale,  # noqa: E402
                             application, descendants, describe, pump, wait_for)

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
        self.display = Display(env.get('DISPLAY'))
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

    def shot(self, name):
        """A screenshot of the window."""
        pump(0.5)
        self.display.screenshot(
            'Loomtide', os.path.join(SHOTS, name + '.png'))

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


class WindowSize(unittest.TestCase):
    """At least 960 by 640 where the screen has the room; on a smaller screen the window fits
    the screen's work area, frame and all, so that none of it is out of reach."""

    def test_the_minimum_holds_where_the_screen_has_room(self):
        home = Home()
        self.addCleanup(home.close)
        launcher = Launcher(home)
        self.addCleanup(launcher.quit)
        self.assertIsNotNone(launcher.heading('Sign in'), 'the sign-in screen did not show')
        (_, _, width, height), _, minimum = launcher.display.geometry('Loomtide')
        self.assertEqual(minimum, (960, 640))
        self.assertEqual((width, height), (1200, 800))

    def test_the_window_fits_a_small_screen(self):
        screen = Screen(800, 600)
        self.addCleanup(screen.close)
        home = Home()
        self.addCleanup(home.close)
        launcher = Launcher(home, display=screen.display)
        self.addCleanup(launcher.quit)
        self.assertIsNotNone(launcher.heading('Sign in'), 'the sign-in screen did not show')
        area_x, area_y, area_width, area_height = screen.work_area()
        self.assertEqual((area_x, area_y, area_width, area_height), (0, 40, 800, 560))

        def fitted():
            # The window manager frames the window once it is shown.
            found = screen.geometry('Loomtide')
            return found if found and found[1] != (0, 0, 0, 0) else None
        found = wait_for(fitted)
        self.assertIsNotNone(found, 'the window was never framed')
        (x, y, width, height), (left, right, top, bottom), minimum = found
        outer = (x - left, y - top, width + left + right, height + top + bottom)
        self.assertTrue(outer[0] >= area_x and outer[1] >= area_y and
                        outer[0] + outer[2] <= area_x + area_width and
                        outer[1] + outer[3] <= area_y + area_height,
                        f'the window {outer} (frame included) leaves the work area')
        self.assertLessEqual(minimum[0], area_width - left - right)
        self.assertLessEqual(minimum[1], area_height - top - bottom)
        launcher.shot('sign-in-800x600')


if __name__ == '__main__':
    unittest.main(verbosity=2, warnings='ignore')
