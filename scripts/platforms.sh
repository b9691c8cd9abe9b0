#!/usr/bin/env bash
# Platform check: builds the library, the C++ tests and the digest program
# (tests/platform/digests.cpp) for several processors and systems, runs them
# there, and compares every stream, optimized stream, decode result and
# checksum with the digests recorded on x86-64 (tests/platform/digests.txt).
#
#   bash scripts/platforms.sh            check every target
#   bash scripts/platforms.sh --record   rewrite digests.txt on this machine
#
# Targets (RUX_PLATFORMS picks some, e.g. RUX_PLATFORMS="s390x i686"):
#   x86_64   this machine, built natively: the reference itself
#   aarch64  gcc cross compiler, run under qemu-user
#   s390x    the same; big-endian
#   i686     the same; 32-bit (run directly when the kernel runs 32-bit
#            programs, else under qemu-user)
#   windows  x86-64 Windows: mingw-w64 gcc, run under wine
# The compilers, qemu-user and wine come from Debian's packages, installed
# here when missing; GoogleTest is built from Debian's source package
# (/usr/src/googletest) for each target. Everything is linked statically, so
# the emulators need no target libraries. A target whose tools cannot be
# installed or whose programs cannot run here is skipped and named as such.
#
# Inputs: the generated ones of the digest program always; the corpus at
# RUX_CORPUS (default ../shared/corpus) when it exists: the files of
# canterbury/ and large/ as they are, the silesia/ members extracted from
# their zip archives with Python's zipfile into a temporary folder.
#
# Targets are built and run in parallel (RUX_PLATFORM_JOBS processes in all,
# default: the number of processors). The exit status is 1 if any target
# fails to build, fails a test or gives a different digest, or if no target
# was checked at all.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=$repo/build/platforms
recorded=$repo/tests/platform/digests.txt
jobs=${RUX_PLATFORM_JOBS:-$(nproc)}
corpus=${RUX_CORPUS:-../shared/corpus}
record=0
[ "${1:-}" = --record ] && record=1
if [ "$record" = 1 ]; then
    targets=x86_64
else
    targets=${RUX_PLATFORMS:-"x86_64 aarch64 s390x i686 windows"}
fi
mkdir -p "$out"
if [ "$(uname -s)-$(uname -m)" != Linux-x86_64 ]; then
    echo "the platform check runs on x86-64 Linux (the reference and the cross tools' host)" >&2
    exit 2
fi

# ---- what each target needs -------------------------------------------------

packages_for() {
    case $1 in
        x86_64) echo "g++ cmake ninja-build googletest python3" ;;
        aarch64) echo "g++-aarch64-linux-gnu qemu-user cmake ninja-build googletest" ;;
        s390x) echo "g++-s390x-linux-gnu qemu-user cmake ninja-build googletest" ;;
        i686) echo "g++-i686-linux-gnu qemu-user cmake ninja-build googletest" ;;
        windows) echo "g++-mingw-w64-x86-64-posix wine64 cmake ninja-build googletest" ;;
        *) return 1 ;;
    esac
}

cross_prefix() {
    case $1 in
        x86_64) echo "" ;;
        aarch64) echo aarch64-linux-gnu- ;;
        s390x) echo s390x-linux-gnu- ;;
        i686) echo i686-linux-gnu- ;;
        windows) echo x86_64-w64-mingw32- ;;
    esac
}

wine_program() {
    command -v wine64 2>/dev/null || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; }
}

missing=()
for t in $targets; do
    pk=$(packages_for "$t") || { echo "unknown target $t (known: x86_64 aarch64 s390x i686 windows)" >&2; exit 2; }
    for p in $pk; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
