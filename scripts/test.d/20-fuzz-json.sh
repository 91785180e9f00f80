#!/usr/bin/env bash
# Fuzzes the JSON reader, and the install answer's two readers against each other, with
# libFuzzer for a fixed time each, in the clang build of the "fuzz" preset, which builds only
# the two fuzzers and what they link. Fails on any crash, hang, leak, sanitizer report or
# disagreement.
# "build" only builds the fuzzers (scripts/test does that early); "run" only runs them.
set -euo pipefail
cd "$(dirname "$0")/../.."
mode=${1:-all}
seconds=${LT_FUZZ_SECONDS:-30}
build=build/fuzz

if [ "$mode" != run ]; then
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$(nproc)"
fi
[ "$mode" != build ] || exit 0
declare -A folder_of=([lt_json_fuzz]=core/json [lt_install_fuzz]=client/model)

# Each fuzzer runs on a core of its own, the two side by side; each shows its last lines.
run_target() {  # name, corpus, extra libFuzzer flags...
    local name=$1 corpus=$2
    shift 2
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
        "$build/${folder_of[$name]}/$name" "$corpus" -max_total_time="$seconds" -timeout=10 \
        -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/$name-" "$@" >"$build/$name.log" 2>&1
}
show_run() {  # name, pid
    local status=0
    wait "$2" || status=$?
    tail -n 15 "$build/$1.log"
    return "$status"
}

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
run_target lt_json_fuzz "$corpus" &
json_run=$!

answers="$build/install-corpus"
mkdir -p "$answers"
answer() { printf '%s' "$2" >"$answers/seed-$1"; }
head='"slug":"tandrel","name":"Tandrel","kind":"plugin","channel":"beta","build_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","version":"2.0.0","platform":"windows","launch_path":null,"launch_args":["-x"]'
tail='"depot_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","chunk_base_url":"https://c.test/c/","required_targets":["VST3"],"default_targets":["VST3","CLAP"],"post_install":["disable_legacy_tandrel_vst3","new"],"archs":["x86_64","arm64"]'
manifest='"manifest":{"format":1,"files":[{"path":"VST3/T.vst3","size":3,"hash":"h","executable":true,"chunks":[{"id":"c","offset":0,"size":3}]},["CLAP/T.clap",0,"h",false,[]]]}'
windows='"windows":{"app_dir":{"base":"ProgramFiles","folder":"T"},"instdir":"VST3/T","launch":"T.exe","shell_context":"current","shortcuts":[{"location":"Desktop","name":"T","target":"T.exe","default_on":true}],"uninstall_entry":{"hive":"HKCU","key":"T","display_name":"T","publisher":"P"},"preserve":["*.ini"]}'
answer full "{$head,$manifest,$tail,$windows}"
answer reordered "{$windows,$tail,$manifest,$head}"
answer spaced "{ $head , $manifest ,
 $tail }"
answer extras "{\"x\":[{\"y\":\"\\u00e9\"},1e5,-0],$head,$manifest,$tail,\"windows\":null,\"x\":{}}"
enum_maps='{"app":null}'
enum_maps="${head/\"plugin\"/$enum_maps}"
unit_map='{"beta":{}}'
enum_maps="${enum_maps/\"beta\"/$unit_map}"
answer maps "{$enum_maps,\"manifest\":[1,[[\"p\",1,\"h\",false,[[\"c\",0,1]]]]],$tail}"
printf '%s\n' '"slug"' '"name"' '"kind"' '"channel"' '"build_id"' '"version"' '"platform"' \
    '"launch_path"' '"launch_args"' '"manifest"' '"depot_key"' '"chunk_base_url"' \
    '"required_targets"' '"default_targets"' '"post_install"' '"archs"' '"windows"' '"format"' \
    '"files"' '"path"' '"size"' '"hash"' '"executable"' '"chunks"' '"id"' '"offset"' '"null"' \
    '"\\u"' '"\\ud800"' '"[["' '"{}"' '"1e400"' '"4294967296"' '"18446744073709551616"' \
    >"$build/install.dict"
run_target lt_install_fuzz "$answers" -dict="$build/install.dict" &
install_run=$!
status=0
show_run lt_json_fuzz "$json_run" || status=$?
show_run lt_install_fuzz "$install_run" || status=$?
[ "$status" -eq 0 ]
echo "JSON fuzzing: no crash, hang, sanitizer report or disagreement in 2 x ${seconds}s"
