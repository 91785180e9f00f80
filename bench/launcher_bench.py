#!/usr/bin/python3
"""The launcher at rest and at start, under Xvfb against the development server's sample data.

    launcher_bench.py <loomtide> <loomtide-devserver> <sample data folder> [--runs=N] [--settle=S]
                      [--against=<another loomtide>] [--pictures=<width>x<height>]
                      [--bare-view=<lt_bare_view>] [--only=floor,signed-out,signed-in]

Run through build/release/bench/lt_launcher_bench, which gives it a display (xvfb-run), a
private keyring session, and network and process namespaces of its own. It prints:

- from exec to the screen complete: the launcher started as a user starts it (no WebDriver),
  its window read back from the X server frame by frame until it shows what it shows at rest
  (taken from a start before, which also warms the caches; but for a caret's few pixels) and
  goes on showing it: the sign-in form signed out, the top bar and the library's cards signed
  in. Each is timed with reduced motion asked for (the content: the screens' designed entrance
  animations show their end at once) and without (the animations' end too). N starts, the
  median, least and most (goal: the content within 0.5 s), with the medians of the moments the
  window showed, WebKit's web and network processes started, the page first painted and the
  server was first asked, and the window's changes in the median start;
- the proportional set size (PSS, /proc/<pid>/smaps_rollup) of the launcher and of every
  process below it (WebKit's web and network processes), after S seconds at rest, and their
  private memory; PSS also depends on what else on the machine maps the same libraries (other
  WebKit programs, the desktop), so the PSS these processes would have alone is given too:
  - signed out, started as a user starts it, the sign-in screen shown;
  - signed in through the page's own form (the bridge) under WebKitWebDriver, then started
    again as a user starts it, signed in from the stored session, once the library was asked
    for (goal: at most 200 MB alone in all);
  - the same two under WebDriver, which adds its own share and keeps compositing;
- where the signed-in launcher's PSS goes: by process and kind of mapping, with the libraries that
  weigh most;
- the floor (with --bare-view, which lt_launcher_bench passes): a bare web view, started as the
  launcher starts its own and showing one line of text, timed from exec to that text on screen
  and measured at rest the same way, with the same breakdown: what the system's web view costs
  whatever the page, beside what the launcher adds.

With --pictures, each product of the sample catalogue (which has none) gets a hero picture of
that size, so that what decoded pictures hold shows in the figures.

With --against, another build of the launcher (the one before a change) is started in turn with
this one, start for start on the same machine, each with a profile of its own: its time to the
screen complete (the content) and memory at rest signed out are printed beside this one's, then,
once signed in, its time to the library complete and its memory with the library shown, in turn
twice each: an A/B that the machine's load touches alike.
"""
import array
import base64
import collections
import http.client
import http.server
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

# From the command line (see the end).
APP = DEVSERVER = SAMPLE_DATA = AGAINST = PICTURES = BARE_VIEW = None
# Which rows to take (--only=floor,signed-out,signed-in: all by default).
PARTS = {'floor', 'signed-out', 'signed-in'}
RUNS, SETTLE = 5, 8.0
# A start's screen is complete once it shows what it shows at rest (SETTLE_SCREEN seconds after
# the first start), but for TOLERANCE of its pixels (a caret's blink), for HOLD seconds running.
SETTLE_SCREEN, TOLERANCE, HOLD = 4.0, 0.0005, 1.0
# The screens come in with designed animations (the sign-in card fades in over 0.7 s, its links
# 120 ms later; a screen over 0.35 s): with reduced motion they show their end at once, so that
# a start is timed by its content; without, by the animations' end too.
MOTION = {True: 'the content (reduced motion)', False: 'with the entrance animations'}
EMAIL, PASSWORD = 'ada@example.com', 'tidepool'
BACKGROUND = b'\x17\x17\x17'  # the window's colour before the page draws (#171717)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), '..', 'tests', 'app'))
import command_line  # noqa: E402
import process_watch  # noqa: E402
from x_screen import Screen, differing_pixels  # noqa: E402


