#!/usr/bin/python3
"""A burst of jobs while the library is shown, and the launcher's memory after a day of jobs.

    burst_bench.py <loomtide> <loomtide-devserver> <loomtide-publish> [--products=212]
                   [--installed=200] [--burst=100] [--jobs=1000] [--settle=10] [--data=<folder>]

Run through build/release/bench/lt_burst_bench, which gives it a display (xvfb-run), a private
keyring session and a network namespace of its own. The launcher runs under WebKitWebDriver
against the development server, with a catalogue of small plug-ins made here (one account owns
them all; `--data` keeps that catalogue in a folder and uses it again in the next runs). The
page paints as it does for a user on a machine without a GPU (on the CPU, without compositing,
which WebDriver's views would otherwise use). It prints:

- the private memory of the launcher and of its web and network processes at rest, signed in
  with the library shown, before any job;
- the setup: the first `--installed` products installed at once from the page, each card's
  install button clicked in one turn of the page's script;
- the burst: a new build of `--burst` of them is published, the page is reloaded so that it
  shows the updates, and every card's update button is clicked at once with the library shown
  (as "Update all" asks for every update in one turn, from a task of the page's own). Measured
  in the page: when each card shows the click (its status changed, in a frame drawn), when the
  library states holding the clicked cards' rows reached it, when the job commands' requests
  went and were answered, the page's frames, the delay of a small command
  (`helper_approval`) asked every 100 ms while the jobs run, the library events the page was
  handed (how many, how large), how long after the last job ended (the launcher's log) the
  library shows every product up to date, and the CPU time of the page's main thread meanwhile
  (goals: the card shows the click within 100 ms at the median and 250 ms at the 95th
  percentile; the page caught up at once);
- memory at rest after `--jobs` jobs in all (the rest are verify jobs, asked for in bursts as
  large as the library), 50 catalogue calls and 10 sign-outs and sign-ins: the private memory
  of the launcher and its web and network processes against theirs at the start (goal: at
  most 20 MB above it in all).
"""
import base64
import hashlib
import http.client
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from datetime import datetime

# From the command line (see the end).
APP = DEVSERVER = PUBLISH = DATA = None
PRODUCTS, INSTALLED, BURST, JOBS, SETTLE = 212, 200, 100, 1000, 10.0
EMAIL, PASSWORD = 'burst@example.com', 'tidepool'
IDENTIFIER = 'com.fernhollowsoundguild.loomtide'
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), '..', 'tests', 'app'))
import command_line  # noqa: E402
import process_watch  # noqa: E402


def load():
    return ' '.join(f'{v:.2f}' for v in os.getloadavg())


def wait_until(predicate, timeout=600.0, step=0.2):
    return process_watch.wait_until(predicate, timeout=timeout, step=step)


# ---- the catalogue ---------------------------------------------------------------------------

def slug_of(i):
    return f'burst{i:03d}'


def build_id(i, second):
    return f'01890a5d-ac96-774b-{"b" if second else "a"}{i:03x}-000000000000'


def publish(work, out, i, second):
    """Publishes build one or two of product i into the data folder `out`; its catalogue head."""
    slug = slug_of(i)
    version = '1.1.0' if second else '1.0.0'
    folder = os.path.join(work, f'{slug}-{version}')
    files = {
        f'VST3/Burst{i:03d}.vst3': hashlib.sha256(f'{slug} {version}'.encode()).digest() * 256,
        f'Support/Burst{i:03d}/Factory.preset': f'{slug} {version}\n'.encode(),
    }
    for rel, data in files.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)
    key = hashlib.sha256(f'burst key {slug}'.encode()).digest()
    subprocess.run([PUBLISH, '--slug', slug, '--name', f'Burst {i:03d}', '--kind', 'plugin',
                    '--channel', 'stable', '--version', version, '--build-id',
                    build_id(i, second), '--key', base64.b64encode(key).decode(),
                    '--required', 'Support', folder, out], check=True, stdout=subprocess.DEVNULL)
    return {'channel': 'stable', 'build_id': build_id(i, second), 'version': version,
            'notes': 'A build of the burst benchmark.', 'total_size': sum(map(len, files.values())),
            'published_at': '2026-01-05T10:00:00Z', 'targets': ['VST3', 'Support'],
            'archs': ['x86_64']}


