"""Every code block of README.md, docs/*.md, bench/README.md and fuzz/README.md runs.

How each kind of block is run, and the markers that give a block what it
needs (files, values, stand-ins for object stores and clusters), are
described in `doc_blocks`. A block that fails fails its test, named after
the file and the line of its fence (``README.md:78``), with the error.

bench/README.md and fuzz/README.md are collected like the others, but every
line of their blocks builds the benchmarks, runs them or runs the fuzzers,
which `doc_blocks.not_run_reason` leaves out, so their blocks report as
skipped with that reason; a runnable line added there would run.
"""

from __future__ import annotations

import ast
import dataclasses
import importlib.machinery
import importlib.metadata
import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import doc_blocks
import pytest
from doc_blocks import Block, DocError
from packaging.version import Version

ROOT = Path(__file__).resolve().parents[2]
HELPER_DIR = str(Path(doc_blocks.__file__).resolve().parent)

try:
    BLOCKS = doc_blocks.collect(ROOT)
    COLLECT_ERROR = None
except DocError as exc:
    BLOCKS, COLLECT_ERROR = [], str(exc)

RUN = [b for b in BLOCKS if b.lang != "text" or b.bytes_of]


def installed(name: str) -> bool:
    # Asked of the path finder alone: a probe through sys.meta_path would reach
    # the import hooks of packages loaded in this process (ruxfile's among them).
    return name in sys.modules or importlib.machinery.PathFinder.find_spec(name) is not None


def optional_needs(block: Block) -> set[str]:
    """The optional packages a python block needs: its imports and its markers'."""
    needs = set()
    try:
        tree = ast.parse(block.code)
    except SyntaxError:
        tree = ast.Module(body=[], type_ignores=[])   # the runner reports it
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            needs.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            needs.add(node.module.split(".")[0])
    for name in block.fixtures:
        needs.update(doc_blocks.VALUE_NEEDS.get(name, ()))
        if "://" in name:
            needs.add("fsspec")
    if block.memory_fs:
        needs.add("fsspec")
    if block.local_cluster:
        needs.add("distributed")
    return needs & set(doc_blocks.OPTIONAL)


def missing(block: Block) -> list[str]:
    """What a block needs and this installation lacks: packages, or newer versions."""
    lacking = sorted(name for name in optional_needs(block) if not installed(name))
    for spec in block.requires:
        name, least = spec.split(">=")
        try:
            have = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            lacking.append(spec)
            continue
        if Version(have) < Version(least):
            lacking.append(f"{spec} (has {have})")
    return lacking


def tail(path: Path, limit: int = 4000) -> str:
    text = path.read_text(errors="replace") if path.exists() else ""
    return text if len(text) <= limit else "...\n" + text[-limit:]


