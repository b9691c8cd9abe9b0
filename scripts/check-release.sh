#!/usr/bin/env bash
# Release check: what a user installs is built the way a user builds it and
# passes the tests on every interpreter the package declares.
#
#   1. `python -m build --sdist` makes the sdist once; its file list is checked
#      for what a build and the tests need, and it is unpacked;
#   2. for each CPython from 3.10 on that pyenv holds, several at once:
#      `python -m build --wheel` from the unpacked sdist under that
#      interpreter, a fresh venv with the wheel and its test extra, and the
#      Python suite from the sdist's own tests/ folder. Tests marked slow (2 GiB
#      buffers) are deselected here; the main step runs them on 3.11;
#   3. each of the extras zarr, fsspec and dask alone with the last wheel in a
#      fresh venv, and the docs' code blocks there (a block that needs more
#      than its extra brings fails).
#
# RUX_PYTHONS="3.10 3.13" limits the interpreters (major.minor, or a path to
# an interpreter); RUX_RELEASE_JOBS sets how many are checked at once (half
# the cores) and RUX_RELEASE_BUILD_JOBS each wheel's compile jobs (2).
# Everything is made under build/release, which is emptied first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/release
rm -rf "$out"
mkdir -p "$out"

# Interpreters: pyenv's CPython installations (plain X.Y.Z names), newest
# patch release of each minor version from 3.10 on, or those of RUX_PYTHONS.
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
declare -A found=()
for dir in "$pyenv_root"/versions/3.*; do
    name=${dir##*/}
    [[ $name =~ ^3\.([0-9]+)\.([0-9]+)$ ]] || continue
    [ -x "$dir/bin/python3" ] || continue
    minor=${BASH_REMATCH[1]}
    [ "$minor" -ge 10 ] || continue
    prev=${found[3.$minor]:-}
    if [ -z "$prev" ] || [ "$(printf '%s\n%s\n' "${prev##*/}" "$name" | sort -V | tail -1)" = "$name" ]; then
        found[3.$minor]=$dir
    fi
done
pythons=()
if [ -n "${RUX_PYTHONS:-}" ]; then
    for want in $RUX_PYTHONS; do
        if [ -x "$want" ]; then
            pythons+=("$want")
        elif [ -n "${found[$want]:-}" ]; then
            pythons+=("${found[$want]}/bin/python3")
        else
            echo "error: no CPython $want under $pyenv_root/versions" >&2
            exit 1
        fi
    done
else
    for key in $(printf '%s\n' "${!found[@]}" | sort -V); do
        pythons+=("${found[$key]}/bin/python3")
    done
fi
if [ ${#pythons[@]} -eq 0 ]; then
    echo "note: pyenv holds no CPython 3.10 or later here; checking with python3 only"
    pythons=("$(command -v python3)")
fi

echo "-- sdist"
{ python3 -m venv "$out/tools" &&
  "$out/tools/bin/python" -m pip install -q --upgrade pip build &&
  "$out/tools/bin/python" -m build --sdist --outdir "$out/dist" .; } >"$out/sdist.log" 2>&1 || {
    tail -30 "$out/sdist.log"; exit 1; }
sdist=$(ls "$out"/dist/*.tar.gz)
echo "   $(basename "$sdist")"
listing=$(tar -tzf "$sdist")
stem=$(basename "$sdist" .tar.gz)
missing=()
for need in pyproject.toml CMakeLists.txt LICENSE README.md CHANGELOG.md lib/rux.h module/rux_module.cpp \
            python/ruxfile/__init__.py python/rux-stubs/__init__.pyi tests/python/conftest.py; do
    grep -qx "$stem/$need" <<<"$listing" || missing+=("$need")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "error: the sdist lacks ${missing[*]}" >&2
    exit 1
fi
tar -xzf "$sdist" -C "$out"
src=$out/$stem

# One interpreter: wheel from the unpacked sdist, fresh venv, the suite.
# Every command is checked by hand: `set -e` does not apply inside a function
# whose status is tested.
check_one() {
    local python=$1 dir=$2 wheel
    mkdir -p "$dir" &&
    "$python" -m venv "$dir/tools" &&
    "$dir/tools/bin/python" -m pip install -q --upgrade pip build &&
    CMAKE_BUILD_PARALLEL_LEVEL=${RUX_RELEASE_BUILD_JOBS:-2} \
        "$dir/tools/bin/python" -m build --wheel --outdir "$dir/dist" "$src" || return 1
    wheel=$(ls "$dir"/dist/*.whl) || return 1
    "$python" -m venv "$dir/venv" &&
    "$dir/venv/bin/python" -m pip install -q --upgrade pip &&
    "$dir/venv/bin/python" -m pip install -q "$wheel[test]" || return 1
    # The package under test must be the installed one, not the sdist's python/.
    (cd "$src/tests" && env -u PYTHONPATH "$dir/venv/bin/python" -c \
        'import rux, ruxfile, sys; print(sys.version.split()[0], rux.__file__, ruxfile.__file__)') &&
    (cd "$src/tests" && env -u PYTHONPATH "$dir/venv/bin/python" -m pytest -q -p no:cacheprovider \
        -m "not slow" python) || return 1
    # A passing interpreter's environments are not needed again (each holds
    # the whole test extra); a failing one's stay for a look.
    rm -rf "$dir/tools" "$dir/venv"
}

# As many interpreters at once as half the cores allow (at least one), so
# that a 2-core machine checks them one after another.
parallel=${RUX_RELEASE_JOBS:-$(( ($(nproc) + 1) / 2 ))}
[ "$parallel" -ge 1 ] || parallel=1
echo "-- wheels and the Python suite: ${#pythons[@]} interpreter(s), up to $parallel at once"
dirs=()
for python in "${pythons[@]}"; do
    version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    dir=$out/py$version
    dirs+=("$dir")
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
        wait -n || true
    done
    ( status=0; check_one "$python" "$dir" >"$dir.log" 2>&1 || status=$?; echo "$status" >"$dir.status" ) &
done
wait
failed=0
for dir in "${dirs[@]}"; do
    log=$dir.log
    if [ "$(cat "$dir.status" 2>/dev/null)" = 0 ]; then status=ok; else status=FAILED; failed=1; fi
    wheel=$(basename "$(ls "$dir"/dist/*.whl 2>/dev/null)" 2>/dev/null || true)
    result=$(grep -E '^[0-9]+ (passed|failed)|^=+ .*(passed|failed|error)' "$log" | tail -1 || true)
    printf '   %-7s %-6s %s  %s\n' "${dir##*/py}" "$status" "${wheel:-no wheel}" "${result:-no test result}"
    if [ "$status" = FAILED ]; then
        echo "   last lines of $log:"
        tail -40 "$log" | sed 's/^/     /'
    fi
done
# Each extra alone, as a user installs it: a fresh venv with the wheel and
# that extra (and the doc-test runner's pytest), and the doc blocks, which
# run every block whose packages are installed and skip the rest. So a block
# that needs more than its extra brings fails here.
extras=$(sed -n 's/^\([a-z][a-z0-9_-]*\) = \[.*/\1/p' pyproject.toml |
         sed -n '/^\(zarr\|fsspec\|dask\)$/p' | xargs)
extra_wheel="" extra_python=""
for i in "${!dirs[@]}"; do
    if [ "$(cat "${dirs[$i]}.status" 2>/dev/null)" = 0 ]; then
        extra_wheel=$(ls "${dirs[$i]}"/dist/*.whl 2>/dev/null | head -1)
        extra_python=${pythons[$i]}
    fi
done
check_extra() {
    local extra=$1 python=$2 dir=$out/extra-$1
    "$python" -m venv "$dir" &&
    "$dir/bin/python" -m pip install -q --upgrade pip &&
    "$dir/bin/python" -m pip install -q "$extra_wheel[$extra]" pytest packaging || return 1
    (cd "$src/tests" && env -u PYTHONPATH "$dir/bin/python" -m pytest -q -p no:cacheprovider \
        python/test_docs.py) || return 1
    rm -rf "$dir"
}
if [ -n "$extra_wheel" ] && [ -n "$extras" ]; then
    echo "-- each extra alone in a fresh venv, with the doc blocks: $extras ($(basename "$extra_wheel"))"
    for extra in $extras; do
        ( status=0; check_extra "$extra" "$extra_python" >"$out/extra-$extra.log" 2>&1 || status=$?
          echo "$status" >"$out/extra-$extra.status" ) &
    done
    wait
    for extra in $extras; do
        log=$out/extra-$extra.log
        if [ "$(cat "$out/extra-$extra.status")" = 0 ]; then status=ok; else status=FAILED; failed=1; fi
        result=$(grep -E '^[0-9]+ (passed|failed)|^=+ .*(passed|failed|error)' "$log" | tail -1 || true)
        printf '   %-7s %-6s %s\n' "[$extra]" "$status" "${result:-no test result}"
        [ "$status" = ok ] || tail -40 "$log" | sed 's/^/     /'
    done
fi
# The interpreters the package declares should be the ones checked here.
declared=$(sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9]*\)",$/\1/p' pyproject.toml | sort -V | xargs)
tested=$(for dir in "${dirs[@]}"; do echo "${dir##*/py}"; done | sort -V | xargs)
if [ "$declared" != "$tested" ]; then
    echo "   note: the classifiers declare CPython $declared; checked here: $tested"
fi
exit $failed
