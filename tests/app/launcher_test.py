#!/usr/bin/python3
"""The launcher as a user meets it, driven through WebKitWebDriver (run under xvfb-run).

    launcher_test.py <path of loomtide> <path of loomtide-stand-in-runner> <path of the home shim>

Each case starts the launcher through a small wrapper that records its exit code, with its data
and log folders in a temporary folder.
"""
import glob
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.remote_connection import RemoteConnection

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
from process_watch import process_tree, wait_until  # noqa: E402,F401 (others import them here)
from x_screen import Screen, send_close_request  # noqa: E402

# This suite's launcher, and the same launcher with a job runner whose jobs wait until they are
# paused: from the command line, when it runs as a program.
APP = STAND_IN_RUNNER_APP = None
# The library that makes the instance folder behave as on homes we can't mount here
# (home_shim.c): locks answering ENOLCK, sockets that can't be bound.
HOME_SHIM = None
IDENTIFIER = 'com.fernhollowsoundguild.loomtide'
BUILD_UI = os.environ.get('LT_BUILD_UI', '1') == '1'

# Selenium waits for an answer without limit: a launcher that dies while WebKitWebDriver starts
# it would hang the suite until CI's own limit instead of failing it. No command here takes more
# than a few seconds (scripts have a 10 s limit of their own).
RemoteConnection.set_timeout(120)

# Calls a command through the page's bridge; answers {ok: value} or {err: rejection}.
INVOKE = """
const done = arguments[arguments.length - 1];
window.__lt.invoke(arguments[0], arguments[1]).then(
  (v) => done({ ok: v === undefined ? null : v }),
  (e) => done({ err: e instanceof Error ? 'Error: ' + e.message : e }));
"""

LISTEN_LINKS = """
const done = arguments[arguments.length - 1];
window.__links = 0;
window.__lt.listen('link', () => { window.__links += 1; }).then(() => done(true), () => done(false));
"""

# Records what the page's own take_pending_link calls answer.
RECORD_TAKES = """
window.__takes = [];
const original = window.fetch;
window.fetch = function (input) {
  const answer = original.apply(this, arguments);
  if (String(input).endsWith('/take_pending_link'))
    answer.then((r) => r.clone().json()).then((v) => window.__takes.push(v), () => {});
  return answer;
};
"""


def read(path):
    try:
        with open(path, encoding='utf-8') as f:
            return f.read()
    except OSError:
        return None