def make_data(root):
    """The data folder: every product's first build; the second build of the first BURST
    products, whose install answers are named next.json; the two catalogues."""
    data, second = os.path.join(root, 'data'), os.path.join(root, 'second')
    work = os.path.join(root, 'work')
    catalogue, heads = [], {}
    for i in range(PRODUCTS):
        head = publish(work, data, i, False)
        catalogue.append({
            'slug': slug_of(i), 'name': f'Burst {i:03d}', 'tagline': 'A plug-in of the benchmark',
            'description': 'One of many small plug-ins.', 'category': 'Effects', 'kind': 'plugin',
            'free': False, 'store_url': f'https://store.example/{slug_of(i)}',
            'channels': [head], 'required_targets': ['Support']})
    for i in range(BURST):
        heads[slug_of(i)] = publish(work, second, i, True)
        os.rename(os.path.join(second, 'installs', slug_of(i), 'stable.json'),
                  os.path.join(data, 'installs', slug_of(i), 'next.json'))
    for name in os.listdir(os.path.join(second, 'chunks')):
        os.replace(os.path.join(second, 'chunks', name), os.path.join(data, 'chunks', name))
    with open(os.path.join(data, 'products.json'), 'w') as f:
        json.dump(catalogue, f)
    with open(os.path.join(data, 'accounts.json'), 'w') as f:
        json.dump([{'id': 'u-7001', 'email': EMAIL, 'password': PASSWORD,
                    'displayName': 'Burst', 'role': 'user',
                    'owns': [p['slug'] for p in catalogue]}], f)
    shutil.rmtree(work)
    shutil.rmtree(second)
    return data, heads


class DevServer:
    def __init__(self, data):
        self.process = subprocess.Popen([DEVSERVER, '--data', data], stdout=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline().strip()
        assert line.startswith('listening on '), line
        self.url = line[len('listening on '):]

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Proxy:
    """Passes the launcher's requests to the development server; once `published` is set, the
    catalogue shows the second builds and their install answers are the second ones."""

    def __init__(self, upstream, heads):
        self.published = False
        target = urllib.parse.urlsplit(upstream)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def forward(self):
                length = int(self.headers.get('Content-Length') or 0)
                body = self.rfile.read(length) if length else None
                path = self.path
                parts = urllib.parse.urlsplit(path)
                segments = parts.path.split('/')
                if (outer.published and len(segments) == 5 and segments[4] == 'install'
                        and segments[3] in heads):
                    path = parts.path + '?channel=next'
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ('host', 'connection')}
                connection = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
                try:
                    connection.request(self.command, path, body, headers)
                    answer = connection.getresponse()
                    data = answer.read()
                finally:
                    connection.close()
                if outer.published and parts.path == '/v1/products' and answer.status == 200:
                    products = json.loads(data)
                    for p in products:
                        if p['slug'] in heads:
                            p['channels'] = [heads[p['slug']]]
                    data = json.dumps(products).encode()
                self.send_response(answer.status)
                for k, v in answer.getheaders():
                    if k.lower() not in ('connection', 'transfer-encoding', 'content-length'):
                        self.send_header(k, v)
                self.send_header('Content-Length', str(len(data)))
                self.end_headers()
                self.wfile.write(data)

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


# ---- the launcher ----------------------------------------------------------------------------

def private_mb(pid):
    """The process's private memory (Private_Clean + Private_Dirty of smaps_rollup), MB."""
    total = 0
    with open(f'/proc/{pid}/smaps_rollup') as f:
        for line in f:
            key, _, rest = line.partition(':')
            if key in ('Private_Clean', 'Private_Dirty'):
                total += int(rest.split()[0])
    return total / 1024


