#!/usr/bin/python3
"""A disk that fills up, on the road a user takes (run like the crash table):

    full_disk_test.py <loomtide> <loomtide-helper> <loomtide-devserver> <road data folder>

The home is a small file system of its own (a tmpfs with size=), and so is /opt, where
applications for all users go. Each row stops the launcher or its helper at one point of a
job, fills the disk that point writes to, and lets the job go on: the job fails with a plain
message and no success is reported, the records and the disk agree, and once the space is
freed Retry ends with the build on disk.
"""
import errno
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
import crash_table_test as table  # noqa: E402

HOME_SIZE = '24m'
OPT_SIZE = '16m'
VAR_SIZE = '4m'
SUPPORT = '/var/lib/FernhollowSoundGuild'


def free_bytes(folder):
    info = os.statvfs(folder)
    return info.f_bavail * info.f_frsize


class Filler:
    """Takes all the room left on the disk of a folder, or all but `leave` bytes of it, until
    freed."""

    def __init__(self, folder, leave=0):
        self.path = os.path.join(folder, '.filler')
        # Unbuffered: what a write could not take is not tried again at close.
        with open(self.path, 'wb', buffering=0) as f:
            want = max(free_bytes(folder) - leave, 0)
            block = b'\0' * (1 << 20)
            try:
                while want > 0:
                    want -= f.write(block[:min(len(block), want)])
                if leave == 0:
                    while True:
                        f.write(b'\0' * 4096)
            except OSError as e:
                assert e.errno == errno.ENOSPC, e

    def free(self):
        if os.path.exists(self.path):
            os.unlink(self.path)


