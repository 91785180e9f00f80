#!/usr/bin/env python3
"""Checks every #include and every target_link_libraries edge against scripts/dependencies.txt.

Reads the tracked C++ sources and CMake files of the tree, gives each file and each CMake
target its module, and prints one line per edge that the table does not allow, and one per
#include of a "*_internal.h" header from outside that header's own folder. Exits 1 when
there is any, 0 otherwise. Run from anywhere: `python3 scripts/check_dependencies.py`.
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, "scripts", "dependencies.txt")


class Table:
    def __init__(self, path):
        self.modules = {}  # module -> set of modules it may use ("*" for all)
        self.test_extra = {}  # module -> further modules its test files may use
        self.test_files = set()  # modules and libraries every test file may use
        self.libraries = {}  # library -> (CMake targets, header prefixes, modules)
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                # The ':' that ends the head is followed by a space or the line's end, unlike
                # the '::' of a CMake target name.
                parts = re.split(r":(?=\s|$)", line, maxsplit=1)
                if len(parts) != 2:
                    sys.exit(f"{path}:{number}: a line needs a ':'")
                head, rest = parts
                words, used = head.split(), set(rest.split())
                if words[0] == "module" and len(words) == 2:
                    self.modules[words[1]] = used
                elif words[0] == "tests" and len(words) == 2:
                    self.test_extra[words[1]] = used
                elif words[:2] == ["test", "files"] and len(words) == 2:
                    self.test_files = used
                elif words[0] == "library" and len(words) >= 3:
                    targets = {w for w in words[2:] if not w.startswith("<")}
                    headers = tuple(w[1:] for w in words[2:] if w.startswith("<"))
                    self.libraries[words[1]] = (targets, headers, used)
                else:
                    sys.exit(f"{path}:{number}: unknown line: {line}")
        for name, used in list(self.modules.items()) + list(self.test_extra.items()):
            for module in used - {"*"}:
                if module not in self.modules:
                    sys.exit(f"{path}: {name} names {module}, which is not a module")

    def module_of(self, path):
        """The longest module that is the path itself (with or without its extension) or one of
        its folders."""
        best = None
        stem = os.path.splitext(path)[0]
        for module in self.modules:
            if path == module or stem == module or path.startswith(module + "/"):
                if best is None or len(module) > len(best):
                    best = module
        return best

    def allows(self, user, used, is_test):
        if user == used:
            return True
        allowed = self.modules[user]
        if "*" in allowed or used in allowed:
            return True
        if is_test:
            return used in self.test_files or used in self.test_extra.get(user, set())
        return False

    def library_of_target(self, target):
        for name, (targets, _, _) in self.libraries.items():
            if target in targets:
                return name
        return None

    def library_of_header(self, header):
        for name, (_, prefixes, _) in self.libraries.items():
            if prefixes and header.startswith(prefixes):
                return name
        return None

    def library_allows(self, user, library, is_test):
        if "*" in self.modules[user]:
            return True
        if user in self.libraries[library][2]:
            return True
        return is_test and library in self.test_files


def is_test_file(path):
    name = os.path.basename(path)
    return name.endswith(("_test.cpp", "test_support.h", "test_support.cpp"))


def tracked_files():
    listing = subprocess.run(["git", "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], cwd=ROOT, check=True,
                             capture_output=True).stdout.decode()
    return sorted(p for p in listing.split("\0") if p and os.path.exists(os.path.join(ROOT, p)))


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def check_includes(table, files, problems):
    for path in files:
        if not path.endswith((".cpp", ".h", ".hpp", ".c")):
            continue
        user = table.module_of(path)
        if user is None:
            continue
        test = is_test_file(path)
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            kind, header = match.group(1), match.group(2)
            if kind == '"':
                if "/" not in header:
                    continue  # a generated or system header found beside the file
                if (header.endswith("_internal.h")
                        and os.path.dirname(header) != os.path.dirname(path)):
                    problems.append(f"{path}:{line}: includes {header}, which only the files "
                                    f"of {os.path.dirname(header)} may use")
                    continue
                used = table.module_of(header)
                if used is None:
                    problems.append(f"{path}:{line}: includes {header}, which is in no module")
                elif not table.allows(user, used, test):
                    problems.append(f"{path}:{line}: {user} may not use {used} "
                                    f"(#include \"{header}\")")
            else:
                library = table.library_of_header(header)
                if library and not table.library_allows(user, library, test):
                    problems.append(f"{path}:{line}: {user} may not use {library} "
                                    f"(#include <{header}>)")


# --- CMake -----------------------------------------------------------------------------------

COMMAND = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(")
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "OBJECT", "SOURCES",
            "PUBLIC_LIBS", "PRIVATE_LIBS", "LIBS", "WRAPPER", "LABELS", "TIMEOUT", "ALIAS",
            "IMPORTED", "GLOBAL", "EXCLUDE_FROM_ALL", "WIN32", "MACOSX_BUNDLE"}


def cmake_commands(text):
    """Yields (name, arguments, line) for every command call of a CMake file."""
    text = re.sub(r"#[^\n]*", "", text)
    pos = 0
    while True:
        match = COMMAND.search(text, pos)
        if not match:
            return
        depth, end = 1, match.end()
        while end < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[end], 0)
            end += 1
        body = text[match.end():end - 1]
        line = text.count("\n", 0, match.start()) + 1
        yield match.group(1), body.split(), line
        pos = end


def split_lists(args, names):
    """Splits `name ARG1 a b ARG2 c` into {ARG1: [a, b], ARG2: [c]}."""
    out, current = {}, None
    for word in args:
        if word in names:
            current = word
            out.setdefault(word, [])
        elif current is not None:
            out[current].append(word)
    return out


class Target:
    def __init__(self, name, cmake_file, line, is_test):
        self.name, self.cmake_file, self.line, self.is_test = name, cmake_file, line, is_test
        self.sources, self.links = [], []  # links: (target, line)


def read_targets(table, files):
    targets = {}
    for path in files:
        if os.path.basename(path) != "CMakeLists.txt" and not path.endswith(".cmake"):
            continue
        folder = os.path.dirname(path)
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        for name, args, line in cmake_commands(text):
            if not args:
                continue
            if name in ("lt_add_library", "lt_add_test"):
                lists = split_lists(args[1:], {"SOURCES", "PUBLIC_LIBS", "PRIVATE_LIBS", "LIBS",
                                               "WRAPPER", "LABELS", "TIMEOUT"})
                target = targets.setdefault(args[0], Target(args[0], path, line,
                                                            name == "lt_add_test"))
                target.sources += [os.path.join(folder, s) for s in lists.get("SOURCES", [])]
                for key in ("PUBLIC_LIBS", "PRIVATE_LIBS", "LIBS"):
                    target.links += [(lib, line) for lib in lists.get(key, [])]
            elif name in ("add_library", "add_executable"):
                target = targets.setdefault(args[0], Target(args[0], path, line, False))
                target.sources += [os.path.join(folder, s) for s in args[1:]
                                   if s not in KEYWORDS and "$" not in s]
            elif name == "target_sources" and args[0] in targets:
                targets[args[0]].sources += [os.path.join(folder, s) for s in args[1:]
                                             if s not in KEYWORDS and "$" not in s]
            elif name == "target_link_libraries":
                target = targets.setdefault(args[0], Target(args[0], path, line, False))
                target.links += [(lib, line) for lib in args[1:] if lib not in KEYWORDS]
    return targets


def target_module(table, target):
    """The module of a target's own sources, or of the folder that defines it."""
    sources = [s for s in target.sources if s.endswith((".cpp", ".c", ".S"))]
    modules = {table.module_of(os.path.normpath(s)) for s in sources} - {None}
    if len(modules) == 1:
        return modules.pop()
    return table.module_of(os.path.dirname(target.cmake_file) or ".")


def check_links(table, files, problems):
    targets = read_targets(table, files)
    for target in targets.values():
        user = target_module(table, target)
        if user is None:
            continue
        test = target.is_test or any(is_test_file(s) for s in target.sources if
                                     s.endswith(".cpp") and len(target.sources) == 1)
        for lib, line in target.links:
            if "$" in lib or lib == "lt_warnings":
                continue
            where = f"{target.cmake_file}:{line}"
            if lib in targets:
                used = target_module(table, targets[lib])
                if used is not None and not table.allows(user, used, test):
                    problems.append(f"{where}: {user} may not use {used} "
                                    f"({target.name} links {lib})")
            else:
                library = table.library_of_target(lib)
                if library and not table.library_allows(user, library, test):
                    problems.append(f"{where}: {user} may not use {library} "
                                    f"({target.name} links {lib})")


def main():
    table = Table(TABLE)
    files = tracked_files()
    problems = []
    check_includes(table, files, problems)
    check_links(table, files, problems)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} dependencies that scripts/dependencies.txt does not allow")
        return 1
    print("dependencies: every edge is allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