def load():
    return ' '.join(f'{v:.2f}' for v in os.getloadavg())


def wait_until(predicate):
    return process_watch.wait_until(predicate, timeout=30.0)


def png(width, height, rgb):
    """A picture of one colour, as PNG."""
    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data +
                struct.pack('>I', zlib.crc32(kind + data)))
    rows = b''.join(b'\x00' + bytes(rgb) * width for _ in range(height))
    return (b'\x89PNG\r\n\x1a\n' +
            chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b''))


def with_pictures(folder, size):
    """A copy of the sample data in `folder` whose products have a hero picture of `size` each
    (data: URLs, which the page's policy allows, so no server on another origin is needed)."""
    copy = os.path.join(folder, 'data')
    shutil.copytree(SAMPLE_DATA, copy)
    path = os.path.join(copy, 'products.json')
    with open(path) as f:
        products = json.load(f)
    for i, product in enumerate(products):
        picture = png(*size, (40 + 50 * i % 200, 90, 140))
        product['hero_url'] = 'data:image/png;base64,' + base64.b64encode(picture).decode()
    with open(path, 'w') as f:
        json.dump(products, f)
    return copy


class DevServer:
    def __init__(self, data):
        self.process = subprocess.Popen([DEVSERVER, '--data', data],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        assert line.startswith('listening on '), line
        self.url = line[len('listening on '):]

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Proxy:
    """Passes the launcher's requests on to the development server, noting each path, so that
    the benchmark knows when a launcher it does not drive has asked for the catalogue."""

    def __init__(self, upstream):
        self.paths, self.times = [], []
        target = urllib.parse.urlsplit(upstream)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def forward(self):
                outer.times.append(time.monotonic())
                length = int(self.headers.get('Content-Length') or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ('host', 'connection')}
                connection = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
                try:
                    connection.request(self.command, self.path, body, headers)
                    answer = connection.getresponse()
                    data = answer.read()
                    self.send_response(answer.status)
                    for k, v in answer.getheaders():
                        if k.lower() not in ('connection', 'transfer-encoding', 'content-length'):
                            self.send_header(k, v)
                    self.send_header('Content-Length', str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                finally:
                    connection.close()
                outer.paths.append(self.path)

            do_GET = do_POST = forward

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.url = f'http://127.0.0.1:{self.server.server_address[1]}'
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Profile:
    """A user's folders, kept across the starts that use them."""

    def __init__(self, api_url):
        self.dir = tempfile.mkdtemp(prefix='lt-launcher-bench-')
        os.mkdir(os.path.join(self.dir, 'run'), 0o700)
        self.env = dict(os.environ)
        self.env.update({
            'HOME': self.dir,
            'XDG_CONFIG_HOME': os.path.join(self.dir, 'config'),
            'XDG_CACHE_HOME': os.path.join(self.dir, 'cache'),
            'XDG_DATA_HOME': os.path.join(self.dir, 'data'),
            'XDG_STATE_HOME': os.path.join(self.dir, 'state'),
            'XDG_RUNTIME_DIR': os.path.join(self.dir, 'run'),
            'LOOMTIDE_API_URL': api_url,
            'LOOMTIDE_ACCOUNT_URL': api_url,
            'LOOMTIDE_UPDATER': 'off',
            'LOOMTIDE_INSTALL_ROOT': os.path.join(self.dir, 'installs'),
        })

    def reduce_motion(self, on):
        """Asks GTK, and through it the page (`prefers-reduced-motion`), for reduced motion: the
        screens' designed entrance animations then show their end at once."""
        folder = os.path.join(self.env['XDG_CONFIG_HOME'], 'gtk-3.0')
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, 'settings.ini')
        if on:
            with open(path, 'w') as f:
                f.write('[Settings]\ngtk-enable-animations=false\n')
        elif os.path.exists(path):
            os.remove(path)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- processes ------------------------------------------------------------------------------

def rollup_kb(pid):
    """PSS and private (unshared) memory of `pid` in KiB, from its smaps_rollup."""
    pss = private = 0
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                key, _, rest = line.partition(':')
                if key == 'Pss':
                    pss = int(rest.split()[0])
                elif key in ('Private_Clean', 'Private_Dirty'):
                    private += int(rest.split()[0])
    except OSError:
        pass
    return pss, private


def name_of(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return '?'


PAGE = os.sysconf('SC_PAGE_SIZE')
FRAME_MASK = (1 << 55) - 1


def frames(pid):
    """The page frames `pid` has in memory (readable by root only; empty otherwise)."""
    found = []
    try:
        with open(f'/proc/{pid}/smaps') as smaps, open(f'/proc/{pid}/pagemap', 'rb') as pagemap:
            start = end = 0
            for line in smaps:
                head = line.split()
                if '-' in head[0] and not head[0].endswith(':'):
                    start, end = (int(x, 16) for x in head[0].split('-'))
                elif head[0] == 'Rss:' and int(head[1]) > 0:
                    # Mappings can be vast and sparse (the JavaScript heap's reservations):
                    # read in pieces until every resident page was seen.
                    wanted, seen, at = int(head[1]) * 1024 // PAGE, 0, start
                    while seen < wanted and at < end:
                        count = min((end - at) // PAGE, 1 << 16)
                        pagemap.seek(at // PAGE * 8)
                        for entry in array.array('Q', pagemap.read(count * 8)):
                            if entry >> 63 and entry & FRAME_MASK:
                                found.append(entry & FRAME_MASK)
                                seen += 1
                        at += count * PAGE
    except OSError:
        return []
    return found


def memory(pid):
    """By process name, in MB, for `pid` and every process below it: PSS; PSS as if nothing
    outside these processes shared their pages (what PSS is on a machine where nothing else
    maps the same libraries; 0 when page frames cannot be read); private memory."""
    processes = process_watch.process_tree(pid)
    pages = {p: frames(p) for p in processes}
    sharers = collections.Counter(f for found in pages.values() for f in set(found))
    by_name = {}
    for p in processes:
        pss, private = rollup_kb(p)
        if pss:
            alone = sum(1 / sharers[f] for f in set(pages[p])) * PAGE / 1024
            name = name_of(p)
            old = by_name.get(name, (0, 0, 0))
            by_name[name] = (old[0] + pss / 1024, old[1] + alone / 1024,
                             old[2] + private / 1024)
    return by_name


def mapping_kind(name):
    """What a mapping of smaps holds, from its name."""
    if not name:
        return 'anonymous'
    if name == '[heap]':
        return 'heap'
    if name.startswith('[stack') or name.startswith('[anon:'):
        return 'stacks, named anonymous'
    if name.startswith('['):
        return 'kernel ([vdso], [vvar]...)'
    if name.startswith('/memfd:') or name.startswith('/dev/shm/') or name.startswith('/SYSV'):
        return 'shared memory'
    if name.startswith('/dev/dri/'):
        return 'GPU buffers'
    if name.endswith(('.ttf', '.otf', '.ttc', '.pcf', '.pcf.gz', '.cache-8', '.cache-9')):
        return 'fonts'
    if '.so' in os.path.basename(name):
        return 'libraries'
    return 'other files'


def breakdown(pid):
    """For `pid` and every process below it: {process name: ({kind: PSS KiB}, {library: PSS
    KiB})}."""
    found = {}
    for p in process_watch.process_tree(pid):
        kinds, libraries = collections.Counter(), collections.Counter()
        try:
            with open(f'/proc/{p}/smaps') as f:
                name = ''
                for line in f:
                    head = line.split(maxsplit=5)
                    if '-' in head[0] and not head[0].endswith(':'):
                        name = head[5].strip() if len(head) > 5 else ''
                    elif head[0] == 'Pss:':
                        kind = mapping_kind(name.removesuffix(' (deleted)'))
                        kinds[kind] += int(head[1])
                        if kind == 'libraries':
                            libraries[os.path.basename(name)] += int(head[1])
        except OSError:
            continue
        if kinds:
            old_kinds, old_libraries = found.setdefault(name_of(p), (collections.Counter(),
                                                                      collections.Counter()))
            old_kinds.update(kinds)
            old_libraries.update(libraries)
    return found


def print_breakdown(label, found):
    print(f'\n{label}: PSS by process and kind of mapping, MB (the largest libraries beside):')
    for process, (kinds, libraries) in sorted(found.items(), key=lambda i: -sum(i[1][0].values())):
        print(f'  {process:<22} {sum(kinds.values()) / 1024:6.1f}')
        for kind, kib in kinds.most_common():
            if kib >= 512:
                print(f'    {kind:<28} {kib / 1024:6.1f}')
        top = ', '.join(f'{n} {k / 1024:.1f}' for n, k in libraries.most_common(6) if k >= 1024)
        if top:
            print(f'      ({top})')


def start_plain(profile, app):
    # A process group of its own (to stop it with its web processes), in the benchmark's session,
    # whose share of the processors it takes (see launcher_bench.sh).
    return subprocess.Popen([app], env=profile.env, process_group=0,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(process):
    # The launcher's own process group: it and the web processes it started.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(timeout=10)


class Start:
    """What one start showed and when, in seconds from exec: the window, the web and network
    processes, the first frame with more than the bare window, the first request to the server,
    and the screen complete (the first frame from which on the window shows what it shows at
    rest); `frames`, each change of the window: (seconds, pixels unlike the complete screen)."""

    def __init__(self):
        self.window = self.web = self.network = self.painted = self.asked = None
        self.complete = None
        self.frames = []
        self.cpu = {}  # CPU seconds by process name, once the screen was complete


def web_processes(pid):
    """Which of WebKit's processes run below `pid`: {'web', 'network'}, as far as started."""
    found = set()
    for p in process_watch.process_tree(pid):
        name = name_of(p)
        if name.startswith('WebKitWebProces'):
            found.add('web')
        elif name.startswith('WebKitNetworkPr'):
            found.add('network')
    return found


def cpu_by_name(pid):
    """CPU seconds (user and system) so far of `pid` and every process below it, by name."""
    found = collections.Counter()
    for p in process_watch.process_tree(pid):
        try:
            with open(f'/proc/{p}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        found[name_of(p)] += (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
    return found


def title_of(app):
    """The title of the window `app` opens."""
    return 'A bare web view' if app == BARE_VIEW else 'Loomtide'


def start_and_watch(profile, display, app, reference, proxy=None):
    """Starts the launcher and watches its window until it has shown `reference` (a grab of the
    complete screen) for HOLD seconds running; answers the Start and the launcher, running.
    Without a reference, answers once the page has painted anything."""
    if proxy:
        del proxy.paths[:]
        del proxy.times[:]
    start = time.monotonic()
    process = start_plain(profile, app)
    seen, last, matching_since = Start(), None, None
    try:
        while time.monotonic() - start < 30:
            now = time.monotonic() - start
            if seen.window is None:
                area = display.window(title_of(app))
                if area:
                    seen.window = now
            if not {'web', 'network'} <= {k for k in ('web', 'network') if getattr(seen, k)}:
                for kind in web_processes(process.pid):
                    if getattr(seen, kind) is None:
                        setattr(seen, kind, now)
            if proxy and seen.asked is None and proxy.times:
                seen.asked = proxy.times[0] - start
            if seen.window is not None:
                frame = display.grab(area)
                if frame != last:
                    last = frame
                    if seen.painted is None and frame and display.drawn(area, BACKGROUND):
                        seen.painted = now
                        if reference is None:
                            return seen, process
                    unlike = (differing_pixels(frame, reference, area[2], area[2] * area[3])
                              if reference else None)
                    seen.frames.append((now, unlike))
                    if reference and unlike <= TOLERANCE * area[2] * area[3]:
                        matching_since = matching_since or now
                    else:
                        matching_since = None
                if matching_since is not None and now - matching_since >= HOLD:
                    seen.complete = matching_since
                    seen.cpu = cpu_by_name(process.pid)
                    return seen, process
            time.sleep(0.002)
        raise SystemExit('the launcher did not show its screen complete within 30 s '
                         f'(frames: {seen.frames[-5:]})')
    except BaseException:
        stop(process)
        raise


def complete_screen(profile, display, app):
    """A start that warms the caches and, once the launcher has been at rest for SETTLE_SCREEN
    seconds, the grab of its window: the complete screen that timed starts are held to."""
    _, process = start_and_watch(profile, display, app, None)
    try:
        time.sleep(SETTLE_SCREEN)
        area = display.window(title_of(app))
        reference = display.grab(area)
        time.sleep(HOLD)
        again = display.grab(area)
        moving = differing_pixels(reference, again, area[2], area[2] * area[3])
        if moving > TOLERANCE * area[2] * area[3]:
            raise SystemExit(f'the screen at rest still changes ({moving} pixels in {HOLD} s): '
                             'no complete screen to time starts by')
        return reference
    finally:
        stop(process)


# ---- the signed-in launcher, driven through WebDriver ----------------------------------------

def sign_in_through_the_page(profile):
    """Signs in with the page's own form under WebDriver; the memory of that launcher, with the
    library shown, before and after."""
    from selenium import webdriver
    from selenium.webdriver.common.by import By

    pid_file = os.path.join(profile.dir, 'pid')
    wrapper = os.path.join(profile.dir, 'loomtide-wrapper')
    with open(wrapper, 'w') as f:
        f.write(f'#!/bin/sh\necho $$ > "{pid_file}"\nexec "{APP}" "$@"\n')
    os.chmod(wrapper, 0o700)
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(profile.env)
    try:
        options = webdriver.WebKitGTKOptions()
        options.binary_location = wrapper
        options.add_argument('--automation')
        options.set_capability('browserName', 'Loomtide')
        driver = webdriver.WebKitGTK(options=options)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        css = lambda s: [e for e in driver.find_elements(By.CSS_SELECTOR, s) if e.is_displayed()]
        assert wait_until(lambda: css('[data-testid="sign-in"] input[type="password"]')), \
            'no sign-in screen'
        pid = int(open(pid_file).read())
        time.sleep(SETTLE)
        before = memory(pid)
        css('[data-testid="sign-in"] input[type="email"]')[0].send_keys(EMAIL)
        css('[data-testid="sign-in"] input[type="password"]')[0].send_keys(PASSWORD)
        button = [b for b in css('[data-testid="sign-in"] form button')
                  if ' '.join(b.get_attribute('textContent').split()) == 'Sign in']
        button[0].click()
        assert wait_until(lambda: len(css('[data-testid="library"] article[data-slug]')) >= 4), \
            'the library did not show'
        time.sleep(SETTLE)
        return before, memory(pid)
    finally:
        driver.quit()


def print_memory(label, by_name):
    pss, alone, private = (sum(v[i] for v in by_name.values()) for i in range(3))
    parts = ', '.join(f'{n} {v[1]:.0f}' for n, v in sorted(by_name.items(), key=lambda i: -i[1][1]))
    print(f'{label:<48} {pss:6.0f} {alone:6.0f} {private:8.0f}   ({parts})')


def median_of(values):
    values = [v for v in values if v is not None]
    return f'{statistics.median(values):6.3f}' if values else '     -'


def print_starts(label, seen):
    """The medians of each moment of the starts `seen`, and the changes of the window in the
    start whose screen was complete at the median."""
    complete = [s.complete for s in seen]
    print(f'{label}: complete at {statistics.median(complete):.3f} s, least / most '
          f'{min(complete):.3f} / {max(complete):.3f} (goal <= 0.5; load {load()})')
    print(f'  medians, s: window {median_of(s.window for s in seen)}, web process '
          f'{median_of(s.web for s in seen)}, network process '
          f'{median_of(s.network for s in seen)}, first paint {median_of(s.painted for s in seen)}'
          + (f', first request to the server {median_of(s.asked for s in seen)}'
             if any(s.asked is not None for s in seen) else ''))
    names = sorted({n for s in seen for n in s.cpu})
    print('  CPU until then, s (median; a second after, as the screen is held that long): '
          + ', '.join(f'{n} {median_of(s.cpu.get(n) for s in seen).strip()}' for n in names))
    middle = sorted(seen, key=lambda s: s.complete)[len(seen) // 2]
    changes = ', '.join(f'{t:.3f} {"complete" if u is not None and t >= middle.complete else u}'
                        for t, u in middle.frames)
    print(f'  the window\'s changes in the median start (s, pixels unlike the complete screen): '
          f'{changes}')


def time_starts(apps, display, label, proxy=None):
    """Each of `apps` ({name: (launcher, profile)}) started RUNS times in turn, each timed by
    its own complete screen (from a start before them that also warms the caches)."""
    references = {name: complete_screen(profile, display, app)
                  for name, (app, profile) in apps.items()}
    seen = {name: [] for name in apps}
    for _ in range(RUNS):
        for name, (app, profile) in apps.items():
            start, process = start_and_watch(profile, display, app, references[name], proxy)
            stop(process)
            seen[name].append(start)
    for name in apps:
        print_starts(f'{name + ": " if len(apps) > 1 else ""}{label}', seen[name])


def at_rest(profile, display, app, proxy=None):
    """A launcher started and left at rest with its screen shown: its memory."""
    if proxy:
        del proxy.paths[:]
    _, process = start_and_watch(profile, display, app, None)
    try:
        if proxy:
            catalogue_asked(proxy)
        time.sleep(SETTLE)
        return memory(process.pid), breakdown(process.pid)
    finally:
        stop(process)


def against(api_url, display):
    """This launcher and the one --against names, started in turn RUNS times each (after one
    start of each that warms the caches), signed out, each with a profile of its own (the
    builds may store their data differently); then each one's memory at rest."""
    apps = {'this build': APP, 'against': AGAINST}
    profiles = {k: Profile(api_url) for k in apps}
    try:
        print(f'\nA/B, signed out, starts in turn: this build {APP}, against {AGAINST}')
        for profile in profiles.values():
            profile.reduce_motion(True)
        time_starts({k: (apps[k], profiles[k]) for k in apps}, display,
                    'the sign-in screen, ' + MOTION[True])
        print(f'{"MB":<48} {"PSS":>6} {"alone":>6} {"private":>8}   (by process: alone)')
        for name, app in apps.items():
            print_memory(f'{name}: at rest, signed out', at_rest(profiles[name], display, app)[0])
    finally:
        for profile in profiles.values():
            profile.close()


def bare_view(api_url, display):
    """The floor: the bare web view started RUNS times (after one start that warms the caches),
    each timed to its line of text on screen, then its memory at rest."""
    profile = Profile(api_url)
    try:
        time_starts({'a bare web view': (BARE_VIEW, profile)}, display,
                    'a bare web view (the floor): its line of text')
        return at_rest(profile, display, BARE_VIEW)
    finally:
        profile.close()


def catalogue_asked(proxy):
    """Waits until a launcher has asked the server for the catalogue: its library is on the way."""
    assert wait_until(lambda: any(p.startswith('/v1/products') for p in proxy.paths)), \
        f'the signed-in launcher did not ask for the catalogue: {proxy.paths}'


def against_signed_in(proxy, display):
    """This launcher and the one --against names, each with a profile of its own, signed in from
    the session the keyring holds: started in turn RUNS times each, then their memory at rest
    with the library shown, in turn twice each."""
    apps = {'this build': APP, 'against': AGAINST}
    profiles = {k: Profile(proxy.url) for k in apps}
    found = []
    try:
        print(f'\nA/B, signed in, starts in turn: this build {APP}, against {AGAINST}')
        for profile in profiles.values():
            profile.reduce_motion(True)
        time_starts({k: (apps[k], profiles[k]) for k in apps}, display,
                    'the library, ' + MOTION[True], proxy)
        for _ in range(2):
            for name, app in apps.items():
                found.append((name, at_rest(profiles[name], display, app, proxy)[0]))
    finally:
        for profile in profiles.values():
            profile.close()
    return found


def main():
    folder = tempfile.mkdtemp(prefix='lt-launcher-bench-data-')
    try:
        run(with_pictures(folder, PICTURES) if PICTURES else SAMPLE_DATA)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(data):
    server = DevServer(data)
    proxy = Proxy(server.url)
    display = Screen()
    profile = Profile(proxy.url)
    try:
        print(f'load average before: {load()}')
        if PICTURES:
            print(f'every product has a hero picture of {PICTURES[0]}x{PICTURES[1]}')
        print(f'\nfrom exec to the screen complete (as it shows at rest, but for '
              f'{TOLERANCE:.2%} of its pixels), {RUNS} starts after one that warms the caches:')
        bare = bare_view(proxy.url, display) if BARE_VIEW and 'floor' in PARTS else None
        if AGAINST and 'signed-out' in PARTS:
            against(proxy.url, display)
            print()
        me = {'this build': (APP, profile)}
        memory_signed_out = memory_signed_in = None
        if 'signed-out' in PARTS:
            for reduced in (True, False):
                profile.reduce_motion(reduced)
                time_starts(me, display, 'signed out: the sign-in screen, ' + MOTION[reduced])
            memory_signed_out, _ = at_rest(profile, display, APP)

        driven_before = driven_after = None
        ab_signed_in = []
        if 'signed-in' in PARTS:
            # The session the page's sign-in stores is the one the next starts find.
            driven_before, driven_after = sign_in_through_the_page(profile)
            for reduced in (True, False):
                profile.reduce_motion(reduced)
                time_starts(me, display, 'signed in: the library, ' + MOTION[reduced], proxy)
            memory_signed_in, kinds_signed_in = at_rest(profile, display, APP, proxy)
            ab_signed_in = against_signed_in(proxy, display) if AGAINST else []

        print(f'\nidle, {SETTLE:.0f} s after the screen showed, the launcher and every process '
              'below it, MB:')
        print(f'{"":<48} {"PSS":>6} {"alone":>6} {"private":>8}   (by process: alone)')
        if memory_signed_out:
            print_memory('signed out, the sign-in screen', memory_signed_out)
        if memory_signed_in:
            print_memory('signed in, the library shown', memory_signed_in)
            print('(goal: at most 200 MB "alone" signed in with the library shown: the PSS of '
                  'the launcher and its web and network processes where nothing else on the '
                  'machine maps their libraries; PSS itself moves with whatever else runs)')
        if bare:
            print_memory('a bare web view (the floor), its line shown', bare[0])
        if ab_signed_in:
            print(f'A/B, signed in, in turn: this build {APP}, against {AGAINST}')
            for name, found in ab_signed_in:
                print_memory(f'{name}: at rest, the library shown', found)
        if memory_signed_in:
            print_breakdown('signed in, the library shown', kinds_signed_in)
        if bare:
            print_breakdown('a bare web view (the floor), its line shown', bare[1])
        if driven_after:
            print('\nunder WebDriver, which adds its own share and composites as with a GPU:')
            print_memory('  signed out, the sign-in screen', driven_before)
            print_memory('  signed in through the page, the library shown', driven_after)
        print(f'\nload average after: {load()}')
    finally:
        profile.close()
        display.close()
        proxy.close()
        server.close()


if __name__ == '__main__':
    (APP, DEVSERVER, SAMPLE_DATA), rest = command_line.take(sys.argv[1:], 3, __doc__)
    OPTIONS = command_line.options(rest)
    RUNS = int(OPTIONS.get('runs', RUNS))
    SETTLE = float(OPTIONS.get('settle', SETTLE))
    AGAINST = os.path.realpath(OPTIONS['against']) if 'against' in OPTIONS else None
    PARTS = set(OPTIONS.get('only', 'floor,signed-out,signed-in').split(','))
    if 'bare-view' in OPTIONS:
        BARE_VIEW = os.path.realpath(OPTIONS['bare-view'])
    if 'pictures' in OPTIONS:
        PICTURES = tuple(int(n) for n in OPTIONS['pictures'].split('x'))
    main()
