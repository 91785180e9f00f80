"""What a desktop session gives the launcher and how a person at it reaches the window: the keys
(pressed through the X server's XTest extension, as a keyboard would), the desktop's text scale
(an XSETTINGS manager, as GNOME's and other desktops' settings daemons publish it), and the
accessibility tree that screen readers read (AT-SPI over the session's accessibility bus).

Used by desktop_test.py, which runs under xvfb-run inside a private D-Bus session."""
import ctypes
import os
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


class TextScale:
    """The desktop's text scale, published as a desktop's settings daemon does: Xft/DPI over
    XSETTINGS (96 dots per inch is 100%). Changes reach running programs at once."""

    def __init__(self, folder, percent=100):
        self.conf = os.path.join(folder, 'xsettingsd.conf')
        self._write(percent)
        self.process = subprocess.Popen(['xsettingsd', '-c', self.conf],
                                        stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # owns the display's settings selection before a program starts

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
