#!/usr/bin/python3
"""The launcher as a desktop session meets it, started as users start it and used with keys
only: read through its accessibility tree as screen readers read it (AT-SPI), at the desktop's
text scale, zoomed with the zoom keys, and on a small screen. Run under xvfb-run inside a
private D-Bus session (with a keyring, so the session survives a restart):

    desktop_test.py <loomtide> <loomtide-devserver> <sample data folder> <screenshot folder>

Screenshots of the window, at 100% and 200% text, go to the screenshot folder (look at them).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
from steps import StepsInOrder  # noqa: E402
from desktop_session import (Atspi, Display, Keyboard, Screen, TextScale,  # noqa: E402
                             application, descendants, describe, has_state, pump, wait_for)
from x_screen import send_close_request  # noqa: E402

APP = DEVSERVER = SAMPLE_DATA = SHOTS = None  # from the command line (see the end)
IDENTIFIER = 'com.fernhollowsoundguild.loomtide'
EMAIL, PASSWORD = 'ada@example.com', 'tidepool'

# Where the keyboard may stop: controls. (Headings and regions take it only when the page puts
# it there, as a screen changes; they are never a stop of Tab's round.)
STOP_ROLES = {'push button', 'toggle button', 'check box', 'radio button', 'entry',
              'password text', 'link', 'combo box', 'menu item', 'check menu item',
              'radio menu item', 'slider', 'spin button', 'page tab', 'switch'}
BUTTON_ROLES = {Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON}
# (An alert dialog is read with the keyboard's arrival in it, as dialogs are.)
ALERT_ROLES = {Atspi.Role.NOTIFICATION}


class DevServer:
    """The development server on the sample products. While `hold_chunks()` holds, chunk
    requests wait (a minute at most), so a job stays under way."""

    def __init__(self, data=None):
        self._hold = tempfile.NamedTemporaryFile(prefix='lt-hold-chunks-', delete=False).name
        os.unlink(self._hold)
        self.process = subprocess.Popen([DEVSERVER, '--data', data or SAMPLE_DATA,
                                         '--hold-chunks', self._hold],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        assert line.startswith('listening on http://127.0.0.1:'), line
        self.url = line[len('listening on '):]

    def end_session(self, token):
        """Ends a session at the account site, as a sign-out elsewhere does."""
        request = urllib.request.Request(self.url.rstrip('/') + '/api/v1/auth/logout',
                                         method='POST',
                                         headers={'Authorization': f'Bearer {token}'})
        with urllib.request.urlopen(request, timeout=10) as answer:
            assert answer.status == 204, answer.status

    def hold_chunks(self, held=True):
        if held:
            open(self._hold, 'w').close()
        elif os.path.exists(self._hold):
            os.unlink(self._hold)

    def close(self):
        self.hold_chunks(False)
        self.process.terminate()
        self.process.wait(timeout=10)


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


class Stop:
    """An object that took the keyboard: its role, name and description as they were then,
    and whether the launcher's own process (the window, not the page) showed it."""

    def __init__(self, source, native):
        self.role, self.name = describe(source)
        self.description = source.get_description() or ''
        self.native = native

    def __repr__(self):
        return f'{self.role} {self.name!r}' + (' (the window)' if self.native else '')


class Focus:
    """Where the keyboard is, as screen readers hear it: each object that takes the focus."""

    def __init__(self, native_pid):
        self.native_pid = native_pid
        self.stops = []
        self.listener = Atspi.EventListener.new(self._heard)
        self.listener.register('object:state-changed:focused')

    def _heard(self, event):
        if not event.detail1:
            return
        try:
            self.stops.append(Stop(event.source, event.source.get_process_id() == self.native_pid))
        except Exception:  # pylint: disable=broad-except  (gone as it was read)
            pass

    def close(self):
        self.listener.deregister('object:state-changed:focused')

    def last(self):
        return self.stops[-1] if self.stops else None

    def press(self, keyboard, combo):
        """Presses `combo` and answers where the keyboard went (None when it stayed)."""
        count = len(self.stops)
        keyboard.press(combo)
        if not wait_for(lambda: len(self.stops) > count, timeout=10):
            return None
        pump(0.1)  # a second object taking the focus at once is the one it rests on
        return self.last()


