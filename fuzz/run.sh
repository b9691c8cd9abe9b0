#!/usr/bin/env bash
# Builds and runs the libFuzzer targets.
#
#   bash fuzz/run.sh [name ...]
#
# Every directory fuzz/<name>/ holding fuzz_<name>.cpp is a target; with no
# names given, all of them run. Each target is built with clang++ (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) against the library sources
# into build/fuzz/fuzz_<name>, then runs for RUX_FUZZ_SECONDS seconds
# (default 30) starting from a working corpus build/fuzz/<name>/corpus, which
# is seeded from fuzz/<name>/corpus/ and kept between runs. Optional files
# in fuzz/<name>/:
#   dict     a libFuzzer dictionary (a single *.dict file is taken as well);
#   options  extra libFuzzer flags, e.g. -max_len=65536.
# Crashing inputs go to build/fuzz/<name>/findings/. The script exits
# non-zero when a target fails to build or any target reports a finding.
#
# Environment: RUX_FUZZ_SECONDS (per target), RUX_FUZZ_JOBS (parallel fuzzing
# processes per target, default 1), CXX (default clang++).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${RUX_FUZZ_SECONDS:-30}
jobs=${RUX_FUZZ_JOBS:-1}
cxx=${CXX:-clang++}
out=build/fuzz
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -I lib -I tests/cpp)

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for src in fuzz/*/fuzz_*.cpp; do
        [ -e "$src" ] || continue
        name=$(basename "$(dirname "$src")")
        [ "$src" = "fuzz/$name/fuzz_$name.cpp" ] && targets+=("$name")
    done
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz/run.sh: no targets" >&2
    exit 1
fi

mkdir -p "$out/lib"
# The library once, without the fuzzer's main, shared by every target.
lib_objs=()
pids=()
for src in lib/*.cpp; do
    obj="$out/lib/$(basename "$src" .cpp).o"
    lib_objs+=("$obj")
    if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find lib -name '*.h' -newer "$obj")" ]; then
        "$cxx" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$src" -o "$obj" &
        pids+=($!)
    fi
done
for pid in "${pids[@]}"; do
    if ! wait "$pid"; then
        rm -f "${lib_objs[@]}"
        echo "fuzz/run.sh: the library does not build" >&2
        exit 1
    fi
done

failed=()
for name in "${targets[@]}"; do
    dir="fuzz/$name"
    src="$dir/fuzz_$name.cpp"
    bin="$out/fuzz_$name"
    if [ ! -f "$src" ]; then
        echo "fuzz/run.sh: no target $src" >&2
        failed+=("$name(missing)")
        continue
    fi
    echo "== fuzz_$name: build"
    if ! "$cxx" "${flags[@]}" "$src" "${lib_objs[@]}" -o "$bin"; then
        failed+=("$name(build)")
        continue
    fi

    work="$out/$name/corpus"
    findings="$out/$name/findings"
    mkdir -p "$work" "$findings"
    [ -d "$dir/corpus" ] && cp -n "$dir"/corpus/* "$work"/ 2>/dev/null || true

    args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/")
    if [ -f "$dir/dict" ]; then
        args+=(-dict="$dir/dict")
    else
        dicts=("$dir"/*.dict)
        if [ ${#dicts[@]} -eq 1 ] && [ -f "${dicts[0]}" ]; then
            args+=(-dict="${dicts[0]}")
        fi
    fi
    if [ -f "$dir/options" ]; then
        read -r -d '' -a extra < "$dir/options" || true
        args+=("${extra[@]}")
    fi
    if [ "$jobs" -gt 1 ]; then
        args+=(-fork="$jobs")
    fi

    echo "== fuzz_$name: ${seconds} s (log: $out/$name/log)"
    rc=0
    "$bin" "${args[@]}" "$work" > "$out/$name/log" 2>&1 || rc=$?
    # The run's summary: executions, and any error report.
    grep -aE '^(Done |stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY|Test unit written|artifact_prefix)' \
        "$out/$name/log" || true
    grep -aE '^#[0-9]+: cov' "$out/$name/log" | tail -n 1 || true
    if [ "$rc" -ne 0 ]; then
        echo "== fuzz_$name: FINDING, exit status $rc (see $out/$name/log and $findings/)"
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz/run.sh: failed: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz/run.sh: all targets clean"
