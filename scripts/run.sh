#!/usr/bin/env bash
# The main job: installs rux and the benchmark's peers into build/venv and runs
# the benchmark on the corpus (../shared/corpus). Arguments go to bench/bench.py.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/venv/bin/python ] || python3 -m venv build/venv
build/venv/bin/python -m pip install -q --upgrade pip
build/venv/bin/python -m pip install -q ".[bench]"
exec build/venv/bin/python bench/bench.py "$@"
