#!/usr/bin/python3
"""A hand run: Reedbank's jobs, beside an installed Marram that shares a file with it, with the
launcher or its helper killed at instants spread over each job's length rather than at named
points. Not a CI suite. Run like the crash table (as root, under real_road.sh, isolated.sh,
with_keyring.sh and xvfb-run):

    kill_sweep.py <loomtide> <loomtide-helper> <loomtide-devserver> <road data>

or as the first account of two_accounts.sh, through the real pkexec and a password agent:

    two_accounts.sh <loomtide> <loomtide-helper> xvfb-run -a -s "-ac" \
        python3 kill_sweep.py <loomtide-devserver> <road data>

LT_SWEEP_WORK (install,update,repair,uninstall), LT_SWEEP_VICTIM (launcher,helper),
LT_SWEEP_COUNT (instants per job and victim, 30) and LT_SWEEP_SEED choose the cells. Each cell
times the job uncut once, then for each instant: starts the job, kills at the instant (the
helper's instants count from its start), starts the launcher again (or, after some helper kills,
goes on in the same one), takes the row's way on in turn (go on: Resume or Retry; Cancel; or
another job of the product), and checks: the records and the disk agree, the product ends as
asked, Marram's files, records and claims are untouched and verify clean, the helper's record
lists what is installed, nothing is left of a finished or cancelled job, the rows match the
disk. Every failure is printed with its instant; the run goes on.
"""
import json
import os
import random
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
import crash_table_test as table  # noqa: E402
import polkit_rules  # noqa: E402
from launcher_test import read, wait_until  # noqa: E402
from process_watch import processes_of  # noqa: E402
import road  # noqa: E402

REEDS = '/var/lib/FernhollowSoundGuild/Shared/Reeds.bin'
INSTALLS = '/var/lib/loomtide/installs'
# In two_accounts.sh (LT_APP set): the development server and the road data from the command
# line, and the launcher installed there.
DEVSERVER = ROAD_DATA = None


def say(*parts):
    print(*parts, file=sys.stderr, flush=True)


