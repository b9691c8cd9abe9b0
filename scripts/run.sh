#!/usr/bin/env bash
# The main job: installs rux and the benchmark's peers into build/venv and runs
# the benchmark on the shared corpus (../shared/corpus) when it is there, and
# on the built-in corpus of bench/builtin_corpus.py (this interpreter's
# standard library and the repository's files) otherwise. Arguments go to
# bench/bench.py; its exit status is the job's, non-zero when a section that
# was asked for measured nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/venv/bin/python ] || python3 -m venv build/venv
build/venv/bin/python -m pip install -q --upgrade pip
build/venv/bin/python -m pip install -q ".[bench]"
exec build/venv/bin/python bench/bench.py "$@"
