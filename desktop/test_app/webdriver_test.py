#!/usr/bin/python3
"""Drives the framework's test program through WebKitWebDriver (run under xvfb-run).

    webdriver_test.py <path of lt_desktop_test_app>
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.remote_connection import RemoteConnection

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), '..', '..', 'tests', 'app'))
import command_line  # noqa: E402
from process_watch import processes_of, wait_until  # noqa: E402

# Without a limit selenium waits forever on a WebKitWebDriver whose program died as it started.
RemoteConnection.set_timeout(120)

APP = None  # from the command line (see the end)
IDENTIFIER = f'lt.desktop-test.{os.getpid()}'

# Calls a command through the page's bridge; answers {ok: value} or {err: rejection}.
INVOKE = """
const done = arguments[arguments.length - 1];
window.__lt.invoke(arguments[0], arguments[1]).then(
  (v) => done({ ok: v === undefined ? null : v }),
  (e) => done({ err: e instanceof Error ? 'Error: ' + e.message : e }));
"""


def app_processes():
    return processes_of(APP)


DRIVER_URL = None  # the one WebKitWebDriver of this run, started in __main__


def start_webdriver():
    probe = socket.socket()
    probe.bind(('127.0.0.1', 0))
    port = probe.getsockname()[1]
    probe.close()
    process = subprocess.Popen(['WebKitWebDriver', f'--port={port}', '--host=127.0.0.1'],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f'http://127.0.0.1:{port}'

    def ready():
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=0.5):
                return True
        except OSError:
            return False
    if not wait_until(ready, timeout=10):
        raise RuntimeError('WebKitWebDriver did not start')
    return process, url


def start_session():
    options = webdriver.WebKitGTKOptions()
    options.binary_location = APP
    options.add_argument('--automation')
    options.set_capability('browserName', 'Loomtide')
    driver = webdriver.Remote(command_executor=DRIVER_URL, options=options)
    driver.set_script_timeout(20)
    wait_until(lambda: driver.execute_script('return !!window.__lt'), timeout=30)
    return driver


def stop_session(driver):
    driver.quit()
    # The next start must not find this instance still holding the single-instance socket.
    assert wait_until(lambda: not app_processes(), timeout=15), 'the test program did not exit'


def call(driver, command, args=None):
    return driver.execute_async_script(INVOKE, command, args if args is not None else {})


class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.driver = start_session()

    @classmethod
    def tearDownClass(cls):
        stop_session(cls.driver)

    def test_own_commands_are_answered_and_unknown_ones_rejected(self):
        args = {'a': [1, 'x'], 'b': None, 'text': 'ünïcode "quoted"'}
        self.assertEqual(call(self.driver, 'echo', args), {'ok': args})
        # Answered from another thread after the handler returned; the second answer is dropped.
        self.assertEqual(call(self.driver, 'echo_later', {'n': 7}), {'ok': {'n': 7}})
        self.assertEqual(call(self.driver, 'fail_with'),
                         {'err': {'code': 'busy',
                                  'message': 'wait for the current download to finish first'}})
        self.assertEqual(call(self.driver, 'no_such_command'),
                         {'err': 'Command no_such_command not found'})

    def test_framework_commands_follow_the_permission_set(self):
        self.assertEqual(call(self.driver, 'plugin:app|version'), {'ok': '0.2.6'})
        refused = ['plugin:clipboard-manager|write_text', 'plugin:opener|open_url',
                   'plugin:window|set_title', 'plugin:deep-link|get_current', 'plugin:event']
        for name in refused:
            with self.subTest(name=name):
                self.assertEqual(call(self.driver, name, {'text': 'x', 'url': 'https://x.test/'}),
                                 {'err': f'Command {name} not allowed by ACL'})
        # Granted, but nothing in the framework answers it.
        self.assertEqual(call(self.driver, 'plugin:tray|new'),
                         {'err': 'Command plugin:tray|new not found'})
        self.assertEqual(call(self.driver, 'plugin:window|title'), {'ok': 'Loomtide'})
        self.assertEqual(call(self.driver, 'plugin:event|listen', {'event': 'ping'}),
                         {'err': 'invalid args `handler` for command `listen`: '
                                 'command listen missing required key handler'})

    def test_the_page_is_served_from_the_asset_scheme(self):
        self.assertEqual(self.driver.title, 'Framework test page')
        self.assertEqual(self.driver.find_element(By.TAG_NAME, 'h1').text, 'Framework test page')

    def test_events_reach_listeners_until_unlistened(self):
        listen = """
        const done = arguments[arguments.length - 1];
        window.__pings = [];
        window.__lt.listen('ping', (e) => window.__pings.push(e))
          .then((unlisten) => { window.__unlisten = unlisten; done('listening'); },
                (e) => done('failed: ' + e));
        """
        self.assertEqual(self.driver.execute_async_script(listen), 'listening')
        # Texts that a script's own quoting would break.
        text = '</script>\u2028 "quoted" \\ \' é 🎛'
        call(self.driver, 'emit_ping', {'payload': {'n': 1, 's': text}})
        pings = wait_until(lambda: self.driver.execute_script('return window.__pings'))
        self.assertEqual(len(pings), 1)
        self.assertEqual(pings[0]['event'], 'ping')
        self.assertIsInstance(pings[0]['id'], int)
        self.assertEqual(pings[0]['payload'], {'n': 1, 's': text})

        self.driver.execute_async_script(
            'const done = arguments[0]; window.__unlisten().then(() => done(true));')
        call(self.driver, 'emit_ping', {'payload': {'n': 2}})
        call(self.driver, 'echo')  # a round trip after the emit
        time.sleep(0.3)
        self.assertEqual(len(self.driver.execute_script('return window.__pings')), 1)

        # A listener of a page that was left does not outlive it.
        self.assertEqual(self.driver.execute_async_script(listen), 'listening')
        self.driver.refresh()
        wait_until(lambda: self.driver.execute_script('return !!window.__lt'))
        # The new page's callbacks get the numbers the old page's had.
        self.driver.execute_script("""
            window.__pings = [];
            for (let i = 0; i < 4; i++) window.__lt.transformCallback((e) => window.__pings.push(e));
        """)
        call(self.driver, 'emit_ping', {'payload': {'n': 3}})
        call(self.driver, 'echo')
        time.sleep(0.3)
        self.assertEqual(self.driver.execute_script('return window.__pings'), [])

    def test_a_busy_page_gets_the_newest_state_and_every_other_event_in_order(self):
        # A handler slower than the burst: without merging the page would work through every
        # state the burst sent, one after another.
        listen = """
        const done = arguments[arguments.length - 1];
        window.__seen = { state: [], ping: [] };
        const slow = (kind) => (e) => {
          const until = performance.now() + 20;
          while (performance.now() < until) {}
          window.__seen[kind].push(e.payload.n);
        };
        Promise.all([window.__lt.listen('state', slow('state')),
                     window.__lt.listen('ping', slow('ping'))])
          .then((u) => { window.__unlisten = u; done('listening'); }, (e) => done('failed: ' + e));
        """
        self.assertEqual(self.driver.execute_async_script(listen), 'listening')
        count = 200
        call(self.driver, 'emit_burst', {'count': count})
        pings = list(range(0, count, 10))
        self.assertTrue(wait_until(lambda: self.driver.execute_script(
            'return window.__seen')['ping'] == pings, timeout=30), 'every ping, in order')
        self.assertTrue(wait_until(lambda: count - 1 in self.driver.execute_script(
            'return window.__seen.state'), timeout=30), 'the last state')
        call(self.driver, 'echo')  # a round trip after the last delivery
        seen = self.driver.execute_script('return window.__seen')
        self.driver.execute_script('window.__unlisten.forEach((u) => u());')

        self.assertEqual(seen['ping'], pings)
        states = seen['state']
        self.assertLess(len(states), count, 'states the page was behind on were merged')
        self.assertEqual(states, sorted(set(states)), 'in the order they were sent')
        self.assertEqual(states[-1], count - 1)

    def test_a_state_a_command_emitted_reaches_the_page_before_its_answer(self):
        # Each state right after the last, as in a burst, where the next would otherwise wait
        # for the page's rest: what the page knows when an answer comes.
        script = """
        const done = arguments[arguments.length - 1];
        const seen = [];
        const known = [];
        window.__lt.listen('state', (e) => seen.push(e.payload.n)).then(async (unlisten) => {
          for (let n = 1; n <= 5; n++) {
            await window.__lt.invoke('emit_state', { n });
            known.push([...seen]);
          }
          unlisten();
          done(known);
        }, (e) => done('failed: ' + e));
        """
        known = self.driver.execute_async_script(script)
        self.assertEqual([k[-1] if k else None for k in known], [1, 2, 3, 4, 5], known)

    def test_an_answer_waits_for_its_state_behind_a_script_the_page_is_still_running(self):
        # Two commands' states emitted at once: one goes out and keeps the page busy, the other
        # waits for it; each answer comes only once the page has run its command's state.
        script = """
        const done = arguments[arguments.length - 1];
        const seen = [];
        window.__lt.listen('state', (e) => {
          seen.push(e.payload.n);
          const end = performance.now() + 300;
          while (performance.now() < end);
        }).then((unlisten) => {
          const asked = [1, 0, 2].map((n) => n
            ? window.__lt.invoke('emit_state', { n }).then(() => seen.includes(n))
            : window.__lt.invoke('echo', {}));  // keeps the two apart: two requests
          Promise.all(asked).then((known) => { unlisten(); done([known[0], known[2]]); },
                                  (e) => done('failed: ' + e));
        }, (e) => done('failed: ' + e));
        """
        self.assertEqual(self.driver.execute_async_script(script), [True, True])

    def test_calls_made_together_go_as_few_requests_each_with_its_own_answer(self):
        # One turn of the page's script: one request per run of one command; every call gets
        # its own answer or error, answered on this thread or another, and a state the calls
        # emitted reaches the page before their answers.
        script = """
        const done = arguments[arguments.length - 1];
        const real = window.fetch;
        let requests = 0;
        window.fetch = (url, init) => { requests += 1; return real(url, init); };
        const seen = [];
        const settle = (p) => p.then((v) => ({ ok: v === undefined ? null : v }),
                                     (e) => ({ err: e }));
        window.__lt.listen('state', (e) => seen.push(e.payload.n)).then((unlisten) => {
          requests = 0;
          const asked = [
            ['echo', { n: 1 }], ['echo', { n: 2 }],
            ['echo_later', { n: 3 }], ['echo_later', { n: 4 }],
            ['fail_with', {}], ['fail_with', {}],
            ['no_such_command', {}], ['no_such_command', {}],
            ['plugin:opener|open_url', { url: 'https://x.test/' }],
            ['plugin:opener|open_url', { url: 'https://x.test/' }],
          ].map(([cmd, args]) => settle(window.__lt.invoke(cmd, args)));
          // The listener's first state goes out at once; the second waits behind its script.
          const states = [6, 7].map((n) => window.__lt.invoke('emit_state', { n })
            .then(() => Math.max(...seen)));
          Promise.all([Promise.all(asked), Promise.all(states)]).then(([answers, known]) => {
            window.fetch = real;
            unlisten();
            done({ answers, known, requests });
          });
        }, (e) => done('failed: ' + e));
        """
        result = self.driver.execute_async_script(script)
        busy = {'code': 'busy', 'message': 'wait for the current download to finish first'}
        refused = 'Command plugin:opener|open_url not allowed by ACL'
        self.assertEqual(result['answers'], [
            {'ok': {'n': 1}}, {'ok': {'n': 2}}, {'ok': {'n': 3}}, {'ok': {'n': 4}},
            {'err': busy}, {'err': busy},
            {'err': 'Command no_such_command not found'},
            {'err': 'Command no_such_command not found'},
            {'err': refused}, {'err': refused}])
        # One request per run: echo, echo_later, fail_with, no_such_command, open_url,
        # emit_state.
        self.assertEqual(result['requests'], 6)
        # The page knows the first state the batch emitted when its answers come.
        self.assertEqual([k >= 6 for k in result['known']], [True, True], result['known'])

    def test_a_batch_request_is_checked_as_a_whole_and_call_by_call(self):
        post = """
        const [cmd, headers, body, done] = arguments;
        fetch('ipc://localhost/' + cmd, { method: 'POST', headers, body })
          .then((r) => r.text().then((t) => done([r.status, JSON.parse(t)])),
                (e) => done(String(e)));
        """
        batch = {'X-Lt-Batch': '1'}
        cases = [
            ('echo', batch, '[{"n":1},5,{"n":2}]',
             [200, [[True, {'n': 1}],
                    [False, 'invalid args for command `echo`: expected an object'],
                    [True, {'n': 2}]]]),
            ('echo', batch, '[]', [200, []]),
            # A batch holds at most 1,024 calls, counted before anything of it is read.
            ('echo', batch, '[' + ','.join(['{"n":1}'] * 1024) + ']',
             [200, [[True, {'n': 1}]] * 1024]),
            ('echo', batch, '[' + ','.join(['{}'] * 1025) + ']',
             [413, 'a batch holds at most 1024 calls']),
            ('echo', batch, '{"n":1}', [400, 'a batch of calls is the array of their arguments']),
            # Without the mark an array is one call's arguments, and those are an object.
            ('echo', {}, '[{"n":1}]',
             [400, 'invalid args for command `echo`: expected an object']),
            ('plugin:opener|open_url', batch, '[{"url":"https://x.test/"}]',
             [400, 'Command plugin:opener|open_url not allowed by ACL']),
        ]
        for cmd, headers, body, expected in cases:
            with self.subTest(cmd=cmd, headers=headers, body=body):
                self.assertEqual(self.driver.execute_async_script(post, cmd, headers, body),
                                 expected)

    def test_inline_script_is_blocked_by_the_policy(self):
        script = """
        window.__violations = [];
        document.addEventListener('securitypolicyviolation',
                                  (e) => window.__violations.push(e.violatedDirective));
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(s);
        return window.__inlineRan === true;
        """
        self.assertFalse(self.driver.execute_script(script))
        violations = wait_until(lambda: self.driver.execute_script('return window.__violations'))
        self.assertTrue(any(v.startswith('script-src') for v in violations), violations)

    def test_a_foreign_origin_is_refused_before_any_handler_runs(self):
        self.assertEqual(call(self.driver, 'calls_seen'), {'ok': 0})
        # A sandboxed frame has an opaque origin ("null"): not the application's own content.
        self.driver.execute_script("""
            const f = document.createElement('iframe');
            f.id = 'foreign';
            f.setAttribute('sandbox', 'allow-scripts');
            f.src = '/index.html';
            document.body.appendChild(f);
        """)
        frame = wait_until(lambda: self.driver.find_elements(By.ID, 'foreign'))[0]
        self.driver.switch_to.frame(frame)
        try:
            result = self.driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                // A single call, then several together.
                const post = (headers, body) =>
                  fetch('ipc://localhost/record_call', { method: 'POST', headers, body })
                    .then((r) => r.text().then((t) => ({ status: r.status, body: t })),
                          (e) => ({ error: String(e) }));
                post({}, '{}').then((one) => post({ 'X-Lt-Batch': '1' }, '[{},{}]')
                  .then((batch) => done([one, batch])));
            """)
        finally:
            self.driver.switch_to.default_content()
        # The request reached the native side, which judged it foreign and ran nothing; the
        # page then sees the refusal fail the CORS check.
        self.assertIn('error', result[0])
        self.assertIn('error', result[1])
        self.assertEqual(call(self.driver, 'foreign_origins'), {'ok': ['null', 'null']})
        self.assertEqual(call(self.driver, 'calls_seen'), {'ok': 0})
        self.assertEqual(call(self.driver, 'record_call'), {'ok': None})
        self.assertEqual(call(self.driver, 'calls_seen'), {'ok': 1})

    def test_other_origins_never_load_in_the_view(self):
        start = self.driver.current_url
        self.assertEqual(start, 'app://localhost/index.html')
        self.driver.execute_script(
            "setTimeout(() => { location.href = 'https://127.0.0.1:9/elsewhere'; }, 0)")
        time.sleep(0.5)
        self.assertEqual(self.driver.current_url, start)
        self.assertTrue(self.driver.execute_script('return !!window.__lt'))

    def test_a_second_launch_hands_its_link_to_the_first(self):
        driver = self.driver
        self.assertEqual(call(driver, 'launch_links'), {'ok': None})
        second = subprocess.run([APP, 'loomtide://product/tandrel'], timeout=20,
                                capture_output=True, check=False)
        self.assertEqual(second.returncode, 0, second.stderr)
        links = wait_until(lambda: call(driver, 'received_links')['ok'])
        self.assertEqual([json.loads(p) for p in links], [['loomtide://product/tandrel']])
        self.assertEqual(call(driver, 'launch_links'), {'ok': ['loomtide://product/tandrel']})

        # Two arguments: handed over too, but no link.
        second = subprocess.run([APP, 'loomtide://library', 'extra'], timeout=20,
                                capture_output=True, check=False)
        self.assertEqual(second.returncode, 0, second.stderr)

        if os.getuid() == 0:
            self.assertFalse(forward_as_other_user('loomtide://updates'))
        time.sleep(0.2)
        self.assertEqual(len(call(driver, 'received_links')['ok']), 1)

    def test_drag_regions_take_presses_on_themselves_only(self):
        # dispatchEvent answers false when the drag script took the press (default prevented).
        script = """
        const [attr, inner, detail, button] = arguments;
        const region = document.createElement('div');
        if (attr !== null) region.setAttribute('data-lt-drag-region', attr);
        region.innerHTML = inner;
        document.body.appendChild(region);
        const target = region.querySelector('.t') || region;
        const free = target.dispatchEvent(new MouseEvent('mousedown',
            { bubbles: true, cancelable: true, composed: true, button: button, detail: detail }));
        region.remove();
        return !free;
        """
        cases = [
            ('', '', 1, 0, True),
            ('true', '', 1, 0, True),
            ('', '<span class="t">x</span>', 1, 0, False),  # not the marked element itself
            ('deep', '<span class="t">x</span>', 1, 0, True),
            ('deep', '<button class="t">x</button>', 1, 0, False),  # clickable
            ('deep', '<div role="tab" class="t">x</div>', 1, 0, False),
            ('deep', '<div tabindex="0" class="t">x</div>', 1, 0, False),
            ('false', '', 1, 0, False),
            (None, '', 1, 0, False),
            ('', '', 1, 2, False),  # not the primary button
            ('', '', 3, 0, False),  # a triple press
        ]
        for attr, inner, detail, button, dragged in cases:
            with self.subTest(attr=attr, inner=inner, detail=detail, button=button):
                self.assertEqual(self.driver.execute_script(script, attr, inner, detail, button),
                                 dragged)

    def test_outward_links_go_to_the_opener_not_the_view(self):
        # A late listener of the page's own sees whether the opener's script took the click.
        probe = """
        const [target, ctrl, href] = arguments;
        const a = document.createElement('a');
        a.href = href;
        if (target) a.target = target;
        document.body.appendChild(a);
        let prevented = null;
        const late = (e) => { prevented = e.defaultPrevented; e.preventDefault(); };
        window.addEventListener('click', late);  // registered after the opener's script
        a.dispatchEvent(new MouseEvent('click',
            { bubbles: true, cancelable: true, composed: true, button: 0, ctrlKey: ctrl }));
        window.removeEventListener('click', late);
        a.remove();
        return prevented;
        """
        cases = [
            ('_blank', False, 'https://example.test/', True),
            ('', True, 'https://example.test/', True),
            ('', False, 'https://example.test/', False),
            ('_blank', False, 'mailto:someone@example.test', True),
            ('_blank', False, 'app://localhost/index.html', False),
        ]
        for target, ctrl, href, taken in cases:
            with self.subTest(target=target, ctrl=ctrl, href=href):
                self.assertEqual(self.driver.execute_script(probe, target, ctrl, href), taken)
        self.assertEqual(self.driver.current_url, 'app://localhost/index.html')

    def test_window_has_its_size_and_minimum(self):
        rect = self.driver.get_window_rect()
        self.assertEqual((rect['width'], rect['height']), (1200, 800))
        self.driver.set_window_rect(width=500, height=300)
        rect = wait_until(lambda: self.driver.get_window_rect(), timeout=2)
        self.assertGreaterEqual(rect['width'], 960)
        self.assertGreaterEqual(rect['height'], 640)
        self.driver.set_window_rect(width=1200, height=800)

    def test_opener_reports_an_address_nothing_opens(self):
        answer = call(self.driver, 'open_url', {'url': 'lt-no-handler-here:anything'})
        self.assertEqual(answer['err']['code'], 'browser')
        self.assertTrue(answer['err']['message'])

    def test_clipboard_takes_text_from_a_worker_thread(self):
        text = 'Loomtide 0.2.6 ✓ diagnostics'
        self.assertEqual(call(self.driver, 'copy_text', {'text': text}), {'ok': None})
        self.assertEqual(call(self.driver, 'clipboard_text'), {'ok': text})


