#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over the sources of the project's programs and
# libraries (and the headers they include), as the dev build compiles them (its
# compile_commands.json); every finding fails. Test sources are left out: GoogleTest and the
# test servers' headers more than double the run, and the sanitizer builds run every test.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=build/dev
if [ ! -f "$build/compile_commands.json" ]; then
    cmake --preset dev -DLT_WERROR=ON >/dev/null
fi
# Generated headers (build information, embedded assets) must exist before sources are read.
cmake --build --preset dev -j "${LT_TIDY_JOBS:-$(nproc)}" --target lt_unsanitized_suites >/dev/null

own='(core|platform|helper|desktop|client|tools)/'
# A unity build (CI's) compiles several sources as one: each source gets that batch's command
# again, in a database of its own beside the build's.
tidy_db=$(mktemp -d)
trap 'rm -rf "$tidy_db"' EXIT
mapfile -t sources < <(python3 - "$build/compile_commands.json" "$root" "$own" "$tidy_db" <<'PY'
import json, re, sys
db, root, own, out = sys.argv[1], sys.argv[2] + "/", re.compile(sys.argv[3]), sys.argv[4]
entries, seen = [], set()
for entry in json.load(open(db)):
    files = [entry["file"]]
    if "/Unity/unity_" in entry["file"]:
        with open(entry["file"]) as unity:
            files = re.findall(r'^#include "([^"]+)"', unity.read(), re.M)
    for path in files:
        rel = path[len(root):]
        if not path.startswith(root) or not own.match(rel) or not rel.endswith(".cpp"):
            continue
        if rel.endswith("_test.cpp") or rel.startswith("tests/") or "/test_app/" in rel:
            continue
        entries.append(dict(entry, file=path, command=entry["command"].replace(entry["file"], path)))
        seen.add(rel)
json.dump(entries, open(out + "/compile_commands.json", "w"))
print("\n".join(sorted(seen)))
PY
)

out=$(mktemp)
trap 'rm -rf "$out" "$tidy_db"' EXIT
status=0
printf '%s\n' "${sources[@]}" |
    xargs -P "${LT_TIDY_JOBS:-$(nproc)}" -n 4 clang-tidy -p "$tidy_db" --quiet \
        --extra-arg=-Wno-unknown-warning-option --header-filter="^$root/$own" \
        >"$out" 2>/dev/null || status=$?
# A header's finding comes once per source that includes it: show each once.
grep -E '^/.*: (warning|error): ' "$out" | sed "s|^$root/||" | sort -u || true
if [ "$status" -ne 0 ]; then
    echo "clang-tidy: findings above (checks in .clang-tidy)"
    exit 1
fi
echo "clang-tidy: clean (${#sources[@]} sources)"