def launcher_env(root, state_home=None, extra_env=None):
    """The environment of a launcher whose folders are below `root`."""
    env = dict(os.environ)
    os.mkdir(os.path.join(root, 'run'), 0o700)
    env.update({
        # A home of its own: the launcher registers itself as the link handler there, and its
        # instance socket lives in its own runtime folder, apart from other runs.
        'HOME': root,
        'XDG_CONFIG_HOME': os.path.join(root, 'config'),
        'XDG_RUNTIME_DIR': os.path.join(root, 'run'),
        'XDG_DATA_HOME': os.path.join(root, 'data'),
        'XDG_STATE_HOME': state_home or os.path.join(root, 'state'),
        'LOOMTIDE_API_URL': 'http://127.0.0.1:9/api/',
        'LOOMTIDE_ACCOUNT_URL': 'http://127.0.0.1:9/account',
        'LOOMTIDE_UPDATER': 'off',
        'LOOMTIDE_INSTALL_ROOT': os.path.join(root, 'installs'),
    })
    for name, value in (extra_env or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


class Launcher:
    """One run of the launcher under WebDriver, in its own folders."""

    def __init__(self, app, state_home=None, extra_env=None):
        self.app = app
        # The launcher's web processes may still be writing their caches as the session ends.
        self.dir = tempfile.TemporaryDirectory(prefix='lt-launcher-', ignore_cleanup_errors=True)
        root = self.dir.name
        self.exit_file = os.path.join(root, 'exit-code')
        self.pid_file = os.path.join(root, 'pid')
        self.env = launcher_env(root, state_home, extra_env)
        state = self.env.get('XDG_STATE_HOME') or os.path.join(self.env['HOME'], '.local', 'state')
        self.log = os.path.join(state, IDENTIFIER, 'logs', 'loomtide.log')
        # WebKitWebDriver starts the "browser" itself; the wrapper keeps its exit code for us.
        wrapper = os.path.join(root, 'loomtide-wrapper')
        with open(wrapper, 'w') as f:
            f.write(f'#!/bin/sh\n"{app}" "$@" &\necho $! > "{self.pid_file}"\nwait $!\n'
                    f'echo $? > "{self.exit_file}"\n')
        os.chmod(wrapper, stat.S_IRWXU)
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
        # A command answers in milliseconds; a machine under heavy load can starve the page for
        # many seconds, and a timed-out script is a failed step, not a slow one.
        self.driver.set_script_timeout(120)
        assert wait_until(lambda: self.driver.execute_script('return !!window.__lt')), \
            'the page did not load'

    def call(self, command, args=None):
        return self.driver.execute_async_script(INVOKE, command, args if args is not None else {})

    def second_launch(self, *args, env=None):
        """Starts the launcher again, in this one's environment or `env`; its exit code."""
        return subprocess.run([self.app, *args], env=env or self.env, timeout=20).returncode

    def quit_app(self):
        # The answer may never reach the page: the process ends while answering.
        try:
            self.driver.execute_script("window.__lt.invoke('quit_app', {}); return true;")
        except WebDriverException:
            pass

    def exit_code(self, timeout=15.0):
        text = wait_until(lambda: read(self.exit_file), timeout=timeout)
        return int(text) if text else None

    def pid(self):
        text = wait_until(lambda: read(self.pid_file))
        return int(text) if text else None

    def close(self):
        text = read(self.pid_file)
        try:
            self.driver.quit()
        except Exception:
            pass
        # Gone before anything else starts: while it ran, a launcher started on the same data
        # folder would hand its launch over to it and end.
        if text and text.strip().isdigit():
            pid = int(text)

            def ended():
                stat = read(f'/proc/{pid}/stat')
                return stat is None or stat.rsplit(')', 1)[1].split()[0] == 'Z'
            if not wait_until(ended, timeout=30):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
                wait_until(ended, timeout=10)
        # WebKit's own processes may still write their last files after the launcher is gone.
        wait_until(lambda: not shutil.rmtree(self.dir.name, ignore_errors=True)
                   and not os.path.exists(self.dir.name), timeout=10)
        self.dir.cleanup()


def has_gpu():
    """Whether a DRM render node is there to open, as the launcher decides it."""
    for node in glob.glob('/dev/dri/renderD*'):
        try:
            os.close(os.open(node, os.O_RDWR | os.O_CLOEXEC))
            return True
        except OSError:
            pass
    return False


def writable_code(pid):
    """The anonymous mappings of `pid` that are writable and executable at once (where a JIT
    writes the code it runs)."""
    try:
        with open(f'/proc/{pid}/maps') as f:
            lines = f.read().splitlines()
    except FileNotFoundError:  # ended since it was listed
        return []
    return [line for line in lines
            if len(line.split()) < 6 and 'w' in line.split()[1] and 'x' in line.split()[1]]



class Launch(unittest.TestCase):
    def setUp(self):
        self.launcher = Launcher(APP)
        self.addCleanup(self.launcher.close)

    def test_first_log_lines_name_the_build_and_the_servers(self):
        lines = wait_until(lambda: (read(self.launcher.log) or '').splitlines()[:2])
        stamp = r'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z'
        self.assertRegex(lines[0], '^' + stamp +
                         r'  INFO app: Loomtide 0\.2\.6 \(release\) on .+ \(x86_64, native\) '
                         'starting$')
        self.assertRegex(lines[1], '^' + stamp + '  INFO app: API server http://127.0.0.1:9/api, '
                         'account site http://127.0.0.1:9/account$')

    def test_commands_answer_through_the_page(self):
        call = self.launcher.call
        self.assertEqual(call('helper_approval'), {'ok': False})
        self.assertEqual(call('take_pending_link'), {'ok': None})
        self.assertEqual(call('Login'), {'err': 'Command Login not found'})
        self.assertEqual(call('install_product'), {
            'err': 'invalid args `slug` for command `install_product`: '
                   'command install_product missing required key slug'})
        self.assertEqual(call('set_channel', {'slug': 'tandrel', 'channel': 'Stable'}), {
            'err': 'invalid args `channel` for command `set_channel`: unknown variant `Stable`, '
                   'expected one of `stable`, `beta`, `internal`'})
        self.assertEqual(call('verify_product', {'slug': 'tandrel'}), {
            'err': {'code': 'not_installed', 'message': 'not installed'}})
        self.assertEqual(call('install_product', {'slug': '../x'}), {
            'err': {'code': 'bad_product', 'message': 'invalid product id'}})
        self.assertEqual(call('open_web_page', {'path': 'account'}), {
            'err': {'code': 'invalid_path', 'message': "path must start with '/'"}})

    def test_second_launch_hands_over_its_link(self):
        self.assertTrue(self.launcher.driver.execute_async_script(LISTEN_LINKS))
        self.launcher.driver.execute_script(RECORD_TAKES)
        self.assertEqual(self.launcher.second_launch('loomtide://product/guild'), 0)
        self.assertTrue(wait_until(lambda: self.launcher.driver.execute_script(
            'return window.__links')), 'no "link" event reached the page')
        # The page takes the link itself when it hears the event.
        takes = wait_until(lambda: [t for t in self.launcher.driver.execute_script(
            'return window.__takes') if t is not None])
        self.assertEqual(takes, [{'kind': 'product', 'slug': 'tandrel'}])
        self.assertEqual(self.launcher.call('take_pending_link'), {'ok': None})

        # Two arguments, or none: no link is taken, the running launcher only comes forward.
        self.assertEqual(self.launcher.second_launch('loomtide://updates', 'extra'), 0)
        self.assertEqual(self.launcher.second_launch(), 0)
        self.assertEqual(self.launcher.call('take_pending_link'), {'ok': None})
        self.assertIn('INFO links: opening link loomtide://product/tandrel', read(self.launcher.log))

    def test_the_desktop_hands_links_to_the_running_launcher(self):
        # A browser hands a loomtide:// link to whatever the desktop names as its handler.
        env = self.launcher.env
        entry = IDENTIFIER + '.url-handler.desktop'
        self.assertTrue(wait_until(lambda: os.path.exists(
            os.path.join(env['XDG_DATA_HOME'], 'applications', entry))), 'no handler registered')
        self.assertIn(f'x-scheme-handler/loomtide={entry}',
                      read(os.path.join(env['XDG_CONFIG_HOME'], 'mimeapps.list')))
        self.assertTrue(self.launcher.driver.execute_async_script(LISTEN_LINKS))
        self.assertEqual(subprocess.run(['gio', 'open', 'loomtide://library'], env=env,
                                        timeout=20).returncode, 0)
        self.assertTrue(wait_until(lambda: self.launcher.driver.execute_script(
            'return window.__links')), 'the link did not reach the running launcher')
        self.assertTrue(wait_until(lambda: 'loomtide://library' in (read(self.launcher.log) or '')))

    def test_sign_in_link_reaches_the_browser_sign_in(self):
        listen = """
        const done = arguments[arguments.length - 1];
        window.__sign_ins = [];
        window.__lt.listen('browser-sign-in', (e) => window.__sign_ins.push(e.payload))
          .then(() => done(true), () => done(false));
        """
        self.assertTrue(self.launcher.driver.execute_async_script(listen))
        link = 'loomtide://auth?code=' + 'c' * 20 + '&state=' + 's' * 20
        self.assertEqual(self.launcher.second_launch(link), 0)
        results = wait_until(lambda: self.launcher.driver.execute_script(
            'return window.__sign_ins'))
        # No sign-in was started here, so the one the link finishes is refused; never stored.
        self.assertEqual(results, [{
            'status': 'failed', 'code': 'no_browser_sign_in',
            'message': 'No browser sign-in is waiting. Choose Sign in with your browser again.'}])
        self.assertEqual(self.launcher.call('take_pending_link'), {'ok': None})
        self.assertIn('INFO links: opening link loomtide://auth (browser sign-in)',
                      read(self.launcher.log))

    @unittest.skipUnless(BUILD_UI, 'the placeholder page has no sign-in screen')
    def test_page_shows_the_sign_in_screen_of_this_version(self):
        driver = self.launcher.driver
        self.assertEqual(driver.title, 'Loomtide')
        # Nobody is signed in. The card fades in; WebDriver reads no text while it is still
        # transparent.
        self.assertTrue(wait_until(lambda: [e.text for e in driver.find_elements(
            By.CSS_SELECTOR, 'h1')] == ['Sign in']), 'the sign-in screen did not show')
        self.assertEqual(self.launcher.call('plugin:app|version'), {'ok': '0.2.6'})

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
        driver = self.launcher.driver
        self.assertFalse(driver.execute_script(script))
        violations = wait_until(lambda: driver.execute_script('return window.__violations'))
        self.assertTrue(any(v.startswith('script-src') for v in violations), violations)

    def test_quit_app_ends_with_zero(self):
        self.launcher.quit_app()
        self.assertEqual(self.launcher.exit_code(), 0)
        self.assertIn('quitting with downloads in progress (confirmed)', read(self.launcher.log))

    def test_closing_the_window_with_nothing_busy_ends_with_zero(self):
        send_close_request('Loomtide')
        self.assertEqual(self.launcher.exit_code(), 0)


LISTEN_QUIT = """
const done = arguments[arguments.length - 1];
window.__confirm = [];
window.__lt.listen('confirm-quit', (e) => window.__confirm.push(e.payload))
  .then(() => done(true), () => done(false));
"""


LISTEN_SIGNED_OUT = """
const done = arguments[arguments.length - 1];
window.__signedOut = [];
window.__lt.listen('signed-out', (e) => window.__signedOut.push(e.payload))
  .then(() => done(true), () => done(false));
"""


class Library(unittest.TestCase):
    def test_library_state_answers_a_snapshot(self):
        launcher = Launcher(APP)
        self.addCleanup(launcher.close)
        # Where each format goes, for the product page: every target below the install root.
        installs = launcher.env['LOOMTIDE_INSTALL_ROOT']
        folders = {target: os.path.join(installs, target)
                   for target in ('Applications', 'VST3', 'Components', 'CLAP', 'Support', 'OBS')}
        self.assertEqual(launcher.call('library_state'), {'ok': {
            'platform': 'windows', 'installed': [], 'downloads': [], 'prefs': {}, 'detected': {},
            'needs_repair': [], 'settings': {'auto_update': False},
            'install_folders': {'targets': folders, 'app_dir_bases': {
                'ProgramFiles': folders['Applications'],
                'LocalAppDataPrograms': folders['Applications']}}}})
        # Signed out, a job ends as a failed row at once, before any request.
        self.assertEqual(launcher.call('install_product', {'slug': 'tandrel'}), {'ok': None})
        rows = wait_until(lambda: [r for r in launcher.call('library_state')['ok']['downloads']
                                   if r['error']])
        self.assertEqual(rows[0]['error'], "you're signed out")
        self.assertIn('WARN ui: tandrel: install failed after', read(launcher.log))

    def test_quit_guard_sees_an_active_row(self):
        launcher = Launcher(STAND_IN_RUNNER_APP)
        self.addCleanup(launcher.close)
        self.assertTrue(launcher.driver.execute_async_script(LISTEN_QUIT))
        self.assertEqual(launcher.call('install_product', {'slug': 'tandrel'}), {'ok': None})
        row = wait_until(lambda: [r for r in launcher.call('library_state')['ok']['downloads']
                                  if r['phase'] == 'preparing'])
        self.assertEqual(row[0]['slug'], 'tandrel')

        send_close_request('Loomtide')
        asked = wait_until(lambda: launcher.driver.execute_script('return window.__confirm'))
        self.assertEqual(asked, [['tandrel']])
        self.assertIsNone(launcher.exit_code(timeout=1.0))  # the window stays open

        # Paused, the row is no longer busy and the window closes.
        self.assertEqual(launcher.call('cancel_download', {'slug': 'tandrel'}), {'ok': None})
        self.assertTrue(wait_until(lambda: [r for r in launcher.call('library_state')['ok'][
            'downloads'] if r['paused']]))
        self.assertIn('INFO library: tandrel: pause requested', read(launcher.log))
        send_close_request('Loomtide')
        self.assertEqual(launcher.exit_code(), 0)


    def test_a_sign_out_stops_the_waiting_jobs_and_says_why(self):
        launcher = Launcher(STAND_IN_RUNNER_APP)
        self.addCleanup(launcher.close)
        self.assertTrue(launcher.driver.execute_async_script(LISTEN_SIGNED_OUT))
        for slug in ('tandrel', 'dune', 'brisk'):
            self.assertEqual(launcher.call('install_product', {'slug': slug}), {'ok': None})
        self.assertTrue(wait_until(lambda: [r for r in launcher.call('library_state')['ok'][
            'downloads'] if r['phase'] == 'preparing']))

        self.assertEqual(launcher.call('logout'), {'ok': None})
        # The two that waited stop there and say why (Retry queues them again); the one under way
        # goes on. Nobody rejected a session: not a word of that, in the log or to the page.
        rows = {r['slug']: (r['phase'], r['error'])
                for r in launcher.call('library_state')['ok']['downloads']}
        stopped = 'stopped when you signed out; choose Retry to carry on'
        self.assertEqual(rows, {'tandrel': ('preparing', None), 'dune': ('queued', stopped),
                                'brisk': ('queued', stopped)})
        log = read(launcher.log)
        self.assertIn('INFO library: stopped the queued jobs of dune, brisk: you signed out', log)
        self.assertEqual(launcher.call('cancel_download', {'slug': 'tandrel'}), {'ok': None})
        self.assertTrue(wait_until(lambda: [r for r in launcher.call('library_state')['ok'][
            'downloads'] if r['paused']]))
        self.assertNotIn('session ended', read(launcher.log))
        self.assertEqual(launcher.driver.execute_script('return window.__signedOut'), [])


class StartedAsUsersStartIt(unittest.TestCase):
    """Without WebDriver: the view paints as it does for a user, without compositing when the
    machine has no GPU (WebDriver's views keep it)."""

    def test_the_window_shows_the_page_and_closes(self):
        folder = tempfile.TemporaryDirectory(prefix='lt-launcher-', ignore_cleanup_errors=True)
        self.addCleanup(folder.cleanup)
        process = subprocess.Popen([APP], env=launcher_env(folder.name), start_new_session=True)
        self.addCleanup(self.end, process)
        screen = Screen()
        self.addCleanup(screen.close)

        def page_drawn():
            # More than the bare background the window has before the page paints.
            area = screen.window('Loomtide')
            return area and screen.drawn(area, b'\x17\x17\x17')

        self.assertTrue(wait_until(page_drawn, timeout=30), 'the window showed only its background')
        if not has_gpu():
            # Painting on the CPU, the launcher has no use for a GL driver.
            with open(f'/proc/{process.pid}/maps') as f:
                maps = f.read()
            drivers = ('swrast_dri', 'libLLVM', 'libEGL_mesa', 'libGLX_mesa')
            self.assertEqual([d for d in drivers if d in maps], [])
        # The page runs on the script interpreter: no process of the launcher's holds a JIT's
        # writable code.
        processes = process_tree(process.pid)
        self.assertGreaterEqual(len(processes), 2, 'no web process below the launcher')
        self.assertEqual({p: found for p in processes if (found := writable_code(p))}, {})
        send_close_request('Loomtide')
        self.assertEqual(process.wait(timeout=15), 0)

    @staticmethod
    def end(process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


class WithAndWithoutARuntimeFolder(unittest.TestCase):
    """`su - user`, `sudo -u user` and sessions without logind have no XDG_RUNTIME_DIR: a start
    from one of them while the launcher of a desktop session runs, or the other way round, is
    handed to the running launcher. One launcher works on one data folder, whatever else the
    environment says, and no folder of the user's is changed for it."""

    def test_starts_with_and_without_a_runtime_folder_give_one_launcher(self):
        home = tempfile.TemporaryDirectory(prefix='lt-home-', ignore_cleanup_errors=True)
        self.addCleanup(home.cleanup)
        cache = os.path.join(home.name, '.cache')
        os.mkdir(cache)
        os.chmod(cache, 0o755)
        runtime = os.path.join(home.name, 'run')
        os.mkdir(runtime, 0o700)

        def modes():
            return {path: oct(stat.S_IMODE(os.stat(path).st_mode))
                    for path in (home.name, cache)}

        before = modes()
        for first_has_one in (True, False):
            with self.subTest(first_has_a_runtime_folder=first_has_one):
                own = {'HOME': home.name}
                if not first_has_one:
                    own['XDG_RUNTIME_DIR'] = None
                first = Launcher(APP, extra_env=own)
                self.addCleanup(first.close)
                self.assertEqual(first.call('take_pending_link'), {'ok': None})
                other = dict(first.env)
                if first_has_one:
                    other.pop('XDG_RUNTIME_DIR')
                else:
                    other['XDG_RUNTIME_DIR'] = runtime
                # The other start hands its link over and ends; the running launcher opens it.
                self.assertEqual(first.second_launch('loomtide://updates', env=other), 0)
                self.assertTrue(wait_until(lambda: 'INFO links: opening link loomtide://updates'
                                           in (read(first.log) or '')), read(first.log))
                first.quit_app()
                self.assertEqual(first.exit_code(), 0)
                first.close()
        self.assertEqual(modes(), before)


class UnwritableLogFolder(unittest.TestCase):
    def test_launcher_starts_without_a_log_file(self):
        blocker = tempfile.NamedTemporaryFile(prefix='lt-not-a-folder-')
        self.addCleanup(blocker.close)
        # The log folder would be below a plain file: it cannot be made.
        launcher = Launcher(APP, state_home=blocker.name)
        self.addCleanup(launcher.close)
        self.assertEqual(launcher.call('take_pending_link'), {'ok': None})
        self.assertEqual(launcher.call('reveal_log_file'), {
            'err': {'code': 'no_log', 'message': "there's no log file yet"}})
        launcher.quit_app()
        self.assertEqual(launcher.exit_code(), 0)


class HomesThatCantLockOrBind(unittest.TestCase):
    """A network home whose lock manager can't be reached answers ENOLCK to every lock; sshfs
    can't hold a socket. The launcher starts all the same, says so in its log, and a second
    start still hands over to it."""

    def test_the_launcher_starts_and_stays_one_per_data_folder(self):
        instance = f'/{IDENTIFIER}/instance'
        cases = [
            ('locks answer ENOLCK', {'LT_SHIM_LOCKS': 'enolck'},
             f"the file system of {{data}}{instance} can't lock files (No locks available)"),
            ('sockets answer EPERM', {'LT_SHIM_BIND': 'eperm'},
             f"couldn't make the socket {{data}}{instance}/instance (Operation not permitted)"),
        ]
        for name, shim, said in cases:
            with self.subTest(name):
                env = {'LD_PRELOAD': HOME_SHIM, 'LT_SHIM_UNDER': instance, **shim}
                launcher = Launcher(APP, extra_env=env)
                self.addCleanup(launcher.close)
                self.assertEqual(launcher.call('take_pending_link'), {'ok': None})
                data = launcher.env['XDG_DATA_HOME']
                self.assertIn(said.format(data=data), read(launcher.log))
                self.assertEqual(launcher.second_launch('loomtide://updates'), 0)
                self.assertTrue(wait_until(lambda: 'INFO links: opening link loomtide://updates'
                                           in (read(launcher.log) or '')), read(launcher.log))
                launcher.quit_app()
                self.assertEqual(launcher.exit_code(), 0)
                launcher.close()


class ADamagedInstanceFolder(unittest.TestCase):
    """What is left where the instance folder goes: the launcher puts right what is this user's
    and starts, saying so in its log; what it can't put right it shows in a window and in its
    log, naming the folder and what to do."""

    def data_home(self, leave):
        folder = tempfile.TemporaryDirectory(prefix='lt-data-', ignore_cleanup_errors=True)
        self.addCleanup(folder.cleanup)
        data = os.path.join(folder.name, IDENTIFIER)
        os.makedirs(data, 0o700)
        leave(os.path.join(data, 'instance'))
        return folder.name

    def test_what_this_user_left_is_put_right(self):
        def loose(path):
            os.mkdir(path)
            os.chmod(path, 0o755)

        def link(path):
            os.mkdir(path + '-elsewhere')
            os.symlink(path + '-elsewhere', path)

        def file(path):
            with open(path, 'w') as f:
                f.write('kept')

        cases = [('a folder copied with cp -r', loose, 'it is now this user\'s alone'),
                 ('a link', link, '(a link), which was in the way'),
                 ('a file', file, 'was not a folder; moved aside as')]
        for name, leave, said in cases:
            with self.subTest(name):
                home = self.data_home(leave)
                launcher = Launcher(APP, extra_env={'XDG_DATA_HOME': home})
                self.addCleanup(launcher.close)
                self.assertEqual(launcher.call('take_pending_link'), {'ok': None})
                instance = os.path.join(home, IDENTIFIER, 'instance')
                log = read(launcher.log)
                self.assertIn(instance, log)
                self.assertIn(said, log)
                st = os.lstat(instance)
                self.assertTrue(stat.S_ISDIR(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
                launcher.quit_app()
                self.assertEqual(launcher.exit_code(), 0)
                launcher.close()

    def test_what_it_cant_put_right_is_shown_in_a_window_and_logged(self):
        # A file where the data folder goes: the launcher can't know what it is, so it is left.
        folder = tempfile.TemporaryDirectory(prefix='lt-data-', ignore_cleanup_errors=True)
        self.addCleanup(folder.cleanup)
        data = os.path.join(folder.name, IDENTIFIER)
        with open(data, 'w') as f:
            f.write('kept')
        root = tempfile.TemporaryDirectory(prefix='lt-launcher-', ignore_cleanup_errors=True)
        self.addCleanup(root.cleanup)
        env = launcher_env(root.name)
        env['XDG_DATA_HOME'] = folder.name
        why = (f'the data folder {data} is not a folder; move it away, or set XDG_DATA_HOME to a '
               'folder of your own, and start again')
        log = os.path.join(env['XDG_STATE_HOME'], IDENTIFIER, 'logs', 'loomtide.log')
        title = "Loomtide can't start"
        # Without a display: the log and the error output say why.
        quiet = dict(env)
        quiet.pop('DISPLAY', None)
        quiet.pop('WAYLAND_DISPLAY', None)
        ended = subprocess.run([APP], env=quiet, capture_output=True, text=True, timeout=60)
        self.assertEqual(ended.returncode, 101)
        self.assertIn(why, ended.stderr)
        self.assertIn(f'ERROR app: {title}: {why}', read(log))
        # With one: a window says it, until the user closes it.
        process = subprocess.Popen([APP], env=env, start_new_session=True)
        self.addCleanup(StartedAsUsersStartIt.end, process)
        screen = Screen()
        self.addCleanup(screen.close)
        self.assertTrue(wait_until(lambda: screen.window(title), timeout=30), 'no window')
        self.assertIsNone(process.poll())
        send_close_request(title)
        self.assertEqual(process.wait(timeout=15), 101)


if __name__ == '__main__':
    (APP, STAND_IN_RUNNER_APP, HOME_SHIM), rest = command_line.take(sys.argv[1:], 3, __doc__)
    command_line.run_tests(rest)