class Announcements:
    """What live regions say: each object added to a region that is read out as it changes."""

    def __init__(self):
        self._lines = []
        # Objects added before WebKit gave them their text: read again when the lines are.
        self._unread = []
        self.untold = False
        self.listener = Atspi.EventListener.new(self._heard)
        self.listener.register('object:children-changed:add')

    @staticmethod
    def _text(child):
        try:
            text = child.get_name()
            if not text and child.get_text_iface():
                text = child.get_text_iface().get_text(0, -1)
            return text
        except Exception:  # pylint: disable=broad-except  (gone as it was read)
            return ''

    def _heard(self, event):
        child = event.any_data
        if child is None:
            return
        try:
            attributes = event.source.get_attributes() or {}
            # An alert is read out as it comes into the page, wherever it comes.
            if (attributes.get('container-live', attributes.get('live', 'off')) == 'off'
                    and child.get_role() not in ALERT_ROLES):
                return
        except Exception:  # pylint: disable=broad-except
            return
        text = self._text(child)
        if text:
            self._lines.append(text)
        else:
            self._unread.append(child)

    @property
    def lines(self):
        unread, self._unread = self._unread, []
        for child in unread:
            text = self._text(child)
            if text:
                self._lines.append(text)
        return self._lines

    def close(self):
        self.listener.deregister('object:children-changed:add')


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

    def words(self):
        """The page's one-word texts, each with the height it is drawn at: those of text objects,
        and those drawn inside buttons, which WebKit gives no text of their own (a button's
        drawn text is its name, and its height that of its box)."""
        found = []
        for o in self.objects():
            # Asking a live region for its text stops WebKit telling of what is added to it.
            attributes = o.get_attributes() or {}
            if attributes.get('container-live', attributes.get('live', 'off')) != 'off':
                continue
            text = o.get_text_iface()
            if text:
                word = text.get_text(0, -1).strip()
            elif o.get_role() in BUTTON_ROLES:
                word = (o.get_name() or '').strip()
            else:
                word = ''
            if len(word) >= 2 and not re.search(r'\s', word):
                found.append((word, height(o)))
        return found

    def live_text(self):
        """What the page's live regions hold now. Read only when nothing more is to be heard:
        asking a region for its text stops WebKit telling of what is added to it."""
        found = []
        for o in self.objects():
            attributes = o.get_attributes() or {}
            if attributes.get('live', 'off') != 'off':
                text = o.get_text_iface()
                found.append(text.get_text(0, -1) if text else o.get_name())
        return found

    def focusable(self):
        """Every object shown in the window that can take the keyboard, as (role, name, the
        launcher's own process or the page's)."""
        return [(*describe(o), o.get_process_id() == self.process.pid) for o in self.objects()
                if has_state(o, Atspi.StateType.FOCUSABLE) and has_state(o, Atspi.StateType.SHOWING)]

    def focused(self):
        """What has the keyboard now as the tree says it, innermost first (WebKit marks the
        document focused too)."""
        found = [o for o in self.objects() if has_state(o, Atspi.StateType.FOCUSED)]
        stops = []
        for o in reversed(found):
            try:
                stops.append(Stop(o, o.get_process_id() == self.process.pid))
            except Exception:  # pylint: disable=broad-except  (gone as it was read)
                pass
        return stops

    def find(self, pattern, role=None):
        """The first object drawn on the page (in view or scrolled out of it) whose name or text
        matches `pattern` in any case (of `role`), or None."""
        for o in self.objects():
            attributes = o.get_attributes() or {}
            if (role is not None and o.get_role() != role) or attributes.get(
                    'container-live', attributes.get('live', 'off')) != 'off':
                continue  # (asking a live region for its text ends its telling)
            text = o.get_text_iface()
            said = o.get_name() or (text.get_text(0, -1) if text else '')
            if (re.fullmatch(pattern, said.strip(), re.IGNORECASE)
                    and has_state(o, Atspi.StateType.VISIBLE)):
                return o
        return None

    def heading(self, pattern, level=None):
        """The first heading whose name matches `pattern` (of `level`), once the page shows
        one."""
        def found():
            return next((o for o in self.objects() if o.get_role() == Atspi.Role.HEADING
                         and re.fullmatch(pattern, o.get_name() or '')
                         and (level is None or (o.get_attributes() or {}).get('level') == level)),
                        None)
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


