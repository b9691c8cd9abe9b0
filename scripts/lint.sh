#!/usr/bin/env bash
# Checks the project's habits and exits non-zero on any finding:
#   1. every C++ file of lib/, module/, tests/cpp, fuzz/ and bench/ is as
#      clang-format-14 writes it under .clang-format (the recorded stream table
#      tests/cpp/encode_best_streams.inc is data and left out);
#   2. ruff finds nothing under the rules of [tool.ruff] in pyproject.toml.
# Nothing is rewritten. To apply the style instead:
#   clang-format-14 -i FILE...    and    ruff check --fix .
# ruff is taken from build/venv (the test extra installs it) or, when that has
# none, installed into build/lint-venv. RUX_CLANG_FORMAT names another
# clang-format binary.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${RUX_CLANG_FORMAT:-clang-format-14}
if ! command -v "$clang_format" >/dev/null 2>&1; then
    echo "lint: $clang_format not found (scripts/setup-system.sh installs it)" >&2
    exit 1
fi

if [ -x build/venv/bin/ruff ]; then
    ruff=build/venv/bin/ruff
else
    [ -x build/lint-venv/bin/python ] || python3 -m venv build/lint-venv
    [ -x build/lint-venv/bin/ruff ] || build/lint-venv/bin/python -m pip install -q "ruff>=0.6"
    ruff=build/lint-venv/bin/ruff
fi

status=0

echo "== clang-format ($("$clang_format" --version | head -n 1))"
mapfile -t sources < <(find lib module tests/cpp fuzz bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
if ! "$clang_format" --style=file --dry-run --Werror "${sources[@]}"; then
    echo "lint: the files above differ from .clang-format" >&2
    status=1
fi

echo "== ruff ($("$ruff" --version))"
if ! "$ruff" check .; then
    status=1
fi

exit "$status"