def webkit_process(pid, prefix):
    """The pid of the WebKit process whose name starts with `prefix` below the launcher `pid`
    (it may start it through a sandbox, so any descendant counts)."""
    children, names = {}, {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                stat = f.read()
        except OSError:
            continue
        name_end = stat.rindex(')')
        names[int(entry)] = stat[stat.index('(') + 1:name_end]
        children.setdefault(int(stat[name_end + 2:].split()[1]), []).append(int(entry))
    todo = [pid]
    while todo:
        p = todo.pop()
        if names.get(p, '').startswith(prefix):
            return p
        todo += children.get(p, [])
    return None


def web_process(pid):
    return webkit_process(pid, 'WebKitWebProces')


def at_rest(pid):
    """The private memory, MB, of the launcher `pid`, its web process and its network process."""
    found = {'launcher': private_mb(pid)}
    for name, prefix in (('web', 'WebKitWebProces'), ('network', 'WebKitNetworkPr')):
        p = webkit_process(pid, prefix)
        found[name] = private_mb(p) if p else 0.0
    return found


def rest_text(found, start=None):
    parts = ', '.join(f'{k} {v:.1f}' + (f' ({v - start[k]:+.1f})' if start else '')
                      for k, v in found.items())
    total = sum(found.values())
    return (f'{total:.1f} MB private'
            + (f', {total - sum(start.values()):+.1f} MB against the start' if start else '')
            + f' ({parts})')


def main_thread_cpu_s(pid):
    """CPU time (user + system) of the process's main thread, seconds."""
    with open(f'/proc/{pid}/task/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


# Asks for commands at once from the page, as its own forwarding actions do; answers each
# one's delay (ms) and outcome.
FIRE = """
const [cmd, slugs, done] = arguments;
const t0 = performance.now();
Promise.all(slugs.map((slug) => window.__lt.invoke(cmd, { slug }).then(
    () => [performance.now() - t0, null],
    (e) => [performance.now() - t0, e && e.message ? e.message : String(e)])))
  .then(done);
"""

# Clicks the install or update button of each card of `slugs` in one turn of the page's script,
# as "Update all" asks for every update at once; answers how many buttons it found. The clicks
# go from a task of the page's own: a script WebDriver runs is no turn of the page's, and the
# page would take each click's calls as a turn of their own.
CLICK = """
const [slugs, done] = arguments;
const library = document.querySelector('[data-testid="library"]');
const buttons = slugs.map((slug) => [...library.querySelectorAll(
    `article[data-slug="${slug}"] .actions button`)].find(
        (b) => /^(Install|Update)\\b/.test(b.textContent.trim()) && !b.disabled));
setTimeout(() => {
  window.__watch.t0 = performance.now();
  for (const b of buttons) if (b) b.click();
  done(buttons.filter((b) => b).length);
});
"""

# While a burst runs: every library event the page is handed (count, bytes), a small command
# every 100 ms (its delays), when each card first shows the click (its status other than before
# the burst, in a frame drawn: the start of the frame after the one that follows the change, which
# the page begins only once that one is painted and handed to the window; and, beside it, the
# first task of the page's own after that frame, which the page runs only when drawing and the
# launcher's events leave it a turn), and the time the library first shows every product of
# `wanted` with the status `status` and no job row. The watch itself costs the page as little as
# it can: the events' sizes are taken once the burst is over, and the cards are looked at as they
# change, not all of them every few milliseconds.
WATCH = """
const [wanted, status] = arguments;
const w = { events: 0, payloads: [], probes: [], shown: null, stop: false, t0: null,
            clicked: {}, tasked: {} };
const all = new Set(wanted);
window.__watch = w;
// When each state reached the page after the clicks, and how many of the cards' rows it held;
// when the page drew its frames; when the job commands' requests went and came back.
w.states = [];
w.frames = [];
w.requests = [];
(function frame() {
  if (w.stop) return;
  if (w.t0 !== null) w.frames.push(performance.now() - w.t0);
  requestAnimationFrame(frame);
})();
const fetched = window.fetch;
w.fetched = fetched;
window.fetch = (url, init) => {
  const asked = w.t0 !== null && !w.stop && /install_product|verify_product/.test(String(url));
  const sent = performance.now() - w.t0;
  const answer = fetched(url, init);
  if (asked) {
    const calls = init && init.headers && init.headers['X-Lt-Batch']
      ? JSON.parse(init.body).length : 1;
    answer.then(() => w.requests.push([sent, performance.now() - w.t0, calls]));
  }
  return answer;
};
window.__lt.listen('library', (e) => {
  w.events += 1;
  if (w.stop) return;
  w.payloads.push(e.payload);
  if (w.t0 !== null)
    w.states.push([performance.now() - w.t0,
                   e.payload.downloads.filter((d) => all.has(d.slug)).length]);
});
(function probe() {
  if (w.stop) return;
  const t = performance.now();
  window.__lt.invoke('helper_approval', {}).then(() => {
    w.probes.push(performance.now() - t);
    setTimeout(probe, 100);
  });
})();
const library = document.querySelector('[data-testid="library"]');
const waiting = new Set(wanted);
const before = new Map();
library.querySelectorAll('article[data-slug]').forEach((c) => before.set(c.dataset.slug,
                                                                        c.dataset.status));
// Cards changed since the last frame, timed once that frame is drawn.
let changed = [];
const tasked = new MessageChannel();
tasked.port1.onmessage = (e) => {
  const t = performance.now() - w.t0;
  for (const slug of e.data) if (!(slug in w.tasked)) w.tasked[slug] = t;
};
function frameDrawn(slugs) {
  const t = performance.now() - w.t0;
  for (const slug of slugs) if (!(slug in w.clicked)) w.clicked[slug] = t;
}
const cards = () => library.querySelectorAll('article[data-slug]').forEach(look);
function look(card) {
  const slug = card.dataset.slug;
  if (!all.has(slug)) return;
  if (w.t0 !== null && !(slug in w.clicked) && card.dataset.status !== before.get(slug)) {
    if (changed.length === 0)
      requestAnimationFrame(() => {
        const slugs = changed;
        changed = [];
        tasked.port2.postMessage(slugs);
        requestAnimationFrame(() => frameDrawn(slugs));
      });
    changed.push(slug);
  }
  if (card.isConnected && card.dataset.status === status) waiting.delete(slug);
  else waiting.add(slug);
}
cards();
const isCard = (n) => n.nodeName === 'ARTICLE';
const watcher = new MutationObserver((records) => {
  if (w.stop) return;
  for (const r of records) {
    if (r.type === 'attributes') look(r.target);
    else if ([...r.addedNodes].some(isCard) || [...r.removedNodes].some(isCard)) cards();
  }
  if (waiting.size === 0) { w.shown = Date.now(); w.stop = true; watcher.disconnect(); }
});
watcher.observe(library, { subtree: true, childList: true, attributes: true,
                           attributeFilter: ['data-status'] });
return true;
"""


class Launcher:
    def __init__(self, root, api_url):
        from selenium import webdriver
        from selenium.webdriver.remote.remote_connection import RemoteConnection
        RemoteConnection.set_timeout(900)
        os.mkdir(os.path.join(root, 'run'), 0o700)
        self.env = dict(os.environ)
        self.env.update({
            'HOME': root, 'XDG_CONFIG_HOME': os.path.join(root, 'config'),
            'XDG_CACHE_HOME': os.path.join(root, 'cache'),
            'XDG_DATA_HOME': os.path.join(root, 'data'),
            'XDG_STATE_HOME': os.path.join(root, 'state'),
            'XDG_RUNTIME_DIR': os.path.join(root, 'run'),
            'LOOMTIDE_API_URL': api_url, 'LOOMTIDE_ACCOUNT_URL': api_url,
            'LOOMTIDE_UPDATER': 'off', 'LOOMTIDE_INSTALL_ROOT': os.path.join(root, 'installs'),
            # As the launcher's own views paint without a GPU.
            'WEBKIT_DISABLE_COMPOSITING_MODE': '1',
        })
        self.log = os.path.join(root, 'state', IDENTIFIER, 'logs', 'loomtide.log')
        pid_file = os.path.join(root, 'pid')
        wrapper = os.path.join(root, 'loomtide-wrapper')
        with open(wrapper, 'w') as f:
            f.write(f'#!/bin/sh\necho $$ > "{pid_file}"\nexec "{APP}" "$@"\n')
        os.chmod(wrapper, 0o700)
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(self.env)
        try:
            options = webdriver.WebKitGTKOptions()
            options.binary_location = wrapper
            options.add_argument('--automation')
            options.set_capability('browserName', 'Loomtide')
            self.driver = webdriver.WebKitGTK(options=options)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.driver.set_script_timeout(900)
        self.pid = int(wait_until(lambda: open(pid_file).read().strip() or None, 30))

    def cards(self):
        return self.driver.execute_script(
            'return [...document.querySelectorAll(\'[data-testid="library"] article[data-slug]\')]'
            '.map((c) => [c.dataset.slug, c.dataset.status]);')

    def sign_in(self):
        from selenium.webdriver.common.by import By

        def css(s):
            return [e for e in self.driver.find_elements(By.CSS_SELECTOR, s) if e.is_displayed()]
        assert wait_until(lambda: css('[data-testid="sign-in"] input[type="password"]'), 60)
        css('[data-testid="sign-in"] input[type="email"]')[0].send_keys(EMAIL)
        css('[data-testid="sign-in"] input[type="password"]')[0].send_keys(PASSWORD)
        [b for b in css('[data-testid="sign-in"] form button')
         if ' '.join(b.get_attribute('textContent').split()) == 'Sign in'][0].click()
        self.wait_for_library()

    def wait_for_library(self):
        assert wait_until(lambda: len(self.cards()) >= PRODUCTS, 120), 'the library did not show'

    def call(self, command, args=None):
        return self.driver.execute_async_script(
            'const done = arguments[2]; window.__lt.invoke(arguments[0], arguments[1])'
            '.then((v) => done({ok: v}), (e) => done({err: e}));', command, args or {})

    def fire(self, command, slugs):
        return self.driver.execute_async_script(FIRE, command, slugs)

    def idle(self):
        state = self.call('library_state')['ok']
        # A failed job keeps its row: the figures would never come (a program on this machine
        # that the launcher takes for a running DAW refuses every update, for one).
        failed = [d for d in state['downloads'] if d.get('error')]
        if failed and all(d.get('error') or d.get('paused') for d in state['downloads']):
            raise AssertionError(f'{len(failed)} jobs failed; {failed[0]["slug"]}: '
                                 f'{failed[0]["error"]}')
        return not state['downloads']

    def wait_idle(self):
        assert wait_until(self.idle, 1800, 0.5), 'the jobs did not end'

    def last_job_end(self):
        """When the log says the last job ended (seconds since 1970)."""
        with open(self.log, encoding='utf-8') as f:
            lines = [line for line in f if ' finished in ' in line or ' failed after ' in line]
        stamp = ' '.join(lines[-1].split()[:2])  # "2026-03-01 14:05:09.042Z"
        return datetime.fromisoformat(stamp.replace('Z', '+00:00')).timestamp()

    def close(self):
        try:
            self.driver.quit()
        except Exception:
            pass


def ms(values):
    values = sorted(values)
    if not values:
        return 'none'
    p95 = values[min(len(values) - 1, int(len(values) * 0.95))]
    return (f'median {statistics.median(values):7.0f} ms, 95% {p95:7.0f} ms, '
            f'most {values[-1]:7.0f} ms ({len(values)})')


def burst(launcher, label, slugs, status):
    """Clicks the install (or update) button of every card of `slugs` at once with the library
    shown; prints the figures once the library shows every one of them with `status`."""
    launcher.driver.execute_script(WATCH, slugs, status)
    page = web_process(launcher.pid)
    busy = main_thread_cpu_s(page) if page else None
    started = time.time()
    clicked = launcher.driver.execute_async_script(CLICK, slugs)
    assert clicked == len(slugs), f'{clicked} of {len(slugs)} cards had a button to click'
    launcher.wait_idle()
    assert wait_until(lambda: launcher.driver.execute_script('return window.__watch.shown'),
                      900), 'the library never showed the final state'
    if page:
        busy = (main_thread_cpu_s(page) - busy, time.time() - started)
    w = launcher.driver.execute_script(
        'const w = window.__watch; w.stop = true;'
        'w.bytes = w.payloads.reduce((n, p) => n + JSON.stringify(p).length, 0);'
        'window.fetch = w.fetched || window.fetch;'
        'delete w.payloads; return w;')
    ended = launcher.last_job_end()
    print(f'\n{label}: {len(slugs)} cards\' buttons clicked at once, the library shown '
          f'(load {load()})')
    clicked = w['clicked']
    print(f'  the card shows the click: {ms(clicked.values())}'
          + (f'; {len(slugs) - len(clicked)} cards never showed it' if len(clicked) < len(slugs)
             else '') + ' (goal: median 100 ms, 95% 250 ms)')
    print(f'  the page\'s first task after that frame: {ms(w["tasked"].values())}')
    rows = [(t, n) for t, n in w['states'] if n]
    if rows:
        full = next((t for t, n in rows if n >= len(slugs)), None)
        print(f'  states holding the clicked cards\' rows reached the page: the first '
              f'{rows[0][0]:.0f} ms after the clicks ({rows[0][1]} rows), '
              + (f'all {len(slugs)} rows by {full:.0f} ms' if full is not None else
                 f'at most {max(n for _, n in rows)} rows in one')
              + '; the first five: ' + ', '.join(f'{t:.0f} ms ({n})' for t, n in rows[:5]))
    for sent, answered, calls in sorted(w['requests'])[:5]:
        print(f'  a request of {calls} job commands: sent {sent:.0f} ms after the clicks, '
              f'answered at {answered:.0f} ms')
    frames = w['frames']
    gaps = [b - a for a, b in zip(frames, frames[1:])]
    if frames:
        print(f'  the page\'s frames in the first 2 s: '
              + ', '.join(f'{t:.0f}' for t in frames if t < 2000)[:300]
              + f'; the longest gap {max(gaps, default=0):.0f} ms')
    print(f'  a small command, every 100 ms meanwhile: {ms(w["probes"])}')
    print(f'  jobs: the last ended {ended - started:6.1f} s after the clicks')
    print(f'  library events handed to the page: {w["events"]}, {w["bytes"] / 1e6:.1f} MB')
    if page:
        print(f'  the page\'s main thread (its web process): {busy[0]:5.1f} s of CPU in the '
              f'{busy[1]:.1f} s until the end state was seen ({100 * busy[0] / busy[1]:.0f}%)')
    print(f'  the page showed the end state {w["shown"] / 1000 - ended:6.2f} s after the last '
          f'job ended (goal: at once)')
    return len(slugs)


def main():
    root = tempfile.mkdtemp(prefix='lt-burst-bench-')
    server = proxy = launcher = None
    try:
        print(f'load average before: {load()}')
        made = time.monotonic()
        kept = DATA and os.path.exists(os.path.join(DATA, 'heads.json'))
        if kept:
            data = os.path.join(DATA, 'data')
            with open(os.path.join(DATA, 'heads.json')) as f:
                heads = json.load(f)
        else:
            os.makedirs(DATA or root, exist_ok=True)
            data, heads = make_data(DATA or root)
            if DATA:
                with open(os.path.join(DATA, 'heads.json'), 'w') as f:
                    json.dump(heads, f)
        print(f'{PRODUCTS} products, {BURST} of them twice, '
              + ('as published before' if kept else
                 f'published in {time.monotonic() - made:.0f} s'))
        server = DevServer(data)
        proxy = Proxy(server.url, heads)
        profile = os.path.join(root, 'profile')
        os.mkdir(profile)
        launcher = Launcher(profile, proxy.url)
        launcher.sign_in()
        time.sleep(SETTLE)
        start = at_rest(launcher.pid)
        print(f'\nthe launcher at rest, signed in, the library shown: {rest_text(start)}')

        slugs = [slug_of(i) for i in range(PRODUCTS)]
        jobs = burst(launcher, 'setup', slugs[:INSTALLED], 'installed')
        time.sleep(SETTLE)
        print(f'  at rest after it: {rest_text(at_rest(launcher.pid), start)}')

        proxy.published = True
        launcher.driver.refresh()
        launcher.wait_for_library()
        time.sleep(SETTLE)  # the page's first drawing of the library ends
        updates = [s for s, status in launcher.cards() if status == 'update']
        assert len(updates) == BURST, f'{len(updates)} updates shown, not {BURST}'
        jobs += burst(launcher, 'the burst', updates, 'installed')
        time.sleep(SETTLE)
        print(f'  at rest after it: {rest_text(at_rest(launcher.pid), start)}')

        started = time.monotonic()
        verifies = 0
        while jobs < JOBS:
            batch = slugs[:min(INSTALLED, JOBS - jobs)]
            launcher.fire('verify_product', batch)
            launcher.wait_idle()
            jobs += len(batch)
            verifies += len(batch)
        for _ in range(50):
            assert 'ok' in launcher.call('products')
        for _ in range(10):
            assert 'ok' in launcher.call('logout')
            assert 'ok' in launcher.call('login', {'email': EMAIL, 'password': PASSWORD})
        assert 'ok' in launcher.call('products')
        print(f'\n{verifies} verify jobs, 50 catalogue calls, 10 sign-outs and sign-ins in '
              f'{time.monotonic() - started:.0f} s: {jobs} jobs in all')
        time.sleep(SETTLE)
        end = at_rest(launcher.pid)
        print(f'the launcher at rest after {jobs} jobs: {rest_text(end, start)} (goal: at most '
              f'+20 MB in all)')
        print(f'\nload average after: {load()}')
    finally:
        if launcher:
            launcher.close()
        if proxy:
            proxy.close()
        if server:
            server.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == '__main__':
    (APP, DEVSERVER, PUBLISH), rest = command_line.take(sys.argv[1:], 3, __doc__)
    OPTIONS = command_line.options(rest)
    PRODUCTS = int(OPTIONS.get('products', PRODUCTS))
    INSTALLED = int(OPTIONS.get('installed', INSTALLED))
    BURST = int(OPTIONS.get('burst', BURST))
    JOBS = int(OPTIONS.get('jobs', JOBS))
    SETTLE = float(OPTIONS.get('settle', SETTLE))
    DATA = os.path.realpath(OPTIONS['data']) if 'data' in OPTIONS else None
    main()
