#!/usr/bin/env bash
# Fuzzes the JSON reader with libFuzzer for a fixed time in its own clang build.
# Fails on any crash, hang, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${LT_FUZZ_SECONDS:-30}
build=build/fuzz-json

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DLT_BUILD_TESTS=OFF -DLT_BUILD_UI=OFF -DLT_FUZZ_JSON=ON \
    -DLT_SANITIZE=address,undefined \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    >/dev/null
cmake --build "$build" --target lt_json_fuzz -j "$(nproc)"

corpus="$build/corpus"
mkdir -p "$corpus"
seed() { printf '%s' "$2" >"$corpus/seed-$1"; }
seed record '{"slug":"a","name":"n","kind":"plugin","free":true,"rank":-3,"targets":["VST3",{"OBS":null}],"channel":"beta","chunk":["id",1,2],"path":"a/b","x":[1,{"y":null}]}'
seed list '[{"kind":"app","archs":["x86_64"],"post_install":["z"],"sizes":{"a":1,"b":2}},["plugin"]]'
seed map '{"k":{"a":"x","b":[],"c":null,"d":"\u00e9\ud83d\ude00"}}'
seed numbers '[0,-0,1.5e300,-9223372036854775808,18446744073709551616,1e-400,0.1]'
seed time '"2016-12-31T23:59:60+00:00"'
seed uuid '"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"'
seed deep "$(printf '%0.s[' $(seq 1 200))"

UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
ASAN_OPTIONS=detect_leaks=1 \
"$build/core/json/lt_json_fuzz" "$corpus" -max_total_time="$seconds" -timeout=10 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/" 2>&1 | tail -n 15
echo "JSON reader fuzzing: no crash, hang or sanitizer report in ${seconds}s"
