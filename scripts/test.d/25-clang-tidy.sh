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
# A unity build (CI's) compiles several sources as one batch. A batch of our own sources only is
# read once, as it is compiled: its sources are included files there, which the header filter
# takes in, and the headers they share are parsed once for all of them. A source of any other
# batch gets that batch's command again, in a database of its own beside the build's.
tidy_db=$(mktemp -d)
trap 'rm -rf "$tidy_db"' EXIT
mapfile -t inputs < <(python3 - "$build/compile_commands.json" "$root" "$own" "$tidy_db" <<'PY'
import json, re, sys
db, root, own, out = sys.argv[1], sys.argv[2] + "/", re.compile(sys.argv[3]), sys.argv[4]

def checked(path):
    rel = path[len(root):]
    return (path.startswith(root) and own.match(rel) and rel.endswith(".cpp")
            and not rel.endswith("_test.cpp") and not rel.startswith("tests/")
            and "/test_app/" not in rel)

entries, inputs, sources = [], [], set()
for entry in json.load(open(db)):
    files = [entry["file"]]
    if "/Unity/unity_" in entry["file"]:
        with open(entry["file"]) as unity:
            files = re.findall(r'^#include "([^"]+)"', unity.read(), re.M)
        if files and all(checked(path) for path in files):
            entries.append(entry)
            inputs.append(entry["file"])
            sources.update(files)
            continue
    for path in files:
        if checked(path):
            entries.append(dict(entry, file=path,
                                command=entry["command"].replace(entry["file"], path)))
            inputs.append(path)
            sources.add(path)
json.dump(entries, open(out + "/compile_commands.json", "w"))
print(len(sources))
print("\n".join(sorted(inputs)))
PY
)
count=${inputs[0]}
inputs=("${inputs[@]:1}")

out=$(mktemp)
trap 'rm -rf "$out" "$tidy_db"' EXIT
status=0
printf '%s\n' "${inputs[@]}" |
    xargs -P "${LT_TIDY_JOBS:-$(nproc)}" -n 2 clang-tidy -p "$tidy_db" --quiet \
        --extra-arg=-Wno-unknown-warning-option --header-filter="^$root/$own" \
        >"$out" 2>/dev/null || status=$?
# A batch includes its sources, which is what a batch is for: that finding is not one. A
# header's finding comes once per source that includes it: show each once.
findings=$(grep -E '^/.*: (warning|error): ' "$out" |
    grep -vE '/Unity/unity_[^:]*:[0-9]+:[0-9]+: .*\[bugprone-suspicious-include' |
    sed "s|^$root/||" | sort -u || true)
# xargs says 123 when a run found something (or failed to compile, which is a finding too);
# anything else is clang-tidy itself failing.
if [ -n "$findings" ] || { [ "$status" -ne 0 ] && [ "$status" -ne 123 ]; }; then
    [ -z "$findings" ] || printf '%s\n' "$findings"
    [ "$status" -eq 0 ] || [ "$status" -eq 123 ] || echo "clang-tidy: runs failed (xargs status $status)"
    echo "clang-tidy: findings above (checks in .clang-tidy)"
    exit 1
fi
echo "clang-tidy: clean ($count sources)"
