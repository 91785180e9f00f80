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
RUN_ALONE = {'kill_anywhere.py', 'launcher_bench.py', 'burst_bench.py'}


def python_files():
    found = []
    for folder in ('tests/app', 'bench', 'desktop/test_app'):
        found += sorted(glob.glob(os.path.join(SOURCE, folder, '*.py')))
    return [f for f in found if os.path.basename(f) not in PROGRAMS_ONLY]


def python(*args):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=60,
                          cwd='/', env=dict(os.environ, PYTHONDONTWRITEBYTECODE='1'))


class Imports(unittest.TestCase):
    def test_importing_reads_nothing_off_the_command_line(self):
        for path in python_files():
            with self.subTest(module=os.path.relpath(path, SOURCE)):
                code = ('import os, sys\n'
                        f'sys.path.insert(0, {os.path.dirname(path)!r})\n'
                        "sys.argv[:] = ['another-suite.py', '/not/a/program', '-k', 'pattern']\n"
                        f'import {os.path.basename(path)[:-3]}\n'
                        "assert sys.argv == ['another-suite.py', '/not/a/program', '-k', "
                        "'pattern'], sys.argv\n")
                run = python('-c', code)
                self.assertEqual(run.returncode, 0, run.stderr)

    def test_a_suite_without_its_programs_stops_with_its_usage(self):
        for path in python_files():
            name = os.path.basename(path)
            if name == 'imports_test.py' or not (name.endswith('_test.py') or name in RUN_ALONE):
                continue
            with self.subTest(suite=os.path.relpath(path, SOURCE)):
                run = python(path)
                self.assertNotEqual(run.returncode, 0)
                self.assertTrue(run.stderr.startswith('usage:\n'), run.stderr)
                self.assertIn(f'{name} <', run.stderr)
                self.assertNotIn('Ran ', run.stderr)


if __name__ == '__main__':
    sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
    import command_line
    (SOURCE,), rest = command_line.take(sys.argv[1:], 1, __doc__)
    command_line.run_tests(rest)