def run_python_file(path: str, markdown: str, blocks: list[Block], folder: Path,
                    timeout: float) -> dict:
    """Run one file's python blocks in a fresh interpreter; {line: (outcome, text)}."""
    results: dict = {}
    todo = []
    for block in blocks:
        if block.skip:
            results[block.line] = ("skipped", f"marked skip: {block.skip}")
        elif missing(block):
            results[block.line] = ("skipped", f"needs {', '.join(missing(block))}, not installed")
        else:
            todo.append(block)
    if not todo:
        return results
    work = folder / "cwd"
    work.mkdir()
    events = folder / "events.jsonl"
    job = folder / "job.json"
    job.write_text(json.dumps({
        "path": path, "markdown": markdown,
        "blocks": [dataclasses.asdict(b) for b in todo],
        "events": str(events), "timeout": timeout}))
    out, err = folder / "stdout", folder / "stderr"
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.Popen(
            [sys.executable, "-c",
             "import sys; sys.path.append(sys.argv[2]); import doc_blocks; doc_blocks.run_job(sys.argv[1])",
             str(job), HELPER_DIR],
            cwd=work, stdin=subprocess.DEVNULL, stdout=o, stderr=e, start_new_session=True)
        try:
            status = proc.wait(timeout * (len(todo) + 1) + 60)
        except subprocess.TimeoutExpired:
            status = None
        finally:
            try:   # the interpreter and whatever it left running (worker processes)
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
    started = set()
    if events.exists():
        for line in events.read_text().splitlines():
            event = json.loads(line)
            if "event" in event:
                started.add(event["line"])
            else:
                results[event["line"]] = (event["outcome"], event.get("error", ""))
    stopped_at = None
    for block in todo:
        if block.line in results:
            continue
        if block.line in started and stopped_at is None:
            stopped_at = block
            timed_out = status is None or "Timeout (" in tail(err)
            how = (f"no result within {timeout:g} s" if timed_out
                   else f"the interpreter stopped (exit status {status})")
            results[block.line] = ("failed", f"{how} while this block ran\n"
                                   f"--- stderr (tracebacks of every thread) ---\n{tail(err)}")
        else:
            where = stopped_at.where if stopped_at else "an earlier block"
            results[block.line] = ("failed", f"not run: the interpreter stopped at {where}"
                                   if stopped_at else
                                   f"not run (exit status {status})\n{tail(err)}")
    output = tail(out)
    if output:
        for line, (outcome, text) in results.items():
            if outcome == "failed":
                results[line] = (outcome, f"{text}\n--- output of the file's blocks so far ---\n{output}")
    return results


@pytest.fixture(scope="session")
def python_runs(tmp_path_factory):
    """Runs each file's python blocks once, on first use; results by block."""
    cache: dict = {}

    def result(block: Block):
        if block.path not in cache:
            blocks = [b for b in RUN if b.path == block.path and b.lang == "python"]
            folder = tmp_path_factory.mktemp("doc-" + block.path.replace("/", "-"))
            markdown = (ROOT / block.path).read_text(encoding="utf-8")
            cache[block.path] = run_python_file(block.path, markdown, blocks, folder,
                                                doc_blocks.TIMEOUT)
        return cache[block.path][block.line]
    return result


def shell_env() -> dict:
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return env


def run_sh(block: Block, folder: Path) -> None:
    env = shell_env()
    if shutil.which("rux", path=env["PATH"]) is None:
        pytest.fail(f"{block.where}: the rux command is not installed beside {sys.executable}",
                    pytrace=False)
    for name in block.fixtures:
        doc_blocks.make_file_fixture(name, folder)
    ran = []
    skipped = []
    for line, command in doc_blocks.shell_lines(block):
        reason = doc_blocks.not_run_reason(command)
        if reason:
            skipped.append(f"`{command.split(' #')[0].strip()}` ({reason})")
            continue
        try:
            done = subprocess.run(["/bin/sh", "-c", command], cwd=folder, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=doc_blocks.TIMEOUT, start_new_session=True)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{block.path}:{line}: `{command}` gave no result within "
                        f"{doc_blocks.TIMEOUT} s", pytrace=False)
        if done.returncode != 0:
            pytest.fail(f"{block.path}:{line}: `{command}` exited with status {done.returncode}\n"
                        f"--- stderr ---\n{done.stderr.decode(errors='replace')}"
                        f"--- stdout ---\n{done.stdout.decode(errors='replace')[-2000:]}",
                        pytrace=False)
        ran.append(command)
    if not ran:
        pytest.skip(f"{block.where}: no line is run: " + "; ".join(skipped))


def check_data(block: Block) -> None:
    try:
        if block.lang == "yaml":
            yaml = pytest.importorskip("yaml")
            yaml.safe_load(block.code)
        elif block.lang == "json":
            json.loads(block.code)
        else:
            tomllib = pytest.importorskip("tomllib")
            tomllib.loads(block.code)
    except pytest.skip.Exception:
        raise
    except Exception as exc:
        pytest.fail(f"{block.where}: not valid {block.lang}: {exc}", pytrace=False)