class KillSweep(table.CrashTable):
    folder_prefix = 'lt-sweep-'

    def claims(self):
        text = read(os.path.join(INSTALLS, f'{getattr(self.m, "uid", 0)}.json'))
        return {slug: set(p['files']) for slug, p in json.loads(text)['products'].items()} \
            if text else {}

    def channel(self):
        record = self.m.installed().get(self.slug)
        return record and record['channel']

    def recorded(self, slug):
        """What the product's stored manifest lists: full path -> BLAKE3 (None: no manifest)."""
        stored = json.loads(read(os.path.join(self.m.product_dir(slug), 'manifest.json'))
                            or 'null')
        layout = self.server.answer(slug).get('windows')
        return stored and {self.m.location(f['path'], layout): f['hash'] for f in stored['files']}

    def mend_what_is_left(self):
        """Damage an earlier cell left (a repair given up, a check that failed before its
        verify) is mended first: the next cell's work, an uninstall say, would otherwise start
        beside a damaged shared file and be judged by it."""
        for slug in (self.slug, 'marram'):
            if self.m.rows(slug):
                self.m.call('cancel_download', {'slug': slug})
                self.m.wait_idle(slug)
                self.m.call('cancel_download', {'slug': slug})
            recorded = self.recorded(slug)
            if recorded is None:
                continue
            tree = {p: h for p, h in self.tree(slug).items() if p in recorded}
            if tree != recorded or slug in self.m.call('library_state')['ok']['needs_repair']:
                say(f'  mending what an earlier cell left of {slug}')
                self.job(slug, 'verify_product')

    def prepare(self, work):
        """Puts Reedbank where the work starts from; answers (command, target channel, damaged
        file)."""
        self.mend_what_is_left()
        installed = self.channel()
        if work == 'install':
            if installed:
                self.job(self.slug, 'uninstall_product')
            # Beside Marram's stable build only Reedbank's stable one fits.
            target = 'stable' if self.slug == 'reedbank' else random.choice(['stable', 'beta'])
            self.assertIn('ok', self.m.call('set_channel', {'slug': self.slug,
                                                            'channel': target}))
            return 'install_product', target, None
        if not installed:
            # Stable, for the same reason as above; an update may take it to beta after.
            if self.slug == 'reedbank':
                self.assertIn('ok', self.m.call('set_channel', {'slug': self.slug,
                                                                'channel': 'stable'}))
            self.job(self.slug)
            installed = self.channel()
        if work == 'update':
            target = 'stable' if installed == 'beta' else 'beta'
            self.assertIn('ok', self.m.call('set_channel', {'slug': self.slug,
                                                            'channel': target}))
            return 'install_product', target, None
        if work == 'repair':
            # Its own file, or the one it shares with Marram, in turn.
            self.damaged_count = getattr(self, 'damaged_count', 0) + 1
            files = sorted(self.expected(installed))
            path = files[self.damaged_count % len(files)]
            with open(path, 'r+b') as f:
                f.write(b'damaged')
            return 'verify_product', installed, path
        return 'uninstall_product', None, None

    @classmethod
    def setUpClass(cls):
        if os.environ.get('LT_APP'):
            cls.as_an_account()
        else:
            super().setUpClass()
        # The helper beside the launcher is a script that starts the real one in its place
        # and, when told an instant, kills it then; or, timing it, notes how long it ran.
        m = cls.machine
        wrapper = m.helper
        real = wrapper + '.real'
        os.rename(wrapper, real)
        root = getattr(m, 'root', '/mnt/loomtide')
        cls.kill_file = os.path.join(root, 'helper-kill-at')
        cls.times_file = os.path.join(root, 'helper-times')
        with open(wrapper, 'w') as f:
            f.write(f"""#!/bin/sh
if [ -e '{cls.times_file}' ]; then
    (start=$(date +%s.%N); tail --pid=$$ -s 0.002 -f /dev/null
     echo "$start $(date +%s.%N)" >> '{cls.times_file}') </dev/null >/dev/null 2>&1 &
fi
at=$(cat '{cls.kill_file}' 2>/dev/null)
rm -f '{cls.kill_file}'
if [ -n "$at" ]; then
    (sleep "$at"; kill -KILL $$) </dev/null >/dev/null 2>&1 &
fi
exec '{real}' "$@"
""")
        os.chmod(wrapper, 0o755)
        m.helper = real

    @classmethod
    def as_an_account(cls):
        """The first of two_accounts.sh's accounts, its helper through the real pkexec, which
        asks for its password at its text agent each time."""
        import two_accounts_test as two
        two.APP = os.environ['LT_APP']
        road.require_stand_ins()
        cls.addClassCleanup(polkit_rules.ask_for_passwords({'ltone': 61001}))
        cls.server = road.DevServer(DEVSERVER, ROAD_DATA)
        cls.addClassCleanup(cls.server.close)
        cls.machine = two.Account('ltone', 61001, cls.server)
        cls.machine.helper = '/mnt/loomtide/loomtide-helper'
        cls.addClassCleanup(cls.machine.stop)
        cls.machine.start()
        cls.machine.sign_in()

    def start_again(self):
        """Starts the launcher again. An account's runs below its agent, which the driver's
        end leaves running, as it leaves a launcher that stays for a change under way: gone
        first, or the new one would hand its start over to it and end."""
        if os.environ.get('LT_APP'):
            self.m.stop()
            for pid in processes_of(os.environ['LT_APP']):
                os.kill(pid, signal.SIGKILL)
            wait_until(lambda: not processes_of(os.environ['LT_APP']), timeout=30)
        self.m.start()

    def launcher_pid(self):
        if os.environ.get('LT_APP'):
            # The account's launcher runs below its session bus and agent.
            return wait_until(lambda: processes_of(os.environ['LT_APP']))[0]
        return self.m.launcher.pid()

    def timed(self, work):
        """The job's length uncut, and its helper's runs' longest."""
        command, _, _ = self.prepare(work)
        open(self.times_file, 'w').close()
        t0 = time.monotonic()
        self.assertIn('ok', self.m.call(command, {'slug': self.slug}))
        while time.monotonic() - t0 < 120:
            rows = self.m.rows(self.slug)
            if time.monotonic() - t0 > 0.05 and (not rows or rows[0].get('error')):
                self.assertEqual(rows, [])
                break
            time.sleep(0.01)
        length = time.monotonic() - t0
        time.sleep(0.1)
        runs = [line.split() for line in (read(self.times_file) or '').splitlines()]
        os.unlink(self.times_file)
        helper = max([float(b) - float(a) for a, b in runs] or [0.0])
        return length, helper

    def kill(self, command, victim, instant):
        """Starts the job and kills `victim` `instant` seconds in (the helper's instants count
        from its start); answers whether the victim was killed."""
        launcher = self.launcher_pid()
        if victim == 'helper':
            with open(self.kill_file, 'w') as f:
                f.write(f'{instant:.4f}')
        # The call may answer only once the job is done (an uninstall): fired, it starts 50 ms
        # after this.
        self.m.fire(command, {'slug': self.slug})
        t0 = time.monotonic() + 0.05
        if victim == 'launcher':
            time.sleep(max(0.0, t0 + instant - time.monotonic()))
            os.kill(launcher, signal.SIGKILL)
            return True
        started = wait_until(lambda: not os.path.exists(self.kill_file), timeout=60)
        if not started:
            os.unlink(self.kill_file)  # no helper ran
            return False
        wait_until(lambda: not processes_of(self.m.helper), timeout=120)
        return True

    def log_since(self):
        lines = self.m.log()[self.log_mark:].splitlines()
        return '\n'.join('      ' + line[:300] for line in lines
                         if ' DEBUG ' not in line and ' TRACE ' not in line)[-6000:]

    def check(self, failures, cell, what, check):
        try:
            check()
        except AssertionError as e:
            failures.append(f'{cell}: {what}: {str(e)[:1500]}')
            say(f'  FAILED {what}: {str(e)[:1500]}\n    --- log of the cell ---\n'
                f'{self.log_since()}')
        except Exception:
            failures.append(f'{cell}: {what}: {traceback.format_exc()[-1500:]}')
            say(f'  ERROR {what}: {traceback.format_exc()[-1500:]}\n    --- log of the cell ---\n'
                f'{self.log_since()}')

    def agree_but(self, damaged):
        """The records and the disk agree but for the damaged file."""
        product = self.m.product_dir(self.slug)
        stored = json.loads(read(os.path.join(product, 'manifest.json')) or 'null')
        recorded = {self.m.location(f['path'], None): f['hash'] for f in stored['files']}
        tree = self.tree(self.slug)
        helpers = processes_of(self.m.helper)
        self.assertEqual({p: h for p, h in tree.items() if p != damaged},
                         {p: h for p, h in recorded.items() if p != damaged},
                         f'helpers running {helpers}; product folder '
                         f'{sorted(os.listdir(product))}; damaged.json '
                         f'{read(os.path.join(product, "damaged.json"))}; rows '
                         f'{self.m.rows(self.slug)}; helpers now {processes_of(self.m.helper)}; '
                         f'tree now {self.tree(self.slug)}')

    def expected_of(self, slug, channel):
        path = os.path.join(self.server.data, 'installs', slug, f'{channel}.json')
        if not os.path.exists(path):
            return {}
        build = self.server.answer(slug, channel)
        return {p: h for p, (h, _) in self.m.expected_files(build).items()}

    def marram_intact(self):
        marram = self.server.answer('marram')
        expected = {p: h for p, (h, _) in self.m.expected_files(marram).items()}
        slug, self.slug = self.slug, 'marram'
        tree = self.tree('marram')
        self.slug = slug
        self.assertEqual(set(tree), set(expected))
        for path, digest in tree.items():
            if path != REEDS:
                self.assertEqual(digest, expected[path], path)
        self.assertEqual(self.claims().get('marram'), set(expected))
        good = {h for slug in ('marram', 'reedbank') for c in ('stable', 'beta')
                for p, h in self.expected_of(slug, c).items() if p == REEDS}
        intact = 'marram: verify found every installed file intact'
        before = self.m.log().count(intact)
        self.job('marram', 'verify_product')
        if tree[REEDS] in good:
            self.assertEqual(self.m.log().count(intact), before + 1, 'marram verify not clean')
        self.assertIn(road.blake3_of(REEDS), good)

    def product_consistent(self, needs_repair_ok=False, damage_known=True):
        product = self.m.product_dir(self.slug)
        state = self.m.call('library_state')['ok']
        if os.path.exists(os.path.join(product, 'pending.json')):
            # A change of an installed product given up part-way stays for its next job; the
            # page says it needs a repair meanwhile.
            self.assertTrue(needs_repair_ok, 'intent left')
            self.assertIn(self.slug, state['needs_repair'], 'intent left, no repair shown')
            self.job(self.slug, 'verify_product')
            self.assertFalse(os.path.exists(os.path.join(product, 'pending.json')),
                             'intent left after a verify')
            state = self.m.call('library_state')['ok']
        self.assertEqual(self.m.rows(self.slug), [])
        record = self.m.installed().get(self.slug)
        stored = json.loads(read(os.path.join(product, 'manifest.json')) or 'null')
        self.assertEqual(record is None, stored is None)
        tree = self.tree(self.slug)
        if stored is None:
            self.assertLessEqual(set(tree), self.kept() | self.others())
            if self.slug in self.claims():
                # Let go of at the account's next helper run.
                say(f'  note: claims of {self.slug}, not installed, stay until the next helper '
                    f'run: {self.claims()[self.slug]}')
            return
        recorded = {self.m.location(f['path'], None): f['hash'] for f in stored['files']}
        self.assertEqual(self.claims().get(self.slug), set(recorded))
        if tree != recorded:
            self.assertTrue(needs_repair_ok, f'disk {tree} records {recorded}')
            if damage_known:
                self.assertIn(self.slug, state['needs_repair'])
        intact = f'{self.slug}: verify found every installed file intact'
        before = self.m.log().count(intact)
        self.job(self.slug, 'verify_product')
        if tree == recorded:
            self.assertEqual(self.m.log().count(intact), before + 1,
                             self.m.log()[-3000:])
        self.assertEqual(self.tree(self.slug), recorded)
        self.assertNotIn(self.slug, self.m.call('library_state')['ok']['needs_repair'])

    def cell(self, work, victim, instant, way, failures, restart):
        name = f'{work} {victim}@{instant:.3f}s {way}{"" if restart else " same-run"}'
        say(f'cell {name}')
        self.log_mark = len(self.m.log())
        command, target, damaged = self.prepare(work)
        before = self.m.log().count('(exit code 137)')
        found_before = self.m.log().count(f'{self.slug}: verify found 1 damaged or missing files')
        killed = self.kill(command, victim, instant)
        if victim == 'helper':
            self.m.wait_idle(self.slug)
            killed = self.m.log().count('(exit code 137)') > before
            if not killed:
                say('  (the helper had ended before the instant)')
        road.settle()
        if victim == 'launcher' or restart:
            self.start_again()
        intent = os.path.join(self.m.product_dir(self.slug), 'pending.json')
        # A start finishes a stopped uninstall on its own, in the background.
        wait_until(lambda: not os.path.exists(intent) or self.m.rows(self.slug), timeout=30)
        rows = self.m.rows(self.slug)
        found = f'{self.slug}: verify found 1 damaged or missing files'
        if (not rows and not os.path.exists(intent) and damaged and
                road.blake3_of(damaged) != self.expected(target)[damaged]):
            # Killed before the verify found the damage, nothing knows of it yet; once found,
            # the product says it needs a repair.
            self.check(failures, name, 'found damage is shown',
                       lambda: self.assertTrue(
                           self.m.log().count(found) == found_before or
                           self.slug in self.m.call('library_state')['ok']['needs_repair']))
        elif damaged and rows and not os.path.exists(intent):
            # A verify stopped before its repair's intent: its row goes on to find and mend it.
            self.check(failures, name, 'records and disk after the kill',
                       lambda: self.agree_but(damaged))
        else:
            self.check(failures, name, 'records and disk after the kill',
                       lambda: self.assert_records_and_disk_agree(damaged))
        pending = os.path.exists(intent)
        self.check(failures, name, 'an intent has its row',
                   lambda: self.assertTrue(rows or not pending or work == 'uninstall',
                                           'intent without a row'))
        if rows and way == 'cancel':
            self.assertEqual(self.m.call('cancel_download', {'slug': self.slug}), {'ok': None})
            self.check(failures, name, 'row gone after cancel',
                       lambda: self.assertEqual(self.m.rows(self.slug), []))
        elif work == 'uninstall':
            if way != 'cancel' and (rows or self.m.installed().get(self.slug)):
                self.job(self.slug, 'uninstall_product')
            elif way == 'cancel' and os.path.exists(intent):
                # The user leaves it, quits and starts again: the start finishes it, or it
                # stays for the next uninstall.
                self.start_again()
                if not wait_until(lambda: not os.path.exists(intent), timeout=10):
                    say('  note: the uninstall stays to be finished after a start')
                    self.check(failures, name, 'a stopped uninstall still shows installed',
                               lambda: self.assertIn(self.slug, self.m.installed()))
                    self.job(self.slug, 'uninstall_product')
        elif rows and way == 'other' and self.m.installed().get(self.slug):
            self.job(self.slug, 'verify_product')
        elif rows:
            self.job(self.slug)
        elif way != 'cancel' and self.tree(self.slug) != self.expected(target):
            # No row: the job never started, or ended unseen; the user starts it again.
            self.job(self.slug, command)
        self.m.wait_idle(self.slug)
        if work == 'uninstall':
            if way != 'cancel':
                self.check(failures, name, 'ends as asked',
                           lambda: self.assertLessEqual(set(self.tree(self.slug)),
                                                        self.kept() | self.others()))
        elif way == 'go on' or (not rows and way != 'cancel'):
            self.check(failures, name, 'ends as asked',
                       lambda: self.assertEqual(self.tree(self.slug), self.expected(target)))
        if way != 'cancel':
            self.check(failures, name, 'nothing left', self.assert_clean)
        self.check(failures, name, 'product consistent',
                   lambda: self.product_consistent(
                       needs_repair_ok=way != 'go on',
                       damage_known=not damaged or self.m.log().count(found) > found_before))
        if way == 'cancel':
            self.check(failures, name, 'nothing left', self.assert_clean)
        self.check(failures, name, 'marram intact', self.marram_intact)

    def test_sweep(self):
        works = os.environ.get('LT_SWEEP_WORK', 'install,update,repair,uninstall').split(',')
        victims = os.environ.get('LT_SWEEP_VICTIM', 'launcher,helper').split(',')
        count = int(os.environ.get('LT_SWEEP_COUNT', '30'))
        seed = int(os.environ.get('LT_SWEEP_SEED', str(int(time.time()))))
        random.seed(seed)
        say(f'seed {seed}')
        self.slug = os.environ.get('LT_SWEEP_SLUG', 'reedbank')
        self.job('marram')
        if self.slug != 'reedbank':
            self.job('reedbank')
        failures = []
        ways = ['go on', 'cancel', 'other']
        n = 0
        for work in works:
            length, helper = self.timed(work)
            self.m.wait_idle(self.slug)
            say(f'{work}: {length:.3f}s, its helper {helper:.3f}s')
            for victim in victims:
                span = length if victim == 'launcher' else helper
                instants = [(i + random.random()) / count * span * 1.05 for i in range(count)]
                for instant in instants:
                    way = ways[n % 3]
                    restart = victim == 'launcher' or n % 2 == 0
                    n += 1
                    try:
                        self.cell(work, victim, instant, way, failures, restart)
                    except Exception:
                        failures.append(f'{work} {victim}@{instant:.3f}s {way}: '
                                        f'{traceback.format_exc()[:2500]}')
                        say('  CELL ERROR', traceback.format_exc()[:2500])
                        self.start_again()
        say(f'\n{n} cells, {len(failures)} failures')
        for f in failures:
            say(' -', f)
        self.assertEqual(failures, [])


for name in dir(table.CrashTable):
    if name.startswith('test_') and name not in vars(KillSweep):
        setattr(KillSweep, name, None)


if __name__ == '__main__':
    if os.environ.get('LT_APP'):
        (DEVSERVER, ROAD_DATA), rest = command_line.take(sys.argv[1:], 2, __doc__)
    else:
        KillSweep.programs, rest = command_line.take(sys.argv[1:], 4, __doc__)
    command_line.run_tests(rest)
