"""The X server's screen read back through Xlib: which top-level windows are shown, and whether a
window shows more than its bare background; and a close request sent as a window manager sends
it. Used by the launcher tests and benchmarks, which run under xvfb-run."""
import ctypes


class XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.c_void_p),
                ('byte_order', ctypes.c_int), ('bitmap_unit', ctypes.c_int),
                ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int),
                ('depth', ctypes.c_int), ('bytes_per_line', ctypes.c_int),
                ('bits_per_pixel', ctypes.c_int)]


class WindowAttributes(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int),
                ('height', ctypes.c_int), ('border_width', ctypes.c_int),
                ('depth', ctypes.c_int), ('visual', ctypes.c_void_p), ('root', ctypes.c_ulong),
                ('class', ctypes.c_int), ('bit_gravity', ctypes.c_int),
                ('win_gravity', ctypes.c_int), ('backing_store', ctypes.c_int),
                ('backing_planes', ctypes.c_ulong), ('backing_pixel', ctypes.c_ulong),
                ('save_under', ctypes.c_int), ('colormap', ctypes.c_ulong),
                ('map_installed', ctypes.c_int), ('map_state', ctypes.c_int),
                ('all_event_masks', ctypes.c_long), ('your_event_mask', ctypes.c_long),
                ('do_not_propagate_mask', ctypes.c_long), ('override_redirect', ctypes.c_int),
                ('screen', ctypes.c_void_p)]


class Screen:
    IS_VIEWABLE, Z_PIXMAP, ALL_PLANES = 2, 2, ctypes.c_ulong(-1).value

    def __init__(self):
        x = ctypes.cdll.LoadLibrary('libX11.so.6')
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                 ctypes.POINTER(ctypes.c_char_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                           ctypes.POINTER(WindowAttributes)]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # Errors (a window gone while it is read) are reported, not fatal.
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._handler = handler_type(lambda display, event: 0)
        x.XSetErrorHandler(self._handler)
        self.x = x
        self.display = x.XOpenDisplay(None)
        assert self.display, 'no X display'
        self.root = x.XDefaultRootWindow(self.display)

    def close(self):
        self.x.XCloseDisplay(self.display)

    def window(self, title):
        """The viewable top-level window titled `title`: (x, y, width, height), or None."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, self.root, ctypes.byref(root),
                                 ctypes.byref(parent), ctypes.byref(children),
                                 ctypes.byref(count)):
            return None
        found = None
        for i in range(count.value):
            name = ctypes.c_char_p()
            if self.x.XFetchName(self.display, children[i], ctypes.byref(name)) and \
                    name.value == title.encode():
                a = WindowAttributes()
                if self.x.XGetWindowAttributes(self.display, children[i], ctypes.byref(a)) and \
                        a.map_state == self.IS_VIEWABLE:
                    found = (a.x, a.y, a.width, a.height)
        if children:
            self.x.XFree(children)
        return found

    def grab(self, area):
        """The screen in `area` as bytes, four a pixel (blue first, the fourth unused), row by
        row; None when it cannot be read (the window went away)."""
        x, y, w, h = area
        image = self.x.XGetImage(self.display, self.root, x, y, w, h, self.ALL_PLANES,
                                 self.Z_PIXMAP)
        if not image:
            return None
        try:
            i = image.contents
            if i.bits_per_pixel != 32 or i.bytes_per_line != w * 4:
                raise SystemExit(f'expected a packed 32-bit screen, got {i.bits_per_pixel} bits '
                                 f'a pixel, {i.bytes_per_line} bytes a row of {w}')
            return ctypes.string_at(i.data, i.bytes_per_line * i.height)
        finally:
            self.x.XFree(image.contents.data)
            self.x.XFree(image)

    def drawn(self, area, background):
        """True when the page has painted in `area`: more than a thousandth of it is neither
        the colour `background` (three bytes, blue first) nor the black of a window nothing
        has painted yet."""
        data = self.grab(area)
        if data is None:
            return False
        # The fourth byte is not part of the colour: set to 0xFF, so that a pattern of a
        # colour and 0xFF matches whole pixels only, never across two.
        plain = bytearray(data)
        pixels = len(plain) // 4
        plain[3::4] = b'\xff' * pixels
        bare = plain.count(background + b'\xff') + plain.count(b'\x00\x00\x00\xff')
        return pixels - bare > pixels // 1000


def differing_pixels(a, b, width, limit):
    """How many pixels differ between two grabs of the same area `width` pixels wide, counted
    up to `limit` (the count stops once it is over it)."""
    if a == b:
        return 0
    if a is None or b is None or len(a) != len(b):
        return limit + 1
    row = width * 4
    count = 0
    for at in range(0, len(a), row):
        if a[at:at + row] == b[at:at + row]:
            continue
        left = memoryview(a)[at:at + row].cast('I')
        right = memoryview(b)[at:at + row].cast('I')
        count += sum(1 for p, q in zip(left, right) if (p ^ q) & 0xFFFFFF)
        if count > limit:
            break
    return count


def send_close_request(title):
    """Asks the window titled `title` to close, as a window manager's close button does."""
    x = ctypes.cdll.LoadLibrary('libX11.so.6')
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong),
                    ('send_event', ctypes.c_int), ('display', ctypes.c_void_p),
                    ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                    ('format', ctypes.c_int), ('data', ctypes.c_long * 5),
                    ('pad', ctypes.c_long * 12)]

    display = x.XOpenDisplay(None)
    assert display, 'no X display'
    try:
        def windows(parent):
            root_ret, parent_ret = ctypes.c_ulong(), ctypes.c_ulong()
            children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
            if not x.XQueryTree(display, parent, ctypes.byref(root_ret), ctypes.byref(parent_ret),
                                ctypes.byref(children), ctypes.byref(count)):
                return
            for i in range(count.value):
                yield children[i]
                yield from windows(children[i])

        target = None
        for w in windows(x.XDefaultRootWindow(display)):
            name = ctypes.c_char_p()
            if x.XFetchName(display, w, ctypes.byref(name)) and name.value == title.encode():
                target = w
                break
        assert target is not None, f'no window titled {title}'
        protocols = x.XInternAtom(display, b'WM_PROTOCOLS', 0)
        delete = x.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
        event = ClientMessage(type=33, send_event=1, display=display, window=target,
                              message_type=protocols, format=32)
        event.data[0] = delete
        event.data[1] = 0  # CurrentTime
        x.XSendEvent(display, target, 0, 0, ctypes.byref(event))
        x.XFlush(display)
    finally:
        x.XCloseDisplay(display)
