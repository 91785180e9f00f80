#!/usr/bin/python3
"""A user's way through the whole launcher, against the development server and its sample
products on 127.0.0.1 (run under xvfb-run, inside a private keyring session).

    journey_test.py <loomtide> <loomtide-devserver> <sample data folder> <screenshot folder>
                    <loomtide-publish>

One launcher and one server serve every step, in order: each step starts from where the one
before left the launcher, as a user's session would. A screenshot of each step is saved in the
screenshot folder.
"""
import html
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
from steps import StepsInOrder  # noqa: E402
from launcher_test import IDENTIFIER, Launcher, read, wait_until  # noqa: E402
import publishing  # noqa: E402

from selenium.common.exceptions import (  # noqa: E402
    ElementNotInteractableException, StaleElementReferenceException)
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

APP = DEVSERVER = SAMPLE_DATA = SHOTS = PUBLISH = None  # from the command line (see the end)
EMAIL, PASSWORD, DISPLAY_NAME = 'ada@example.com', 'tidepool', 'Ada'
CHUNK_RATE = 2_000_000  # bytes a second: Tidewell's first install downloads for about 3 s

# Follows the launcher's events the way the page does, keeping every payload for the test.
LISTEN = """
const done = arguments[arguments.length - 1];
window.__seen = window.__seen || {};
window.__seen[arguments[0]] = [];
window.__lt.listen(arguments[0], (e) => window.__seen[arguments[0]].push(e.payload))
  .then(() => done(true), () => done(false));
"""

# Waits until the page has settled: fonts in, the pictures in view loaded, entrances (fades, the
# title's rise) ended, and two frames drawn after that.
SETTLED = """
const done = arguments[arguments.length - 1];
(async () => {
  await document.fonts.ready;
  const loading = (i) => !i.complete && i.getBoundingClientRect().top < innerHeight;
  while ([...document.images].some(loading)) await new Promise((ok) => setTimeout(ok, 50));
  await Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {})));
  await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
})().then(() => done(true), (e) => done(String(e)));
"""

# A drawn screen has text and pictures: far more colours below the top bar than a blank one.
DRAWN_COLOURS = 32

# Notes each text the job widget's tooltip takes (None while there is no widget).
WATCH_WIDGET = """
window.__widget = [];
const note = () => {
  const widget = document.querySelector('[data-testid="job-widget"]');
  const title = widget ? widget.getAttribute('title') : null;
  if (window.__widget[window.__widget.length - 1] !== title) window.__widget.push(title);
};
new MutationObserver(note).observe(document.body,
  { subtree: true, childList: true, attributes: true, attributeFilter: ['title'] });
note();
"""


# Where the keyboard is and whether the user can see it there: the focused control and its name,
# whether it draws its focus ring, and whether it lies wholly (ring included) in the window and
# its scrolling area.
FOCUS_SEEN = """
const e = document.activeElement;
const style = getComputedStyle(e);
const box = e.getBoundingClientRect();
const area = (e.closest('main') || document.documentElement).getBoundingClientRect();
const ring = style.outlineStyle === 'solid' && style.outlineWidth === '2px';
const out = ring ? 4 : 0;
return [e.tagName + ' ' + (e.getAttribute('aria-label') || e.textContent).replace(/\\s+/g, ' ').trim(),
        ring,
        box.height > 0 && box.top - out >= Math.max(0, area.top)
          && box.bottom + out <= Math.min(innerHeight, area.bottom)];
"""


