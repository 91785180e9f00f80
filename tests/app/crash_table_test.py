#!/usr/bin/python3
"""What a crash leaves, on the road a user takes (see real_road_test.py; run like it).

    crash_table_test.py <loomtide> <loomtide-helper> <loomtide-devserver> <road data folder>

Each row stops the launcher or its helper at one point of an update or an uninstall (the
process stops itself there: LOOMTIDE_TEST_STOP_AT), kills it, and starts the launcher again.
Then the records and the disk agree: every file of the product on disk is one its records (or
the intent of the plan that stopped) name, with the content of one of the two builds, and with
no intent left the records name exactly what is there. Then the user tries again: the product
ends as the build asked for, no chunk that had reached the cache is fetched again, and no
temporary file is left anywhere.
"""
import json
import os
import re
import signal
import sys
import tempfile
import threading
import unittest

LAUNCHER, HELPER, DEVSERVER, DATA = (os.path.realpath(a) for a in sys.argv[1:5])
del sys.argv[1:5]
sys.argv.insert(1, LAUNCHER)
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from launcher_test import read, wait_until  # noqa: E402
import road  # noqa: E402
from road import Machine, files_below  # noqa: E402

TEMPORARY = re.compile(r'^\..*\.loomtide-[0-9a-f]{12}-[0-9]+\.part$')


class CrashTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        road.require_stand_ins()
        cls.dir = tempfile.TemporaryDirectory(prefix='lt-crash-', ignore_cleanup_errors=True)
        cls.server = road.DevServer(DEVSERVER, DATA)
        cls.machine = Machine(cls.dir.name, LAUNCHER, HELPER, cls.server)
        cls.machine.start()
        cls.machine.sign_in()

    @classmethod
    def tearDownClass(cls):
        cls.machine.stop()
        cls.server.close()
        cls.dir.cleanup()

    @property
    def m(self):
        return self.machine

    def builds(self, slug):
        return [self.server.answer(slug, channel) for channel in ('stable', 'beta')
                if os.path.exists(os.path.join(DATA, 'installs', slug, f'{channel}.json'))]

    def places(self):
        return [*road.STAND_INS, os.path.join(self.m.data_home, 'Programs'),
                os.path.join(self.m.home, 'Desktop')]

    def tree(self, slug):
        """The product's files on disk: full path -> BLAKE3."""
        known = set()
        for build in self.builds(slug):
            known |= set(self.m.expected_files(build))
        return {f: road.blake3_of(f) for f in files_below(*self.places()) if f in known}

    def job(self, slug, command='install_product'):
        self.assertIn('ok', self.m.call(command, {'slug': slug}))
        row = self.m.wait_idle(slug)
        self.assertIsNone(row, f'{row}\n--- log ---\n{self.m.log()}')

    def kill_at(self, point, victim, start):
        """Starts the launcher with the stop point, starts the work, kills `victim` ("launcher",
        "helper", or "launcher, helper going on") where it stopped, and starts the launcher
        again. Answers the chunks that had reached the cache by then."""
        launcher = self.m.start(LOOMTIDE_TEST_STOP_AT=point)
        # The launcher may stop before its answer is out: nothing here waits for it.
        threading.Thread(target=start, daemon=True).start()
        if victim == 'launcher':
            pid = launcher.pid()
        else:
            pid = wait_until(lambda: road.pids_named('loomtide-helper'), timeout=60)
            self.assertTrue(pid, f'no helper ran\n{self.m.log()}')
            pid = pid[0]
        self.assertTrue(road.wait_for_stopped(pid), f'{victim} never reached {point}')
        cache = os.path.join(self.m.product_dir(self.slug), 'cache')
        cached = {n for n in (os.listdir(cache) if os.path.isdir(cache) else [])
                  if not n.endswith('.part')}
        if victim == 'launcher, helper going on':
            os.kill(launcher.pid(), signal.SIGKILL)
            os.kill(pid, signal.SIGCONT)
            self.assertTrue(wait_until(lambda: not road.pids_named('loomtide-helper'), 30))
        else:
            os.kill(pid, signal.SIGKILL)
        if victim == 'helper':
            # The launcher lives on and reports the failure.
            self.assertTrue(wait_until(lambda: 'the installer helper ended without saying what it '
                                       'did (exit code 137)' in self.m.log(), timeout=60),
                            self.m.log())
        road.settle()
        self.m.start()
        self.server.served()
        return cached

    def assert_records_and_disk_agree(self):
        product = self.m.product_dir(self.slug)
        stored = json.loads(read(os.path.join(product, 'manifest.json')) or 'null')
        pending = json.loads(read(os.path.join(product, 'pending.json')) or 'null')
        tree = self.tree(self.slug)
        # Every file is of one of the two builds.
        contents = {}
        for build in self.builds(self.slug):
            for path, (digest, _) in self.m.expected_files(build).items():
                contents.setdefault(path, set()).add(digest)
        for path, digest in tree.items():
            self.assertIn(digest, contents[path], path)
        named = set()
        for manifest in [stored, pending and pending['manifest']]:
            for f in (manifest or {}).get('files', []):
                named.add(self.m.location(f['path'], None))
        for path in (pending or {}).get('removes', []):
            named.add(self.m.location(path, None))
        self.assertLessEqual(set(tree), named, 'files on disk that no record names')
        record = self.m.installed().get(self.slug)
        if pending is None:
            recorded = {self.m.location(f['path'], None): f['hash']
                        for f in (stored or {}).get('files', [])}
            self.assertEqual(tree, recorded)
            self.assertEqual(record is None, stored is None)

    def assert_clean(self):
        temporaries = [f for f in files_below(*self.places(), self.m.data_dir)
                       if TEMPORARY.match(os.path.basename(f)) or f.endswith('.part')]
        self.assertEqual(temporaries, [])
        helper = os.path.join(self.m.data_dir, 'helper')
        self.assertEqual(os.listdir(helper) if os.path.isdir(helper) else [], [])

    def update_row(self, point, victim):
        self.slug = 'undertow'
        old, new = self.builds('undertow')
        self.job('undertow')
        self.assertEqual(self.tree('undertow'), {p: h for p, (h, _) in
                                                 self.m.expected_files(old).items()})
        self.assertIn('ok', self.m.call('set_channel', {'slug': 'undertow', 'channel': 'beta'}))

        cached = self.kill_at(point, victim,
                              lambda: self.m.call('install_product', {'slug': 'undertow'}))
        self.assert_records_and_disk_agree()
        self.job('undertow')
        self.assertEqual(self.tree('undertow'), {p: h for p, (h, _) in
                                                 self.m.expected_files(new).items()})
        self.assertEqual(self.m.installed()['undertow']['version'], new['version'])
        again = set(self.server.served()) & cached
        self.assertEqual(again, set(), 'chunks fetched again')
        self.assert_clean()
        self.uninstall()

    def kept(self, slug):
        """The files a layout keeps for its user after an uninstall."""
        kept = set()
        for build in self.builds(slug):
            layout = build.get('windows') or {}
            prefixes = [p[:-2] for p in layout.get('preserve', []) if p.endswith('/**')]
            for f in build['manifest']['files']:
                if any(f['path'].startswith(prefix) for prefix in prefixes):
                    kept.add(self.m.location(f['path'], layout))
        return kept

    def uninstall(self):
        answer = self.m.call('uninstall_product', {'slug': self.slug})
        self.assertEqual(answer, {'ok': None}, f'{answer}\n{self.m.log()}')
        self.assertLessEqual(set(self.tree(self.slug)), self.kept(self.slug))
        self.assertIn('ok', self.m.call('set_channel', {'slug': self.slug, 'channel': 'stable'}))

    def uninstall_row(self, point, victim):
        self.slug = 'undertow'
        self.job('undertow')
        self.kill_at(point, victim, lambda: self.m.fire('uninstall_product', {'slug': 'undertow'}))
        self.assert_records_and_disk_agree()
        if self.m.installed().get('undertow'):
            self.uninstall()
        self.assertEqual(self.tree('undertow'), {})
        self.assertFalse(os.path.exists(self.m.product_dir('undertow')))
        self.assert_clean()

    # The rows

    def test_update_launcher_killed_while_downloading(self):
        self.update_row('download', 'launcher')

    def test_update_launcher_killed_while_staging(self):
        self.update_row('staging', 'launcher')

    def test_update_helper_killed_while_copying(self):
        self.update_row('copy', 'helper')

    def test_update_launcher_killed_while_its_helper_copies(self):
        self.update_row('copy', 'launcher, helper going on')

    def test_update_launcher_killed_between_apply_and_record(self):
        self.update_row('recording', 'launcher')

    def test_uninstall_helper_killed_while_removing(self):
        self.uninstall_row('removing', 'helper')

    def test_uninstall_launcher_killed_while_its_helper_removes(self):
        self.uninstall_row('removing', 'launcher, helper going on')

    def test_uninstall_launcher_killed_between_apply_and_record(self):
        self.uninstall_row('recording', 'launcher')

    def test_first_install_of_a_per_user_application_killed_while_copying(self):
        # No helper here: the launcher copies the user's own files itself.
        self.slug = 'saltmarsh'
        self.kill_at('copy', 'launcher',
                     lambda: self.m.call('install_product', {'slug': 'saltmarsh'}))
        self.assert_records_and_disk_agree()
        self.job('saltmarsh')
        self.assertEqual(self.tree('saltmarsh'), {p: h for p, (h, _) in self.m.expected_files(
            self.server.answer('saltmarsh')).items()})
        self.assertEqual(self.server.served(), [])
        self.assert_clean()
        self.uninstall()


if __name__ == '__main__':
    unittest.main(verbosity=2, warnings='ignore')
