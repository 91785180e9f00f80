#!/usr/bin/python3
"""Two accounts of one computer use the launcher: machine-wide files are the computer's, shared
by every account, while each account keeps records of its own. Both launchers run as ordinary
users, their helper started through the real pkexec, inside two_accounts.sh's namespaces (run
under xvfb-run with the X server's access control off, so that both accounts may draw); polkit
asks each account for its password at every elevation, which it types at a text agent
(pkttyagent) of its own.

    two_accounts_test.py <loomtide-devserver> <road data folder> <loomtide-publish>

The first account installs plug-ins, one of them from the beta channel, and an application for
all users; the second, whose home is a link to another disk, installs the same stable products,
which then share their files with the first's, and is refused the stable plug-in that would put
its files over the first's beta, with what to do. While a run of another account's holds the
helper's record of installs, a job waits for it, its row saying so, and goes before a job
that came after it. Newer builds of a shared plug-in come out:
the accounts update it in turn (the second's records follow the first's update, and its own
update fetches nothing) and at once, and both verify clean. Claims the previous release's
helper wrote back in its own form keep the other account's files, and are listed under their
product again at the account's next change. They uninstall in both orders. A helper run that
fails part-way lists nothing it did not place. While the second's home is away, the first
replaces their shared plug-in with its beta: back, the second is told what is on disk and what
to do, with no repair the helper would refuse. An account's claims stop counting once its data
folder is deleted, or the account itself, whose number a new account then gets. After every
step both accounts' records, the helper's record of installs and the disk agree; the record is
root's alone.
"""
import fcntl
import fnmatch
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from selenium.common.exceptions import WebDriverException

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
from steps import StepsInOrder  # noqa: E402
from launcher_test import IDENTIFIER, Launcher, read, wait_until  # noqa: E402
import polkit_rules  # noqa: E402
import publishing  # noqa: E402
import road  # noqa: E402
from road import files_below  # noqa: E402

# From the command line, and the launcher's path in the namespace from LT_APP (two_accounts.sh
# gives it): see the end.
DEVSERVER = ROAD_DATA = PUBLISH = APP = None

INSTALLS = '/var/lib/loomtide/installs'
# The accounts run the agent from beside the installed launcher: the checkout may sit in a home
# only root can enter (root's own is 0700).
AGENT_SOURCE = os.path.join(os.path.dirname(os.path.realpath(__file__)), 'password_agent.py')
AGENT = '/mnt/loomtide/password_agent.py'


