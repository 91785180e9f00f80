#!/usr/bin/python3
"""The whole-launcher suites, the benchmarks and the modules they share, each imported in a
process of its own: importing one reads and changes nothing on the command line (another suite
or a hand run imports it with a command line of its own), and each run as a program without its
programs stops with its usage before any test.

    imports_test.py <source folder>
"""
import glob
import os
import subprocess
import sys
import unittest

SOURCE = None  # from the command line (see the end)
# Programs that no suite imports: the password agent runs its command in its own process.
PROGRAMS_ONLY = {'password_agent.py'}
# Run as programs besides the suites (*_test.py).
RUN_ALONE = {'kill_anywhere.py', 'kill_sweep.py', 'enolck_home.py', 'launcher_bench.py',
             'burst_bench.py'}


def python_files():
    found = []
    for folder in ('tests/app', 'bench', 'desktop/test_app'):
        found += sorted(glob.glob(os.path.join(SOURCE, folder, '*.py')))
    return [f for f in found if os.path.basename(f) not in PROGRAMS_ONLY]


def run_all(commands):
    """Runs each list of python3's arguments in a process of its own, all at once; answers each
    one's (exit status, standard error) in order."""
    processes = [subprocess.Popen([sys.executable, *args], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True, cwd='/',
                                  env=dict(os.environ, PYTHONDONTWRITEBYTECODE='1'))
                 for args in commands]
    errors = [p.communicate()[1] for p in processes]
    return [(p.returncode, text) for p, text in zip(processes, errors)]


class Imports(unittest.TestCase):
    def test_importing_reads_nothing_off_the_command_line(self):
        paths = python_files()
        codes = [('import os, sys\n'
                  f'sys.path.insert(0, {os.path.dirname(path)!r})\n'
                  "sys.argv[:] = ['another-suite.py', '/not/a/program', '-k', 'pattern']\n"
                  f'import {os.path.basename(path)[:-3]}\n'
                  "assert sys.argv == ['another-suite.py', '/not/a/program', '-k', "
                  "'pattern'], sys.argv\n") for path in paths]
        for path, (status, errors) in zip(paths, run_all([['-c', code] for code in codes])):
            with self.subTest(module=os.path.relpath(path, SOURCE)):
                self.assertEqual(status, 0, errors)

    def test_a_suite_without_its_programs_stops_with_its_usage(self):
        suites = [path for path in python_files()
                  if (name := os.path.basename(path)) != 'imports_test.py' and
                  (name.endswith('_test.py') or name in RUN_ALONE)]
        for path, (status, errors) in zip(suites, run_all([[path] for path in suites])):
            with self.subTest(suite=os.path.relpath(path, SOURCE)):
                self.assertNotEqual(status, 0)
                self.assertTrue(errors.startswith('usage:\n'), errors)
                self.assertIn(f'{os.path.basename(path)} <', errors)
                self.assertNotIn('Ran ', errors)


if __name__ == '__main__':
    sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
    import command_line
    (SOURCE,), rest = command_line.take(sys.argv[1:], 1, __doc__)
    command_line.run_tests(rest)