class Lifecycle(unittest.TestCase):
    def test_local_storage_survives_a_restart(self):
        driver = start_session()
        driver.execute_script("localStorage.setItem('loomtide.products.u1', '[1,2,3]')")
        stop_session(driver)
        driver = start_session()
        try:
            self.assertEqual(driver.execute_script(
                "return localStorage.getItem('loomtide.products.u1')"), '[1,2,3]')
        finally:
            stop_session(driver)

    def test_copied_text_outlives_the_program(self):
        # No clipboard manager runs under Xvfb: the ending program keeps offering the text
        # until something takes it.
        driver = start_session()
        text = 'Loomtide diagnostics (2026-12-13)\n  Signed in:      no ✓\n'
        try:
            self.assertEqual(call(driver, 'copy_text', {'text': text}), {'ok': None})
            try:  # the window may be gone before the driver hears back
                driver.execute_script("window.__lt.invoke('close_main'); return true")
            except WebDriverException:
                pass
            time.sleep(1)
            self.assertTrue(app_processes(), 'the program ended before its text was taken')
            pasted = subprocess.run(['xclip', '-o', '-selection', 'clipboard'],
                                    capture_output=True, timeout=20, check=True)
            self.assertEqual(pasted.stdout.decode('utf-8'), text)
            self.assertTrue(wait_until(lambda: not app_processes(), timeout=15))
        finally:
            try:
                driver.quit()
            except Exception:  # pylint: disable=broad-except
                pass
            assert wait_until(lambda: not app_processes(), timeout=15)

    def test_closing_is_refused_while_busy(self):
        driver = start_session()
        try:
            driver.execute_async_script("""
                const done = arguments[0];
                window.__quits = [];
                window.__lt.listen('confirm-quit', (e) => window.__quits.push(e.payload))
                  .then(() => done());
            """)
            self.assertEqual(call(driver, 'set_busy', {'busy': True}), {'ok': None})
            self.assertEqual(call(driver, 'close_main'), {'ok': None})
            quits = wait_until(lambda: driver.execute_script('return window.__quits'))
            self.assertEqual(quits, [['Tandrel']])
            self.assertEqual(call(driver, 'echo', {'still': 'open'}), {'ok': {'still': 'open'}})

            self.assertEqual(call(driver, 'set_busy', {'busy': False}), {'ok': None})
            try:  # the window may be gone before the driver hears back
                driver.execute_script("window.__lt.invoke('close_main'); return true")
            except WebDriverException:
                pass
            # The last window closed: the application ends.
            self.assertTrue(wait_until(lambda: not app_processes(), timeout=15))
        finally:
            try:
                driver.quit()
            except Exception:  # pylint: disable=broad-except
                pass
            assert wait_until(lambda: not app_processes(), timeout=15)