class Account(road.Machine):
    """One scratch account (two_accounts.sh made it) with a home of its own, whose launcher runs
    as that account in a session bus with an unlocked keyring of its own."""

    def __init__(self, name, uid, server, home_link=False):
        self.name, self.uid, self.server = name, uid, server
        self.home = f'/home/{name}'
        self.data_home = os.path.join(self.home, '.local', 'share')
        self.data_dir = os.path.join(self.data_home, IDENTIFIER)
        self.app = APP
        self.launcher = None
        # With `home_link` the home lies on a second disk and /home holds a link to it, as
        # where homes were moved and linked back; its account knows it by the link.
        home = f'/mnt/second-disk/{name}' if home_link else self.home
        os.makedirs(os.path.join(home, '.run'))
        for folder in [home, os.path.join(home, '.run')]:
            os.chown(folder, uid, uid)
            os.chmod(folder, 0o700)
        if home_link:
            os.symlink(home, self.home)
        # What WebDriver starts: the launcher as the account, whose password prompts the
        # account answers at a text agent of its own.
        self.agent_log = os.path.join(home, '.run', 'agent.log')
        if not os.path.exists(AGENT):
            shutil.copyfile(AGENT_SOURCE, AGENT)
            os.chmod(AGENT, 0o644)
        self.start_script = f'/mnt/loomtide/as-{name}'
        with open(self.start_script, 'w') as f:
            f.write(f'''#!/bin/sh
cd /
exec setpriv --reuid={uid} --regid={uid} --init-groups \\
    env -u XAUTHORITY -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME \\
        -u DBUS_SESSION_BUS_ADDRESS HOME={self.home} XDG_RUNTIME_DIR={self.home}/.run \\
    dbus-run-session -- sh -c '
        printf "\\n" | gnome-keyring-daemon --foreground --unlock --components=secrets \\
            >/dev/null 2>&1 &
        keyring=$!
        deadline=$(($(date +%s) + 60))
        until dbus-send --session --print-reply --dest=org.freedesktop.DBus \\
                /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \\
                string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
            kill -0 "$keyring" 2>/dev/null && [ "$(date +%s)" -le "$deadline" ] || exit 1
            sleep 0.1
        done
        status=0
        /usr/bin/python3 {AGENT} {self.agent_log} "$@" || status=$?
        kill "$keyring" 2>/dev/null
        exit "$status"' sh {APP} "$@"
''')
        os.chmod(self.start_script, 0o755)

    def start(self, **env):
        self.stop()
        extra = {'HOME': self.home, 'LOOMTIDE_INSTALL_ROOT': None,
                 'LOOMTIDE_API_URL': self.server.url, 'LOOMTIDE_ACCOUNT_URL': self.server.url}
        extra.update(env)
        self.launcher = Launcher(app=self.start_script, extra_env=extra)
        # Its log is the account's: below the home, whatever XDG folders the driver has.
        self.launcher.log = os.path.join(self.home, '.local', 'state', IDENTIFIER, 'logs',
                                         'loomtide.log')
        return self.launcher

    def install(self, slug, channel='stable'):
        self.assert_ok(self.call('set_channel', {'slug': slug, 'channel': channel}))
        self.assert_ok(self.call('install_product', {'slug': slug}))
        row = self.wait_idle(slug)
        assert row is None, f'{self.name}: {slug}: {row}\n--- log ---\n{self.log()}'

    def uninstall(self, slug):
        answer = self.call('uninstall_product', {'slug': slug})
        assert answer == {'ok': None}, f'{self.name}: {answer}\n{self.log()}'

    def verify_clean(self, slug):
        intact = f'{slug}: verify found every installed file intact'
        before = self.log().count(intact)
        self.assert_ok(self.call('verify_product', {'slug': slug}))
        assert self.wait_idle(slug) is None, self.log()
        assert self.log().count(intact) == before + 1, f'{self.name}: {slug}\n{self.log()}'

    def log(self):
        shown = read(self.agent_log + '.terminal') or ''
        return f'{super().log()}\n--- {self.name}\'s password agent ---\n{shown[-3000:]}'

    def prompts(self):
        """The outcomes of the password prompts the account answered so far."""
        lines = (read(self.agent_log) or '').split()
        return {'complete': lines.count('complete'), 'failed': lines.count('failed')}

    def assert_ok(self, answer):
        assert 'ok' in answer, f'{self.name}: {answer}\n{self.log()}'

    def records(self, slugs=None):
        """Full path -> hash of every file the account's records list (of `slugs`, else of every
        product), with the launchers and entries of their layouts and the files kept for their
        users (hash None)."""
        files = {}
        for slug in slugs or self.installed():
            folder = self.product_dir(slug)
            manifest = json.loads(read(os.path.join(folder, 'manifest.json')))
            applied = read(os.path.join(folder, 'windows.json'))
            layout = json.loads(applied)['layout'] if applied else None
            kept = [p.replace('**', '*') for p in (layout or {}).get('preserve', [])]
            for entry in manifest['files']:
                # A file kept for the account's users is theirs to change: no content to check.
                theirs = any(fnmatch.fnmatchcase(entry['path'], p) for p in kept)
                files[self.location(entry['path'], layout)] = None if theirs else entry['hash']
            for path in self.shortcut_paths(layout) + [self.entry_path(layout)]:
                if path:
                    files[path] = None
        return files

    def helper_record(self):
        """Full path -> hash of every file the helper lists for the account, whatever the
        product."""
        text = read(os.path.join(INSTALLS, f'{self.uid}.json'))
        if not text:
            return {}
        record = json.loads(text)
        files = dict(record.get('files', {}))
        for claims in record.get('products', {}).values():
            files.update(claims['files'])
        return files

    def update(self, slug):
        """Starts an update (an install of the channel's head) without waiting for it."""
        self.assert_ok(self.call('install_product', {'slug': slug}))

    def wait_done(self, slug):
        row = self.wait_idle(slug)
        assert row is None, f'{self.name}: {slug}: {row}\n--- log ---\n{self.log()}'
        return self.installed()[slug]


def build_files(answer):
    return {f['path']: f['hash'] for f in answer['manifest']['files']}