done
if [ ${#missing[@]} -gt 0 ]; then
    mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
    echo "== installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    if ! { $sudo apt-get update -q >/dev/null &&
           DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
               "${missing[@]}" >"$out/apt.log" 2>&1; }; then
        echo "   could not install all of them (see $out/apt.log); targets without their tools are skipped"
    fi
fi

# ---- the corpus ---------------------------------------------------------------

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
files=()
corpus_root=$tmp/corpus
mkdir -p "$corpus_root"
if [ -d "$corpus" ]; then
    for dir in canterbury large; do
        [ -d "$corpus/$dir" ] || continue
        mkdir -p "$corpus_root/$dir"
        for f in "$corpus/$dir"/*; do
            [ -f "$f" ] || continue
            cp "$f" "$corpus_root/$dir/"
            files+=("$dir/$(basename "$f")")
        done
    done
    if compgen -G "$corpus/silesia/*.zip" >/dev/null; then
        mkdir -p "$corpus_root/silesia"
        mapfile -t members < <(python3 - "$corpus/silesia" "$corpus_root/silesia" <<'EOF'
import pathlib, sys, zipfile
src, dst = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
for z in sorted(src.glob("*.zip")):
    with zipfile.ZipFile(z) as archive:
        (dst / z.stem).write_bytes(archive.read(z.stem))
    print("silesia/" + z.stem)
EOF
        )
        files+=("${members[@]}")
    fi
    echo "== corpus: ${#files[@]} files from $corpus, and the generated inputs"
elif [ "$record" = 1 ]; then
    echo "corpus folder $corpus not found: the digests are recorded with the corpus" >&2
    exit 1
else
    echo "== corpus folder $corpus not found: only the generated inputs are checked"
fi

# The recorded lines for the inputs of this run: every generated one and
# each corpus file taken.
expected=$tmp/expected
if [ "$record" = 0 ]; then
    [ -f "$recorded" ] || { echo "$recorded is missing: run with --record on x86-64 first" >&2; exit 1; }
    printf '%s\n' "${files[@]}" >"$tmp/names"
    awk 'NR == FNR { want[$0] = 1; next } $1 ~ /^gen\// || ($1 in want)' "$tmp/names" "$recorded" >"$expected"
fi

ntargets=$(wc -w <<<"$targets")
per=$(( (jobs + ntargets - 1) / ntargets ))

# ---- one target ---------------------------------------------------------------

# Writes $dir/result: "builds|runs on|tests|outputs|skipped|ok" (ok is 1 or 0).
check_target() {
    local t=$1 dir=$out/$1 prefix runner=() exe="" system=Linux processor
    prefix=$(cross_prefix "$t")
    # GoogleTest does not change with the repository: an earlier build of it
    # is kept, everything else is built afresh.
    mkdir -p "$dir"
    find "$dir" -mindepth 1 -maxdepth 1 ! -name gtest ! -name gtest-build -exec rm -rf {} +
    local result=$dir/result
    local cxx=${prefix}g++ cc=${prefix}gcc
    case $t in
        x86_64) processor=x86_64 ;;
        aarch64) processor=aarch64; runner=(qemu-aarch64) ;;
        s390x) processor=s390x; runner=(qemu-s390x) ;;
        i686) processor=i686; runner=(qemu-i386) ;;
        windows)
            processor=AMD64; system=Windows; exe=.exe
            cxx=${prefix}g++-posix cc=${prefix}gcc-posix
            local wine
            wine=$(wine_program) || wine=""
            runner=("$wine")
            export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
            ;;
    esac
    if ! command -v "$cxx" >/dev/null; then
        echo "no|-|-|-|everything: $cxx is not installed|1" >"$result"
        return
    fi

    local toolchain=$dir/toolchain.cmake
    {
        echo "set(CMAKE_C_COMPILER $cc)"
        echo "set(CMAKE_CXX_COMPILER $cxx)"
        if [ "$t" != x86_64 ]; then
            echo "set(CMAKE_SYSTEM_NAME $system)"
            echo "set(CMAKE_SYSTEM_PROCESSOR $processor)"
            echo "set(CMAKE_CROSSCOMPILING_EMULATOR ${runner[*]})"
        fi
        echo "set(CMAKE_EXE_LINKER_FLAGS_INIT -static)"
    } >"$toolchain"

    # GoogleTest for this target, then the library and its tests (warnings
    # are errors: the library and the tests build clean everywhere), then
    # the digest program against the same library archive.
    if ! {
        { [ -f "$dir/gtest/lib/cmake/GTest/GTestConfig.cmake" ] || {
            rm -rf "$dir/gtest" "$dir/gtest-build" &&
            cmake -S /usr/src/googletest -B "$dir/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
                -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$dir/gtest" \
                -DCMAKE_INSTALL_LIBDIR=lib &&
            cmake --build "$dir/gtest-build" -j "$per" && cmake --install "$dir/gtest-build"; }; } &&
        cmake -S "$repo" -B "$dir/rux" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DRUX_BUILD_TESTS=ON -DRUX_BUILD_MODULE=OFF \
            -DCMAKE_CXX_FLAGS=-Werror -DGTest_DIR="$dir/gtest/lib/cmake/GTest" &&
        cmake --build "$dir/rux" -j "$per" &&
        "$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -static -I"$repo/lib" -I"$repo/tests/cpp" \
            "$repo/tests/platform/digests.cpp" "$dir/rux/libruxlib.a" -o "$dir/digests$exe"
    } >"$dir/build.log" 2>&1; then
        echo "no (see $dir/build.log)|-|-|-|tests and outputs: the build failed|0" >"$result"
        return
    fi

    # Can this machine run the target's programs at all?
    if [ "$t" = i686 ] && "$dir/digests$exe" --generated >/dev/null 2>&1; then
        runner=()  # the kernel runs 32-bit x86 programs itself
    fi
    if [ ${#runner[@]} -gt 0 ] && { [ -z "${runner[0]}" ] || ! command -v "${runner[0]}" >/dev/null; }; then
        echo "yes|-|-|-|tests and outputs: no ${runner[0]:-runner} to run them|1" >"$result"
        return
    fi
    # Starting wine the first time sets up its prefix; do it once, alone.
    if [ "$t" = windows ]; then "${runner[@]}" "$dir/digests$exe" >/dev/null 2>&1 || true; fi

    # The C++ tests: each test program once, in parallel.
    local tests_ok=1 passed=0 ran=0 bin
    if [ -n "$exe" ]; then
        find "$dir/rux" -maxdepth 1 -type f -name "test_*$exe" | sort >"$dir/test-programs"
    else
        find "$dir/rux" -maxdepth 1 -type f -name "test_*" ! -name "*.*" | sort >"$dir/test-programs"
    fi
    export -f run_test_program
    RUNNER="${runner[*]}" xargs -P "$per" -I{} bash -c 'run_test_program "$@"' _ {} <"$dir/test-programs" || tests_ok=0
    while read -r bin; do
        local p f
        p=$(grep -aoE '\[  PASSED  \] [0-9]+ test' "$bin.log" | grep -oE '[0-9]+' | tail -1 || true)
        f=$(grep -aoE '\[  FAILED  \] [0-9]+ test' "$bin.log" | grep -oE '[0-9]+' | tail -1 || true)
        [ -n "$p" ] || tests_ok=0
        passed=$((passed + ${p:-0}))
        ran=$((ran + ${p:-0} + ${f:-0}))
    done <"$dir/test-programs"
    [ "$ran" -gt 0 ] || tests_ok=0

    # The digests: the generated inputs and each file, in parallel, then
    # gathered in a fixed order.
    {
        echo --generated
        [ ${#files[@]} = 0 ] || printf '%s\n' "${files[@]}"
    } | awk '{ printf "%d %s\n", NR, $0 }' >"$dir/digest-jobs"
    export -f run_digest_job
    local outputs_ok=1
    DIGESTS="$dir/digests$exe" RUNNER="${runner[*]}" ROOT="$corpus_root" PARTS="$dir/parts" \
        xargs -P "$per" -L1 bash -c 'run_digest_job "$@"' _ <"$dir/digest-jobs" || outputs_ok=0
    local n
    n=$(wc -l <"$dir/digest-jobs")
    : >"$dir/digests.txt"
    for i in $(seq 1 "$n"); do cat "$dir/parts/$i" >>"$dir/digests.txt" 2>/dev/null || outputs_ok=0; done
    local outputs
    if [ "$record" = 1 ]; then
        cp "$dir/digests.txt" "$recorded"
        outputs="recorded $(wc -l <"$recorded") lines"
    else
        local same total
        same=$(comm -12 <(sort "$expected") <(sort "$dir/digests.txt") | wc -l)
        total=$(wc -l <"$expected")
        if ! cmp -s <(sort "$expected") <(sort "$dir/digests.txt"); then
            outputs_ok=0
            diff <(sort "$expected") <(sort "$dir/digests.txt") >"$dir/digests.diff" || true
        fi
        outputs="$same/$total"
        [ "$outputs_ok" = 1 ] || outputs="$outputs (see $dir/digests.diff)"
    fi
    local skipped=""
    [ ${#files[@]} -gt 0 ] || skipped="corpus (not found)"
    local ok=$((tests_ok & outputs_ok))
    local tests="$passed/$ran"
    [ "$tests_ok" = 1 ] || tests="$tests, FAILED (logs: $dir/rux/test_*.log)"
    local runs_on="this machine"
    [ ${#runner[@]} = 0 ] || runs_on=$(basename "${runner[0]}")
    echo "yes|$runs_on|$tests|$outputs|${skipped:--}|$ok" >"$result"
}

# One test program under the runner; its log beside it.
run_test_program() {
    local bin=$1
    # shellcheck disable=SC2086
    $RUNNER "$bin" --gtest_brief=1 >"$bin.log" 2>&1
}

# One line "N ARG": the digest program on the generated inputs or one file.
run_digest_job() {
    local n=$1 arg=$2
    mkdir -p "$PARTS"
    # shellcheck disable=SC2086
    if [ "$arg" = --generated ]; then
        $RUNNER "$DIGESTS" --generated
    else
        $RUNNER "$DIGESTS" "$ROOT" "$arg"
    fi 2>"$PARTS/$n.err" | tr -d '\r' >"$PARTS/$n"
    local rc=${PIPESTATUS[0]}
    [ "$rc" = 0 ] || { echo "digests $arg: exit status $rc" >>"$PARTS/$n.err"; return 1; }
}

start=$SECONDS
echo "== building and checking: $targets ($jobs processes, $per per target)"
for t in $targets; do
    check_target "$t" &
done
wait

# ---- the summary --------------------------------------------------------------

status=0
checked=0
printf '\n| target | builds | runs on | C++ tests | outputs identical to x86-64 | skipped |\n'
printf '|---|---|---|---|---|---|\n'
for t in $targets; do
    IFS='|' read -r builds runs_on tests outputs skipped ok <"$out/$t/result"
    printf '| %s | %s | %s | %s | %s | %s |\n' "$t" "$builds" "$runs_on" "$tests" "$outputs" "$skipped"
    [ "$ok" = 1 ] || status=1
    [ "$outputs" = - ] || checked=$((checked + 1))
done
echo
echo "$((SECONDS - start)) s"
if [ "$checked" = 0 ]; then
    echo "no target was checked" >&2
    status=1
fi
exit $status