def check_hex_dump(block: Block) -> None:
    import rux
    import ruxfile
    expected = eval(block.bytes_of, {"rux": rux, "ruxfile": ruxfile})
    shown = doc_blocks.hex_dump(block.code)
    if shown != expected:
        pytest.fail(f"{block.where}: the dump is not the bytes of {block.bytes_of}:\n"
                    f"shown:  {shown.hex(' ')}\nactual: {bytes(expected).hex(' ')}", pytrace=False)


def test_every_block_is_read_and_has_a_rule():
    assert COLLECT_ERROR is None, COLLECT_ERROR
    assert any(b.path == "README.md" for b in BLOCKS), f"no code blocks found under {ROOT}"
    unknown = [f"{b.where}: ```{b.info}" for b in BLOCKS if b.lang == "unknown"]
    assert not unknown, "blocks in a language no rule runs (add one to doc_blocks.LANGUAGES):\n" \
        + "\n".join(unknown)
    misplaced = [b.where for b in BLOCKS if (b.memory_fs or b.local_cluster) and b.lang != "python"]
    misplaced += [b.where for b in BLOCKS if b.bytes_of and b.lang != "text"]
    assert not misplaced, ("memory-fs and local-cluster apply to python blocks only, "
                           f"bytes to text blocks only: {misplaced}")
    for b in BLOCKS:
        if b.lang == "sh":
            values = [name for name in b.fixtures if doc_blocks.is_value_fixture(name)]
            assert not values, f"{b.where}: value fixtures {values} do not apply to sh blocks"


@pytest.mark.parametrize("block", RUN, ids=[f"{b.where}-{b.lang}" for b in RUN])
def test_doc_block(block, python_runs, tmp_path):
    if block.lang == "python":
        outcome, text = python_runs(block)
        if outcome == "skipped":
            pytest.skip(text)
        if outcome != "passed":
            pytest.fail(f"{block.where}: the python block failed:\n{text}", pytrace=False)
    elif block.skip:
        pytest.skip(f"marked skip: {block.skip}")
    elif missing(block):
        pytest.skip(f"needs {', '.join(missing(block))}, not installed")
    elif block.bytes_of:
        check_hex_dump(block)
    elif block.lang == "sh":
        run_sh(block, tmp_path)
    elif block.lang in ("yaml", "json", "toml"):
        check_data(block)
    else:
        pytest.fail(f"{block.where}: no rule runs ```{block.info} blocks", pytrace=False)


# --- the machinery itself --------------------------------------------------

@pytest.mark.parametrize("command, runs", [
    # left out: building, installing, the test suite, benchmarks, fuzzers
    ("pip install .", False),
    ('pip install "rux-compress[zarr]"    # zarr and numcodecs', False),
    ("python -m pip install -q .[test]", False),
    ("python -m pip wheel --no-deps -w dist .", False),
    ("pip wheel -w dist .", False),
    ("bash scripts/test.sh", False),
    ("RUX_FUZZ_SECONDS=600 RUX_FUZZ_JOBS=4 bash fuzz/run.sh decode", False),
    ("cmake -S . -B build/x -G Ninja", False),
    ("cd build && ninja -C bench", False),
    ("build/venv/bin/python -m pytest -q python", False),
    ("PYTHONPATH=build/bench python3 bench/bench.py --quick", False),
    ("build/bench/micro FILE [--samples N]", False),
    # run: everything else, even where such words appear as arguments or files
    ("rux -t big.log.rux", True),
    ("python -m ruxfile -d notes.rux", True),
    ("rux -d pip", True),
    ('echo "pip install ." > notes.txt', True),
    ("rux -c big.log > bench/out.rux", True),
    ("tar cf - dir | rux > dir.tar.rux", True),
    ("RUX_X=1 rux -l scripts/a.rux", True),
    ("pip show rux-compress", True),
])
def test_sh_rule_leaves_out_only_building_installing_and_suites(command, runs):
    assert (doc_blocks.not_run_reason(command) is None) == runs


