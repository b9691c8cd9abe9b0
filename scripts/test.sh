#!/usr/bin/env bash
# Runs every test of the project, installing what the tests need:
#   1. the C++ tests (GoogleTest, through ctest), optimised build with g++,
#      warnings as errors (RUX_WERROR);
#   2. the same C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the library, the C++ tests, the module and the micro-benchmark built
#      with clang++, warnings as errors, and the C++ tests run; the fuzz
#      targets' sources compiled with the same warnings by both compilers;
#   4. the Python tests (pytest) against the module installed into a fresh
#      virtual environment under build/venv;
#   5. the release check (scripts/check-release.sh): the sdist from
#      `python -m build`, a wheel from it under each CPython from 3.10 on that
#      pyenv holds, and the Python suite against each in a fresh venv;
#   6. every fuzz target for a bounded time (RUX_FUZZ_SECONDS, default 30);
#   7. the platform check (scripts/platforms.sh): the C++ tests and the
#      byte-identity of the library's outputs on aarch64, s390x, i686 and
#      Windows x86-64, under qemu-user and wine;
#   8. the habits check (scripts/lint.sh): clang-format and ruff.
# Set RUX_SKIP_SANITIZE=1 to leave out step 2, RUX_SKIP_CLANG=1 step 3,
# RUX_SKIP_RELEASE=1 step 5, RUX_SKIP_FUZZ=1 step 6, RUX_SKIP_PLATFORMS=1
# step 7 and RUX_SKIP_LINT=1 step 8.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup-system.sh

echo "== C++ tests"
cmake -S . -B build/tests -G Ninja -DRUX_BUILD_TESTS=ON -DRUX_BUILD_MODULE=OFF \
    -DRUX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

if [ "${RUX_SKIP_SANITIZE:-0}" != 1 ]; then
    echo "== C++ tests under ASan and UBSan"
    cmake -S . -B build/sanitize -G Ninja -DRUX_BUILD_TESTS=ON -DRUX_BUILD_MODULE=OFF \
        -DRUX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 >/dev/null
    cmake --build build/sanitize -j "$jobs"
    ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
fi

if [ "${RUX_SKIP_CLANG:-0}" != 1 ]; then
    echo "== library, C++ tests and module with clang++, warnings as errors"
    CC=clang CXX=clang++ cmake -S . -B build/clang -G Ninja -DRUX_BUILD_TESTS=ON \
        -DRUX_BUILD_MODULE=ON -DRUX_BUILD_BENCH=ON -DRUX_WERROR=ON -DPython_EXECUTABLE="$(command -v python3)" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build/clang -j "$jobs"
    ctest --test-dir build/clang --output-on-failure -j "$jobs"
    for cxx in g++ clang++; do
        for src in fuzz/*/*.cpp; do
            "$cxx" -std=c++20 -O1 -Wall -Wextra -Werror -I lib -I tests/cpp -c "$src" -o /dev/null
        done
    done
fi

echo "== Python tests"
[ -x build/venv/bin/python ] || python3 -m venv build/venv
build/venv/bin/python -m pip install -q --upgrade pip
build/venv/bin/python -m pip install -q ".[test]"
# Run from outside the source tree so that the installed package is tested.
(cd tests && ../build/venv/bin/python -m pytest -q -p no:cacheprovider python)

if [ "${RUX_SKIP_RELEASE:-0}" != 1 ]; then
    echo "== release check: sdist, a wheel per interpreter, the Python suite on each"
    bash scripts/check-release.sh
fi

if [ "${RUX_SKIP_FUZZ:-0}" != 1 ] && [ -f fuzz/run.sh ]; then
    echo "== fuzz targets, ${RUX_FUZZ_SECONDS:-30} s each"
    RUX_FUZZ_SECONDS="${RUX_FUZZ_SECONDS:-30}" bash fuzz/run.sh
fi

if [ "${RUX_SKIP_PLATFORMS:-0}" != 1 ]; then
    echo "== platform check"
    RUX_PLATFORM_JOBS="$jobs" bash scripts/platforms.sh
fi

if [ "${RUX_SKIP_LINT:-0}" != 1 ]; then
    echo "== habits: clang-format and ruff"
    bash scripts/lint.sh
fi
