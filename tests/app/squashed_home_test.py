#!/usr/bin/python3
"""A home on a server that counts root as nobody (NFS's root squash, the default of school and
company homes), stood in for by lt-squash-fs over /home inside two_accounts.sh's namespaces: the
account's launcher runs as that account, its helper as root through the real pkexec, and root
can read nothing of the home. A machine-wide product installs, updates to a newer build, verifies
clean and uninstalls; after each step the account's records, the helper's record of installs and
the machine-wide folders agree.

    squashed_home_test.py <loomtide-devserver> <road data folder> <loomtide-publish> <lt-squash-fs>
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
from steps import StepsInOrder  # noqa: E402
from launcher_test import IDENTIFIER, wait_until  # noqa: E402
import publishing  # noqa: E402
import road  # noqa: E402
from road import files_below  # noqa: E402
import two_accounts_test  # noqa: E402
from two_accounts_test import Account, build_files  # noqa: E402

SQUASH_FS = None
# Where root still sees the homes, for the test's own looks at the account's records.
BACKING = '/mnt/homes-seen-by-root'


class SquashedAccount(Account):
    """An account whose home root can't read: the test reads its records where root sees them."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = self.home.replace('/home', BACKING, 1)
        self.data_dir = os.path.join(self.seen, '.local', 'share', IDENTIFIER)

    def start(self, **env):
        launcher = super().start(**env)
        launcher.log = launcher.log.replace('/home', BACKING, 1)
        return launcher


class SquashedHome(StepsInOrder):
    """The steps run in the order of their names; each needs the ones before it."""

    @classmethod
    def setUpClass(cls):
        road.require_stand_ins()
        cls.data = tempfile.TemporaryDirectory(prefix='lt-squashed-home-')
        cls.addClassCleanup(cls.data.cleanup)
        shutil.copytree(two_accounts_test.ROAD_DATA, cls.data.name, dirs_exist_ok=True)
        cls.server = road.DevServer(two_accounts_test.DEVSERVER, cls.data.name)
        cls.addClassCleanup(cls.server.close)
        # The home is made as root makes a new account's, then /home becomes the squashing
        # mount of the folder it is in.
        cls.one = SquashedAccount('ltone', 61001, cls.server)
        os.makedirs(BACKING)
        subprocess.run(['mount', '--bind', '/home', BACKING], check=True)
        cls.fuse = subprocess.Popen([SQUASH_FS, BACKING, '/home'])
        cls.addClassCleanup(cls.unmount)
        # Before the home goes: the launcher writes there as it ends.
        cls.addClassCleanup(cls.one.stop)
        assert wait_until(lambda: os.stat('/home').st_dev != os.stat(BACKING).st_dev,
                          timeout=30), 'lt-squash-fs did not mount'
        # Root is nobody there now.
        assert not os.access(cls.one.home, os.R_OK)

    @classmethod
    def unmount(cls):
        subprocess.run(['umount', '-l', '/home'])
        try:
            cls.fuse.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cls.fuse.kill()
            cls.fuse.wait()

    def assert_agree(self):
        """The account's records name what is on disk with its content, the helper's record
        lists the same machine-wide files, and nothing else is in the machine-wide folders."""
        records = self.one.records()
        for path, digest in records.items():
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(path), path)
                if digest:
                    self.assertEqual(road.blake3_of(path), digest)
        self.assertEqual(self.one.helper_record(), {p: h for p, h in records.items() if h})
        self.assertEqual(files_below(*road.STAND_INS), sorted(records))

    def test_10_installs_a_machine_wide_product(self):
        self.one.start()
        self.one.sign_in()
        self.one.install('reedbank')
        self.assertEqual(self.one.installed()['reedbank']['version'], '1.0.0')
        self.assertTrue(self.one.helper_record())
        self.assert_agree()

    def test_20_updates_it(self):
        files = {'Support/Shared/Reeds.bin': os.urandom(20_000),
                 'VST3/Reedbank.vst3': os.urandom(30_000)}
        newer = publishing.publish(two_accounts_test.PUBLISH, self.data.name, 'reedbank', '1.0.1',
                                   '01890a5d-ac96-774b-bcce-b302099a80c4', files)
        self.one.update('reedbank')
        self.assertEqual(self.one.wait_done('reedbank')['build_id'], newer['build_id'])
        self.one.verify_clean('reedbank')
        self.assertEqual(set(build_files(self.server.answer('reedbank'))), set(files))
        self.assert_agree()

    def test_30_uninstalls_it(self):
        self.one.uninstall('reedbank')
        self.assertTrue(wait_until(lambda: 'reedbank' not in self.one.installed(), timeout=120),
                        self.one.log())
        self.assertEqual(self.one.helper_record(), {})
        self.assertEqual(files_below(*road.STAND_INS), [])


if __name__ == '__main__':
    (two_accounts_test.DEVSERVER, two_accounts_test.ROAD_DATA, two_accounts_test.PUBLISH,
     SQUASH_FS), rest = command_line.take(sys.argv[1:], 4, __doc__)
    two_accounts_test.APP = os.environ['LT_APP']
    command_line.run_tests(rest)
