#!/usr/bin/env bash
# Fuzzes the JSON reader with libFuzzer for a fixed time, in a clang build of its own that
# compiles only the reader and what it needs. Fails on any crash, hang, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${LT_FUZZ_SECONDS:-30}
build=build/fuzz-json
mkdir -p "$build"

sources=(core/json/fuzz_reader.cpp core/json/reader.cpp core/json/writer.cpp core/json/value.cpp
         core/json/json.cpp core/check.cpp core/text.cpp core/time.cpp core/uuid.cpp)
clang++ -std=c++20 -O2 -g -I. -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "${sources[@]}" -o "$build/lt_json_fuzz"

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

UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "$build/lt_json_fuzz" "$corpus" -max_total_time="$seconds" -timeout=10 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$build/" 2>&1 | tail -n 15
echo "JSON reader fuzzing: no crash, hang or sanitizer report in ${seconds}s"