def test_markers_and_fences_are_read():
    text = (
        "Intro\n"
        "<!-- doctest: fixture big.log, pieces -->\n"
        "<!-- doctest: memory-fs; local-cluster -->\n"
        "```python\n"
        "a = 1\n"
        "```\n"
        "- a list item:\n"
        "\n"
        "  ````sh\n"
        "  rux -t a.rux\n"
        "  ```\n"
        "  ````\n"
        "<!-- doctest: skip (needs a real bucket) -->\n"
        "~~~\n"
        "grammar := text\n"
        "~~~\n"
    )
    first, second, third = doc_blocks.parse_markdown(text, "x.md")
    assert (first.line, first.lang, first.code) == (4, "python", "a = 1\n")
    assert first.fixtures == ("big.log", "pieces") and first.memory_fs and first.local_cluster
    assert (second.line, second.lang, second.code) == (9, "sh", "rux -t a.rux\n```\n")
    assert second.skip is None and second.fixtures == ()
    assert (third.lang, third.skip) == ("text", "needs a real bucket")


@pytest.mark.parametrize("text, message", [
    ("<!-- doctest: fixtures a -->\n```sh\nls\n```\n", "x.md:1: unknown doctest directive"),
    ("<!-- doctest: skip -->\n```sh\nls\n```\n", "x.md:1: 'skip' needs a reason"),
    ("<!-- doctest: fixture -->\n```sh\nls\n```\n", "x.md:1: 'fixture' names nothing"),
    ("<!-- doctest: memory-fs -->\nprose\n```python\n```\n", "x.md:1: doctest marker not followed"),
    ("text\n<!-- doctest: memory-fs -->\n", "x.md:2: doctest marker not followed"),
    ("text\n```python\nx = 1\n", "x.md:2: code block never closed"),
    ("<!-- doctest: requires zarr -->\n```python\n```\n", "x.md:1: 'requires' takes"),
])
def test_bad_markers_and_fences_are_errors(text, message):
    with pytest.raises(DocError, match=message):
        doc_blocks.parse_markdown(text, "x.md")


def test_python_blocks_share_a_namespace_and_failures_name_file_line_and_error(tmp_path):
    text = (
        "```python\na = 1\n```\n"                                    # 1
        "```python\nassert a == 2, 'a is still 1'\n```\n"            # 4
        "<!-- doctest: fixture pieces, notes.txt.rux -->\n"          # 7
        "```python\nimport ruxfile\nb = a + len(pieces)\n"           # 8
        "assert ruxfile.decompress(open('notes.txt.rux', 'rb').read())\n```\n"
        "```python\nimport time\ntime.sleep(60)\n```\n"              # 13
        "```python\nc = b\n```\n"                                    # 17
    )
    blocks = doc_blocks.parse_markdown(text, "x.md")
    results = run_python_file("x.md", text, blocks, tmp_path, timeout=5)
    assert results[1] == ("passed", "")
    outcome, error = results[4]
    assert outcome == "failed"
    assert 'File "x.md", line 5' in error and "AssertionError: a is still 1" in error
    assert results[8] == ("passed", "")
    outcome, error = results[13]
    assert outcome == "failed" and "no result within 5 s" in error
    assert 'File "x.md", line 15' in error              # where it hung
    assert results[17][0] == "failed" and "not run: the interpreter stopped at x.md:13" in results[17][1]


@pytest.mark.parametrize("marker, code, needs", [
    ("", "import rux\nimport numcodecs, numpy as np\nfrom zarr import codecs\n",
     {"numcodecs", "numpy", "zarr"}),
    ("<!-- doctest: fixture x, df, big.log -->\n", "x\n", {"dask", "numpy", "pandas"}),
    ("<!-- doctest: memory-fs -->\n", "import os\n", {"fsspec"}),
    ("<!-- doctest: fixture memory://a.rux -->\n", "pass\n", {"fsspec"}),
    ("<!-- doctest: local-cluster; fixture client -->\n", "import dask.bag\n", {"dask", "distributed"}),
    ("", "import ruxfile\nfrom . import x\nthis is not python\n", set()),
])
def test_a_block_is_skipped_for_the_optional_packages_it_needs(marker, code, needs):
    (block,) = doc_blocks.parse_markdown(f"{marker}```python\n{code}```\n", "x.md")
    assert optional_needs(block) == needs


