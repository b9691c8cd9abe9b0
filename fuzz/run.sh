#!/usr/bin/env bash
# Builds and runs the fuzz targets.
#
#   bash fuzz/run.sh [name ...]
#
# Every directory fuzz/<name>/ holding fuzz_<name>.cpp (a libFuzzer target in
# C++) or fuzz_<name>.py (an atheris target that drives the Python module) is
# a target; with no names given, all of them run, one after the other. A
# further atheris file fuzz/<name>/fuzz_<name>_<more>.py is the target
# <name>_<more>, with the options, dictionary and seeds of fuzz/<name>/.
#
# C++ targets are built with clang++ (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) against the library sources into
# build/fuzz/fuzz_<name>. Python targets run under the interpreter (python3,
# or RUX_FUZZ_PYTHON) with atheris, against the extension module built here
# from module/ and the library with the same sanitizers and coverage, loaded
# from build/fuzz/<name>/py/; the sanitizer runtime and libFuzzer are
# preloaded into the interpreter from build/fuzz/py/asan_with_fuzzer.so.
#
# Each target runs for RUX_FUZZ_SECONDS seconds (default 30) in
# RUX_FUZZ_JOBS processes (default 1) that share the working corpus
# build/fuzz/<name>/corpus, which is seeded from fuzz/<name>/corpus/ and kept
# between runs. Optional files in fuzz/<name>/:
#   dict        a libFuzzer dictionary (a single *.dict file is taken as well);
#   options     extra libFuzzer flags, e.g. -max_len=65536;
#   lib_cflags  extra compiler flags for the library objects of a C++ target,
#               e.g. -fno-sanitize-coverage=trace-cmp.
# Crashing inputs go to build/fuzz/<name>/findings/. After each target the
# script prints the executions of the run (summed over its processes) and of
# all runs so far (kept in build/fuzz/<name>/executions). It exits non-zero
# when a target fails to build or any target reports a finding.
#
# Environment: RUX_FUZZ_SECONDS (per target), RUX_FUZZ_JOBS (processes per
# target), RUX_FUZZ_OUT (output directory instead of build/fuzz), CXX
# (default clang++), RUX_FUZZ_PYTHON (default python3; if it lacks atheris,
# a virtual environment with atheris and numpy is made under the output
# directory).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${RUX_FUZZ_SECONDS:-30}
jobs=${RUX_FUZZ_JOBS:-1}
cxx=${CXX:-clang++}
out=${RUX_FUZZ_OUT:-build/fuzz}
py=${RUX_FUZZ_PYTHON:-python3}
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -I lib -I tests/cpp)
# Library and module objects: instrumented, without the fuzzer's main, and
# position independent so that the extension module can use them too.
obj_flags=("${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -fPIC)

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for dir in fuzz/*/; do
        name=$(basename "$dir")
        if [ -f "fuzz/$name/fuzz_$name.cpp" ] || [ -f "fuzz/$name/fuzz_$name.py" ]; then
            targets+=("$name")
        fi
        for extra in "fuzz/$name/fuzz_${name}_"*.py; do
            if [ -f "$extra" ]; then targets+=("$(basename "$extra" .py | cut -c6-)"); fi
        done
    done
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz/run.sh: no targets" >&2
    exit 1
fi
case $out in /*) ;; *) out="$root/$out" ;; esac
mkdir -p "$out"

# The library's sources, as CMakeLists.txt takes them from lib/sources.txt.
mapfile -t lib_sources < <(grep -v '^#' lib/sources.txt | sed 's|^|lib/|')

# build_lib EXTRA_FLAGS: compiles the library (again when a source, a header
# or the flags changed) into a directory of its own for every set of extra
# flags, and sets lib_objs. Concurrent runs of this script wait for each
# other here.
build_lib() {
    local extra=$1 dir="$out/lib"
    [ -z "$extra" ] || dir="$out/lib-$(printf '%s' "$extra" | md5sum | cut -c1-8)"
    mkdir -p "$dir"
    local -a extra_flags=()
    read -r -a extra_flags <<< "$extra" || true
    lib_objs=()
    local src
    for src in "${lib_sources[@]}"; do lib_objs+=("$dir/$(basename "$src" .cpp).o"); done
    (
        flock 9
        local want="$cxx ${obj_flags[*]} ${extra_flags[*]}"
        [ "$(cat "$dir/flags" 2>/dev/null)" = "$want" ] || rm -f "$dir"/*.o "$dir/flags"
        local pids=() obj
        for src in "${lib_sources[@]}"; do
            obj="$dir/$(basename "$src" .cpp).o"
            if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find lib -name '*.h' -newer "$obj")" ]; then
                "$cxx" "${obj_flags[@]}" "${extra_flags[@]}" -c "$src" -o "$obj" &
                pids+=($!)
            fi
        done
        local ok=1 pid
        for pid in "${pids[@]}"; do wait "$pid" || ok=0; done
        if [ "$ok" -ne 1 ]; then
            rm -f "$dir"/*.o
            exit 1
        fi
        echo "$want" > "$dir/flags"
    ) 9> "$dir/lock" || { echo "fuzz/run.sh: the library does not build" >&2; return 1; }
}

# python_setup: picks an interpreter with atheris and builds the preload
# library (AddressSanitizer with UndefinedBehaviorSanitizer, and libFuzzer,
# from clang's runtime archives). Sets py, pyinc, pysuffix, preload.
python_ready=""
python_setup() {
    [ -z "$python_ready" ] || return "$python_ready"
    python_ready=1
    if ! "$py" -c 'import atheris' 2>/dev/null; then
        local venv="$out/pyvenv"
        # numpy: module_threads also drives numpy arrays when it is there.
        if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import atheris, numpy' 2>/dev/null; then
            echo "== installing atheris and numpy into $venv"
            "$py" -m venv "$venv" && "$venv/bin/python" -m pip install -q atheris numpy || return 1
        fi
        py="$venv/bin/python"
    fi
    pyinc=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])') || return 1
    pysuffix=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))') || return 1
    local rt asan asan_cxx fuzzer dir="$out/py"
    rt=$("$cxx" -print-runtime-dir)
    asan="$rt/libclang_rt.asan-x86_64.a"
    asan_cxx="$rt/libclang_rt.asan_cxx-x86_64.a"
    fuzzer="$rt/libclang_rt.fuzzer_no_main-x86_64.a"
    preload="$dir/asan_with_fuzzer.so"
    mkdir -p "$dir"
    if [ ! -e "$preload" ] || [ "$asan" -nt "$preload" ] || [ "$fuzzer" -nt "$preload" ]; then
        # The runtime archive's pre-init part only belongs in executables.
        cp "$asan" "$dir/asan.a" && ar d "$dir/asan.a" asan_preinit.cpp.o &&
            "$cxx" -shared -o "$preload" -Wl,--whole-archive "$dir/asan.a" "$asan_cxx" "$fuzzer" \
                -Wl,--no-whole-archive -lpthread -ldl -lrt -lm || return 1
    fi
    python_ready=0
}

failed=()
for name in "${targets[@]}"; do
    dir="fuzz/$name"
    [ -d "$dir" ] || [ ! -f "fuzz/${name%%_*}/fuzz_$name.py" ] || dir="fuzz/${name%%_*}"
    work="$out/$name/corpus"
    findings="$out/$name/findings"
    if [ -f "$dir/fuzz_$name.cpp" ]; then
        extra=""
        [ -f "$dir/lib_cflags" ] && extra=$(tr '\n' ' ' < "$dir/lib_cflags")
        echo "== fuzz_$name: build"
        build_lib "$extra" || exit 1
        bin="$out/fuzz_$name"
        if ! "$cxx" "${flags[@]}" "$dir/fuzz_$name.cpp" "${lib_objs[@]}" -o "$bin"; then
            failed+=("$name(build)")
            continue
        fi
        cmd=("$bin")
        envs=()
    elif [ -f "$dir/fuzz_$name.py" ]; then
        echo "== fuzz_$name: build"
        if ! python_setup; then
            echo "fuzz/run.sh: no interpreter with atheris for $name" >&2
            failed+=("$name(atheris)")
            continue
        fi
        build_lib "" || exit 1
        mkdir -p "$out/$name/py"
        # The package's compiled helper goes beside it, in a folder that the
        # target adds to the package's path (ruxfile itself is the source tree's).
        mkdir -p "$out/$name/py/ruxfile"
        if ! "$cxx" "${obj_flags[@]}" -shared -I "$pyinc" module/rux_module.cpp "${lib_objs[@]}" \
                -o "$out/$name/py/rux$pysuffix" ||
           ! "$cxx" "${obj_flags[@]}" -shared -I "$pyinc" module/codec_module.cpp "${lib_objs[@]}" \
                -o "$out/$name/py/ruxfile/_codec$pysuffix"; then
            failed+=("$name(build)")
            continue
        fi
        cmd=("$py" "$dir/fuzz_$name.py")
        envs=("LD_PRELOAD=$preload" "PYTHONPATH=$out/$name/py"
              "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1")
    else
        echo "fuzz/run.sh: no target $dir/fuzz_$name.cpp or .py" >&2
        failed+=("$name(missing)")
        continue
    fi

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

    echo "== fuzz_$name: ${seconds} s, $jobs process(es) (logs: $out/$name/log.*)"
    rm -f "$out/$name"/log.*
    pids=()
    for ((i = 1; i <= jobs; i++)); do
        env "${envs[@]}" "${cmd[@]}" "${args[@]}" "$work" > "$out/$name/log.$i" 2>&1 &
        pids+=($!)
    done
    rc=0
    for pid in "${pids[@]}"; do wait "$pid" || rc=$?; done

    # Each process's summary: executions, and any error report.
    runs=0
    for ((i = 1; i <= jobs; i++)); do
        log="$out/$name/log.$i"
        grep -aE '^(Done |==[0-9]+==ERROR|SUMMARY|=== Uncaught|Test unit written|artifact_prefix)' "$log" \
            | sed "s/^/  [$i] /" || true
        n=$(grep -a '^stat::number_of_executed_units:' "$log" | tail -n 1 | awk '{print $2}')
        runs=$((runs + ${n:-0}))
    done
    total=$(( $(cat "$out/$name/executions" 2>/dev/null || echo 0) + runs ))
    echo "$total" > "$out/$name/executions"
    echo "== fuzz_$name: $runs executions in this run, $total in all runs kept in $out/$name"
    if [ "$rc" -ne 0 ]; then
        echo "== fuzz_$name: FINDING, exit status $rc (see $out/$name/log.* and $findings/)"
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz/run.sh: failed: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz/run.sh: all targets clean"