class FullDisk(table.CrashTable):
    folder_prefix = 'lt-full-disk-'

    @classmethod
    def setUpClass(cls):
        cls.make_machine()
        subprocess.run(['mount', '-t', 'tmpfs', '-o', f'size={HOME_SIZE},mode=0755', 'full-home',
                        cls.machine.home], check=True)
        cls.addClassCleanup(lambda: subprocess.run(['umount', '-l', cls.machine.home]))
        subprocess.run(['mount', '-t', 'tmpfs', '-o', f'size={OPT_SIZE},mode=0755', 'full-opt',
                        '/opt'], check=True)
        cls.addClassCleanup(lambda: subprocess.run(['umount', '-l', '/opt']))
        subprocess.run(['mount', '-t', 'tmpfs', '-o', f'size={VAR_SIZE},mode=0755', 'full-var',
                        '/var/lib'], check=True)
        cls.addClassCleanup(lambda: subprocess.run(['umount', '-l', '/var/lib']))
        # The maker's support files on a disk of their own: a run places an application's
        # files and fails on the rest.
        os.makedirs(SUPPORT)
        subprocess.run(['mount', '-t', 'tmpfs', '-o', f'size={VAR_SIZE},mode=0755', 'full-support',
                        SUPPORT], check=True)
        cls.addClassCleanup(lambda: subprocess.run(['umount', '-l', SUPPORT]))
        cls.addClassCleanup(cls.machine.stop)
        cls.machine.start()
        cls.machine.sign_in()
        cls.warnings = 0

    def see(self, step, answer=None, slug=None):
        print(f'\n=== {step}', file=sys.stderr)
        if answer is not None:
            print('answer:', answer, file=sys.stderr)
        if slug:
            print('row:', self.m.rows(slug), file=sys.stderr)
        lines = self.m.log().splitlines()
        new = [line for line in lines[self.warnings:] if ' WARN ' in line or ' ERROR ' in line]
        self.warnings = len(lines)
        for line in new:
            print('log:', line, file=sys.stderr)

    def filled_at(self, point, victim, folder, start):
        """Starts the launcher with the stop point and the work, fills the disk of `folder`
        once `victim` stopped there, and lets it go on; answers the job's row."""
        self.warnings = 0
        _, pid = self.stopped_at(point, victim, start)
        filler = Filler(folder)
        os.kill(pid, signal.SIGCONT)
        return filler

    def test_10_the_space_check_refuses_before_any_download(self):
        # slug, the folder whose disk is short, the folder the refusal names
        rows = [
            ('saltmarsh', self.m.home, self.m.product_dir('saltmarsh')),
            ('shoalmere', '/opt', '/opt/Shoalmere'),
        ]
        for slug, full, named in rows:
            with self.subTest(slug=slug):
                self.slug = slug
                filler = Filler(full, leave=64 * 1024)
                self.server.served()
                try:
                    self.assertIn('ok', self.m.call('install_product', {'slug': slug}))
                    row = self.m.wait_idle(slug)
                finally:
                    filler.free()
                self.see(f'{full} short before {slug}', slug=slug)
                self.assertTrue(row and row['error'], row)
                self.assertIn(named, row['error'])
                self.assertEqual(self.server.served(), [])
                self.assertIsNone(self.m.installed().get(slug))
                self.assertEqual(self.m.call('cancel_download', {'slug': slug}), {'ok': None})
                self.assert_clean()

    def test_20_each_point_of_a_job_on_a_full_disk(self):
        home, opt, var = self.m.home, '/opt', '/var/lib'
        # slug, where the process stops, which one, the disk filled there, what the user does
        # once space is freed
        rows = [
            ('saltmarsh', 'download', 'launcher', home, 'retry'),
            ('saltmarsh', 'staging', 'launcher', home, 'cancel'),
            ('saltmarsh', 'copy', 'launcher', home, 'retry'),
            ('saltmarsh', 'copy', 'launcher', home, 'cancel'),
            ('saltmarsh', 'recording', 'launcher', home, 'retry'),
            ('shoalmere', 'staging', 'launcher', home, 'retry'),
            ('shoalmere', 'copy', 'helper', opt, 'retry'),
            # The application's files are placed, its support files are not.
            ('tidewell', 'staging', 'launcher', SUPPORT, 'cancel'),
            ('tidewell', 'staging', 'launcher', SUPPORT, 'retry'),
            ('shoalmere', 'shell', 'helper', var, 'retry'),
        ]
        for slug, point, victim, full, then in rows:
            with self.subTest(slug=slug, point=point, full=full, then=then):
                self.slug = slug
                self.row(slug, point, victim, full, then)

    def row(self, slug, point, victim, full, then):
        def start():
            self.m.fire('install_product', {'slug': slug})
        filler = self.filled_at(point, victim, full, start)
        try:
            row = self.m.wait_idle(slug)
            self.see(f'{full} filled at {point}', slug=slug)
            self.assertTrue(row and row['error'], f'{row}\n{self.m.log()}')
            # The system's reason once, after what could not be written.
            self.assertEqual(row['error'].count('No space left on device'), 1, row['error'])
            self.assertNotIn("can't write:", row['error'])
            self.assertIsNone(self.m.installed().get(slug))
            self.assert_records_and_disk_agree()
        finally:
            filler.free()
        if then == 'retry':
            # Started again without the stop point, which a new helper would stop at again.
            self.m.start()
            self.job(slug)
            self.assertEqual(self.tree(slug), self.expected('stable'))
            self.assertEqual(self.m.installed()[slug]['channel'], 'stable')
            self.assert_clean()
            answer = self.m.call('uninstall_product', {'slug': slug})
            self.assertEqual(answer, {'ok': None}, self.m.log())
        else:
            answer = self.m.call('cancel_download', {'slug': slug})
            self.assertEqual(answer, {'ok': None}, self.m.log())
            self.assertEqual(self.m.rows(slug), [])
        # What the layout keeps for its user stays.
        self.assertLessEqual(set(self.tree(slug)), self.kept())
        self.assertIsNone(self.m.installed().get(slug))
        self.assert_clean()

    def test_30_uninstalls_free_space_on_a_full_disk(self):
        for slug in ('saltmarsh', 'shoalmere'):
            self.slug = slug
            self.job(slug)
        fillers = [Filler(folder) for folder in (self.m.home, '/opt', '/var/lib')]
        for filler in fillers:
            self.addCleanup(filler.free)
        for slug in ('saltmarsh', 'shoalmere'):
            with self.subTest(slug=slug):
                self.slug = slug
                answer = self.m.call('uninstall_product', {'slug': slug})
                self.see(f'uninstall {slug} on full disks', answer)
                self.assertEqual(answer, {'ok': None}, self.m.log())
                self.assertLessEqual(set(self.tree(slug)), self.kept())
                self.assertIsNone(self.m.installed().get(slug))


for name in dir(table.CrashTable):
    if name.startswith('test_') and name not in vars(FullDisk):
        setattr(FullDisk, name, None)


if __name__ == '__main__':
    FullDisk.programs, rest = command_line.take(sys.argv[1:], 4, __doc__)
    command_line.run_tests(rest)