class TwoAccounts(StepsInOrder):
    """The steps run in the order of their names; each needs the ones before it."""

    @classmethod
    def setUpClass(cls):
        road.require_stand_ins()
        # Each elevation asks the account for its password, which it gives at its text agent.
        cls.addClassCleanup(polkit_rules.ask_for_passwords({'ltone': 61001, 'lttwo': 61002}))
        # A data folder of the run's own: builds are published into it as the run goes.
        cls.data = tempfile.TemporaryDirectory(prefix='lt-two-accounts-')
        cls.addClassCleanup(cls.data.cleanup)
        shutil.copytree(ROAD_DATA, cls.data.name, dirs_exist_ok=True)
        cls.server = road.DevServer(DEVSERVER, cls.data.name)
        cls.addClassCleanup(cls.server.close)
        cls.one = Account('ltone', 61001, cls.server)
        cls.two = Account('lttwo', 61002, cls.server, home_link=True)
        for account in (cls.one, cls.two):
            cls.addClassCleanup(account.stop)


    def assert_agree(self, kept=()):
        """Each account's records name what is on disk with its content; the helper's record of
        each account lists exactly the account's machine-wide files with the same content; and
        nothing is on the machine-wide folders that no account's records name (but `kept`)."""
        named = set(kept)
        for account in (self.one, self.two):
            records = account.records()
            for path, digest in records.items():
                with self.subTest(account=account.name, path=path):
                    self.assertTrue(os.path.isfile(path), path)
                    if digest:
                        self.assertEqual(road.blake3_of(path), digest)
            machine_wide = {p: h for p, h in records.items()
                            if h and not p.startswith(account.home)}
            self.assertEqual(account.helper_record(), machine_wide, account.name)
            named |= {p for p in records if not p.startswith(account.home)}
        self.assertEqual(files_below(*road.STAND_INS), sorted(named))

    def publish(self, slug, version, build_id, files):
        """Publishes a build of `slug` on the stable channel (its files by build path) and makes
        it the channel's head."""
        return publishing.publish(PUBLISH, self.data.name, slug, version, build_id, files)

    def test_10_the_first_account_installs(self):
        self.one.start()
        self.one.sign_in()
        self.one.install('reedbank')
        self.one.install('tidewell')
        self.one.install('undertow', 'beta')
        self.assert_agree()
        # Each install's helper run asked for the password, and had it.
        self.assertEqual(self.one.prompts(), {'complete': 3, 'failed': 0})

    def test_15_a_refused_elevation_leaves_nothing_of_the_job(self):
        """polkit says no to the first account (pkexec's exit 127, as for three wrong
        passwords): the row says what a declined prompt says, and nothing of
        the job is left, neither intent nor staged copies nor downloads, after a restart too."""
        self.set_rule('ltone', 'NO')
        try:
            self.one.assert_ok(self.one.call('install_product', {'slug': 'brinefold'}))
            row = self.one.wait_idle('brinefold')
            self.assertEqual(row and row['error'],
                             "Loomtide needs an administrator's permission to change the Program "
                             "Files and plug-in folders.", self.one.log())
            self.assertFalse(os.path.exists(self.one.product_dir('brinefold')),
                             os.listdir(self.one.product_dir('brinefold'))
                             if os.path.isdir(self.one.product_dir('brinefold')) else None)
            helper = os.path.join(self.one.data_dir, 'helper')
            self.assertEqual(os.listdir(helper) if os.path.isdir(helper) else [], [])
            self.assertNotIn('brinefold', self.one.installed())
            self.assert_agree()
            # Shown, not kept out of sight: after a restart the row is there to retry or cancel.
            self.one.start()
            self.one.sign_in()
            self.assertEqual(self.one.rows('brinefold'), [row])
            self.assertEqual(self.one.call('cancel_download', {'slug': 'brinefold'}),
                             {'ok': None})
            self.assertEqual(self.one.rows('brinefold'), [])
        finally:
            self.set_rule('ltone', None)

    def set_rule(self, account, result):
        """A polkit rule answering `account`'s pkexec with `result` ("NO"), or none (None): the
        class's rule asks for the password then. Waits until polkitd has taken it."""
        uid = {'ltone': 61001, 'lttwo': 61002}[account]
        # Without it, the class's rule asks for the password.
        answer = polkit_rules.NO if result == 'NO' else polkit_rules.AFTER_PASSWORD
        self.assertTrue(polkit_rules.put(polkit_rules.REFUSE, [account], result, [uid], answer),
                        'polkitd never took the rule')

    def test_20_the_second_shares_the_same_builds_and_is_refused_another(self):
        self.two.start()
        self.two.sign_in()
        self.two.install('reedbank')
        self.two.install('tidewell')
        self.assert_agree()

        # Its stable plug-in would put its files over the first account's beta: the helper
        # refuses it, naming the account and what to do.
        beta = {p: h for p, h in self.one.records().items() if 'Undertow' in p}
        self.two.assert_ok(self.two.call('set_channel', {'slug': 'undertow', 'channel': 'stable'}))
        self.two.assert_ok(self.two.call('install_product', {'slug': 'undertow'}))
        row = self.two.wait_idle('undertow')
        error = row and row['error'] or ''
        self.assertRegex(error, r"^can't install (\S+): ltone's install of it is on the beta "
                         r"channel and has another file there\. Choose the beta channel for it "
                         r"too, or ask ltone to uninstall it first\.$", self.two.log())
        self.assertIn(re.match(r"can't install (\S+):", error)[1],
                      build_files(self.server.answer('undertow')))
        self.assertNotIn('undertow', self.two.installed())
        self.assertEqual({p: road.blake3_of(p) for p in beta}, beta)
        self.assert_agree()
        self.assertEqual(self.two.prompts(), {'complete': 3, 'failed': 0})

        # Which products an account installed is that account's to know: the record is root's.
        records = [os.path.join(INSTALLS, f'{a.uid}.json') for a in (self.one, self.two)]
        self.assertEqual([road.mode_of(p) for p in [INSTALLS] + records], [0o700, 0o600, 0o600])
        for account in (self.one, self.two):
            for path in records:
                looked = subprocess.run(['setpriv', f'--reuid={account.uid}',
                                         f'--regid={account.uid}', '--init-groups', 'cat', path],
                                        capture_output=True)
                self.assertNotEqual(looked.returncode, 0, (account.name, path))

    def test_25_a_job_waiting_for_another_accounts_run_says_so_and_goes_next(self):
        """Another account's run holds the record of installs (as a long run does): the second
        account's install waits, and its row says why, on its page too. The first account's
        install, started later, waits behind it; once the record is free the second's goes
        first. Both then uninstall it."""
        lock = os.open(os.path.join(INSTALLS, '.lock'), os.O_RDWR | os.O_CLOEXEC)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)

            def waiting(account):
                return wait_until(lambda: [r['phase'] for r in account.rows('brinefold')] ==
                                  ['waiting'], timeout=120)
            self.two.assert_ok(self.two.call('install_product', {'slug': 'brinefold'}))
            self.assertTrue(waiting(self.two), self.two.log())
            # What the page says (as written: the row's style shows it in capitals).
            lines = ('return [...document.querySelectorAll(\'[data-testid="job-progress"] .line\')]'
                     '.map((line) => line.textContent.trim());')
            text = "waiting for another account's install on this computer"
            # The account signed in through the command, not the page: the page catches up as
            # it loads again.
            self.two.launcher.driver.execute_script('location.reload();')

            def shown_lines():
                # Between the old page and the new one the driver may have no page to ask.
                try:
                    return self.two.launcher.driver.execute_script(lines)
                except WebDriverException:
                    return []
            shown = wait_until(lambda: text in shown_lines(), timeout=30)
            self.assertTrue(shown, (self.two.launcher.driver.execute_script(lines),
                                    self.two.launcher.driver.execute_script(
                                        'return document.body.innerText.slice(0, 3000);')))
            self.one.assert_ok(self.one.call('install_product', {'slug': 'brinefold'}))
            self.assertTrue(waiting(self.one), self.one.log())
        finally:
            os.close(lock)
        for account in (self.two, self.one):
            account.wait_done('brinefold')
        records = [os.path.join(INSTALLS, f'{a.uid}.json') for a in (self.two, self.one)]
        self.assertLess(*[os.stat(p).st_mtime_ns for p in records], 'the first account went first')
        self.assert_agree()
        for account in (self.two, self.one):
            account.uninstall('brinefold')
        self.assert_agree()

    def test_30_each_account_updates_what_they_share_in_turn_and_at_once(self):
        # The shared reeds stay as they are; the plug-in is new, and a file comes with it.
        reeds, plugin = 'Support/Shared/Reeds.bin', 'VST3/Reedbank.vst3'
        self.assertEqual(set(build_files(self.server.answer('reedbank'))), {reeds, plugin})
        with open(self.one.location(reeds, None), 'rb') as f:
            reeds_bytes = f.read()
        files = {reeds: reeds_bytes, plugin: os.urandom(30_000),
                 'Support/Reedbank/notes.txt': b'What is new.\n'}
        newer = self.publish('reedbank', '1.0.1', '01890a5d-ac96-774b-bcce-b302099a80c2', files)

        # In turn: the first account's update moves the machine-wide files for both. The
        # second's verify finds them intact, its records following; its own update then has
        # nothing to fetch.
        self.one.update('reedbank')
        self.assertEqual(self.one.wait_done('reedbank')['version'], '1.0.1')
        self.two.verify_clean('reedbank')
        self.assert_agree()
        self.server.served()
        self.two.update('reedbank')
        self.assertEqual(self.two.wait_done('reedbank')['version'], '1.0.1')
        self.assertEqual(self.server.served(), [], 'fetched what the other account installed')
        for account in (self.one, self.two):
            account.verify_clean('reedbank')
        self.assert_agree()

        # At once: both start the next update before either ends; the notes go.
        files = {reeds: reeds_bytes, plugin: os.urandom(30_000)}
        newest = self.publish('reedbank', '1.0.2', '01890a5d-ac96-774b-bcce-b302099a80c3', files)
        self.one.update('reedbank')
        self.two.update('reedbank')
        for account in (self.one, self.two):
            self.assertEqual(account.wait_done('reedbank')['build_id'], newest['build_id'])
        for account in (self.one, self.two):
            account.verify_clean('reedbank')
        self.assert_agree()
        self.assertFalse(os.path.exists(self.one.location('Support/Reedbank/notes.txt', None)))
        self.assertNotEqual(newer['build_id'], newest['build_id'])

    def test_35_claims_the_previous_release_wrote_keep_both_accounts_files(self):
        """The previous release's helper ran: it wrote both accounts' records back in its own
        form, with no products. The second account's uninstall of what they share leaves the
        first's files whole; back on this release, the first's next change lists them under the
        product again, and the second installs it beside it once more."""
        for account in (self.one, self.two):
            path = os.path.join(INSTALLS, f'{account.uid}.json')
            record = json.loads(read(path))
            older = {'files': record['files'], 'shell': record['shell']}
            # As that helper writes it: a new file, readable by all, renamed over the old.
            with open(path + '.part', 'w') as f:
                f.write(json.dumps(older, indent=2) + '\n')
            os.chmod(path + '.part', 0o644)
            os.rename(path + '.part', path)
        self.two.uninstall('tidewell')
        self.assert_agree()
        self.one.verify_clean('tidewell')

        self.one.install('tidewell')
        record = json.loads(read(os.path.join(INSTALLS, f'{self.one.uid}.json')))
        self.assertEqual(record['products']['tidewell']['data_folder'], self.one.data_dir)
        self.assertEqual(record['products']['tidewell']['files'],
                         {p: h for p, h in self.one.records(['tidewell']).items()
                          if h and not p.startswith(self.one.home)})
        self.two.install('tidewell')
        self.assert_agree()

    def test_40_they_uninstall_in_both_orders(self):
        # Reedbank: the second account first; the first's stays whole.
        self.two.uninstall('reedbank')
        self.assert_agree()
        self.one.verify_clean('reedbank')
        self.one.uninstall('reedbank')
        self.assert_agree()
        # Tidewell: the first account first; the second's stays whole.
        kept = ['/opt/Tidewell/settings/defaults.ini']
        self.one.uninstall('tidewell')
        self.assert_agree(kept=kept)
        self.two.verify_clean('tidewell')
        self.two.uninstall('tidewell')
        self.assert_agree(kept=kept)
        self.one.verify_clean('undertow')
        self.one.uninstall('undertow')
        self.assert_agree(kept=kept)
        self.assertEqual(files_below(*road.STAND_INS), kept)
        self.assertEqual((self.one.installed(), self.two.installed()), ({}, {}))
        for account in (self.one, self.two):
            self.assertEqual(account.helper_record(), {})
        os.remove(kept[0])

    def test_50_a_helper_run_that_fails_part_way_lists_only_what_it_placed(self):
        # The OBS folder is an ordinary user's: the helper stops at the OBS file.
        obs = '/usr/local/lib/obs-plugins'
        os.makedirs(obs, exist_ok=True)
        os.chown(obs, self.one.uid, self.one.uid)
        self.two.assert_ok(self.two.call('install_product', {'slug': 'undertow'}))
        row = self.two.wait_idle('undertow')
        self.assertIn('created by another user', row and row['error'] or '', self.two.log())
        placed = {self.two.location(path, None): digest
                  for path, digest in build_files(self.server.answer('undertow')).items()}
        placed = {p: h for p, h in placed.items() if os.path.isfile(p)}
        self.assertNotIn('/usr/local/lib/obs-plugins/undertow-obs.dll', placed)
        self.assertEqual(self.two.helper_record(), placed)

        # With the folder the computer's again, a retry finishes the install.
        os.chown(obs, 0, 0)
        self.two.assert_ok(self.two.call('install_product', {'slug': 'undertow'}))
        self.two.wait_done('undertow')
        self.assert_agree()

    def test_55_back_from_away_an_account_is_told_what_another_channel_left(self):
        """While the second account's home is away (its disk not mounted), its claims stand for
        nothing: the first uninstalls the plug-in they share and installs its beta over the same
        paths. Back, the second's verify says what is on disk and what to do, with no repair the
        helper would refuse; once the first has uninstalled it, the verify repairs."""
        self.one.install('undertow', 'stable')
        self.assert_agree()
        self.two.stop()
        disk = os.path.realpath(self.two.home)
        os.rename(disk, disk + '.away')
        try:
            self.one.uninstall('undertow')
            self.one.install('undertow', 'beta')
        finally:
            os.rename(disk + '.away', disk)
        beta = {p: h for p, h in self.one.records().items() if h}

        self.two.start()
        self.two.sign_in()
        prompts = self.two.prompts()
        self.two.assert_ok(self.two.call('verify_product', {'slug': 'undertow'}))
        row = self.two.wait_idle('undertow')
        self.assertEqual(row and row['error'],
                         "Undertow's files for all users hold its beta build 2.0.0, which another "
                         "account on this computer installed. Choose the beta channel to use it, "
                         "or verify Undertow again once that account has uninstalled it, to put "
                         "back the stable build.", self.two.log())
        self.assertEqual(self.two.prompts(), prompts, 'asked for a repair the helper refuses')
        self.assertEqual(self.two.installed()['undertow']['channel'], 'stable')
        self.assertEqual({p: road.blake3_of(p) for p in beta}, beta)

        self.one.uninstall('undertow')
        self.two.assert_ok(self.two.call('verify_product', {'slug': 'undertow'}))
        self.two.wait_done('undertow')
        self.two.verify_clean('undertow')
        self.assert_agree()

    def test_60_claims_of_a_deleted_data_folder_or_account_block_nothing(self):
        # The second account's data folder goes (its launcher stopped first): its stable
        # Undertow no longer stands in the way of the first account's beta.
        self.two.stop()
        shutil.rmtree(self.two.data_dir)
        self.one.install('undertow', 'beta')
        self.assertEqual(self.two.helper_record(), {})
        self.assertEqual(set(self.one.helper_record()),
                         {p for p in files_below(*road.STAND_INS)})

        # The first account is removed from the computer and a new one gets its number: the
        # beta no longer stands in the way of the second account's stable, installed afresh,
        # and nobody is asked to uninstall what the new account never installed.
        self.one.stop()
        with open('/etc/passwd') as f:
            accounts = f.read()
        with open('/etc/passwd', 'w') as f:
            f.write(''.join(line for line in accounts.splitlines(keepends=True)
                            if not line.startswith('ltone:')))
            f.write(f'ltnew:x:{self.one.uid}:{self.one.uid}:Loomtide test:/home/ltnew:/bin/sh\n')
        self.two.start()
        self.two.sign_in()
        self.two.install('undertow', 'stable')
        self.assertFalse(os.path.exists(os.path.join(INSTALLS, f'{self.one.uid}.json')))
        self.two.uninstall('undertow')
        self.assertEqual(files_below(*road.STAND_INS), [])


if __name__ == '__main__':
    (DEVSERVER, ROAD_DATA, PUBLISH), rest = command_line.take(sys.argv[1:], 3, __doc__)
    APP = os.environ['LT_APP']
    command_line.run_tests(rest)