def forward_as_other_user(link):
    """Connects to this user's instance socket as uid 65534 and sends a launch; True if taken."""
    runtime = os.environ.get('XDG_RUNTIME_DIR', '')
    info = os.lstat(runtime) if runtime.startswith('/') and os.path.isdir(runtime) else None
    if info and info.st_uid == os.getuid() and info.st_mode & 0o077 == 0:
        name = os.path.join(runtime, IDENTIFIER, 'instance')
    else:
        name = f'/tmp/{IDENTIFIER}-{os.getuid()}/instance'
    body = b'/\0' + APP.encode() + b'\0' + link.encode() + b'\0'
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(5)
            try:
                s.connect(name)
            except PermissionError:  # the folder is this user's alone
                os._exit(1)
            try:  # the instance hangs up on another user, maybe before reading
                s.sendall(struct.pack('<I', len(body)) + body)
                ack = s.recv(2)
            except (ConnectionError, socket.timeout):
                ack = b''
            os._exit(0 if ack == b'ok' else 1)
        except Exception as e:  # pylint: disable=broad-except
            print(f'other user: {e!r}', file=sys.stderr)
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    assert code in (0, 1), f'the other user could not reach the socket ({code})'
    return code == 0


if __name__ == '__main__':
    (APP,), rest = command_line.take(sys.argv[1:], 1, __doc__)
    home = tempfile.mkdtemp(prefix='lt-desktop-webdriver-')
    try:
        for var, sub in (('XDG_DATA_HOME', 'data'), ('XDG_CACHE_HOME', 'cache'),
                         ('XDG_STATE_HOME', 'state'), ('XDG_CONFIG_HOME', 'config')):
            os.environ[var] = os.path.join(home, sub)
        # A runtime folder of its own: the instance socket lives there, apart from other runs.
        os.environ['XDG_RUNTIME_DIR'] = os.path.join(home, 'run')
        os.mkdir(os.environ['XDG_RUNTIME_DIR'], 0o700)
        os.environ['LT_TEST_IDENTIFIER'] = IDENTIFIER
        os.environ.setdefault('WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS', '1')
        warnings.simplefilter('ignore', DeprecationWarning)
        server, DRIVER_URL = start_webdriver()
        try:
            result = command_line.run_tests(rest, exit=False).result
        finally:
            server.terminate()
            server.wait(timeout=10)
        sys.exit(0 if result.wasSuccessful() else 1)
    finally:
        shutil.rmtree(home, ignore_errors=True)