class DevServer:
    def __init__(self, data):
        # Chunks go out slowly enough for a download to be seen in progress.
        self.process = subprocess.Popen([DEVSERVER, '--data', data, '--chunk-rate',
                                         str(CHUNK_RATE)], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        assert line.startswith('listening on http://127.0.0.1:'), line
        self.url = line[len('listening on '):]

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def stand_in_browser(root):
    """Makes a program that takes the desktop's web links and only writes down each address,
    and names it the default browser for the folders below `root`."""
    visits = os.path.join(root, 'browser-visits')
    program = os.path.join(root, 'browser')
    with open(program, 'w') as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{visits}"\n')
    os.chmod(program, stat.S_IRWXU)
    apps = os.path.join(root, 'data', 'applications')
    os.makedirs(apps)
    with open(os.path.join(apps, 'lt-test-browser.desktop'), 'w') as f:
        f.write('[Desktop Entry]\nType=Application\nName=Test browser\n'
                f'Exec={program} %u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n')
    os.makedirs(os.path.join(root, 'config'))
    with open(os.path.join(root, 'config', 'mimeapps.list'), 'w') as f:
        f.write('[Default Applications]\nx-scheme-handler/http=lt-test-browser.desktop\n'
                'x-scheme-handler/https=lt-test-browser.desktop\n')
    return visits


class FormReader:
    """The named inputs of the one form of an HTML page."""

    def __init__(self, page):
        self.fields = {}
        for tag in re.findall(r'<input\b[^>]*>', page):
            name = re.search(r'name="([^"]*)"', tag)
            value = re.search(r'value="([^"]*)"', tag)
            if name:
                self.fields[html.unescape(name.group(1))] = \
                    html.unescape(value.group(1)) if value else ''
        action = re.search(r'<form\b[^>]*action="([^"]*)"', page)
        self.action = html.unescape(action.group(1)) if action else None


class Journey(StepsInOrder):
    """The steps run in the order of their names; each needs the ones before it."""

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SHOTS, ignore_errors=True)
        os.makedirs(SHOTS)
        cls.dir = tempfile.TemporaryDirectory(prefix='lt-journey-', ignore_cleanup_errors=True)
        root = cls.dir.name
        # A copy of the server's own: newer builds are published into it as the journey goes.
        cls.data = os.path.join(root, 'server-data')
        shutil.copytree(SAMPLE_DATA, cls.data)
        cls.server = DevServer(cls.data)
        cls.visits = stand_in_browser(root)
        cls.install_root = os.path.join(root, 'installs')
        cls.state_home = os.path.join(root, 'state')
        # Kept across restarts of the launcher, as a user's folders are.
        cls.env = {
            'LOOMTIDE_API_URL': cls.server.url,
            'LOOMTIDE_ACCOUNT_URL': cls.server.url,
            'LOOMTIDE_INSTALL_ROOT': cls.install_root,
            'XDG_CONFIG_HOME': os.path.join(root, 'config'),
            'XDG_DATA_HOME': os.path.join(root, 'data'),
        }
        cls.launcher = None
        cls.start_launcher()

    @classmethod
    def start_launcher(cls):
        if cls.launcher:
            cls.launcher.close()
        cls.launcher = Launcher(APP, state_home=cls.state_home, extra_env=cls.env)
        cls.driver = cls.launcher.driver

    @classmethod
    def tearDownClass(cls):
        if cls.launcher:
            cls.launcher.close()
        cls.server.close()
        cls.dir.cleanup()

    def step_failed(self):
        try:  # what the user saw when it went wrong
            self.driver.get_screenshot_as_file(os.path.join(SHOTS, f'failed-{self._testMethodName}.png'))
        except Exception:  # pylint: disable=broad-except
            pass

    # Helpers

    def shot(self, name):
        """Saves a screenshot once the screen has drawn its content, and checks that it has: a
        busy machine can take the picture before the web view paints."""
        path = os.path.join(SHOTS, name + '.png')
        # A wait that failed (an animation or the fonts gave up) is tried again, and said if it stays.
        settled = None
        for _ in range(3):
            settled = self.driver.execute_async_script(SETTLED)
            if settled is True:
                break
        self.assertIs(settled, True, f'{name}: the page never settled: {settled}')

        def drawn():
            self.driver.get_screenshot_as_file(path)
            # The part below the top bar (the whole window on the sign-in screen).
            colours = subprocess.run(['identify', '-format', '%k', f'{path}[100000x100000+0+64]'],
                                     capture_output=True, text=True, check=True).stdout
            return int(colours) >= DRAWN_COLOURS
        self.assertTrue(wait_until(drawn, timeout=10, step=0.25), f'{name}: nothing was drawn')

    def css(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def texts(self, selector):
        return [' '.join(e.get_attribute('textContent').split()) for e in self.css(selector)]

    def wait_for(self, selector, message, timeout=30.0):
        found = wait_until(lambda: [e for e in self.css(selector) if e.is_displayed()],
                           timeout=timeout)
        self.assertTrue(found, f'{message}\n--- log ---\n{read(self.launcher.log)}')
        return found[0]

    def button(self, text, within='body'):
        # By the text as written: the label face draws some of it in capitals.
        for element in self.css(f'{within} button'):
            if ' '.join(element.get_attribute('textContent').split()) == text \
                    and element.is_enabled() and element.is_displayed():
                return element
        return None

    def click(self, text, within='body'):
        def clicked():
            # A screen coming back may replace or cover the button between finding and
            # clicking it: find it again, as a user's next click would.
            try:
                element = self.button(text, within)
                if element is None:
                    return False
                element.click()
                return True
            except (StaleElementReferenceException, ElementNotInteractableException):
                return False
        self.assertTrue(wait_until(clicked, timeout=30), f'no button "{text}" to click')

    def press(self, *keys, shift=False):
        """Presses keys as a user does, on whatever has the focus (with Shift held)."""
        actions = ActionChains(self.driver)
        if shift:
            actions.key_down(Keys.SHIFT)
        actions.send_keys(*keys)
        if shift:
            actions.key_up(Keys.SHIFT)
        actions.perform()

    def focus_seen(self):
        return tuple(self.driver.execute_script(FOCUS_SEEN))

    def wait_focus(self, focused, message):
        """Waits until `focused` has the focus; it must be in view and draw its ring."""
        wait_until(lambda: self.focus_seen()[0] == focused)
        self.assertEqual(self.focus_seen(), (focused, True, True), message)

    def listen(self, event):
        self.assertTrue(self.driver.execute_async_script(LISTEN, event))

    def seen(self, event):
        return self.driver.execute_script('return window.__seen[arguments[0]]', event)

    def installed_record(self, slug):
        text = read(os.path.join(self.env['XDG_DATA_HOME'], IDENTIFIER, 'installed.json'))
        entries = json.loads(text) if text else []
        if isinstance(entries, dict):
            entries = list(entries.values())
        return next((e for e in entries if e.get('slug') == slug), None)

    def card(self, slug):
        return f'article[data-slug="{slug}"]'

    def status_of(self, slug):
        cards = self.css(self.card(slug))
        return cards[0].get_attribute('data-status') if cards else None

    def open_product(self, slug):
        self.driver.find_element(By.CSS_SELECTOR, 'header .brand').click()
        self.wait_for(f'{self.card(slug)}', 'the library did not come back')
        self.click('Details', self.card(slug))
        return self.wait_for(f'[data-route="product:{slug}"]', 'the product page did not open')

    def wait_idle(self, slug, timeout=120.0):
        """Waits until no downloads row of `slug` is left; answers the last snapshot."""
        def idle():
            state = self.launcher.call('library_state').get('ok')
            if state and not [r for r in state['downloads'] if r['slug'] == slug]:
                return state
            return None
        state = wait_until(idle, timeout=timeout, step=0.2)
        self.assertIsNotNone(state, f'{slug} stayed busy\n--- log ---\n{read(self.launcher.log)}')
        return state

    def assert_job_seen_to_its_end(self, slug):
        """The page was handed the job's row and then a library without it. A phase shorter than
        the page's turn (an update's download of two small files) is merged into the next
        snapshot when the page is behind, so which phases it saw depends on the machine."""
        self.assertTrue(self.phases(slug), 'the page never saw the job')
        self.assertTrue(wait_until(lambda: not [
            r for r in self.seen('library')[-1]['downloads'] if r['slug'] == slug]),
            'the page never saw the job end')

    def phases(self, slug):
        """The phases of `slug`'s row in the library events so far, repeats folded."""
        seen = []
        for snapshot in self.seen('library') or []:
            for row in snapshot['downloads']:
                if row['slug'] == slug and not row['error'] and (not seen or seen[-1] != row['phase']):
                    seen.append(row['phase'])
        return seen

    def sign_in_screen(self):
        screen = self.wait_for('[data-testid="sign-in"]', 'the sign-in screen did not show')
        # The card fades in; WebDriver reads no text while it is still transparent.
        self.assertTrue(wait_until(lambda: self.texts('[data-testid="sign-in"] h1') == ['Sign in']),
                        self.texts('[data-testid="sign-in"] h1'))
        return screen

    def library_screen(self):
        self.wait_for('[data-testid="library"] article[data-slug]',
                      'the library showed no products')
        self.assertTrue(wait_until(lambda: self.texts('[data-testid="library"] h1') ==
                                   [f'Welcome back, {DISPLAY_NAME}.']))

    # Steps

    def test_01_sign_in_with_a_password(self):
        self.sign_in_screen()
        self.css('[data-testid="sign-in"] input[type="email"]')[0].send_keys(EMAIL)
        self.css('[data-testid="sign-in"] input[type="password"]')[0].send_keys(PASSWORD)
        self.shot('01-sign-in')
        self.click('Sign in', '[data-testid="sign-in"] form')
        self.wait_for('[data-testid="shell"]', 'the signed-in frame did not show')
        self.assertEqual(self.launcher.call('current_user')['ok']['email'], EMAIL)
        self.assertIn(f'INFO account: signed in as {EMAIL} (role user)',
                      read(self.launcher.log))

    def test_02_library_shows_the_sample_catalogue(self):
        self.library_screen()
        cards = wait_until(lambda: [(c.get_attribute('data-slug'), c.get_attribute('data-status'))
                                    for c in self.css('article[data-slug]')
                                    if c.get_attribute('data-status')])
        # Owned products by kind (applications, then plug-ins), then the rest of the catalogue;
        # nothing is installed yet.
        self.assertEqual(cards, [('tidewell', 'not_installed'), ('brinefold', 'not_installed'),
                                 ('kelpline', 'not_installed'), ('shoalmere', 'unowned')])
        names = self.texts('article[data-slug] h3')
        self.assertEqual(names, ['Tidewell', 'Brinefold', 'Kelpline', 'Shoalmere'])
        self.shot('02-library')

    def test_10_install_and_watch_the_job_widget(self):
        self.listen('library')
        # Every state the top bar's job widget takes on, as drawn.
        self.driver.execute_script(WATCH_WIDGET)
        self.click('Install', self.card('tidewell'))
        # Part way: the widget counts the download up in per cent.
        partway = wait_until(lambda: [
            w for w in self.css('[data-testid="job-widget"] .state')
            if re.fullmatch(r'[1-9][0-9]?%', w.get_attribute('data-text') or '')],
            timeout=30, step=0.05)
        self.assertTrue(partway, read(self.launcher.log))
        self.shot('10-downloading')
        state = self.wait_idle('tidewell')
        record = self.installed_record('tidewell')
        self.assertIsNotNone(record, read(self.launcher.log))
        self.assertEqual((record['version'], record['channel']), ('1.0.0', 'stable'))
        self.assertEqual([p['slug'] for p in state['installed']], ['tidewell'])
        exe = os.path.join(self.install_root, 'Applications', 'Tidewell', 'Tidewell.exe')
        self.assertTrue(os.access(exe, os.X_OK), exe)

        # The row went through the job's phases in order, and the widget followed it.
        # (verifying: the files already on disk are checked before anything is fetched) States
        # that come while the page is busy are merged, so a short phase may never reach it; the
        # download, which the widget was seen counting, did.
        order = ['queued', 'preparing', 'verifying', 'downloading', 'installing']
        phases = self.phases('tidewell')
        self.assertEqual(phases, sorted(phases, key=order.index), phases)
        self.assertIn('downloading', phases)
        # The page is handed at most five states a second: the one without the row may come a
        # moment after the launcher went idle.
        wait_until(lambda: self.driver.execute_script('return window.__widget[window.__widget.length - 1] === null'),
                   timeout=10, step=0.05)
        drawn = self.driver.execute_script('return window.__widget')
        # Absent, then the row's phases as they came, then absent again once the job ended.
        self.assertEqual((drawn[0], drawn[-1]), (None, None), drawn)
        words = [t.removeprefix('Tidewell: ') for t in drawn[1:-1]]
        self.assertTrue(words, drawn)
        self.assertEqual(words, sorted(words, key=order.index), drawn)
        self.assertTrue(wait_until(lambda: self.status_of('tidewell') == 'installed'))
        self.shot('10-installed')

    def test_11_switch_to_beta_and_update(self):
        page = '[data-route="product:tidewell"]'
        self.open_product('tidewell')
        chooser = self.wait_for(f'{page} [aria-label="Release channel"]', 'no channel chooser')
        self.assertEqual([' '.join(b.get_attribute('textContent').split())
                          for b in chooser.find_elements(By.CSS_SELECTOR, 'button, label')],
                         ['Stable', 'Beta'])
        # From the keyboard: the group is one tab stop, the chosen channel, and an arrow chooses
        # the next one.
        stops = self.driver.execute_script(
            'return [...arguments[0].querySelectorAll("[role=radio]")].map((r) => r.tabIndex)',
            chooser)
        self.assertEqual(stops, [0, -1])
        self.driver.execute_script('arguments[0].querySelector("[aria-checked=true]").focus()',
                                   chooser)
        self.press(Keys.ARROW_RIGHT)
        self.wait_focus('BUTTON Beta', 'the arrow did not move to Beta')
        # Choosing a channel queues nothing: the newer beta build waits for "Update".
        self.assertTrue(wait_until(lambda: self.button('Update to 1.1.0', page)),
                        read(self.launcher.log))
        self.assertEqual(self.installed_record('tidewell')['version'], '1.0.0')
        self.shot('11-beta-chosen')
        self.listen('library')
        self.click('Update to 1.1.0', page)
        self.wait_idle('tidewell')
        record = self.installed_record('tidewell')
        self.assertEqual((record['version'], record['channel']), ('1.1.0', 'beta'))
        presets = os.path.join(self.install_root, 'Support', 'Tidewell', 'Presets')
        self.assertEqual(sorted(os.listdir(presets)), ['Neap Tide.tidepreset',
                                                       'Spring Tide.tidepreset'])
        self.assert_job_seen_to_its_end('tidewell')
        self.assertTrue(wait_until(lambda: self.button('Launch', page)))
        self.shot('11-updated-to-beta')

    def test_12_verify_repairs_a_damaged_file(self):
        page = '[data-route="product:tidewell"]'
        preset = os.path.join(self.install_root, 'Support', 'Tidewell', 'Presets',
                              'Spring Tide.tidepreset')
        with open(preset, 'wb') as f:
            f.write(b'tide=damaged\n')
        self.listen('library')
        self.click('Verify', page)
        self.wait_idle('tidewell')
        with open(preset, 'rb') as f:
            self.assertEqual(f.read(), b'tide=spring\n')
        self.assert_job_seen_to_its_end('tidewell')
        self.assertEqual(self.installed_record('tidewell')['version'], '1.1.0')
        self.shot('12-verified')

    def test_13_launch_then_start_again(self):
        installed = self.installed_record('tidewell')['version']
        self.open_product('tidewell')
        self.shot('13-product-page')
        self.click('Launch', '[data-route="product:tidewell"]')
        launches = os.path.join(self.state_home, 'Tidewell', 'launches.log')
        line = wait_until(lambda: read(launches), timeout=30)
        self.assertIsNotNone(line, read(self.launcher.log))
        version, folder, _ = line.splitlines()[0].split('\t')
        self.assertEqual(version, installed)
        self.assertEqual(os.path.realpath(folder),
                         os.path.realpath(os.path.join(self.install_root, 'Applications',
                                                       'Tidewell')))
        # With nothing left to download, the launcher steps aside for the application.
        self.assertEqual(self.launcher.exit_code(timeout=30), 0, read(self.launcher.log))
        self.assertIn('quitting after launching Tidewell', read(self.launcher.log))

        # The next start finds the user still signed in and the product installed.
        Journey.start_launcher()
        self.library_screen()
        self.assertTrue(wait_until(lambda: self.status_of('tidewell') == 'installed'))

    def test_14_uninstall(self):
        page = self.open_product('tidewell')
        # From the keyboard, far down the page: the question takes the keyboard to "Cancel".
        row = self.css('[data-testid="uninstall-row"]')[0]
        self.driver.execute_script('arguments[0].querySelector("button").focus()', row)
        self.press(Keys.ENTER)
        # The confirmation asks again, with its own "Uninstall".
        self.assertTrue(wait_until(lambda: 'Uninstall Tidewell from this computer?' in
                                   ' '.join(page.get_attribute('textContent').split())))
        self.wait_focus('BUTTON Cancel', 'the question did not take the keyboard to Cancel')
        self.shot('14-uninstall-confirmation')
        self.press(Keys.TAB, shift=True)
        self.wait_focus('BUTTON Uninstall', 'Shift+Tab did not reach Uninstall')
        self.press(Keys.ENTER)
        # Under way there is nothing to cancel; when it is done, the keyboard stays on the page.
        # The row is drawn anew as the job moves on, and goes when it ends: read it afresh.
        def row_text():
            try:
                return ' '.join(r.get_attribute('textContent')
                                for r in self.css('[data-testid="uninstall-row"]'))
            except StaleElementReferenceException:
                return ''
        self.assertTrue(wait_until(lambda: 'Uninstalling Tidewell…' in row_text() or
                                   self.installed_record('tidewell') is None))
        self.assertNotIn('Cancel', row_text())
        self.assertTrue(wait_until(lambda: self.installed_record('tidewell') is None, timeout=60),
                        read(self.launcher.log))
        self.assertTrue(wait_until(lambda: not self.css('.maintenance')))
        # The keyboard goes on from the product's own button, and the outcome is read out.
        self.assertTrue(wait_until(lambda: self.focus_seen()[0].startswith('BUTTON Install')),
                        self.focus_seen())
        self.assertEqual(self.focus_seen()[1:], (True, True), self.focus_seen())
        self.assertIn('Tidewell uninstalled.', self.css('[data-testid="announcer"]')[0]
                      .get_attribute('textContent'))
        # Only the user's settings, which the product keeps, stay behind.
        left = sorted(os.path.relpath(os.path.join(d, f), self.install_root)
                      for d, _, files in os.walk(self.install_root) for f in files)
        self.assertEqual(left, ['Applications/Tidewell/settings/defaults.ini'])
        # The kept settings are the user's, not a sign that the product is still on disk: the
        # card offers it to install again (real_road_test waits for the look at the disk).
        self.driver.find_element(By.CSS_SELECTOR, 'header .brand').click()
        self.assertTrue(wait_until(lambda: self.status_of('tidewell') == 'not_installed'),
                        self.status_of('tidewell'))
        self.shot('14-uninstalled')

    def test_15_update_all_updates_every_product_ready(self):
        # Two plug-ins, installed from their cards...
        for slug in ('brinefold', 'kelpline'):
            self.click('Install', self.card(slug))
        for slug in ('brinefold', 'kelpline'):
            self.wait_idle(slug)
            self.assertTrue(wait_until(lambda: self.status_of(slug) == 'installed'),
                            self.status_of(slug))
        leaving = ('CLAP/Brinefold.clap', 'OBS/kelpline-obs.dll')
        for path in leaving:
            self.assertTrue(os.path.isfile(os.path.join(self.install_root, path)), path)
        # ...get newer builds while the launcher runs: a file changes, one goes, one comes.
        builds = {
            'brinefold': ('2.4.0', '01890a5d-ac96-774b-bcce-b302099a8061', {
                'VST3/Brinefold.vst3/Contents/x86_64-win/Brinefold.vst3': os.urandom(60_000),
                'Support/Brinefold/Factory.brinepreset': b'room=plate\n',
                'Support/Brinefold/Cathedral.brinepreset': b'room=cathedral\n'}),
            'kelpline': ('1.0.0', '01890a5d-ac96-774b-bcce-b302099a8071', {
                'VST3/Kelpline.vst3': os.urandom(40_000),
                'CLAP/Kelpline.clap': os.urandom(40_000)}),
        }
        for slug, (version, build_id, files) in builds.items():
            publishing.publish(PUBLISH, self.data, slug, version, build_id, files)
        # The next start finds both ready: the tab counts them, the screen offers them all.
        Journey.start_launcher()
        self.library_screen()
        tab = wait_until(lambda: [b for b in self.css('nav[aria-label="Sections"] button')
                                  if b.get_attribute('textContent').split() == ['Updates', '2']])
        self.assertTrue(tab, self.texts('nav[aria-label="Sections"] button'))
        tab[0].click()
        screen = '[data-testid="updates"]'
        self.wait_for(screen, 'the updates screen did not open')
        self.assertTrue(wait_until(lambda: self.texts(f'{screen} h1') == ['2 updates ready.']),
                        self.texts(f'{screen} h1'))
        self.shot('15-updates-ready')
        self.listen('library')
        self.click('Update all', screen)
        for slug, (version, build_id, files) in builds.items():
            self.wait_idle(slug)
            record = self.installed_record(slug)
            self.assertEqual((record['version'], record['build_id']), (version, build_id))
            self.assert_job_seen_to_its_end(slug)
            # On disk: the new build's files, and no file of the old build that it left out.
            for path, content in files.items():
                with open(os.path.join(self.install_root, path), 'rb') as f:
                    self.assertEqual(f.read(), content, path)
        for gone in leaving:
            self.assertFalse(os.path.exists(os.path.join(self.install_root, gone)), gone)
        # Screen readers hear each job start and end, once.
        told = ['Brinefold finished.', 'Brinefold started.', 'Kelpline finished.',
                'Kelpline started.']
        self.assertTrue(wait_until(lambda: sorted(self.texts('[data-testid="announcer"] p')) ==
                                   told), self.texts('[data-testid="announcer"] p'))
        self.assertTrue(wait_until(lambda: self.texts(f'{screen} h1') == ['All up to date.']),
                        self.texts(f'{screen} h1'))
        self.assertEqual(self.texts(f'{screen} [data-section="Ready to update"]'), [])
        self.assertEqual(self.texts('nav[aria-label="Sections"] button')[1], 'Updates')
        self.shot('15-updated-all')

    def test_20_a_product_link_opens_its_page_in_the_running_launcher(self):
        self.assertEqual(self.launcher.second_launch('loomtide://product/brinefold'), 0)
        self.wait_for('[data-route="product:brinefold"]', 'the product page did not open')
        self.assertTrue(wait_until(lambda: 'Brinefold' in ' '.join(
            self.texts('[data-route="product:brinefold"]'))))
        self.assertIn('INFO links: opening link loomtide://product/brinefold',
                      read(self.launcher.log))
        self.shot('20-link-to-a-product')
        self.driver.find_element(By.CSS_SELECTOR, 'header .brand').click()
        self.wait_for('[data-route="home"]', 'the library did not come back')

    def test_30_sign_out(self):
        # Tab out of the menu opened from the keyboard, while the screen is scrolled: on to the
        # screen's first control, in view.
        self.driver.execute_script('document.querySelector("main").scrollTo(0, 10000);'
                                   'document.querySelector("button[aria-label=Account]").focus()')
        self.press(Keys.ENTER)
        self.wait_for('[data-testid="account-menu"]', 'the account menu did not open')
        self.press(Keys.TAB)
        self.assertTrue(wait_until(lambda: not self.css('[data-testid="account-menu"]')))
        self.wait_focus(self.driver.execute_script(
            'const b = document.querySelector("main button:not([tabindex=\'-1\'])");'
            'return "BUTTON " + (b.getAttribute("aria-label") || b.textContent.trim())'),
            'Tab did not go on from the menu to the screen')
        self.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Account"]').click()
        self.wait_for('[data-testid="account-menu"]', 'the account menu did not open')
        self.shot('30-account-menu')
        self.click('Sign out', '[data-testid="account-menu"]')
        self.sign_in_screen()
        self.assertEqual(self.launcher.call('current_user'), {'ok': None})

    def test_31_sign_in_through_the_browser(self):
        self.listen('browser-sign-in')
        self.click('Sign in with your browser', '[data-testid="sign-in"]')
        self.wait_for('[data-testid="sign-in"][data-mode="browser"]',
                      'the screen did not wait for the browser')
        # The launcher hands the account site's page to the desktop's browser.
        visits = wait_until(lambda: (read(self.visits) or '').splitlines())
        self.assertEqual(len(visits), 1, visits)
        address = urllib.parse.urlsplit(visits[0])
        self.assertEqual(f'{address.scheme}://{address.netloc}', self.server.url)
        self.assertEqual(address.path, '/loomtide/authorize')
        self.shot('31-waiting-for-the-browser')

        # In the browser: the sign-in form, filled in and sent.
        with urllib.request.urlopen(visits[0], timeout=10) as answer:
            form = FormReader(answer.read().decode())
        self.assertEqual(form.action, '/loomtide/authorize')
        query = urllib.parse.parse_qs(address.query)
        self.assertEqual(form.fields['state'], query['state'][0])
        fields = dict(form.fields, email=EMAIL, password=PASSWORD)
        with urllib.request.urlopen(self.server.url + form.action,
                                    urllib.parse.urlencode(fields).encode(), timeout=10) as answer:
            page = answer.read().decode()
        link = html.unescape(re.search(r'<a id="return" href="([^"]*)"', page).group(1))
        self.assertTrue(link.startswith('loomtide://auth?code='), link)

        # Its return link goes through the desktop to the launcher that waits.
        self.assertEqual(subprocess.run(['gio', 'open', link], env=self.launcher.env,
                                        timeout=20).returncode, 0)
        results = wait_until(lambda: self.seen('browser-sign-in'))
        self.assertEqual([r['status'] for r in results], ['signed_in'], results)
        self.assertEqual(results[0]['user']['email'], EMAIL)
        self.library_screen()
        self.assertIn('INFO links: opening link loomtide://auth (browser sign-in)',
                      read(self.launcher.log))
        self.assertNotIn(query['state'][0], read(self.launcher.log))
        self.shot('31-signed-in-through-the-browser')

    def test_40_copied_diagnostics_outlive_the_launcher(self):
        self.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Account"]').click()
        self.click('Copy diagnostics', '[data-testid="account-menu"]')
        toast = self.wait_for('[data-testid="notice-toast"]', 'no toast after the copy')
        self.assertEqual(' '.join(toast.get_attribute('textContent').split()), 'Diagnostics copied')
        self.shot('40-diagnostics-copied')
        self.launcher.quit_app()
        # No clipboard manager runs here: the launcher keeps the report on offer until it is
        # taken, then ends.
        time.sleep(1)
        pasted = subprocess.run(['xclip', '-o', '-selection', 'clipboard'], capture_output=True,
                                timeout=20, check=True).stdout.decode()
        self.assertEqual(self.launcher.exit_code(), 0)
        lines = pasted.splitlines()
        self.assertRegex(lines[0], r'^Loomtide diagnostics \(\d{4}-\d\d-\d\d')
        self.assertIn(f'Signed in:      {EMAIL}', pasted)
        self.assertIn(f'API server:     {self.server.url}', pasted)

if __name__ == '__main__':
    (APP, DEVSERVER, SAMPLE_DATA, SHOTS, PUBLISH), rest = command_line.take(sys.argv[1:], 5,
                                                                          __doc__)
    command_line.run_tests(rest)
