"""The benchmark's corpus selection and exit status: a run without the shared
corpus measures the built-in one, and a section asked for that measured
nothing fails the run."""

import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BENCH = REPO / "bench" / "bench.py"

pytestmark = pytest.mark.skipif(not BENCH.is_file(), reason="the benchmark is not beside these tests")


@pytest.fixture(scope="module")
def builtin_corpus():
    sys.path.insert(0, str(BENCH.parent))
    try:
        import builtin_corpus
        yield builtin_corpus
    finally:
        sys.path.remove(str(BENCH.parent))


def test_pack_is_a_tar_that_depends_only_on_names_and_contents(builtin_corpus, tmp_path):
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "two.txt").write_bytes(b"second file\n" * 50)
    (tmp_path / "a.bin").write_bytes(bytes(range(256)))
    files = [tmp_path / "a.bin", tmp_path / "b" / "two.txt"]
    first = builtin_corpus.pack(tmp_path, files)
    os.utime(files[0], (1, 1))
    os.chmod(files[1], 0o600)
    assert builtin_corpus.pack(tmp_path, files) == first
    with tarfile.open(fileobj=io.BytesIO(first)) as tar:
        assert tar.getnames() == ["a.bin", "b/two.txt"]
        assert tar.extractfile("b/two.txt").read() == b"second file\n" * 50


def test_members_exist_here_and_load_their_stated_size(builtin_corpus):
    members = builtin_corpus.members(REPO)
    names = [name for name, _, _ in members]
    # The interpreter's own sources and this repository's are on every machine.
    for name in ("stdlib/sources.tar", "repo/sources.tar"):
        assert name in names
    assert len(set(names)) == len(names)
    for name, load, size in members:
        data = load()
        assert len(data) == size, name
        if name.endswith(".tar"):
            with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                assert tar.getmembers(), name
    assert set(builtin_corpus.QUICK_MEMBERS) & set(names)


def run_bench(*args, bench=BENCH):
    return subprocess.run([sys.executable, str(bench), *args], capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("args, status, message", [
    # Asked for the corpus section and gave it nothing to measure.
    (["--no-corpus", "--sections", "corpus,checksums", "--quick"], 3, "section(s) corpus measured nothing"),
    (["--corpus", "/nonexistent/corpus", "--sections", "checksums"], 2, "corpus folder /nonexistent/corpus not found"),
    (["--builtin-corpus", "--files", "no-such-file", "--sections", "corpus"], 2, "no corpus file matches no-such-file"),
])
def test_a_run_that_cannot_measure_what_was_asked_fails(args, status, message):
    result = run_bench(*args)
    assert result.returncode == status, result.stdout + result.stderr
    assert message in result.stderr


def test_builtin_corpus_is_measured(tmp_path):
    figures = tmp_path / "figures.json"
    result = run_bench("--builtin-corpus", "--files", "repo/sources.tar", "--codecs", "rux-1",
                       "--sections", "corpus", "--budget", "0.01", "--json", str(figures))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "built-in corpus" in result.stdout
    files = json.loads(figures.read_text())["files"]
    assert list(files) == ["repo/sources.tar"]
    # Source code compresses: a ratio at or below 1 would mean the wrong input.
    assert files["repo/sources.tar"]["codecs"]["rux-1"]["ratio"] > 2


def test_without_the_shared_corpus_the_builtin_one_is_measured(tmp_path):
    # A checkout with no shared corpus beside it, as a fresh clone has.
    checkout = tmp_path / "clone"
    shutil.copytree(BENCH.parent, checkout / "bench", ignore=shutil.ignore_patterns("__pycache__"))
    assert not (tmp_path / "shared").exists()
    figures = tmp_path / "figures.json"
    result = run_bench("--files", "pydoc_data/topics.py", "--codecs", "rux-1", "--sections", "corpus",
                       "--budget", "0.01", "--json", str(figures), bench=checkout / "bench" / "bench.py")
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"corpus folder {tmp_path / 'shared' / 'corpus'} not found" in result.stdout
    files = json.loads(figures.read_text())["files"]
    assert list(files) == ["stdlib/pydoc_data/topics.py"]
    assert files["stdlib/pydoc_data/topics.py"]["codecs"]["rux-1"]["ratio"] > 2
