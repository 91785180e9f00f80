"""What the whole-launcher runs without the install-root override share: where each build path
lands on a Linux machine, the launcher started from a folder with its helper beside it and a
home of its own, and the checks of what is on disk.

Only ever used inside real_road.sh's mount namespace, whose machine-wide folders are empty
stand-ins: `require_stand_ins` refuses to go on anywhere else.
"""
import json
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from selenium.common.exceptions import WebDriverException

from launcher_test import IDENTIFIER, Launcher, read, wait_until

MAKER = 'Fernhollow Sound Guild'
STAND_INS = ['/opt', '/usr/local/lib', '/usr/local/share/applications', '/var/lib']
UNINSTALL_KEY = 'Software/Microsoft/Windows/CurrentVersion/Uninstall'
EMAIL, PASSWORD = 'staff@example.com', 'undertow'


def require_stand_ins():
    """Stops unless every machine-wide folder is an empty folder of the namespace."""
    mounts = read('/proc/self/mounts') or ''
    for folder in STAND_INS:
        assert os.path.isdir(folder) and not os.listdir(folder), \
            f'{folder} is not an empty stand-in: run this under real_road.sh'
    for folder in ['/opt', '/usr/local/lib', '/var/lib']:
        assert f' {folder} tmpfs ' in mounts, f'{folder} is not a stand-in: run under real_road.sh'


def blake3_of(path):
    # b3sum is what Debian ships; the hashes of the manifests are BLAKE3.
    out = subprocess.run(['b3sum', '--no-names', path], capture_output=True, text=True,
                         check=True)
    return out.stdout.strip()


