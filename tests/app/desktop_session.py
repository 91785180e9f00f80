"""What a desktop session gives the launcher and how a person at it reaches the window: the keys
(pressed through the X server's XTest extension, as a keyboard would), the desktop's text scale
(an XSETTINGS manager, as GNOME's and other desktops' settings daemons publish it), and the
accessibility tree that screen readers read (AT-SPI over the session's accessibility bus).

Used by desktop_test.py, which runs under xvfb-run inside a private D-Bus session."""
import ctypes
import os
import re
import signal
import subprocess
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402


def pump(seconds=0.0):
    """Hands the accessibility bus's events to their listeners for `seconds` (at least once)."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.iteration(False):
            pass
        if time.monotonic() >= end:
            return
        time.sleep(0.02)


def wait_for(condition, timeout=20.0, step=0.1):
    """Calls `condition` until it answers something true, with the bus's events handed on
    meanwhile; answers that, or None when `timeout` seconds passed."""
    end = time.monotonic() + timeout
    while True:
        pump()
        try:
            value = condition()
        except GLib.Error:  # an object that went away while it was read
            value = None
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(step)


class Keyboard:
    """Keys pressed as a person presses them: XTest key events on the display, which the X
    server hands to the window that has the keyboard."""

    def __init__(self, display=None):
        x = ctypes.cdll.LoadLibrary('libX11.so.6')
        xtst = ctypes.cdll.LoadLibrary('libXtst.so.6')
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XKeycodeToKeysym.restype = ctypes.c_ulong
        x.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                           ctypes.c_ulong]
        self.x, self.xtst = x, xtst
        self.display = x.XOpenDisplay(display.encode() if display else None)
        assert self.display, 'no X display'

    def close(self):
        self.x.XCloseDisplay(self.display)

    def _code(self, name):
        keysym = self.x.XStringToKeysym(name.encode())
        assert keysym, f'no key {name}'
        code = self.x.XKeysymToKeycode(self.display, keysym)
        assert code, f'no key {name} on this keyboard'
        # A keysym that the key gives only with Shift held (plus, at, capitals).
        shifted = self.x.XKeycodeToKeysym(self.display, code, 0) != keysym
        return code, shifted

    def _send(self, code, down):
        self.xtst.XTestFakeKeyEvent(self.display, code, 1 if down else 0, 0)

    def press(self, combo):
        """Presses a combination such as 'Tab', 'shift+Tab', 'ctrl+plus' or 'Return'."""
        *modifiers, key = combo.split('+') if combo != '+' else ['plus']
        held = [self._code({'ctrl': 'Control_L', 'shift': 'Shift_L', 'alt': 'Alt_L'}[m])[0]
                for m in modifiers]
        code, shifted = self._code(key)
        if shifted and 'shift' not in modifiers:
            held.append(self._code('Shift_L')[0])
        for m in held:
            self._send(m, True)
        self._send(code, True)
        self._send(code, False)
        for m in reversed(held):
            self._send(m, False)
        self.x.XSync(self.display, 0)
        time.sleep(0.05)

    def type(self, text):
        names = {' ': 'space', '@': 'at', '.': 'period', '-': 'minus', '_': 'underscore'}
        for ch in text:
            self.press(names.get(ch, ch))


def settings_managed():
    """Whether an XSETTINGS manager serves the display (owns its screen's selection)."""
    x = ctypes.cdll.LoadLibrary('libX11.so.6')
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XGetSelectionOwner.restype = ctypes.c_ulong
    x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    assert display, 'no X display'
    try:
        return x.XGetSelectionOwner(display, x.XInternAtom(display, b'_XSETTINGS_S0', 0)) != 0
    finally:
        x.XCloseDisplay(display)


class TextScale:
    """The desktop's text scale, published as a desktop's settings daemon does: Xft/DPI over
    XSETTINGS (96 dots per inch is 100%). Changes reach running programs at once."""

    def __init__(self, folder, percent=100):
        self.conf = os.path.join(folder, 'xsettingsd.conf')
        self._write(percent)
        self.process = subprocess.Popen(['xsettingsd', '-c', self.conf],
                                        stderr=subprocess.DEVNULL)
        # Programs started before it owns the display's settings would start at 100%.
        assert wait_for(settings_managed, timeout=20), 'xsettingsd did not start'

    def _write(self, percent):
        with open(self.conf, 'w') as f:
            f.write(f'Xft/DPI {96 * 1024 * percent // 100}\n')

    def set(self, percent):
        self._write(percent)
        self.process.send_signal(signal.SIGHUP)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def application(pid, timeout=30.0):
    """The accessible application of process `pid`, once it is on the accessibility bus."""
    def found():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == pid:
                return app
        return None
    return wait_for(found, timeout=timeout)


def descendants(node):
    """Every object below `node`, depth first, in the order screen readers browse them."""
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)


