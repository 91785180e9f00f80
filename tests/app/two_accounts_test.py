#!/usr/bin/python3
"""Two accounts of one computer use the launcher: machine-wide files are the computer's, shared
by every account, while each account keeps records of its own. Both launchers run as ordinary
users, their helper started through the real pkexec, inside two_accounts.sh's namespaces (run
under xvfb-run with the X server's access control off, so that both accounts may draw).

    two_accounts_test.py <loomtide-devserver> <road data folder>

The first account installs plug-ins, one of them from the beta channel, and an application for
all users; the second, whose home is a link to another disk, installs the same stable products,
which then share their files with the first's, and is refused the stable plug-in that would put
its files over the first's beta; it uninstalls what it installed; the first's products stay
whole and verify clean. After every step both accounts' records, the helper's record of installs
and the disk agree.
"""
import fnmatch
import json
import os
import subprocess
import sys
import unittest

DEVSERVER, DATA = (os.path.realpath(a) for a in sys.argv[1:3])
APP = os.environ['LT_APP']
del sys.argv[1:3]
sys.argv.insert(1, APP)  # launcher_test takes the launcher's path from here
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from launcher_test import IDENTIFIER, Launcher, read, wait_until  # noqa: E402
import road  # noqa: E402
from road import files_below  # noqa: E402

INSTALLS = '/var/lib/loomtide/installs'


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
        # What WebDriver starts: the launcher as the account.
        self.start_script = f'/mnt/loomtide/as-{name}'
        with open(self.start_script, 'w') as f:
            f.write(f'''#!/bin/sh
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
        "$@" || status=$?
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

    def assert_ok(self, answer):
        assert 'ok' in answer, f'{self.name}: {answer}\n{self.log()}'

    def records(self):
        """Full path -> hash of every file the account's records list, with the launchers and
        entries of their layouts and the files kept for their users (hash None)."""
        files = {}
        for slug in self.installed():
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
        text = read(os.path.join(INSTALLS, f'{self.uid}.json'))
        return json.loads(text)['files'] if text else {}


class TwoAccounts(unittest.TestCase):
    """The steps run in the order of their names; each needs the ones before it."""

    failed = False

    @classmethod
    def setUpClass(cls):
        road.require_stand_ins()
        cls.server = road.DevServer(DEVSERVER, DATA)
        cls.addClassCleanup(cls.server.close)
        cls.one = Account('ltone', 61001, cls.server)
        cls.two = Account('lttwo', 61002, cls.server, home_link=True)
        for account in (cls.one, cls.two):
            cls.addClassCleanup(account.stop)

    def setUp(self):
        if TwoAccounts.failed:
            self.skipTest('an earlier step failed')

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            TwoAccounts.failed = True
        return outcome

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

    def test_10_the_first_account_installs(self):
        self.one.start()
        self.one.sign_in()
        self.one.install('reedbank')
        self.one.install('tidewell')
        self.one.install('undertow', 'beta')
        self.assert_agree()

    def test_15_a_refused_elevation_leaves_nothing_of_the_job(self):
        """polkit says no to the first account (pkexec's exit 127, as for three wrong passwords
        or no authentication agent): the row says what a declined prompt says, and nothing of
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
        """A polkit rule answering `account`'s pkexec with `result` ("NO"), or none (None):
        two_accounts.sh's rule answers yes. Waits until polkitd has taken it."""
        rule = '/etc/polkit-1/rules.d/00-loomtide-refuse.rules'
        if result:
            with open(rule, 'w') as f:
                f.write('polkit.addRule(function(action, subject) {\n'
                        '    if (action.id == "org.freedesktop.policykit.exec" && '
                        f'subject.user == "{account}")\n'
                        f'        return polkit.Result.{result};\n}});\n')
        elif os.path.exists(rule):
            os.unlink(rule)
        uid = {'ltone': 61001, 'lttwo': 61002}[account]
        expected = 1 if result == 'NO' else 0

        def answer():
            return subprocess.run(
                ['setpriv', f'--reuid={uid}', f'--regid={uid}', '--init-groups', 'sh', '-c',
                 'exec pkcheck --action-id org.freedesktop.policykit.exec --process $$'],
                capture_output=True).returncode
        self.assertTrue(wait_until(lambda: answer() == expected, timeout=30),
                        'polkitd never took the rule')

    def test_20_the_second_shares_the_same_builds_and_is_refused_another(self):
        self.two.start()
        self.two.sign_in()
        self.two.install('reedbank')
        self.two.install('tidewell')
        self.assert_agree()

        # Its stable plug-in would put its files over the first account's beta.
        beta = {p: h for p, h in self.one.records().items() if 'Undertow' in p}
        self.server.served()
        self.two.assert_ok(self.two.call('set_channel', {'slug': 'undertow', 'channel': 'stable'}))
        self.two.assert_ok(self.two.call('install_product', {'slug': 'undertow'}))
        row = self.two.wait_idle('undertow')
        first = self.server.answer('undertow')['manifest']['files'][0]['path']
        self.assertEqual(row and row['error'],
                         f"Undertow can't install {first}: ltone's install has another file "
                         "there.", self.two.log())
        self.assertEqual(self.server.served(), [])
        self.assertNotIn('undertow', self.two.installed())
        self.assertEqual({p: road.blake3_of(p) for p in beta}, beta)
        self.assert_agree()

    def test_30_the_second_uninstalls_and_the_first_keeps_everything(self):
        for slug in ['reedbank', 'tidewell']:
            self.two.uninstall(slug)
            self.assert_agree()
        self.assertEqual(self.two.installed(), {})
        self.assertEqual(set(self.one.installed()), {'reedbank', 'tidewell', 'undertow'})
        for slug in ['reedbank', 'tidewell', 'undertow']:
            self.one.verify_clean(slug)

    def test_40_the_first_uninstalls_and_nothing_is_left(self):
        for slug in ['reedbank', 'tidewell', 'undertow']:
            self.one.uninstall(slug)
            self.assert_agree(kept=['/opt/Tidewell/settings/defaults.ini'])
        self.assertEqual(files_below(*road.STAND_INS), ['/opt/Tidewell/settings/defaults.ini'])
        for account in (self.one, self.two):
            self.assertEqual(account.helper_record(), {})


if __name__ == '__main__':
    unittest.main(verbosity=2, warnings='ignore')
