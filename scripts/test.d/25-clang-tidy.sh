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
mapfile -t sources < <(python3 - "$build/compile_commands.json" "$root" "$own" <<'PY'
import json, re, sys
db, root, own = sys.argv[1], sys.argv[2] + "/", re.compile(sys.argv[3])
seen = set()
for entry in json.load(open(db)):
    path = entry["file"]
    rel = path[len(root):]
    if not path.startswith(root) or not own.match(rel) or not rel.endswith(".cpp"):
        continue
    if rel.endswith("_test.cpp") or rel.startswith("tests/") or "/test_app/" in rel:
        continue
    seen.add(rel)
print("\n".join(sorted(seen)))
PY
)

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
printf '%s\n' "${sources[@]}" |
    xargs -P "${LT_TIDY_JOBS:-$(nproc)}" -n 4 clang-tidy -p "$build" --quiet \
        --extra-arg=-Wno-unknown-warning-option --header-filter="^$root/$own" \
        >"$out" 2>/dev/null || status=$?
# A header's finding comes once per source that includes it: show each once.
grep -E '^/.*: (warning|error): ' "$out" | sed "s|^$root/||" | sort -u || true
if [ "$status" -ne 0 ]; then
    echo "clang-tidy: findings above (checks in .clang-tidy)"
    exit 1
fi
echo "clang-tidy: clean (${#sources[@]} sources)"