def height(obj):
    return obj.get_extents(Atspi.CoordType.WINDOW).height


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


class ScreenReader(StepsInOrder):
    """Each screen as a screen reader user meets it, keys only, one launcher for all steps (they
    run in the order of their names, each from where the one before left it): every object that
    can take the keyboard has a name, Tab goes round the screen's controls and nothing else,
    and the uninstall's outcome is read out."""

    @classmethod
    def setUpClass(cls):
        # The sample products, but one of Kelpline's chunks is missing: its install fails.
        cls.data = tempfile.TemporaryDirectory(prefix='lt-desktop-data-')
        data = os.path.join(cls.data.name, 'data')
        shutil.copytree(SAMPLE_DATA, data)
        with open(os.path.join(data, 'installs', 'kelpline', 'stable.json'), encoding='utf-8') as f:
            files = json.load(f)['manifest']['files']
        os.unlink(os.path.join(data, 'chunks', files[-1]['chunks'][0]['id']))
        cls.server = DevServer(data)
        cls.home = Home(cls.server.url)
        cls.scale = TextScale(cls.home.dir.name)
        cls.keys = Keyboard()
        cls.launcher = Launcher(cls.home)
        cls.focus = Focus(cls.launcher.process.pid)
        cls.said = Announcements()

    @classmethod
    def tearDownClass(cls):
        cls.said.close()
        cls.focus.close()
        cls.launcher.quit()
        # The session's keyring outlives this launcher: the next class's starts signed out.
        subprocess.run(['secret-tool', 'clear', 'service', IDENTIFIER], check=False)
        cls.keys.close()
        cls.scale.close()
        cls.server.close()
        cls.home.close()
        cls.data.cleanup()


    # Helpers

    def press(self, combo):
        """Presses `combo` and answers where the keyboard went (None when it stayed): as an
        event told it, else as the tree has it, where WebKit moved the focus without telling
        (as it now and then does)."""
        before = self.focus.last()
        stop = self.focus.press(self.keys, combo)
        if stop is not None:
            return stop
        now = next((s for s in self.untold() if not s.native), None)
        if now is None or (before and (now.role, now.name) == (before.role, before.name)):
            return None
        self.focus.stops.append(now)
        return now

    def untold(self):
        """What has the keyboard as the tree has it, innermost first: for where no event came,
        as WebKit now and then moves the focus without telling."""
        now = self.launcher.focused()
        print(f'no event told of the focus moving; the tree has it on {now}', file=sys.stderr)
        return now

    def tree_agrees(self, stop):
        """Whether the tree has the keyboard on `stop` as the last event told. Now and then
        WebKit moves the focus on without telling: the key that follows would act on another
        control than the one heard."""
        def agrees():
            now = next((s for s in self.launcher.focused() if not s.native), None)
            return now is None or now.role not in STOP_ROLES or (now.role, now.name) == (
                stop.role, stop.name)
        if wait_for(agrees, timeout=2):
            return True
        print(f'heard {stop}, but the tree has the keyboard on {self.launcher.focused()}',
              file=sys.stderr)
        return False

    def press_until(self, combo, pattern, presses=60):
        """Presses `combo` until the keyboard is on a control whose name matches `pattern`, in
        any case (a name is the text as drawn, capitals where the style draws capitals)."""
        def named(stop):
            return stop and re.fullmatch(pattern, stop.name, re.IGNORECASE)

        stop = None
        for _ in range(presses):
            stop = self.press(combo)
            if named(stop) and self.tree_agrees(stop):
                break
        else:
            stop = None
        self.assertIsNotNone(stop, f'no control named {pattern} by {combo}: heard '
                                   f'{self.focus.stops[-12:]}')
        return stop

    def screen(self, heading):
        """The screen's title: its heading of level 1, named as `heading` matches."""
        found = self.launcher.heading(heading, level='1')
        self.assertIsNotNone(found, f'no heading {heading}\n--- log ---\n{self.home.read_log()}')
        return found

    def walk(self, name, heading, show=None):
        """Checks the screen whose title matches `heading` and takes its pictures at 100% and
        200% text (with `show()`'s object in them, when given)."""
        title = self.screen(heading)
        pump(0.5)  # the screen's entrance
        # Everything that can take the keyboard says what it is.
        unnamed = [f for f in self.launcher.focusable() if not f[1].strip()
                   # WebKit's scroll area of the page itself, around the document: never a stop
                   # of the keyboard (the round below shows it) and none of the page's making.
                   and not (f[0] == 'scroll pane' and not f[2])]
        self.assertEqual(unnamed, [], f'{name}: focusable objects without a name')

        # Tab goes round the screen's controls: each a control with a name, in the page, and
        # after the last comes the first again. Shift+Tab goes back round the other way.
        first = self.press('Tab')
        self.assertIsNotNone(first, f'{name}: Tab moved nothing')
        stops = [first]
        for _ in range(80):
            stop = self.press('Tab')
            self.assertIsNotNone(stop, f'{name}: Tab stopped moving after {stops}')
            if (stop.role, stop.name) == (first.role, first.name):
                break
            stops.append(stop)
        else:
            self.fail(f'{name}: Tab never came back to {first}: {stops}')
        wrong = [s for s in stops if s.native or not s.name.strip() or s.role not in STOP_ROLES]
        self.assertEqual(wrong, [], f'{name}: stops that are no named control of the page, '
                                    f'in the round {stops}')
        back = self.press('shift+Tab')
        self.assertEqual((back.role, back.name), (stops[-1].role, stops[-1].name),
                         f'{name}: Shift+Tab from the first control')

        self.pictures(name, title, show)
        return stops

    def focus_on(self, pattern):
        """Puts the keyboard on the shown button named as `pattern` matches, which the page
        scrolls into view."""
        button = self.launcher.find(pattern, Atspi.Role.PUSH_BUTTON)
        self.assertIsNotNone(button, f'no button {pattern}')
        button.grab_focus()
        self.assertTrue(wait_for(lambda: has_state(button, Atspi.StateType.FOCUSED), timeout=5),
                        f'{pattern} did not take the keyboard')
        pump(0.3)

    def round_trip(self):
        """The names of the controls Tab goes round from where the keyboard is (in any case),
        once Shift+Tab has been seen to go round them the other way."""
        start = next((s for s in self.launcher.focused() if not s.native), None)
        self.assertIsNotNone(start, 'nothing has the keyboard')
        names = [start.name.lower()]
        for _ in range(12):
            stop = self.press('Tab')
            self.assertIsNotNone(stop, f'Tab stopped moving after {names}')
            if stop.name.lower() == names[0]:
                break
            names.append(stop.name.lower())
        else:
            self.fail(f'Tab never came back to {names[0]}: {names}')
        back = [self.press('shift+Tab') for _ in names]
        self.assertEqual([s and s.name.lower() for s in back], names[::-1],
                         f'Shift+Tab from {names[0]}')
        return names

    def pictures(self, name, title, show=None):
        """Screenshots at 100% and 200% text; `title` shows when the scale has changed.
        `show()`, when given, brings what the pictures are of into view at each scale (the
        page keeps its scroll offset as the scale changes)."""
        def shoot(suffix):
            if show:
                show()
            self.launcher.shot(f'{name}-{suffix}')

        shoot('100')
        base = height(title)
        words = self.launcher.words()
        self.scale.set(200)
        self.assertTrue(wait_for(lambda: height(title) > 1.6 * base), f'{name}: not at 200%')
        shoot('200')
        # Columns narrow at 200%: a word goes under its neighbour, never a letter at a time, so
        # a one-line word is twice as high, not three or four times.
        broken = [(word, was, now) for (word, was), (_, now) in zip(words, self.launcher.words())
                  if was and now > 2.6 * was]
        self.assertEqual(broken, [], f'{name}: words broken at 200% (heights at 100% and 200%)')
        self.scale.set(100)
        self.assertTrue(wait_for(lambda: height(title) < 1.2 * base), f'{name}: not back at 100%')

    def announced(self, pattern, since=0, timeout=60):
        """The lines said since the `since`-th that match `pattern`, as they are heard. WebKit
        now and then adds a line to a region without telling (the line is there, no event came):
        the region's own text is read then, which ends its telling for the rest of the run."""
        def region():
            return [line for text in self.launcher.live_text() for line in text.splitlines()
                    if re.search(pattern, line)]

        def heard():
            lines = [line for line in self.said.lines[since:] if re.search(pattern, line)]
            return lines or (self.said.untold and region())

        lines = wait_for(heard, timeout=timeout)
        if lines or self.said.untold:
            return lines
        lines = region()
        if lines:
            print(f'no event told of {lines}; it is in the live region', file=sys.stderr)
            self.said.untold = True
        return lines

    # Steps

    def test_10_sign_in(self):
        # Nothing is wrong before anything was tried, and Sign in is a stop of the round.
        stops = self.walk('sign-in', 'Sign in')
        invalid = [describe(o) for o in self.launcher.objects()
                   if has_state(o, Atspi.StateType.INVALID_ENTRY)]
        self.assertEqual(invalid, [], 'fields read as invalid before anything was typed')
        self.assertIn(('push button', 'sign in'), [(s.role, s.name.lower()) for s in stops])
        # A wrong password: the refusal is read out as it appears, the keyboard stays in the
        # form where it was, and the screen with its error is whole at 200% too.
        self.press_until('Tab', 'EMAIL')
        self.keys.type(EMAIL)
        self.press('Tab')
        self.keys.type(PASSWORD[::-1])
        before = len(self.said.lines)
        heard = len(self.focus.stops)
        self.keys.press('Return')
        said = self.announced(r'^Incorrect email or password\.$', before, timeout=30)
        self.assertEqual(said, ['Incorrect email or password.'],
                         f'the refusal was not read out once: {self.said.lines[before:]}')
        rest = wait_for(lambda: next((s for s in self.launcher.focused() if not s.native), None),
                        timeout=10)
        self.assertTrue(rest and rest.name.lower() in ('password', 'sign in'),
                        f'the keyboard left the form: heard {self.focus.stops[heard:]}, '
                        f'the tree has {self.launcher.focused()}')
        self.walk('sign-in-refused', 'Sign in', lambda: self.focus_on(r'Sign in'))
        self.press_until('Tab', 'PASSWORD')
        self.keys.press('ctrl+a')
        self.keys.type(PASSWORD)
        self.keys.press('Return')
        self.screen('Welcome back, Ada.')

    def test_20_library(self):
        stops = self.walk('library', 'Welcome back, Ada.')
        names = [s.name for s in stops]
        self.assertIn('Install Tidewell', names)
        self.assertIn('Account', names)

    def test_30_product_page(self):
        self.press_until('Tab', 'Details Tidewell')
        self.keys.press('Return')
        self.walk('product', 'Tidewell')

    def test_40_updates(self):
        self.press_until('Tab', 'Updates.*')
        self.keys.press('Return')
        self.walk('updates', r'(?!Tidewell$).+')

    def test_50_settings(self):
        # The account menu: its items are taken with the arrows, and all have their names.
        self.press_until('Tab', 'Account')
        self.keys.press('Return')
        item = wait_for(lambda: self.focus.last().role == 'menu item' and self.focus.last())
        self.assertTrue(item, f'the menu did not take the keyboard: {self.focus.stops[-3:]}')
        menu = [f for f in self.launcher.focusable() if f[0] == 'menu item']
        self.assertTrue(menu and all(name.strip() for _, name, _ in menu), menu)
        self.launcher.shot('account-menu-100')
        self.press_until('Down', 'Settings')
        self.keys.press('Return')
        self.walk('settings', 'Settings')

    def test_60_uninstall_is_announced(self):
        self.press_until('Tab', 'Library')
        self.keys.press('Return')
        self.press_until('Tab', 'Install Tidewell')
        self.keys.press('Return')
        if not self.announced(r'^Tidewell finished\.$'):
            self.fail(f'the install was never announced: {self.said.lines}; heard '
                      f'{self.focus.stops[-6:]}; the controls are '
                      f'{[f[1] for f in self.launcher.focusable()]}'
                      f'\n--- log ---\n{self.home.read_log()}')
        # However quickly the job ran, its start was told too.
        self.assertTrue(self.announced(r'^Tidewell started\.$', timeout=5),
                        f'the start of the install was never announced: {self.said.lines}')
        self.press_until('Tab', 'Details Tidewell')
        self.keys.press('Return')
        self.screen('Tidewell')
        self.press_until('Tab', 'Uninstall')
        self.keys.press('Return')
        # The question takes the keyboard to Cancel, and is read with it.
        cancel = self.landed('cancel', len(self.focus.stops))
        self.assertTrue(cancel, f'the question did not take the keyboard to Cancel: '
                                f'{self.focus.stops[-5:]}, the tree has {self.launcher.focused()}')
        self.assertIn('Uninstall Tidewell from this computer?', cancel.description)
        self.pictures('uninstall-question', self.screen('Tidewell'),
                      lambda: (self.press('shift+Tab'), self.press('Tab')))
        self.assertTrue(self.tree_agrees(cancel), 'the text scale moved the keyboard off Cancel')
        heard = len(self.focus.stops)
        self.keys.press('shift+Tab')
        uninstall = self.landed('uninstall', heard)
        self.assertTrue(uninstall, f'shift+Tab left the question: {self.focus.stops[-5:]}, '
                                   f'the tree has {self.launcher.focused()}')
        self.assertEqual((uninstall.name.lower(), uninstall.description),
                         ('uninstall', cancel.description))
        before = len(self.said.lines)
        self.keys.press('Return')
        # Once a region was read, what it held before is there too: only new lines count.
        said = self.announced(r'\bTidewell\b.*\buninstalled\b', before)
        self.assertTrue(said, f'the uninstall was never announced: {self.said.lines[before:]}'
                              f'\n--- log ---\n{self.home.read_log()}')
        # The keyboard rests where the user can go on: on the page, on something named.
        rest = wait_for(lambda: self.focus.last().name.lower() != 'uninstall' and self.focus.last(),
                        timeout=10)
        if not rest:
            rest = next((s for s in self.untold() if s.role in STOP_ROLES | {'heading'}), None)
        self.assertTrue(rest and rest.name.strip() and not rest.native
                        and rest.name.lower() != 'uninstall',
                        f'the keyboard rests nowhere the user can go on from: heard '
                        f'{self.focus.stops[-5:]}, the tree has {self.launcher.focused()}')
        self.launcher.shot('uninstalled')


    def start_held_install(self, name):
        """Installs `name` from the library with its downloads held, once its start is heard;
        answers how many lines had been said before."""
        self.press_until('Tab', 'Library')
        self.keys.press('Return')
        self.screen('Welcome back, Ada.')
        self.server.hold_chunks()
        self.addCleanup(self.server.hold_chunks, False)
        before = len(self.said.lines)
        self.press_until('Tab', f'Install {name}')
        self.keys.press('Return')
        self.assertTrue(self.announced(rf'^{name} started\.$', before),
                        f'the install never started: {self.said.lines[before:]}')
        return before

    def test_70_a_job_that_ends_behind_the_quit_question_is_heard(self):
        before = self.start_held_install('Brinefold')
        # The window's close button, while the job is under way: the question takes the
        # keyboard, and the job is left to end ("Keep open" is there for that).
        heard = len(self.focus.stops)
        send_close_request('Loomtide')
        keep = self.landed('keep open', heard)
        self.assertTrue(keep, f'the quit question did not take the keyboard: '
                              f'{self.focus.stops[-5:]}, the tree has {self.launcher.focused()}')
        # The question is read once, with the keyboard's arrival in it (its name and text), and
        # not also as lines of a live region, which WebKit makes of every alert dialog.
        dialog = next((o for o in self.launcher.objects()
                       if (o.get_name() or '') == 'Quit Loomtide?'
                       and o.get_role() != Atspi.Role.HEADING), None)
        self.assertTrue(dialog and (dialog.get_description() or '').startswith(
            'Brinefold is still downloading'), 'the question is not read with its text')
        # Tab and Shift+Tab go round its two answers, never to what is behind it, and it is
        # whole at 200% text.
        self.assertEqual(self.round_trip(), ['keep open', 'quit anyway'],
                         'the quit question does not hold the keyboard to its answers')
        self.pictures('quit-question', self.launcher.heading(r'Quit Loomtide\?'))
        pump(1)
        self.assertEqual([line for line in self.said.lines[before:]
                          if not re.fullmatch(r'Brinefold \w+\.', line)], [],
                         'the question was read as announcements too')
        self.server.hold_chunks(False)
        self.assertTrue(self.announced(r'^Brinefold finished\.$', before),
                        f'the end of the job was not heard behind the question: '
                        f'{self.said.lines[before:]}\n--- log ---\n{self.home.read_log()}')
        heard = len(self.focus.stops)
        self.keys.press('Return')
        # The question goes; the control that opened it went with the job's end, and the
        # keyboard goes on from its place, with the product. The page coming back from inert
        # tells of every object again: on a loaded machine the focus event may come long after,
        # so the tree is asked too.
        self.assertTrue(wait_for(lambda: not self.showing('keep open'), timeout=10),
                        'the question stayed open')
        rest = self.rested(heard, 'keep open')
        self.assertTrue(rest and 'brinefold' in rest.name.lower(),
                        f'the keyboard did not go back to Brinefold: heard '
                        f'{self.focus.stops[-5:]}, the tree has {self.launcher.focused()}')
        self.assertIsNone(self.launcher.process.poll(), 'Keep open ended the launcher')

    def test_75_a_verify_says_what_it_found(self):
        self.press_until('Tab', 'Details Brinefold')
        self.keys.press('Return')
        # The page of an installed product, with its maintenance panel.
        self.walk('product-installed', 'Brinefold')
        before = len(self.said.lines)
        self.press_until('Tab', 'Verify')
        self.keys.press('Return')
        said = self.announced(r'^Brinefold verified: .*\.$', before)
        self.assertTrue(said and re.fullmatch(r'Brinefold verified: all \d+ files intact\.',
                                              said[0]),
                        f'the verify did not say what it found: {self.said.lines[before:]}')
        self.launcher.shot('verified')
        # One installed file changed, its size kept: only its hash tells.
        installs = self.home.env['LOOMTIDE_INSTALL_ROOT']
        files = sorted(os.path.join(d, f) for d, _, names in os.walk(installs) for f in names
                       if 'Brinefold' in os.path.join(d, f) and os.path.getsize(os.path.join(d, f)))
        self.assertTrue(files, f'no installed file of Brinefold under {installs}')
        with open(files[0], 'r+b') as f:
            first = f.read(1)
            f.seek(0)
            f.write(bytes([first[0] ^ 1]))
        before = len(self.said.lines)
        self.press_until('Tab', 'Verify')
        self.keys.press('Return')
        # Once WebKit has left a line untold, the live region is read too, and it still holds
        # the first verify's line until the second's replaces it; that same line again is a
        # wrong answer all the same (nothing is heard then).
        said = self.announced(rf'^(?!{re.escape(said[0])}$)Brinefold verified: .*\.$', before)
        self.assertEqual(said[:1], ['Brinefold verified: 1 damaged file repaired.'],
                         f'heard {self.said.lines[before:]}')

    def test_77_updates_with_a_product_installed(self):
        # The Updates view again, now with a row: its controls, their round and its words.
        self.press_until('Tab', 'Updates.*')
        self.keys.press('Return')
        stops = self.walk('updates-rows', r'(?!Brinefold$).+')
        self.assertIn('Brinefold details', [s.name for s in stops])

    def test_80_a_cancel_is_heard(self):
        before = self.start_held_install('Kelpline')
        self.press_until('Tab', 'Pause Kelpline')
        self.keys.press('Return')
        self.assertTrue(self.announced(r'^Kelpline paused\.$', before),
                        f'the pause was not heard: {self.said.lines[before:]}')
        self.press_until('Tab', 'Cancel Kelpline')
        self.keys.press('Return')
        self.assertTrue(self.announced(r'^Kelpline cancelled\.$', before),
                        f'the cancel was not heard: {self.said.lines[before:]}')
        self.server.hold_chunks(False)

    def showing(self, name):
        """Whether a control named `name` (any case) is shown in the window."""
        return any(describe(o)[1].lower() == name for o in self.launcher.objects()
                   if has_state(o, Atspi.StateType.SHOWING))

    def rested(self, heard, left):
        """Where the keyboard rests on the page after the first `heard` stops, once it left the
        control named `left`: as an event told it, else as the tree has it."""
        def told():
            stop = self.focus.last()
            return (len(self.focus.stops) > heard and not stop.native
                    and stop.name.lower() != left and stop)
        return wait_for(told, timeout=10) or next(
            (s for s in self.untold() if not s.native and s.role in STOP_ROLES), None)

    def landed(self, name, heard):
        """The control named `name` (any case) once the keyboard is on it: as an event after the
        first `heard` told it, else as the tree has it."""
        def told():
            stop = self.focus.last()
            return len(self.focus.stops) > heard and stop.name.lower() == name and stop
        return wait_for(told, timeout=10) or next(
            (s for s in self.untold() if s.name.lower() == name and not s.native), None)

    def test_85_a_failure_behind_the_quit_question_is_heard_once(self):
        before = self.start_held_install('Kelpline')
        heard = len(self.focus.stops)
        send_close_request('Loomtide')
        self.assertTrue(self.landed('keep open', heard),
                        f'the quit question did not take the keyboard: {self.focus.stops[-5:]}')
        self.server.hold_chunks(False)
        said = self.announced(r'^Kelpline failed\b', before)
        self.assertEqual(len(said), 1, f'the failure was not heard once behind the question: '
                                       f'{self.said.lines[before:]}\n--- log ---\n'
                                       f'{self.home.read_log()}')
        # The question goes; what the page holds is not read again as it comes back.
        count = len(self.said.lines)
        self.keys.press('Escape')
        self.assertTrue(wait_for(lambda: not self.showing('keep open'), timeout=10),
                        'Escape left the question open')
        pump(2)
        self.assertEqual(self.said.lines[count:], [], 'read again as the question went')
        # The failed job as its card shows it: its controls named, its words whole at 200%.
        self.walk('library-failed', 'Welcome back, Ada.', lambda: self.focus_on(r'Retry Kelpline'))
        before = len(self.said.lines)
        self.press_until('Tab', 'Cancel Kelpline')
        self.keys.press('Return')
        self.assertTrue(self.announced(r'^Kelpline cancelled\.$', before),
                        f'the cancel was not heard: {self.said.lines[before:]}')

    def test_88_an_ended_session_is_told_on_the_sign_in_screen(self):
        # The session ends at the account site; the next request the launcher makes meets it.
        found = subprocess.run(['secret-tool', 'search', '--all', 'service', IDENTIFIER],
                               capture_output=True, text=True, check=True).stdout
        secret = re.search(r'^secret = (.*)$', found, re.M)
        self.assertTrue(secret, f'no stored session: {found}')
        self.server.end_session(json.loads(secret.group(1))['token'])
        before = len(self.said.lines)
        self.press_until('Tab', 'Install Tidewell')
        self.keys.press('Return')
        self.screen('Sign in')
        said = self.announced(r'^Your session ended\. Sign in again\.$', before, timeout=20)
        self.assertEqual(said, ['Your session ended. Sign in again.'],
                         f'the end of the session was not read out once: '
                         f'{self.said.lines[before:]}')
        self.walk('session-ended', 'Sign in', lambda: self.focus_on(r'Sign in'))
        self.press_until('Tab', 'EMAIL')
        self.keys.type(EMAIL)
        self.press('Tab')
        self.keys.type(PASSWORD)
        self.keys.press('Return')
        self.screen('Welcome back, Ada.')

    def test_90_sign_out(self):
        self.press_until('Tab', 'Account')
        self.keys.press('Return')
        self.press_until('Down', 'Sign out')
        self.keys.press('Return')
        self.walk('signed-out', 'Sign in')


if __name__ == '__main__':
    (APP, DEVSERVER, SAMPLE_DATA, SHOTS), rest = command_line.take(sys.argv[1:], 4, __doc__)
    command_line.run_tests(rest)
