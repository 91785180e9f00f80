#!/usr/bin/python3
"""What a crash leaves, on the road a user takes (see real_road_test.py; run like it).

    crash_table_test.py <loomtide> <loomtide-helper> <loomtide-devserver> <road data folder>
        [unittest arguments, e.g. -k shortcuts]

Each row stops the launcher or its helper at one point of an install, an update, a repair or
an uninstall (the process stops itself there: LOOMTIDE_TEST_STOP_AT), kills it, and starts the
launcher again. Then the records and the disk agree: every file of the product on disk is one
its records (or the intent of the plan that stopped) name, with the content of one of the two
builds, and with no intent left the records name exactly what is there; so do its shortcuts and
Apps & features entry; a file a repair was to mend is mended or still to be. Then the user tries
again with Resume or Retry on the row the start shows: the product ends as the build asked for,
with its shortcuts and entry, no chunk that had reached the cache is fetched again, and no
temporary file is left anywhere.
"""
import json
import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
from launcher_test import read, wait_until  # noqa: E402
from process_watch import processes_of  # noqa: E402
import road  # noqa: E402
from road import files_below  # noqa: E402

TEMPORARY = re.compile(r'^\..*\.loomtide-[0-9a-f]{12}-[0-9]+\.part$')


class CrashTable(road.OnTheRoad):
    folder_prefix = 'lt-crash-'

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.machine.sign_in()

    def builds(self, slug):
        installs = os.path.join(self.server.data, 'installs', slug)
        return [self.server.answer(slug, channel) for channel in ('stable', 'beta')
                if os.path.exists(os.path.join(installs, f'{channel}.json'))]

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

    def stopped_at(self, point, victim, start):
        """Starts the launcher with the stop point and the work; answers the launcher and the
        process id of `victim` ("launcher", else the helper) once it has stopped there."""
        launcher = self.m.start(LOOMTIDE_TEST_STOP_AT=point)
        start()
        if victim == 'launcher':
            pid = launcher.pid()
        else:
            # A machine loaded by other work may take a while to get there.
            pid = wait_until(lambda: processes_of(self.m.helper), timeout=180)
            self.assertTrue(pid, f'no helper ran\n{self.m.log()}')
            pid = pid[0]
        self.assertTrue(road.wait_for_stopped(pid), f'{victim} never reached {point}')
        return launcher, pid

    def kill_at(self, point, victim, start):
        """Starts the launcher with the stop point, starts the work, kills `victim` ("launcher",
        "helper", or "launcher, helper going on") where it stopped, and starts the launcher
        again. Answers the chunks that had reached the cache by then."""
        launcher, pid = self.stopped_at(point, victim, start)
        cache = os.path.join(self.m.product_dir(self.slug), 'cache')
        cached = {n for n in (os.listdir(cache) if os.path.isdir(cache) else [])
                  if not n.endswith('.part')}
        if victim == 'launcher, helper going on':
            os.kill(launcher.pid(), signal.SIGKILL)
            os.kill(pid, signal.SIGCONT)
            self.assertTrue(wait_until(lambda: not processes_of(self.m.helper), 30))
        else:
            os.kill(pid, signal.SIGKILL)
        if victim == 'helper':
            # The launcher lives on and reports the failure.
            self.assertTrue(wait_until(lambda: 'the installer helper ended without saying what it '
                                       'did (exit code 137)' in self.m.log(), timeout=60),
                            self.m.log())
            # A job's row says so before the launcher ends.
            self.m.wait_idle(self.slug)
        road.settle()
        self.m.start()
        self.server.served()
        return cached

    def shell_state(self):
        """The product's launchers on disk and its entry's DisplayVersion (None: no entry)."""
        layout = self.builds(self.slug)[0].get('windows')  # both builds share it
        if not layout:
            return set(), None
        links = {p for p in self.m.shortcut_paths(layout, True) + self.m.shortcut_paths(layout)
                 if os.path.lexists(p)}
        entry_file = self.m.entry_path(layout)
        entry = read(entry_file) if entry_file else None
        version = json.loads(entry)['DisplayVersion'] if entry else None
        return links, version

    def expected_shell(self, applied):
        """The launchers and DisplayVersion a windows.json record (None: none) stands for."""
        if not applied:
            return set(), None
        layout = applied['layout']
        entry = layout.get('uninstall_entry')
        return (set(self.m.shortcut_paths(layout, applied['desktop'])),
                applied['version'] if entry else None)

    def assert_records_and_disk_agree(self, damaged=None):
        product = self.m.product_dir(self.slug)
        stored = json.loads(read(os.path.join(product, 'manifest.json')) or 'null')
        applied = json.loads(read(os.path.join(product, 'windows.json')) or 'null')
        pending = json.loads(read(os.path.join(product, 'pending.json')) or 'null')
        tree = self.tree(self.slug)
        mended = {self.m.expected_files(b)[damaged][0] for b in self.builds(self.slug)
                  if damaged in self.m.expected_files(b)} if damaged else set()
        if damaged and tree.get(damaged) not in mended:
            # The repair stopped before it mended the file: its intent stays to do it.
            self.assertIsNotNone(pending, 'a damaged file no intent will mend')
            del tree[damaged]
        # Every file is of one of the two builds.
        contents = {}
        for build in self.builds(self.slug):
            for path, (digest, _) in self.m.expected_files(build).items():
                contents.setdefault(path, set()).add(digest)
        for path, digest in tree.items():
            self.assertIn(digest, contents[path], path)
        # The shortcuts and entry are the records' or, while an intent is left, the intent's.
        links, version = self.shell_state()
        recorded_links, recorded_version = self.expected_shell(applied)
        if pending is None:
            self.assertEqual(links, recorded_links)
            self.assertEqual(version, recorded_version)
        else:
            intended_links, intended_version = self.expected_shell(pending.get('applied'))
            self.assertLessEqual(links, recorded_links | intended_links)
            self.assertIn(version, {recorded_version, intended_version, None})
        layout = self.builds(self.slug)[0].get('windows')  # both builds share it
        named = set()
        for manifest in [stored, pending and pending['manifest']]:
            for f in (manifest or {}).get('files', []):
                named.add(self.m.location(f['path'], layout))
        for path in (pending or {}).get('removes', []):
            named.add(self.m.location(path, layout))
        if stored is None and pending is None:
            # What the layout keeps for its user is no longer the product's, nor is what
            # another product lists.
            tree = {p: h for p, h in tree.items() if p not in self.kept() | self.others()}
        self.assertLessEqual(set(tree), named, 'files on disk that no record names')
        record = self.m.installed().get(self.slug)
        if pending is None:
            recorded = {self.m.location(f['path'], layout): f['hash']
                        for f in (stored or {}).get('files', [])}
            self.assertEqual(tree, recorded)
            self.assertEqual(record is None, stored is None)

    def assert_clean(self):
        temporaries = [f for f in files_below(*self.places(), self.m.data_dir)
                       if TEMPORARY.match(os.path.basename(f)) or f.endswith('.part')]
        self.assertEqual(temporaries, [])
        helper = os.path.join(self.m.data_dir, 'helper')
        self.assertEqual(os.listdir(helper) if os.path.isdir(helper) else [], [])
        # What finished jobs set aside, and what a crash left there, is deleted in the background.
        trash = os.path.join(self.m.data_dir, 'trash')
        self.assertTrue(wait_until(lambda: not os.path.isdir(trash) or not os.listdir(trash), 30),
                        os.listdir(trash))
        product = self.m.product_dir(self.slug)
        for left in ('cache', 'staging'):
            self.assertFalse(os.path.exists(os.path.join(product, left)), left)

    def kept(self):
        """The files the layouts keep for their user after an uninstall."""
        kept = set()
        for build in self.builds(self.slug):
            layout = build.get('windows') or {}
            prefixes = [p[:-2] for p in layout.get('preserve', []) if p.endswith('/**')]
            for f in build['manifest']['files']:
                if any(f['path'].startswith(prefix) for prefix in prefixes):
                    kept.add(self.m.location(f['path'], layout))
        return kept

    def others(self):
        """The files other installed products of the account list."""
        files = set()
        for slug in self.m.installed():
            if slug == self.slug:
                continue
            stored = json.loads(read(os.path.join(self.m.product_dir(slug), 'manifest.json'))
                                or '{}')
            layout = self.server.answer(slug).get('windows')
            files |= {self.m.location(f['path'], layout) for f in stored.get('files', [])}
        return files

    def folders_left(self):
        """The product's folders on disk that hold nothing of anyone's: a plug-in bundle is a
        folder, and an empty one is still a plug-in to a host that scans for one."""
        left = set()
        for build in self.builds(self.slug):
            layout = build.get('windows')
            for f in build['manifest']['files']:
                target, rest = f['path'].split('/', 1)
                root = os.path.dirname(self.m.location(target + '/x', layout))
                folder = os.path.dirname(self.m.location(f['path'], layout))
                while folder.startswith(root + '/'):
                    if os.path.isdir(folder) and not files_below(folder):
                        left.add(folder)
                    folder = os.path.dirname(folder)
        return sorted(left)

    def expected(self, channel):
        """The tree the product ends with: its build on `channel`, or nothing (None)."""
        if channel is None:
            return {}
        build = self.server.answer(self.slug, channel)
        return {p: h for p, (h, _) in self.m.expected_files(build).items()}

    def damage(self, channel):
        """Overwrites the start of the build's first file not kept for its user, keeping its
        length; answers its full path."""
        build = self.server.answer(self.slug, channel)
        path = next(p for p in self.m.expected_files(build) if p not in self.kept())
        with open(path, 'r+b') as f:
            f.write(b'damaged')
        return path

    def row(self, work, point, victim):
        """One row: `work` is "install", "update" (to the other channel), "repair" (of a file
        damaged in place, through a verify) or "uninstall"."""
        slug = self.slug
        installed = self.m.installed().get(slug)
        damaged = None
        if work == 'uninstall':
            target = None
            start = lambda: self.m.fire('uninstall_product', {'slug': slug})  # noqa: E731
        elif work == 'repair':
            target = installed['channel']
            damaged = self.damage(target)
            start = lambda: self.m.fire('verify_product', {'slug': slug})  # noqa: E731
        else:
            target = 'stable' if not installed or installed['channel'] == 'beta' else 'beta'
            self.assertIn('ok', self.m.call('set_channel', {'slug': slug, 'channel': target}))
            start = lambda: self.m.fire('install_product', {'slug': slug})  # noqa: E731

        cached = self.kill_at(point, victim, start)
        self.assert_records_and_disk_agree(damaged)
        product = self.m.product_dir(slug)
        record = self.m.installed().get(slug)
        if (work in ('install', 'update') and record and
                record['version'] == self.server.answer(slug, target)['version'] and
                not os.path.exists(os.path.join(product, 'pending.json'))):
            # The job was done and is recorded: nothing stays for a next attempt.
            for left in ('cache', 'staging'):
                self.assertFalse(os.path.exists(os.path.join(product, left)), left)
        if work != 'uninstall':
            # The job's row is back after the start: paused where the launcher was killed,
            # failed where the helper was (the launcher lived to say so).
            rows = [(r['paused'], bool(r['error'])) for r in self.m.rows(slug)]
            self.assertEqual(rows, [(victim != 'helper', victim == 'helper')], self.m.log())

        # The user tries again, if anything is left to do.
        if work == 'uninstall':
            if self.m.installed().get(slug):
                answer = self.m.call('uninstall_product', {'slug': slug})
                self.assertEqual(answer, {'ok': None}, f'{answer}\n{self.m.log()}')
            self.assertLessEqual(set(self.tree(slug)), self.kept() | self.others())
            self.assertEqual(self.folders_left(), [])
            self.assertFalse(os.path.exists(self.m.product_dir(slug)))
            self.assertEqual(self.shell_state(), (set(), None))
        else:
            # Resume or Retry: a repair carries on as one.
            self.job(slug)
            self.assertEqual(self.tree(slug), self.expected(target))
            self.assertEqual(self.m.installed()[slug]['channel'], target)
            self.assertEqual(set(self.server.served()) & cached, set(), 'chunks fetched again')
            applied = json.loads(read(os.path.join(self.m.product_dir(slug), 'windows.json'))
                                 or 'null')
            self.assertEqual(self.shell_state(), self.expected_shell(applied))
            if applied:
                self.assertEqual(applied['version'], self.server.answer(slug, target)['version'])
        self.assert_clean()

    # Each row starts from where the one before left the product: the updates go back and forth
    # between its two builds, every one of which changes all of its files.

    def test_each_point_of_an_install_and_its_updates(self):
        rows = [
            ('install', 'download', 'launcher'),
            ('update', 'staging', 'launcher'),
            ('update', 'copy', 'helper'),
            ('update', 'copy', 'launcher, helper going on'),
            ('update', 'recording', 'launcher'),
            ('update', 'set-aside', 'launcher'),
            ('update', 'clean-up', 'launcher'),
            ('update', 'download', 'launcher'),
        ]
        self.slug = 'undertow'
        for work, point, victim in rows:
            with self.subTest(work=work, point=point, killed=victim):
                self.row(work, point, victim)

    def test_each_point_of_uninstalls_and_installs_again(self):
        rows = [
            ('uninstall', 'removing', 'helper'),
            ('install', 'recording', 'launcher'),
            ('uninstall', 'removing', 'launcher, helper going on'),
            ('install', 'copy', 'helper'),
            ('uninstall', 'recording', 'launcher'),
            ('install', 'intent', 'launcher'),
            ('uninstall', 'pruning', 'helper'),
        ]
        self.slug = 'undertow'
        self.job(self.slug)
        for work, point, victim in rows:
            with self.subTest(work=work, point=point, killed=victim):
                self.row(work, point, victim)

    def test_between_the_files_and_the_shortcuts_and_entry(self):
        # An application for all users: its Start-menu launcher and entry are the helper's.
        rows = [
            ('install', 'shell', 'helper'),
            ('update', 'shell', 'helper'),
            ('repair', 'intent', 'launcher'),
            ('uninstall', 'shell', 'helper'),
            ('install', 'shell', 'launcher, helper going on'),
            ('update', 'shell', 'launcher, helper going on'),
            ('uninstall', 'shell', 'launcher, helper going on'),
        ]
        self.slug = 'tidewell'
        for work, point, victim in rows:
            with self.subTest(work=work, point=point, killed=victim):
                self.row(work, point, victim)

    def test_a_pause_while_the_helper_is_stuck_ends_the_job_and_records_nothing_half_way(self):
        """The helper, root's, can't be stopped half way by the user: a pause ends the job
        after a few seconds all the same, its row says what happened, nothing is recorded half
        way, and once the helper has finished on its own, trying again records what it did."""
        self.slug = slug = 'undertow'
        installed = self.m.installed().get(slug)
        target = 'stable' if not installed or installed['channel'] == 'beta' else 'beta'
        self.assertIn('ok', self.m.call('set_channel', {'slug': slug, 'channel': target}))
        self.m.start(LOOMTIDE_TEST_STOP_AT='copy')
        self.assertIn('ok', self.m.call('install_product', {'slug': slug}))
        helper = wait_until(lambda: processes_of(self.m.helper), timeout=60)
        self.assertTrue(helper, f'no helper ran\n{self.m.log()}')
        self.assertTrue(road.wait_for_stopped(helper[0]), 'the helper never reached its copy')

        self.assertEqual(self.m.call('cancel_download', {'slug': slug}), {'ok': None})
        row = self.m.wait_idle(slug, timeout=30)
        self.assertIsNotNone(row)
        self.assertFalse(row['paused'])
        self.assertTrue(row['error'].startswith('paused while the installer helper was already '
                                                'changing files'), row)
        self.assert_records_and_disk_agree()
        self.assertTrue(os.path.exists(os.path.join(self.m.product_dir(slug), 'pending.json')))

        os.kill(helper[0], signal.SIGCONT)
        self.assertTrue(wait_until(lambda: not processes_of(self.m.helper), 30))
        self.assertTrue(wait_until(lambda: 'the installer helper left running ended' in
                                   self.m.log(), timeout=30), self.m.log())
        self.job(slug)
        self.assertEqual(self.tree(slug), self.expected(target))
        self.assertEqual(self.m.installed()[slug]['channel'], target)
        self.assert_clean()

    def test_cancel_after_a_stopped_repair(self):
        """Cancel gives up a repair that stopped, whatever stopped it: what its job left goes,
        the product shows that it still needs a repair, and the next job of it, of any kind,
        repairs it."""
        self.slug = slug = 'undertow'
        if not self.m.installed().get(slug):
            self.job(slug)
        for point, victim, command in [('intent', 'launcher', 'install_product'),
                                       ('copy', 'helper', 'verify_product')]:
            with self.subTest(point=point, killed=victim, then=command):
                target = self.m.installed()[slug]['channel']
                self.damage(target)
                self.kill_at(point, victim,
                             lambda: self.m.fire('verify_product', {'slug': slug}))
                self.assertEqual(len(self.m.rows(slug)), 1, self.m.log())
                self.assertEqual(self.m.call('cancel_download', {'slug': slug}), {'ok': None})
                state = self.m.call('library_state')['ok']
                self.assertEqual([r for r in state['downloads'] if r['slug'] == slug], [])
                self.assertIn(slug, state['needs_repair'])
                product = self.m.product_dir(slug)
                for left in ('cache', 'staging'):
                    self.assertFalse(os.path.exists(os.path.join(product, left)), left)
                self.assertNotEqual(self.tree(slug), self.expected(target))

                self.job(slug, command)
                self.assertEqual(self.tree(slug), self.expected(target))
                self.assertNotIn(slug, self.m.call('library_state')['ok']['needs_repair'])
                self.assert_clean()

    def test_cancel_after_a_repair_stopped_by_a_quit_or_the_network(self):
        """A repair stopped once its verify found the damage, by the user quitting or by the
        network going away while it downloads: Cancel of its row leaves the product showing
        that it needs a repair, also after a start, and its Repair then mends it."""
        self.slug = slug = 'undertow'
        if not self.m.installed().get(slug):
            self.job(slug)
        found = f'{slug}: verify found 1 damaged or missing files'

        def quit_launcher():
            self.m.launcher.quit_app()
            self.assertIsNotNone(self.m.launcher.exit_code(timeout=60), 'the launcher never quit')
            self.server.hold_chunks(False)
            self.m.start()

        def lose_the_network():
            # The server goes with the chunks it holds; one comes back on another port, which
            # the launcher is given as it starts again.
            self.server.process.kill()
            self.server.process.wait()
            self.server.hold_chunks(False)
            row = self.m.wait_idle(slug)
            self.assertTrue(row and row['error'], row)
            self.assertEqual(self.m.call('cancel_download', {'slug': slug}), {'ok': None})
            self.assertIn(slug, self.m.call('library_state')['ok']['needs_repair'])
            server = road.DevServer(self.programs[2], self.programs[3])
            type(self).addClassCleanup(server.close)
            type(self).server = self.m.server = server
            self.m.start()
            self.m.sign_in()  # a new server knows no session

        for stop, then_paused in [(quit_launcher, True), (lose_the_network, False)]:
            with self.subTest(stopped_by=stop.__name__):
                target = self.m.installed()[slug]['channel']
                self.damage(target)
                before = self.m.log().count(found)
                self.server.hold_chunks()
                self.m.fire('verify_product', {'slug': slug})
                self.assertTrue(wait_until(lambda: self.m.log().count(found) > before, 60),
                                self.m.log()[-3000:])
                stop()
                rows = self.m.rows(slug)
                if then_paused:
                    self.assertEqual([r['paused'] for r in rows], [True], self.m.log())
                    self.assertEqual(self.m.call('cancel_download', {'slug': slug}),
                                     {'ok': None})
                self.assertEqual(self.m.rows(slug), [])
                self.assertIn(slug, self.m.call('library_state')['ok']['needs_repair'])
                self.assertNotEqual(self.tree(slug), self.expected(target))

                self.job(slug, 'verify_product')
                self.assertEqual(self.tree(slug), self.expected(target))
                self.assertNotIn(slug, self.m.call('library_state')['ok']['needs_repair'])
                self.assert_clean()

    def claimed(self, slug):
        """The files the helper's record lists for this account's install of `slug`."""
        text = read(os.path.join(road.INSTALLS_RECORD, f'{os.getuid()}.json'))
        return json.loads(text)['products'].get(slug, {}).get('files', {}) if text else {}

    def test_claims_an_uninstall_finished_at_start_let_go_of_go_at_the_next_run(self):
        """The helper stopped after it took the files away, before it wrote its record; the
        launcher finishes the uninstall at its next start with no helper run. The account's
        next run of the helper, of any product, leaves the record listing only what is
        installed."""
        self.slug = slug = 'undertow'
        self.job(slug)
        installed = self.expected(self.m.installed()[slug]['channel'])
        self.assertEqual(self.claimed(slug), installed)
        self.kill_at('listing', 'helper', lambda: self.m.fire('uninstall_product', {'slug': slug}))
        self.assertTrue(wait_until(lambda: slug not in self.m.installed(), 30), self.m.log())
        self.assertEqual(set(self.tree(slug)), set())
        self.assertEqual(self.claimed(slug), installed)  # no helper ran since

        self.slug = other = 'tidewell'
        self.job(other)
        self.assertEqual(self.claimed(slug), {})
        # What the layout keeps for its users is nobody's install's.
        self.assertEqual(self.claimed(other), {p: h for p, h in self.expected('stable').items()
                                               if p not in self.kept()})

    def test_a_per_user_application_killed_while_the_launcher_copies(self):
        # No helper here: the launcher places the user's own files, launchers and entry itself.
        self.slug = 'saltmarsh'
        self.row('install', 'copy', 'launcher')
        self.row('uninstall', 'recording', 'launcher')
        self.row('install', 'shell', 'launcher')
        self.row('repair', 'intent', 'launcher')
        self.row('uninstall', 'shell', 'launcher')

    def test_killed_beside_a_product_that_shares_a_file(self):
        """Reedbank's jobs stopped at each point while Marram, installed, lists the file the
        two share: Marram keeps its files, the helper's record lists them for it with what is
        on disk, and it verifies clean, whatever Reedbank's job left and after its next try."""
        reeds = '/var/lib/FernhollowSoundGuild/Shared/Reeds.bin'
        record = '/var/lib/loomtide/installs/0.json'
        self.slug = 'marram'
        if not self.m.installed().get('marram'):
            self.job('marram')
        marram = self.expected('stable')
        self.slug = 'reedbank'
        both = {h for c in ('stable', 'beta') for p, h in self.expected(c).items() if p == reeds}

        def marram_on_disk(also=()):
            self.assertEqual(set(marram), set(self.tree('marram')))
            for path, digest in self.tree('marram').items():
                if path != reeds:
                    self.assertEqual(digest, marram[path], path)
            self.assertIn(road.blake3_of(reeds), both | set(also))
            claims = json.loads(read(record))['products']['marram']['files']
            self.assertEqual(set(claims), set(marram))
            on_disk = road.blake3_of(reeds)
            self.assertEqual(claims[reeds], claims[reeds] if on_disk in also else on_disk)
            self.assertIn(claims[reeds], both)

        kill_at = self.kill_at

        def killed_then_looked_at(*args):
            # Right after the crash and the start that follows, before any next try: a repair
            # that stopped may not have mended the shared file yet.
            before = road.blake3_of(reeds)
            cached = kill_at(*args)
            marram_on_disk(also={before} - both)
            return cached
        self.kill_at = killed_then_looked_at

        def marram_intact():
            marram_on_disk()
            intact = 'marram: verify found every installed file intact'
            before = self.m.log().count(intact)
            self.job('marram', 'verify_product')
            self.assertEqual(self.m.log().count(intact), before + 1, self.m.log())

        rows = [
            ('install', 'copy', 'helper'),
            ('update', 'copy', 'launcher, helper going on'),
            ('update', 'recording', 'launcher'),
            ('repair', 'copy', 'helper'),
            ('uninstall', 'removing', 'helper'),
            ('install', 'intent', 'launcher'),
            ('uninstall', 'removing', 'launcher, helper going on'),
            ('install', 'recording', 'launcher'),
            ('uninstall', 'recording', 'launcher'),
        ]
        for work, point, victim in rows:
            with self.subTest(work=work, point=point, killed=victim):
                self.row(work, point, victim)
                marram_intact()

    def shared_records_agree(self, followed_unlisted=False):
        """Marram's and Reedbank's records, the helper's claims of each and the disk agree:
        an installed product's files hold what its records name and its claims list exactly
        them, with that content; one that isn't (no intent left either) has nothing of its own
        on disk and no claims; the shared file holds what every installed product names.
        With `followed_unlisted`, Marram's claim of the shared file may still name the content
        it had before: the helper was killed after it placed the new one, before it listed
        Marram's records following it, which only its next run for the account can do."""
        reeds = '/var/lib/FernhollowSoundGuild/Shared/Reeds.bin'
        claims = json.loads(read(os.path.join(road.INSTALLS_RECORD, '0.json')) or
                            '{"products": {}}')['products']
        slug = self.slug
        try:
            for self.slug in ('marram', 'reedbank'):
                product = self.m.product_dir(self.slug)
                if os.path.exists(os.path.join(product, 'pending.json')):
                    self.assert_records_and_disk_agree()
                    continue
                stored = json.loads(read(os.path.join(product, 'manifest.json')) or 'null')
                recorded = {self.m.location(f['path'], None): f['hash']
                            for f in (stored or {}).get('files', [])}
                tree = self.tree(self.slug)
                if stored is None:
                    self.assertLessEqual(set(tree), self.others(), self.slug)
                    self.assertNotIn(self.slug, claims)
                    continue
                self.assertEqual(tree, recorded, self.slug)
                listed = dict(claims[self.slug]['files'])
                lagging = listed[reeds] != recorded[reeds]
                if followed_unlisted and self.slug == 'marram' and lagging:
                    both = {h for c in ('stable', 'beta') for p, h in self.expected(c).items()
                            if p == reeds}
                    self.assertIn(listed[reeds], both)
                    listed[reeds] = recorded[reeds]
                self.assertEqual(listed, recorded, self.slug)
                self.assertEqual(recorded[reeds], road.blake3_of(reeds), self.slug)
        finally:
            self.slug = slug

    def test_a_crash_while_a_second_product_installs_a_shared_file(self):
        """Marram is installed; Reedbank's install or update, which claims the file the two
        share (placing it again, or giving it the new content both follow), is killed at each
        point, then resumed or retried, or cancelled. After the start and after the user's
        answer, both products' records, the helper's claims and the shared file agree, the
        shared file is never taken from Marram, and a cancelled change leaves nothing of its
        own but what the next job finishes."""
        rows = [
            # (work, point, killed, then)
            ('install', 'intent', 'launcher', 'cancel'),
            ('install', 'copy', 'helper', 'cancel'),
            ('install', 'copy', 'helper', 'go on'),
            ('install', 'copy', 'launcher, helper going on', 'cancel'),
            ('install', 'listing', 'helper', 'cancel'),
            ('install', 'listing', 'helper', 'go on'),
            ('install', 'recording', 'launcher', 'cancel'),
            ('update', 'copy', 'helper', 'cancel'),
            ('update', 'listing', 'helper', 'go on'),
            ('update', 'listing', 'helper', 'cancel'),
            ('update', 'copy', 'launcher, helper going on', 'cancel'),
            ('update', 'recording', 'launcher', 'cancel'),
        ]
        self.slug = 'marram'
        if not self.m.installed().get('marram'):
            self.job('marram')
        self.slug = slug = 'reedbank'
        for work, point, victim, then in rows:
            with self.subTest(work=work, point=point, killed=victim, then=then):
                # Reedbank's stable build is the one that fits beside Marram's; an update
                # takes it to beta, whose new shared file Marram follows.
                if self.m.installed().get(slug):
                    self.assertEqual(self.m.call('uninstall_product', {'slug': slug}),
                                     {'ok': None})
                self.assertIn('ok', self.m.call('set_channel', {'slug': slug,
                                                                'channel': 'stable'}))
                if work == 'update':
                    self.job(slug)
                    self.assertIn('ok', self.m.call('set_channel', {'slug': slug,
                                                                    'channel': 'beta'}))
                target = 'beta' if work == 'update' else 'stable'
                self.kill_at(point, victim,
                             lambda: self.m.fire('install_product', {'slug': slug}))
                listed_later = work == 'update' and point == 'listing'
                self.shared_records_agree(followed_unlisted=listed_later)
                rows_now = self.m.rows(slug)
                self.assertEqual(len(rows_now), 1, self.m.log())
                if then == 'go on':
                    self.job(slug)
                    self.assertEqual(self.tree(slug), self.expected(target))
                else:
                    self.assertEqual(self.m.call('cancel_download', {'slug': slug}),
                                     {'ok': None})
                    self.assertEqual(self.m.rows(slug), [])
                    if work == 'update' or self.m.installed().get(slug):
                        # A change of an installed product that stopped part-way stays for
                        # its next job, which finishes it.
                        self.job(slug, 'verify_product')
                        self.assertNotIn(slug, self.m.call('library_state')['ok']['needs_repair'])
                self.shared_records_agree(followed_unlisted=listed_later and then == 'cancel')
                self.assert_clean()
                intact = 'marram: verify found every installed file intact'
                before = self.m.log().count(intact)
                self.job('marram', 'verify_product')
                self.assertEqual(self.m.log().count(intact), before + 1, self.m.log()[-4000:])

    def test_a_stopped_install_claims_the_file_it_shares(self):
        """An install stopped after its intent claims its files as an installed product does:
        another product with other content for a file they share is refused, whichever of the
        two stopped, and the stopped one's resume then installs it as its build has it."""
        reeds = '/var/lib/FernhollowSoundGuild/Shared/Reeds.bin'
        for stopped, other in [('reedbank', 'sedge'), ('sedge', 'reedbank')]:
            with self.subTest(stopped=stopped):
                self.slug = stopped
                self.kill_at('intent', 'launcher', lambda slug=stopped: self.m.fire(
                    'install_product', {'slug': slug}))
                self.assertTrue(os.path.exists(os.path.join(self.m.product_dir(stopped),
                                                            'pending.json')))
                self.assertIn('ok', self.m.call('install_product', {'slug': other}))
                row = self.m.wait_idle(other)
                self.assertEqual(row and row['error'],
                                 f"{other.capitalize()} can't install Support/Shared/Reeds.bin: "
                                 f'{stopped.capitalize()} has another file there.', self.m.log())
                self.assertEqual(self.tree(other), {})
                self.job(stopped)
                self.assertEqual(self.tree(stopped), self.expected('stable'))
                self.assertEqual(road.blake3_of(reeds), self.expected('stable')[reeds])
                self.assertEqual(self.m.call('uninstall_product', {'slug': stopped}),
                                 {'ok': None})
                self.assertFalse(os.path.exists(reeds))
                self.assert_clean()


if __name__ == '__main__':
    CrashTable.programs, rest = command_line.take(sys.argv[1:], 4, __doc__)
    command_line.run_tests(rest)
