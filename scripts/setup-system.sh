#!/usr/bin/env bash
# Installs the system packages that the C++ tests, the fuzz targets and the
# lint check need (GoogleTest, clang with libFuzzer and the sanitizer runtimes,
# clang-format-14), if missing.
set -euo pipefail
needed=()
for pkg in libgtest-dev clang libclang-rt-14-dev clang-format-14 ninja-build; do
    dpkg -s "$pkg" >/dev/null 2>&1 || needed+=("$pkg")
done
if [ ${#needed[@]} -gt 0 ]; then
    echo "installing system packages: ${needed[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${needed[@]}" >/dev/null
fi
