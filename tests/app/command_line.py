"""The command line of a whole-launcher suite: the programs and folders it drives, by position,
then unittest's own arguments (test names, -k PATTERN). A suite takes them in its __main__ block
and hands them on; importing a suite, or a module the suites share, reads nothing from sys.argv.
"""
import os
import sys
import unittest


def usage(doc):
    """The indented usage lines of a suite's docstring."""
    lines = [line for line in (doc or '').splitlines() if line.startswith('    ')]
    return '\n'.join(lines) or '(see the docstring)'


def take(argv, count, doc):
    """The first `count` arguments of `argv` (the command line without the program's name) as
    real paths, and the rest. Stops with the usage in `doc` when some are missing."""
    given = argv[:count]
    if len(given) < count or any(a.startswith('-') for a in given):
        sys.exit('usage:\n' + usage(doc))
    return [os.path.realpath(a) for a in given], argv[count:]


def options(rest):
    """The `--name=value` options among `rest`, by name."""
    return dict(a[2:].split('=', 1) for a in rest if a.startswith('--') and '=' in a)


def run_tests(rest, **options):
    """unittest's main on the suite run as a program, with what is left of its command line."""
    options = {'verbosity': 2, 'warnings': 'ignore', **options}
    return unittest.main(module='__main__', argv=[sys.argv[0], *rest], **options)
