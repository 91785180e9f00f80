#!/usr/bin/python3
"""A hand run: the whole road on a home whose every lock answers ENOLCK (a FUSE mount of
lt-squash-fs --no-locks, as a network home whose lock manager can't be reached). Not a CI
suite. Run like the crash table, with the FUSE program added:

    enolck_home.py <loomtide> <loomtide-helper> <loomtide-devserver> <road data> <lt-squash-fs>

Signs in, installs, updates, verifies a damaged install, uninstalls, quits and starts again,
printing at each step what the call answered, the product's row, the page's text and the
launcher's warnings.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import command_line  # noqa: E402
import crash_table_test as table  # noqa: E402
from launcher_test import wait_until  # noqa: E402
import road  # noqa: E402

SQUASH_FS = None


class EnolckHome(table.CrashTable):
    folder_prefix = 'lt-enolck-'

    @classmethod
    def setUpClass(cls):
        cls.make_machine()
        backing = os.path.join(cls.dir.name, 'backing')
        os.makedirs(backing)
        cls.fuse = subprocess.Popen([SQUASH_FS, '--own', '--no-locks', backing,
                                     cls.machine.home])
        assert wait_until(lambda: os.path.ismount(cls.machine.home), timeout=10)
        cls.addClassCleanup(lambda: subprocess.run(['fusermount3', '-u', cls.machine.home]))
        cls.addClassCleanup(cls.machine.stop)
        cls.warnings = 0

    def see(self, step, answer=None, slug=None):
        print(f'\n=== {step}', file=sys.stderr)
        if answer is not None:
            print('answer:', answer, file=sys.stderr)
        if slug:
            print('row:', self.m.rows(slug), file=sys.stderr)
        try:
            text = self.m.launcher.driver.execute_script('return document.body.innerText')
            print('page:', ' | '.join(t for t in text.split('\n') if t.strip())[:1500],
                  file=sys.stderr)
        except Exception as e:
            print('page: (unreadable)', e, file=sys.stderr)
        lines = self.m.log().splitlines()
        new = [line for line in lines[self.warnings:] if ' WARN ' in line or ' ERROR ' in line]
        self.warnings = len(lines)
        for line in new:
            print('log:', line, file=sys.stderr)

    def run_job(self, slug, command):
        answer = self.m.call(command, {'slug': slug})
        row = self.m.wait_idle(slug) if 'ok' in answer else None
        self.see(f'{command} {slug}', answer, slug)
        return row

    def test_the_road(self):
        self.m.start()
        self.see('first start')
        answer = self.m.call('login', {'email': road.EMAIL, 'password': road.PASSWORD})
        self.see('sign in', answer)
        self.m.call('products')
        for slug in ('saltmarsh', 'reedbank', 'undertow'):
            self.run_job(slug, 'install_product')
        self.see('set channel', self.m.call('set_channel', {'slug': 'undertow',
                                                            'channel': 'beta'}))
        self.run_job('undertow', 'install_product')
        self.slug = 'saltmarsh'
        path = self.damage('stable')
        self.see(f'damaged {path}')
        self.run_job('saltmarsh', 'verify_product')
        self.assertEqual(self.tree('saltmarsh'), self.expected('stable'))
        self.slug = 'undertow'
        self.damage('beta')
        self.run_job('undertow', 'verify_product')
        self.assertEqual(self.tree('undertow'), self.expected('beta'))
        self.see('uninstall reedbank', self.m.call('uninstall_product', {'slug': 'reedbank'}))
        self.m.launcher.quit_app()
        self.see('quit: exit code', self.m.launcher.exit_code())
        self.m.start()
        time.sleep(3)
        self.see('started again')
        print('installed:', sorted(self.m.installed()), file=sys.stderr)
        self.see('uninstall saltmarsh', self.m.call('uninstall_product', {'slug': 'saltmarsh'}))
        self.see('uninstall undertow', self.m.call('uninstall_product', {'slug': 'undertow'}))
        self.assertEqual(self.m.installed(), {})
        self.m.launcher.quit_app()
        self.see('quit: exit code', self.m.launcher.exit_code())


for name in dir(table.CrashTable):
    if name.startswith('test_') and name not in vars(EnolckHome):
        setattr(EnolckHome, name, None)


if __name__ == '__main__':
    programs, rest = command_line.take(sys.argv[1:], 5, __doc__)
    EnolckHome.programs, SQUASH_FS = programs[:4], programs[4]
    command_line.run_tests(rest)
