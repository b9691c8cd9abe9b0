"""The benchmark's corpus selection and exit status: a run without the shared
corpus measures the built-in one, and a section asked for that measured
nothing fails the run; its rotating rounds, its input beyond the last-level
cache, the free cores it prints beside thread figures, and a run without any
peer installed."""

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
def bench():
    sys.path.insert(0, str(BENCH.parent))
    try:
        import bench
        yield bench
    finally:
        sys.path.remove(str(BENCH.parent))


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


def test_each_round_calls_every_input_once_in_turn(bench):
    calls = []
    timings, results, errors = bench.rotate([lambda i=i: calls.append(i) or i for i in range(3)], 0.0, 4)
    # The warm-up round, then rounds of all three in order: never one input twice running.
    assert calls[:3] == [0, 1, 2]
    assert len(calls) % 3 == 0 and calls == [0, 1, 2] * (len(calls) // 3)
    assert 1 <= len(calls) // 3 - 1 <= 4
    assert results == [0, 1, 2] and errors == [None] * 3
    assert all(t.samples == len(calls) // 3 - 1 for t in timings)


def test_a_call_that_raises_is_reported_and_left_out_of_the_rounds(bench):
    calls = []

    def bad():
        calls.append("bad")
        raise ValueError("no")

    timings, results, errors = bench.rotate([lambda: calls.append("good"), bad], 0.0, 3)
    assert calls.count("bad") == 1
    assert isinstance(errors[1], ValueError) and results[1] is None and timings[1] is None
    assert timings[0].samples >= 1

    # One that fails only in a timed round is dropped there.
    def later():
        calls.append("later")
        if calls.count("later") > 1:
            raise OSError("gone")
        return 1

    timings, results, errors = bench.rotate([later, lambda: 2], 0.0, 3)
    assert isinstance(errors[0], OSError) and results == [None, 2] and timings[0] is None
    assert errors[1] is None and timings[1].samples >= 1


@pytest.mark.parametrize("busy, total, ncpus, own, wall, free", [
    (0, 1500, 15, 0.0, 1.0, 15.0),          # an idle machine
    (1500, 1500, 15, 0.0, 1.0, 0.0),        # every core busy with others' work
    (800, 1500, 15, 8.0, 1.0, 15.0),        # 8 cores busy, all of them this process's
    (900, 1500, 15, 4.0, 1.0, 10.0),        # 9 busy, 4 of them ours: 5 taken by others
    (100, 1500, 15, 2.0, 1.0, 15.0),        # our own time read coarser than the ticks
])
def test_free_cores_leave_out_what_this_process_used(bench, busy, total, ncpus, own, wall, free):
    assert bench.free_cores(busy, total, ncpus, own, wall) == pytest.approx(free)


def test_a_thread_figure_with_too_few_free_cores_is_marked_busy(bench):
    assert bench.load_note(3.24, 11.2, 15, 8) == ("load 3.2, 11 of 15 cores free", False)
    assert bench.load_note(9.3, 6.4, 15, 8) == ("(busy: load 9.3, 6 of 15 cores free)", True)
    assert bench.load_note(9.3, 7.6, 15, 8)[1] is False  # 7.6 free cores round to 8
    assert bench.load_note(None, None, 15, 8)[1] is False


@pytest.mark.parametrize("text, size", [
    ("32768K", 32 << 20), ("1024K", 1 << 20), ("1M", 1 << 20), ("32 MiB (1 instance)", 32 << 20),
    ("512 KiB", 512 << 10), ("15 MiB (15 instances)", 15 << 20), ("", None), ("big", None),
])
def test_cache_sizes_are_read_as_sysfs_and_lscpu_write_them(bench, text, size):
    assert bench.parse_cache_size(text) == size


def test_the_large_input_lays_files_end_to_end_and_repeats_only_when_short(bench):
    entries = [bench.Entry(name, lambda b=b: b, len(b)) for name, b in (("a", b"a" * 10), ("b", b"b" * 5))]
    data, how = bench.large_input(entries, 12)
    assert data == b"a" * 10 + b"bb" and "2 corpus files" in how and "repeated" not in how
    data, how = bench.large_input(entries, 40)
    assert data == (b"a" * 10 + b"b" * 5) * 2 + b"a" * 10 and "repeated (3 passes)" in how


def test_the_large_section_measures_an_input_of_the_size_asked(tmp_path):
    figures = tmp_path / "figures.json"
    result = run_bench("--builtin-corpus", "--sections", "large", "--large-bytes", "3000000", "--codecs", "rux-1",
                       "--budget", "0.01", "--quick", "--json", str(figures))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "last-level cache:" in result.stdout
    large = json.loads(figures.read_text())["large"]
    assert large["size"] == 3000000
    assert large["codecs"]["rux-1"]["ratio"] > 1.5


def test_without_any_peer_rux_is_measured_alone(tmp_path):
    # Every peer's import fails, as on a machine with only the standard library.
    figures = tmp_path / "figures.json"
    script = ("import runpy, sys\n"
              "sys.modules.update(dict.fromkeys(['lz4', 'lz4.block', 'zstandard', 'snappy']))\n"
              f"sys.argv = [{str(BENCH)!r}] + sys.argv[1:]\n"
              f"sys.path.insert(0, {str(BENCH.parent)!r})\n"
              f"runpy.run_path({str(BENCH)!r}, run_name='__main__')\n")
    result = subprocess.run([sys.executable, "-c", script, "--quick", "--builtin-corpus", "--files", "repo/sources.tar",
                             "--sections", "level9,small,records", "--budget", "0.01", "--json", str(figures)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "peers missing: lz4, zstandard, snappy" in result.stdout
    data = json.loads(figures.read_text())
    assert [f["file"] for f in data["level9"]["files"]] == ["repo/sources.tar"]
    assert data["level9"]["files"][0]["rux9_ratio"] > 2 and "speed" not in data["level9"]["files"][0]
    assert {(s["size"], s["op"]) for s in data["small"]} == {(100, "compress"), (100, "decompress"),
                                                              (4096, "compress"), (4096, "decompress")}
    assert all("lz4_calls_per_s" not in s and s["rux_calls_per_s"] > 0 for s in data["small"])
    # Small records: the generated kind only (the built-in corpus has no
    # records), every row but the peers', each round trip checked.
    assert list(data["records"]) == ["events"]
    events = data["records"]["events"]
    assert sorted(events["codecs"]) == ["rux-1", "rux-1+ours", "rux-9", "rux-9+ours", "zlib-6+ours"]
    assert events["codecs"]["rux-1+ours"]["ratio"] > 1.5 > events["codecs"]["rux-1"]["ratio"]
    assert events["train_s"]["zstandard"] is None and events["targets"] == []


def test_the_readme_names_the_files_that_quick_measures(bench, builtin_corpus):
    readme = (BENCH.parent / "README.md").read_text()
    row = next(line for line in readme.splitlines() if line.startswith("| `--quick` |"))
    for name in bench.QUICK_FILES:
        assert f"`{name.split('/', 1)[1]}`" in row, name
    for name in builtin_corpus.QUICK_MEMBERS:
        assert f"`{name}`" in row, name
    assert f"{len(bench.QUICK_FILES)} small files" in row