def has_state(node, state):
    return node.get_state_set().contains(state)


def describe(node):
    """(role, name) as a screen reader says them."""
    return node.get_role_name(), node.get_name()


class Display:
    """An X display, for the X utilities' questions about its windows."""

    def __init__(self, name=None):
        self.display = name or os.environ['DISPLAY']

    def run(self, *command):
        return subprocess.run(command, capture_output=True, text=True, check=True,
                              env=dict(os.environ, DISPLAY=self.display)).stdout

    def window(self, title):
        """The id of the largest window titled `title` (GTK's group leader shares the title),
        or None."""
        tree = self.run('xwininfo', '-root', '-tree')
        found = re.findall(rf'^\s*(0x[0-9a-f]+) "{re.escape(title)}": \([^)]*\)\s+(\d+)x(\d+)',
                           tree, re.M)
        return max(found, key=lambda f: int(f[1]) * int(f[2]))[0] if found else None

    def geometry(self, title):
        """The window titled `title`: its inner (x, y, width, height) on the screen, the window
        manager's frame around it (left, right, top, bottom) and its minimum size; or None."""
        window = self.window(title)
        if window is None:
            return None
        info = self.run('xwininfo', '-id', window)
        x, y, w, h = (int(re.search(rf'{k}:\s+(-?\d+)', info).group(1)) for k in
                      ('Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height'))
        props = self.run('xprop', '-id', window, '_NET_FRAME_EXTENTS', 'WM_NORMAL_HINTS')
        frame = re.search(r'_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)', props)
        minimum = re.search(r'minimum size: (\d+) by (\d+)', props)
        return ((x, y, w, h), tuple(int(n) for n in frame.groups()) if frame else (0, 0, 0, 0),
                tuple(int(n) for n in minimum.groups()) if minimum else None)

    def screenshot(self, title, path):
        """A picture of the window titled `title` alone, not of the whole screen."""
        self.run('import', '-window', self.window(title), path)


class Screen(Display):
    """An X screen of its own (Xvfb) of a given size, with a window manager (openbox) and a
    panel along its top that keeps its strip of the screen to itself, as desktops have: what
    is left is the screen's work area."""

    PANEL = 40  # pixels

    def __init__(self, width, height):
        read, write = os.pipe()
        self.server = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-nolisten', 'tcp',
                                        '-screen', '0', f'{width}x{height}x24'],
                                       pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            super().__init__(':' + f.readline().strip())
        env = dict(os.environ, DISPLAY=self.display)
        self.wm = subprocess.Popen(['openbox'], env=env, stderr=subprocess.DEVNULL)
        self.panel = subprocess.Popen(['/usr/bin/python3', '-c', PANEL_PROGRAM, str(self.PANEL)],
                                      env=env, stdout=subprocess.PIPE, text=True)
        # The panel says when the window manager has taken its strip off the work area.
        assert self.panel.stdout.readline().strip() == 'ready', 'the panel did not start'

    def work_area(self):
        """(x, y, width, height) of the screen less its panel, as the window manager says."""
        out = self.run('xprop', '-root', '_NET_WORKAREA')
        return tuple(int(n) for n in out.split('=')[1].split(',')[:4])

    def close(self):
        for process in (self.panel, self.wm, self.server):
            process.terminate()
            process.wait(timeout=10)


# A dock window along the top of the screen that reserves its height (_NET_WM_STRUT); prints
# "ready" once the window manager's work area leaves it out.
PANEL_PROGRAM = r'''
import subprocess, sys
import gi
gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import GLib, Gdk, Gtk
height = int(sys.argv[1])
panel = Gtk.Window(title='panel')
panel.set_type_hint(Gdk.WindowTypeHint.DOCK)
panel.set_decorated(False)
panel.move(0, 0)
panel.set_size_request(Gdk.Screen.get_default().get_width(), height)
def reserve(window):
    subprocess.run(['xprop', '-id', str(window.get_window().get_xid()), '-f', '_NET_WM_STRUT',
                    '32c', '-set', '_NET_WM_STRUT', f'0, 0, {height}, 0'], check=True)
def ready():
    area = subprocess.run(['xprop', '-root', '_NET_WORKAREA'], capture_output=True,
                          text=True).stdout
    if f'= 0, {height},' not in area:
        return True
    print('ready', flush=True)
    return False
panel.connect('realize', reserve)
panel.show_all()
GLib.timeout_add(50, ready)
Gtk.main()
'''
