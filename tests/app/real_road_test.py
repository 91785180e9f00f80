#!/usr/bin/python3
"""The launcher on the road a user takes: no install-root override, run as root (the helper then
starts without a prompt), inside real_road.sh's mount namespace whose machine-wide folders are
empty stand-ins, with a fresh home that has none of its folders yet (run under xvfb-run, inside
a private keyring session).

    real_road_test.py <loomtide> <loomtide-helper> <loomtide-devserver> <road data folder>

One launcher session installs, updates, verifies, launches and uninstalls: an application
without a layout, one with a per-user layout, one for all users, and plug-ins on every
machine-wide target. Each step starts from where the one before left the machine.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
from steps import StepsInOrder  # noqa: E402
from launcher_test import read, wait_until  # noqa: E402
import road  # noqa: E402
from road import files_below, mode_of  # noqa: E402

PRODUCTS = ['driftwood', 'saltmarsh', 'tidewell', 'brinefold', 'kelpline', 'undertow']


class RealRoad(StepsInOrder, road.OnTheRoad):
    """The steps run in the order of their names; each needs the ones before it."""

    def install(self, slug, channel='stable'):
        answer = self.m.call('install_product', {'slug': slug})
        self.assertIn('ok', answer, answer)
        row = self.m.wait_idle(slug)
        self.assertIsNone(row, f'{slug}: {row}\n--- log ---\n{self.m.log()}')
        record = self.m.installed().get(slug)
        self.assertIsNotNone(record, self.m.log())
        self.assertEqual(record['channel'], channel)
        return record

    def verify_clean(self, slug):
        intact = f'{slug}: verify found every installed file intact'
        before = self.m.log().count(intact)
        self.assertIn('ok', self.m.call('verify_product', {'slug': slug}))
        self.assertIsNone(self.m.wait_idle(slug), self.m.log())
        self.assertEqual(self.m.log().count(intact), before + 1, self.m.log())

    def assert_in_place(self, slug, channel='stable', desktop=None):
        """Every file of the build where it belongs, with its content and mode; the layout's
        shortcuts and entry."""
        answer = self.server.answer(slug, channel)
        layout = answer.get('windows')
        for path, (digest, mode) in self.m.expected_files(answer).items():
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(path), path)
                self.assertEqual(road.blake3_of(path), digest)
                self.assertEqual(mode_of(path), mode)
                self.assertEqual(os.stat(path).st_uid, 0)
        for link in self.m.shortcut_paths(layout, desktop):
            with self.subTest(shortcut=link):
                text = read(link)
                self.assertIsNotNone(text, link)
                self.assertIn('Exec="' + self.m.location(
                    layout['instdir'] + '/' + layout['launch'], layout) + '"', text)
        entry = self.m.entry_path(layout)
        if entry:
            self.assertIn(f'"DisplayVersion": "{answer["version"]}"', read(entry) or '', entry)
            self.assertIn(f'"\\"{self.m.app}\\" loomtide://product/{slug}"', read(entry))

    # Steps

    def test_01_sign_in(self):
        self.m.sign_in()

    def test_10_install_each_kind(self):
        for slug in PRODUCTS:
            with self.subTest(slug=slug):
                self.install(slug)
                self.assert_in_place(slug)
        # Nothing but the builds' files, launchers and entries in the machine-wide folders.
        expected = set()
        for slug in PRODUCTS:
            answer = self.server.answer(slug)
            expected |= set(self.m.expected_files(answer))
            expected |= set(self.m.shortcut_paths(answer.get('windows')))
            if self.m.entry_path(answer.get('windows')):
                expected.add(self.m.entry_path(answer.get('windows')))
        machine_wide = [f for f in expected if not f.startswith(self.m.home)]
        self.assertEqual(files_below(*road.STAND_INS), sorted(machine_wide))
        # The per-user ones: the application folders, launchers and entry of the user's own.
        own = files_below(os.path.join(self.m.data_home, 'Programs'), os.path.join(
            self.m.home, 'Desktop'), os.path.join(self.m.data_home, 'loomtide'))
        self.assertEqual(own, sorted(f for f in expected if f.startswith(self.m.home)
                                     and '/applications/' not in f))
        # No plan file is left for the helper, and no staging or cache of a finished install.
        self.assertEqual(os.listdir(os.path.join(self.m.data_dir, 'helper')), [])
        # A product with machine-wide files notes that the helper lists them as its records are.
        for slug in PRODUCTS:
            answer = self.server.answer(slug)
            machine = any(not f.startswith(self.m.home) for f in self.m.expected_files(answer))
            self.assertEqual(sorted(os.listdir(self.m.product_dir(slug))),
                             (['listed-by-helper'] if machine else []) +
                             ['manifest.json', 'uninstall.reserve'] +
                             (['windows.json'] if answer.get('windows') else []))

    def test_20_update_to_beta(self):
        for slug in ['tidewell', 'undertow']:
            with self.subTest(slug=slug):
                self.assertIn('ok', self.m.call('set_channel', {'slug': slug, 'channel': 'beta'}))
                before = set(self.m.expected_files(self.server.answer(slug)))
                record = self.install(slug, 'beta')
                self.assertEqual(record['version'], self.server.answer(slug, 'beta')['version'])
                self.assert_in_place(slug, 'beta')
                now = set(self.m.expected_files(self.server.answer(slug, 'beta')))
                for gone in before - now:
                    self.assertFalse(os.path.exists(gone), gone)

    def test_30_verify_repairs_a_damaged_file(self):
        answer = self.server.answer('undertow', 'beta')
        damaged = self.m.location(answer['manifest']['files'][0]['path'], None)
        with open(damaged, 'r+b') as f:
            f.write(b'damaged')
        self.assertIn('ok', self.m.call('verify_product', {'slug': 'undertow'}))
        self.assertIsNone(self.m.wait_idle('undertow'), self.m.log())
        self.assertEqual(road.blake3_of(damaged), answer['manifest']['files'][0]['hash'])
        self.assertIn('undertow: verify found 1 damaged or missing files; repairing', self.m.log())

    def test_35_a_stopped_repair_carries_on(self):
        """A repair paused in its download and resumed, and one that failed while a DAW ran and
        is retried once the DAW is quit, each also with a restart of the launcher before Resume
        or Retry: the damaged file (of its right length) comes back whole and a verify is
        clean."""
        answer = self.server.answer('undertow', 'beta')
        entry = answer['manifest']['files'][0]
        damaged = self.m.location(entry['path'], None)
        reaper = os.path.join(self.dir.name, 'reaper')
        shutil.copy2('/bin/sleep', reaper)
        paused = {'paused': True, 'error': None}
        failed = {'paused': False, 'error': "Quit Reaper first: Undertow can't be updated while "
                  "a DAW may have it loaded."}
        cases = [('pause', False, paused), ('a DAW running', False, failed),
                 ('pause', True, paused), ('a DAW running', True, failed)]
        for stop, restart, expected in cases:
            with self.subTest(stop=stop, restart=restart):
                with open(damaged, 'r+b') as f:
                    f.write(b'damaged')
                daw = subprocess.Popen([reaper, '600']) if stop != 'pause' else None
                self.server.hold_chunks(stop == 'pause')
                try:
                    self.assertIn('ok', self.m.call('verify_product', {'slug': 'undertow'}))
                    if stop == 'pause':
                        self.assertTrue(wait_until(lambda: [
                            r for r in self.m.rows('undertow') if r['phase'] == 'downloading'],
                            timeout=120), self.m.log())
                        self.assertEqual(self.m.call('cancel_download', {'slug': 'undertow'}),
                                         {'ok': None})
                    row = self.m.wait_idle('undertow')
                    self.assertEqual({k: row and row[k] for k in expected}, expected,
                                     self.m.log())
                    if restart:
                        # The launcher starts again before the user carries on.
                        self.m.start()
                        self.assertEqual(self.m.rows('undertow'), [row])
                finally:
                    self.server.hold_chunks(False)
                    if daw:
                        daw.kill()
                        daw.wait()
                carried = ('undertow: carrying on the repair of what the verify found: 1 '
                           'damaged or missing files')
                before = self.m.log().count(carried)
                self.assertIn('ok', self.m.call('install_product', {'slug': 'undertow'}))
                self.assertIsNone(self.m.wait_idle('undertow'), self.m.log())
                self.assertEqual(road.blake3_of(damaged), entry['hash'], self.m.log())
                self.assertEqual(self.m.log().count(carried), before + 1, self.m.log())
                self.verify_clean('undertow')

    def test_40_launch_then_start_again(self):
        self.m.fire('launch_product', {'slug': 'saltmarsh', 'skipUpdate': True})
        launches = os.path.join(self.m.home, '.local', 'state', 'Saltmarsh', 'launches.log')
        line = wait_until(lambda: read(launches), timeout=30)
        self.assertIsNotNone(line, self.m.log())
        version, folder, _ = line.splitlines()[0].split('\t')
        self.assertEqual(version, '1.0.0')
        # The application's shell names its folder by its real path (the home may be a link).
        self.assertEqual(folder, os.path.realpath(
            os.path.join(self.m.data_home, 'Programs', 'Saltmarsh')))
        # With nothing left to download, the launcher steps aside for the application.
        self.assertEqual(self.m.launcher.exit_code(timeout=30), 0, self.m.log())
        self.m.start()
        self.assertTrue(wait_until(lambda: self.m.call('library_state')['ok']['installed'],
                                   timeout=30))

    def test_50_uninstall_leaves_nothing(self):
        for slug in PRODUCTS:
            with self.subTest(slug=slug):
                answer = self.m.call('uninstall_product', {'slug': slug})
                self.assertEqual(answer, {'ok': None}, f'{answer}\n{self.m.log()}')
        self.assertEqual(self.m.installed(), {})
        # Only what the layouts keep for their users stays: the settings folders.
        kept = ['/opt/Tidewell/settings/defaults.ini',
                os.path.join(self.m.data_home, 'Programs', 'Saltmarsh', 'settings', 'user.ini')]
        left = files_below(*road.STAND_INS, os.path.join(self.m.data_home, 'Programs'),
                           os.path.join(self.m.home, 'Desktop'),
                           os.path.join(self.m.data_home, 'loomtide'))
        self.assertEqual(left, sorted(kept))
        # The user's menu holds only the launcher's own entry for its links.
        menu = os.path.join(self.m.data_home, 'applications')
        self.assertEqual([os.path.relpath(f, menu) for f in files_below(menu)
                          if 'loomtide' not in os.path.basename(f).lower()], [])
        # No product folder was left empty behind: the plug-in folders hold nothing.
        for folder in ['/usr/local/lib/vst3', '/usr/local/lib/clap', '/usr/local/lib/obs-plugins']:
            self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [], folder)
        self.assertEqual(sorted(os.listdir(os.path.join(self.m.data_dir, 'products'))), [])

    def test_55_a_start_after_the_uninstalls_finds_nothing_in_what_they_kept(self):
        """The kept settings are the user's: they don't make their product "found on this PC".
        A file of a product never installed here, put in place by hand, is what tells that the
        start's look at the disk is done."""
        answer = self.server.answer('driftwood')
        placed = self.m.location(answer['manifest']['files'][0]['path'], answer.get('windows'))
        os.makedirs(os.path.dirname(placed), exist_ok=True)
        with open(placed, 'wb') as f:
            f.write(b'copied by hand')
        try:
            found = 'found on disk, not installed by Loomtide: ['
            before = self.m.log().count(found)
            self.m.start()
            line = wait_until(lambda: [l for l in self.m.log().splitlines() if found in l][before:],
                              timeout=60)
            self.assertTrue(line, self.m.log())
            self.assertIn('driftwood', line[0])
            state = self.m.call('library_state')['ok']
            self.assertEqual(sorted(state['detected']), ['driftwood'], line)
            self.assertEqual(state['installed'], [])
        finally:
            shutil.rmtree(os.path.join(self.m.data_home, 'Programs', road.MAKER))

    def test_60_a_file_two_products_install_stays_until_neither_has_it(self):
        reeds = '/var/lib/FernhollowSoundGuild/Shared/Reeds.bin'
        self.install('reedbank')
        self.install('marram')
        self.assertIn('ok', self.m.call('uninstall_product', {'slug': 'reedbank'}))
        self.assertEqual(road.blake3_of(reeds), next(
            f['hash'] for f in self.server.answer('marram')['manifest']['files']
            if f['path'] == 'Support/Shared/Reeds.bin'))
        self.assertFalse(os.path.exists('/usr/local/lib/vst3/Reedbank.vst3'))

        # Sedge would put other reeds in Marram's place: refused before anything is fetched.
        self.server.served()
        self.assertIn('ok', self.m.call('install_product', {'slug': 'sedge'}))
        row = self.m.wait_idle('sedge')
        self.assertEqual(row and row['error'], 'Sedge can\'t install Support/Shared/Reeds.bin: '
                                               'Marram has another file there.')
        self.assertEqual(self.server.served(), [])
        self.assertFalse(os.path.exists('/usr/local/lib/vst3/Sedge.vst3'))

        self.assertIn('ok', self.m.call('uninstall_product', {'slug': 'marram'}))
        self.assertFalse(os.path.exists(reeds))
        self.install('sedge')
        self.assertIn('ok', self.m.call('uninstall_product', {'slug': 'sedge'}))
        self.assertEqual(files_below(*road.STAND_INS),
                         ['/opt/Tidewell/settings/defaults.ini'])

    def test_70_products_that_share_a_file_both_move_it_to_new_content(self):
        reeds = '/var/lib/FernhollowSoundGuild/Shared/Reeds.bin'

        def reeds_of(slug, channel):
            return next(f['hash'] for f in self.server.answer(slug, channel)['manifest']['files']
                        if f['path'] == 'Support/Shared/Reeds.bin')

        self.install('reedbank')
        self.install('marram')
        # The maker ships new reeds in both: the first to update moves the file, the second
        # finds it in place; then back, the other one first. Each time both verify clean.
        for order, channel in [(['reedbank', 'marram'], 'beta'),
                               (['marram', 'reedbank'], 'stable')]:
            for slug in order:
                with self.subTest(slug=slug, channel=channel):
                    self.assertIn('ok', self.m.call('set_channel',
                                                    {'slug': slug, 'channel': channel}))
                    self.install(slug, channel)
                    self.assertEqual(road.blake3_of(reeds), reeds_of(slug, channel))
                    for each in order:
                        self.verify_clean(each)
                    self.assertEqual(road.blake3_of(reeds), reeds_of(slug, channel))
        # Either uninstall keeps the file the other one still lists.
        self.assertIn('ok', self.m.call('uninstall_product', {'slug': 'marram'}))
        self.assertEqual(road.blake3_of(reeds), reeds_of('reedbank', 'stable'))
        self.verify_clean('reedbank')
        self.install('marram')
        self.assertIn('ok', self.m.call('uninstall_product', {'slug': 'reedbank'}))
        self.assertEqual(road.blake3_of(reeds), reeds_of('marram', 'stable'))
        self.verify_clean('marram')
        self.assertIn('ok', self.m.call('uninstall_product', {'slug': 'marram'}))
        self.assertEqual(files_below(*road.STAND_INS), ['/opt/Tidewell/settings/defaults.ini'])

    def test_80_two_computers_on_one_home_keep_both_installs(self):
        """A network home mounted on two computers whose locks are each computer's own (the
        home shim stands in: locks answer ENOLCK, and the launchers' names held on a computer
        are told apart by LT_SHIM_MACHINE): a launcher on each, each installing a product at
        the same time, and installed.json ends with both."""
        shim = os.environ['LT_HOME_SHIM']
        on = {'LD_PRELOAD': shim, 'LT_SHIM_LOCKS': 'enolck',
              'LT_SHIM_UNDER': f'/{road.IDENTIFIER}/instance'}
        self.m.start(**on, LT_SHIM_MACHINE='one')
        self.m.sign_in()
        first = self.m.launcher
        # The other computer's launcher, on the same home.
        self.m.launcher = None
        self.m.start(**on, LT_SHIM_MACHINE='two')
        self.m.sign_in()
        second = self.m.launcher
        self.addCleanup(second.close)
        self.addCleanup(first.close)
        self.assertNotEqual(first.pid(), second.pid())
        self.assertIn('ok', first.call('install_product', {'slug': 'saltmarsh'}))
        self.assertIn('ok', second.call('install_product', {'slug': 'driftwood'}))
        for launcher, slug in [(first, 'saltmarsh'), (second, 'driftwood')]:
            self.m.launcher = launcher
            self.assertIsNone(self.m.wait_idle(slug), self.m.log())
        self.assertEqual(sorted(self.m.installed()), ['driftwood', 'saltmarsh'], self.m.log())
        # Each takes its own away again; the other's record is kept until it goes too.
        self.assertEqual(first.call('uninstall_product', {'slug': 'saltmarsh'}), {'ok': None})
        self.assertEqual(sorted(self.m.installed()), ['driftwood'])
        self.assertEqual(second.call('uninstall_product', {'slug': 'driftwood'}), {'ok': None})
        self.assertEqual(self.m.installed(), {})
        self.m.launcher = second


if __name__ == '__main__':
    RealRoad.programs, rest = command_line.take(sys.argv[1:], 4, __doc__)
    command_line.run_tests(rest)