def test_stand_ins_for_an_object_store_and_a_scheduler(tmp_path):
    pytest.importorskip("fsspec")
    pytest.importorskip("distributed")
    text = (
        "<!-- doctest: memory-fs; fixture s3://bucket/day.txt.rux, https://example.org/a.log -->\n"
        "```python\nimport fsspec\n"
        "assert fsspec.open('s3://bucket/day.txt.rux').open().read(4) == b'\\x8aRUX'\n"
        "assert fsspec.open('https://example.org/a.log').open().read(4) == b'2026'\n```\n"
        "<!-- doctest: local-cluster; fixture client -->\n"
        "```python\nimport sys, distributed\n"
        "other = distributed.Client('tcp://scheduler.example.org:8786')\n"
        "assert other.scheduler.address == client.scheduler.address\n"
        "ran = client.run(lambda: sorted(m for m in sys.modules if m.startswith(('rux', 'fsspec'))))\n"
        "assert list(ran.values()) == [[], []], ran\n"
        "other.close()\n```\n"
    )
    blocks = doc_blocks.parse_markdown(text, "x.md")
    results = run_python_file("x.md", text, blocks, tmp_path, timeout=doc_blocks.TIMEOUT)
    assert results == {2: ("passed", ""), 8: ("passed", "")}, results


@pytest.mark.parametrize("spec, lacking", [
    ("pytest>=1", []),
    ("pytest>=999", ["pytest>=999 (has {})"]),
    ("no-such-distribution-here>=1", ["no-such-distribution-here>=1"]),
])
def test_a_block_is_skipped_for_a_version_it_requires(spec, lacking):
    (block,) = doc_blocks.parse_markdown(f"<!-- doctest: requires {spec} -->\n```sh\n```\n", "x.md")
    assert missing(block) == [s.format(importlib.metadata.version("pytest")) for s in lacking]


def test_sh_blocks_run_line_by_line_and_failures_name_the_line(tmp_path):
    text = ("<!-- doctest: fixture big.log -->\n```sh\n"
            "rux big.log            # a comment\n"
            "pip install nothing-at-all\n"
            "rux -t big.log.rux && \\\n  rux -l big.log.rux\n"
            "rux -t missing.rux\n"
            "```\n")
    (block,) = doc_blocks.parse_markdown(text, "x.md")
    with pytest.raises(pytest.fail.Exception) as failed:
        run_sh(block, tmp_path)
    message = str(failed.value)
    assert message.startswith("x.md:7: `rux -t missing.rux` exited with status 1")
    assert "missing.rux" in message.split("--- stderr ---")[1]
    assert (tmp_path / "big.log.rux").exists()


@pytest.mark.parametrize("dump, right", [
    ("F0  00 00 00 00   frame header: level 1, length 0\n"
     "11 00 00          end marker\n", True),
    ("F0  00 00 00 00   frame header\n", False),                  # the stream is missing
    ("F1  00 00 00 00   frame header\n"
     "11 00 00          end marker\n", False),                    # the method byte differs
])
def test_a_hex_dump_is_compared_with_the_bytes_it_shows(dump, right):
    (block,) = doc_blocks.parse_markdown(
        f'<!-- doctest: bytes rux.compress(b"", 1) -->\n```\n{dump}```\n', "x.md")
    if right:
        check_hex_dump(block)
    else:
        with pytest.raises(pytest.fail.Exception, match="x.md:2: the dump is not the bytes of"):
            check_hex_dump(block)