class DevServer:
    """The development server on the road products, noting each chunk it sends. While
    `hold_chunks()` holds, chunk requests wait."""

    def __init__(self, program, data):
        self._hold = tempfile.NamedTemporaryFile(prefix='lt-hold-chunks-', delete=False).name
        os.unlink(self._hold)
        self.process = subprocess.Popen([program, '--data', data, '--log-chunks',
                                         '--hold-chunks', self._hold],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        assert line.startswith('listening on http://127.0.0.1:'), line
        self.url = line[len('listening on '):]
        self.data = data
        self._served = []
        self._lock = threading.Lock()
        threading.Thread(target=self._note, daemon=True).start()

    def _note(self):
        for line in self.process.stdout:
            if line.startswith('served '):
                with self._lock:
                    self._served.append(line.split()[1])

    def served(self):
        """The chunks sent whole since the last call."""
        with self._lock:
            out, self._served = self._served, []
        return out

    def hold_chunks(self, held=True):
        if held:
            open(self._hold, 'w').close()
        elif os.path.exists(self._hold):
            os.unlink(self._hold)

    def answer(self, slug, channel='stable'):
        with open(os.path.join(self.data, 'installs', slug, f'{channel}.json')) as f:
            return json.load(f)

    def close(self):
        self.hold_chunks(False)
        self.process.terminate()
        self.process.wait(timeout=10)


class OnTheRoad(unittest.TestCase):
    """One fresh machine for all the tests of a class: the development server with the road
    products, and the launcher started on it. `programs` holds the paths of the launcher, its
    helper, the development server and the road data folder: a suite's main sets it from its
    command line."""

    programs = None
    folder_prefix = 'lt-road-'

    @classmethod
    def setUpClass(cls):
        # A home reached through a symbolic link, as where /home was moved to another disk and
        # linked back.
        cls.make_machine(home_link=os.environ.get('LT_ROAD_HOME') == 'link')
        cls.addClassCleanup(cls.machine.stop)
        cls.machine.start()

    @classmethod
    def make_machine(cls, home_link=False):
        """The run's folder, dev server and account, the launcher not started yet: a table
        whose home is a file system of its own mounts it in between."""
        require_stand_ins()
        launcher, helper, devserver, data = cls.programs
        # Cleanups, not tearDownClass: they also run when a later step here fails.
        cls.dir = tempfile.TemporaryDirectory(prefix=cls.folder_prefix,
                                              ignore_cleanup_errors=True)
        cls.addClassCleanup(cls.dir.cleanup)
        cls.server = DevServer(devserver, data)
        cls.addClassCleanup(cls.server.close)
        cls.machine = Machine(cls.dir.name, launcher, helper, cls.server, home_link=home_link)

    @property
    def m(self):
        return self.machine


class Machine:
    """A fresh account on the namespace's machine: its home and the launcher installed in a
    folder of its own with loomtide-helper beside it, as a user's installation has them. With
    `home_link` the home is a symbolic link to a folder elsewhere, and HOME names the link."""

    def __init__(self, root, launcher, helper, server, home_link=False):
        self.root = root
        self.home = os.path.join(root, 'home')
        if home_link:
            real = os.path.join(root, 'second-disk', 'home')
            os.makedirs(real)
            os.symlink(real, self.home)
        else:
            os.makedirs(self.home)
        self.data_home = os.path.join(self.home, '.local', 'share')
        self.data_dir = os.path.join(self.data_home, IDENTIFIER)
        bin_dir = os.path.join(root, 'bin')
        os.makedirs(bin_dir)
        self.app = os.path.join(bin_dir, 'loomtide')
        shutil.copy2(launcher, self.app)
        self.helper = os.path.realpath(os.path.join(bin_dir, 'loomtide-helper'))
        shutil.copy2(helper, self.helper)
        self.server = server
        self.launcher = None

    def start(self, **env):
        """Starts the launcher (again): no install root, no XDG folders, the user's home."""
        self.stop()
        extra = {'HOME': self.home, 'LOOMTIDE_INSTALL_ROOT': None, 'XDG_CONFIG_HOME': None,
                 'XDG_DATA_HOME': None, 'XDG_STATE_HOME': None,
                 'LOOMTIDE_API_URL': self.server.url, 'LOOMTIDE_ACCOUNT_URL': self.server.url}
        extra.update(env)
        self.launcher = Launcher(app=self.app, extra_env=extra)
        return self.launcher

    def stop(self):
        if self.launcher:
            self.launcher.close()
            self.launcher = None

    def log(self):
        return read(self.launcher.log) or ''

    def call(self, command, args=None):
        return self.launcher.call(command, args)

    def fire(self, command, args=None):
        """Calls a command a moment after this returns, without waiting for its answer, which
        may never come: the launcher can end, or stop, while answering. No request to the
        driver is left waiting on a launcher that stopped."""
        try:
            self.launcher.driver.execute_script(
                'setTimeout(() => window.__lt.invoke(arguments[0], arguments[1]), 50); '
                'return true;', command, args if args is not None else {})
        except WebDriverException:
            pass

    def sign_in(self):
        answer = self.call('login', {'email': EMAIL, 'password': PASSWORD})
        assert 'ok' in answer, answer
        products = self.call('products')
        assert products.get('ok'), f'{products}\n{self.log()}'

    def rows(self, slug):
        state = self.call('library_state')['ok']
        return [r for r in state['downloads'] if r['slug'] == slug]

    def wait_idle(self, slug, timeout=120.0):
        """Waits until `slug` has no running or queued row; answers its last row (a failed one
        stays with its error), or None."""
        def settled():
            rows = self.rows(slug)
            if not rows:
                return {'row': None}
            row = rows[0]
            return {'row': row} if row.get('error') or row.get('paused') else None
        done = wait_until(settled, timeout=timeout, step=0.2)
        assert done, f'{slug} stayed busy\n--- log ---\n{self.log()}'
        return done['row']

    def installed(self):
        text = read(os.path.join(self.data_dir, 'installed.json'))
        return json.loads(text) if text else {}

    def product_dir(self, slug):
        return os.path.join(self.data_dir, 'products', slug)

    # Where things land

    def applications_root(self, layout):
        programs = os.path.join(self.data_home, 'Programs')
        if layout is None:
            return os.path.join(programs, MAKER)
        app_dir = layout.get('app_dir')
        if app_dir and app_dir['base'] == 'LocalAppDataPrograms':
            return programs
        return '/opt'

    def location(self, build_path, layout):
        target, rest = build_path.split('/', 1)
        roots = {
            'Applications': self.applications_root(layout),
            'VST3': '/usr/local/lib/vst3',
            'CLAP': '/usr/local/lib/clap',
            'OBS': '/usr/local/lib/obs-plugins',
            'Support': '/var/lib/FernhollowSoundGuild',
        }
        return os.path.join(roots[target], rest)

    def shortcut_paths(self, layout, desktop=None):
        """The launchers a layout's shortcuts become, by their default choices."""
        if not layout or not layout.get('app_dir'):
            return []
        machine = layout['shell_context'] == 'all'
        paths = []
        for s in layout['shortcuts']:
            if s['location'] == 'StartMenu' and s['default_on']:
                menu = '/usr/local/share/applications' if machine else \
                    os.path.join(self.data_home, 'applications')
                paths.append(os.path.join(menu, s.get('folder') or '', s['name'] + '.desktop'))
            elif s['location'] == 'Desktop' and (s['default_on'] if desktop is None else desktop):
                folder = '/usr/local/share/applications' if machine else \
                    os.path.join(self.home, 'Desktop')
                paths.append(os.path.join(folder, s['name'] + '.desktop'))
        return paths

    def entry_path(self, layout):
        entry = layout and layout.get('uninstall_entry')
        if not entry:
            return None
        base = '/var/lib' if entry['hive'] == 'HKLM' else self.data_home
        hive = entry['hive']
        return os.path.join(base, 'loomtide', 'registry', hive, UNINSTALL_KEY,
                            entry['key'] + '.json')

    def expected_files(self, answer):
        """Full path -> (hash, mode) of every file of an install answer."""
        layout = answer.get('windows')
        return {self.location(f['path'], layout): (f['hash'], 0o755 if f['executable'] else 0o644)
                for f in answer['manifest']['files']}


# Where the helper records which accounts' installs list each machine-wide file, and the note
# of which run last changed that record: not files of any product (the two-account run checks
# the record).
INSTALLS_RECORD = '/var/lib/loomtide/installs'
INSTALLS_GENERATION = INSTALLS_RECORD + '.generation'


def files_below(*folders):
    """Every file (links included) below the folders, by full path, but the helper's record of
    installs and its note."""
    out = []
    for folder in folders:
        for base, _, names in os.walk(folder):
            if base != INSTALLS_RECORD:
                out.extend(path for path in (os.path.join(base, n) for n in names)
                           if path != INSTALLS_GENERATION)
    return sorted(out)


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def wait_for_stopped(pid, timeout=60.0):
    """Waits until the process has stopped itself (state T); answers whether it did."""
    def stopped():
        text = read(f'/proc/{pid}/stat')
        return text is not None and text.rsplit(')', 1)[1].split()[0] == 'T'
    return wait_until(stopped, timeout=timeout, step=0.05)


def settle():
    # Lets a killed process's last file handles go before the disk is looked at.
    time.sleep(0.2)
