"""The code blocks of the project's Markdown files, and how each one is run.

`test_docs.py` collects every fenced block of README.md, docs/*.md,
bench/README.md and fuzz/README.md and runs it as a reader would:

- ``python`` blocks: all blocks of one file in order, in one namespace, in a
  fresh interpreter (so that import order is the reader's, not the test
  suite's) whose working folder is an empty temporary folder;
- ``sh`` blocks: each line through ``/bin/sh`` in an empty temporary folder
  of the block, with the interpreter's ``bin`` folder (the installed ``rux``
  and ``python``) first on PATH. Lines that build, install, or run the test
  suite, the benchmarks or the fuzzers are not run (`not_run_reason`);
- ``yaml``, ``json`` and ``toml`` blocks are parsed;
- blocks without a language (grammars, byte dumps, synopses) are text.

A python block that imports one of `OPTIONAL` (numpy, numcodecs, zarr,
fsspec, dask, distributed, pandas, yaml) where it is not installed is
skipped, naming it; so is one whose markers need it.

What a block needs and the Markdown does not give is said in HTML comments,
each on one line, on the lines right before its fence, invisible when
rendered::

    <!-- doctest: fixture big.log, pieces -->
    <!-- doctest: memory-fs; local-cluster -->
    <!-- doctest: skip (needs a real bucket) -->

Directives (several per comment, separated by ``;``):

``skip (REASON)``
    the block is not run; the reason is reported.
``fixture NAME, ...``
    NAME is made before the block runs. A name in `VALUE_FIXTURES` binds
    that value (the code is in the table below). Any other name is a file:
    ``big.log`` (text lines), ``x.csv`` (a small CSV), ``big.tar`` (a tar of
    two text files), ``logs/`` (a folder of two text files), with ``.rux``
    appended a container of that content (chunks of 64 KiB); a ``*`` stands
    for the two names ``a`` and ``b``; a URL (``memory://...``, or one that
    ``memory-fs`` maps there) is written to fsspec's memory filesystem.
``requires NAME>=VERSION, ...``
    the block is skipped unless the installed distribution NAME is at least
    VERSION (``requires zarr>=3`` for zarr's format-3 interface).
``memory-fs``
    ``s3://``, ``gs://``, ``gcs://``, ``az://``, ``abfs://``, ``http://``
    and ``https://`` in the block become ``memory://``: fsspec's memory
    filesystem stands in for object stores and web servers.
``bytes EXPR``
    for a block of text that is a hex dump: its lines, each up to the first
    word that is not two hex digits (the rest annotates), are the bytes of
    the Python expression EXPR, evaluated with ``rux`` and ``ruxfile``
    imported.
``local-cluster``
    the block runs with a ``distributed.LocalCluster`` of two worker
    processes (no preload, nothing imported on them), started once per file
    at the first such block and made the default client; scheduler
    addresses in the block (``"tcp://host:8786"``, ``"host:8786"``) are
    replaced by the cluster's. The fixture ``client`` binds its client.

Every block is bounded by `TIMEOUT` seconds, so that a computation that
stalls (a task the workers cannot unpack) fails instead of hanging.

This module is also the runner of python blocks: `run_job` executes one
file's blocks in the child interpreter. It imports only the standard library
at the top, so that the runner itself imports nothing a block could depend
on.
"""

from __future__ import annotations

import dataclasses
import re
import shlex
from pathlib import Path

TIMEOUT = 120

# Relative to the repository root; those missing (an sdist has no fuzz/) are left out.
DOC_FILES = ("README.md", "docs/*.md", "bench/README.md", "fuzz/README.md")

LANGUAGES = {
    "python": "python", "py": "python", "python3": "python",
    "sh": "sh", "bash": "sh", "shell": "sh",
    "yaml": "yaml", "yml": "yaml", "json": "json", "toml": "toml",
    "": "text", "text": "text", "txt": "text", "plain": "text",
}

# Packages a block may need that the project does not require: a block that
# imports one that is not installed is skipped, naming it.
OPTIONAL = ("numpy", "numcodecs", "zarr", "fsspec", "dask", "distributed", "pandas", "yaml")

# Named values for `fixture NAME`: code run in a scratch namespace before the
# block, of which only NAME is handed to the block.
VALUE_FIXTURES = {
    # The pieces of data that arrive one after another.
    "pieces": 'pieces = [b"the first piece, ", b"a middle piece " * 5000, b"and the last piece"]',
    # A connected socket: recv() hands out a container in short reads, then
    # b"" as a peer that closed the connection does.
    "sock": (
        "import io, ruxfile\n"
        "class Socket:\n"
        "    def __init__(self, data):\n"
        "        self._f = io.BytesIO(data)\n"
        "    def recv(self, n):\n"
        "        return self._f.read(min(n, 4096))\n"
        'sock = Socket(ruxfile.compress(b"sent over the socket\\n" * 20000, 1, 1 << 16))\n'
    ),
    # A Dask array whose chunks suit the recipes' Zarr chunks.
    "x": ('import dask.array as da\n'
          'x = (da.arange(1_000_000, chunks=250_000, dtype="i4") % 1013)'
          '.reshape(1000, 1000).rechunk((250, 250))\n'),
    # A small pandas DataFrame.
    "df": ('import pandas as pd\n'
           'df = pd.DataFrame({"n": range(1000), "word": [f"w{i % 17}" for i in range(1000)]})\n'),
}
VALUE_NEEDS = {"x": ("dask", "numpy"), "df": ("pandas",), "client": ("distributed",)}

STAND_IN_SCHEMES = ("s3", "gs", "gcs", "az", "abfs", "http", "https")
_STAND_IN = re.compile(r"\b(?:{})://".format("|".join(STAND_IN_SCHEMES)))
_ADDRESS = re.compile(r"""(["'])(?:tcp://|tls://)?[A-Za-z0-9_.-]+:\d{2,5}\1""")

_FENCE = re.compile(r"^( *)(`{3,}|~{3,})\s*([^`\s]*)[^`]*$")
_MARKER = re.compile(r"^\s*<!--\s*doctest:(.*?)-->\s*$")


class DocError(Exception):
    """A Markdown file whose blocks or markers cannot be read."""


@dataclasses.dataclass(frozen=True)
class Block:
    path: str                 # as shown in messages, e.g. "docs/cli.md"
    line: int                 # line of the opening fence, from 1
    info: str                 # the fence's language word, as written
    lang: str                 # one of LANGUAGES' values, or "unknown"
    code: str
    skip: str | None = None
    fixtures: tuple = ()
    memory_fs: bool = False
    local_cluster: bool = False
    bytes_of: str | None = None
    requires: tuple = ()

    @property
    def first_code_line(self) -> int:
        return self.line + 1

    @property
    def where(self) -> str:
        return f"{self.path}:{self.line}"


def parse_directives(text: str, where: str) -> dict:
    """The directives of one marker comment, as Block fields."""
    fields: dict = {}
    for item in (part.strip() for part in text.split(";")):
        if not item:
            continue
        word, _, rest = item.partition(" ")
        rest = rest.strip()
        if word == "skip":
            m = re.fullmatch(r"\((.*\S.*)\)", rest)
            if not m:
                raise DocError(f"{where}: 'skip' needs a reason in parentheses: {item!r}")
            fields["skip"] = m.group(1).strip()
        elif word == "fixture":
            names = tuple(n.strip() for n in rest.split(",") if n.strip())
            if not names:
                raise DocError(f"{where}: 'fixture' names nothing: {item!r}")
            fields["fixtures"] = fields.get("fixtures", ()) + names
        elif word == "requires":
            specs = tuple(s.strip() for s in rest.split(",") if s.strip())
            bad = [s for s in specs if not re.fullmatch(r"[A-Za-z0-9_.-]+>=[0-9][0-9.]*", s)]
            if not specs or bad:
                raise DocError(f"{where}: 'requires' takes NAME>=VERSION, ...: {item!r}")
            fields["requires"] = fields.get("requires", ()) + specs
        elif word == "bytes" and rest:
            fields["bytes_of"] = rest
        elif word in ("memory-fs", "local-cluster") and not rest:
            fields[word.replace("-", "_")] = True
        else:
            raise DocError(f"{where}: unknown doctest directive {item!r}")
    return fields


def parse_markdown(text: str, path: str) -> list[Block]:
    """Every fenced block of a Markdown text, with the markers right above it."""
    lines = text.splitlines()
    blocks = []
    pending: dict = {}
    pending_line = 0
    i = 0
    while i < len(lines):
        line = lines[i]
        marker = _MARKER.match(line)
        fence = _FENCE.match(line)
        if marker:
            fields = parse_directives(marker.group(1), f"{path}:{i + 1}")
            for key, value in fields.items():
                pending[key] = (pending.get(key, ()) + value if key in ("fixtures", "requires")
                                else value)
            pending_line = pending_line or i + 1
        elif fence:
            indent, mark, info = fence.groups()
            body = []
            j = i + 1
            while j < len(lines):
                close = lines[j].strip()
                if close.startswith(mark[0] * len(mark)) and not close.strip(mark[0]):
                    break
                body.append(lines[j][len(indent):] if lines[j].startswith(indent) else lines[j].lstrip())
                j += 1
            else:
                raise DocError(f"{path}:{i + 1}: code block never closed")
            info = info.lower()
            blocks.append(Block(path, i + 1, info, LANGUAGES.get(info, "unknown"),
                                "\n".join(body) + "\n", **pending))
            pending, pending_line = {}, 0
            i = j
        elif line.strip() and pending:
            raise DocError(f"{path}:{pending_line}: doctest marker not followed by a code block")
        i += 1
    if pending:
        raise DocError(f"{path}:{pending_line}: doctest marker not followed by a code block")
    return blocks


def collect(root: Path) -> list[Block]:
    blocks = []
    for pattern in DOC_FILES:
        for file in sorted(root.glob(pattern)):
            blocks += parse_markdown(file.read_text(encoding="utf-8"),
                                     file.relative_to(root).as_posix())
    return blocks


def hex_dump(code: str) -> bytes:
    """The bytes of a hex dump, each line read up to its first word that is not a byte."""
    out = bytearray()
    for line in code.splitlines():
        for word in line.split():
            if not re.fullmatch(r"[0-9A-Fa-f]{2}", word):
                break
            out.append(int(word, 16))
    return bytes(out)


# --- sh blocks -------------------------------------------------------------

_BUILD_TOOLS = {"cmake", "ninja", "make", "ctest"}
_TEST_RUNNERS = {"pytest", "py.test", "mypy"}


def not_run_reason(command: str) -> str | None:
    """Why a line of an sh block is not run, or None when it is run.

    Left out are the lines that build or install (pip install, pip wheel,
    CMake, Ninja), and those that run the test suite, the benchmarks or the
    fuzzers (the scripts in scripts/ and fuzz/, pytest, programs under
    bench/): they take minutes, need the repository and the network, and
    are what CI runs anyway. Every other line is run.
    """
    try:
        lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        tokens = list(lexer)
    except ValueError:
        return None                      # let the shell report it
    segment: list = []
    target = False                       # the word after > or < names a file
    for token in tokens + [";"]:
        if token and set(token) <= set("|&;()<>"):
            if "<" in token or ">" in token:
                target = True
                continue
            reason = _command_reason(segment)
            if reason:
                return reason
            segment = []
        elif target:
            target = False
        else:
            segment.append(token)
    return None


def _command_reason(words: list) -> str | None:
    while words and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=.*", words[0]):
        words = words[1:]                # VAR=value prefixes
    if not words:
        return None
    prog = words[0].rsplit("/", 1)[-1]
    args = words[1:]
    if prog in ("python", "python3") or re.fullmatch(r"python3\.\d+", prog):
        if args[:2] == ["-m", "pip"] and "install" in args[2:3]:
            return "installs"
        if args[:2] == ["-m", "pip"] and "wheel" in args[2:3]:
            return "builds"
        if args[:1] == ["-m"] and args[1:2] and args[1] in _TEST_RUNNERS:
            return "runs the test suite"
        if args and args[0].startswith("bench/"):
            return "runs a benchmark"
        return None
    if prog in ("pip", "pip3") and args[:1] == ["install"]:
        return "installs"
    if prog in ("pip", "pip3") and args[:1] == ["wheel"]:
        return "builds"
    if prog in _BUILD_TOOLS:
        return "builds"
    if prog in _TEST_RUNNERS:
        return "runs the test suite"
    if prog in ("bash", "sh") and args and args[0].startswith(("scripts/", "fuzz/")):
        return "runs a script of the repository"
    if words[0].startswith(("bench/", "build/bench/")):
        return "runs a benchmark"
    return None


def shell_lines(block: Block):
    """(line number, command) for each command of an sh block, continuations joined."""
    pending, start = "", 0
    for n, text in enumerate(block.code.splitlines(), block.first_code_line):
        if not pending:
            start = n
        if text.rstrip().endswith("\\"):
            pending += text.rstrip()[:-1] + " "
            continue
        command = (pending + text).strip()
        pending = ""
        if command and not command.startswith("#"):
            yield start, command


# --- fixtures --------------------------------------------------------------

def _text(n: int = 4000) -> bytes:
    return "".join(f"2026-12-21 12:{i // 60 % 60:02}:{i % 60:02} worker {i % 7}: "
                   f"request {i} served in {i % 97} ms\n" for i in range(n)).encode()


def _content(name: str) -> bytes:
    if name.endswith(".rux"):
        import ruxfile
        return ruxfile.compress(_content(name[:-4]), 1, 1 << 16)
    if name.endswith(".csv"):
        return ("n,word,value\n" + "".join(f"{i},w{i % 17},{i * 0.5}\n" for i in range(2000))).encode()
    if name.endswith(".tar"):
        import io
        import tarfile
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w") as tar:
            for member in ("part/a.log", "part/b.log"):
                data = _text(1000)
                info = tarfile.TarInfo(member)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        return out.getvalue()
    return _text()


def make_file_fixture(name: str, folder: Path) -> None:
    """Make the file (or files) a `fixture NAME` stands for, in `folder` or in memory."""
    for one in ([name.replace("*", s) for s in "ab"] if "*" in name else [name]):
        if "://" in one:
            import fsspec
            with fsspec.open(one, "wb") as f:
                f.write(_content(one))
        elif one.endswith("/"):
            (folder / one).mkdir(parents=True, exist_ok=True)
            for member in ("a.log", "b.log"):
                (folder / one / member).write_bytes(_text(1000))
        else:
            (folder / one).parent.mkdir(parents=True, exist_ok=True)
            (folder / one).write_bytes(_content(one))


def is_value_fixture(name: str) -> bool:
    return name in VALUE_FIXTURES or name == "client"


def stand_in(code: str, block: Block, address: str | None = None) -> str:
    """The block's code with the stand-ins its markers ask for."""
    if block.memory_fs:
        code = _STAND_IN.sub("memory://", code)
    if address is not None:
        code = _ADDRESS.sub(lambda m: repr(address), code)
    return code


# --- the runner of python blocks (in the child interpreter) ----------------

def run_job(job_path: str) -> None:
    """Run one file's python blocks in order; write one JSON event per line.

    Events: {"line": N, "event": "start"}, then {"line": N, "outcome":
    "passed"} or {"line": N, "outcome": "failed", "error": TEXT}. A block
    that stalls past its timeout ends the interpreter with every thread's
    traceback on standard error; the caller reports it from the events.
    """
    import builtins
    import faulthandler
    import json
    import linecache
    import os
    import sys
    import traceback

    job = json.loads(Path(job_path).read_text())
    events = open(job["events"], "a", buffering=1, encoding="utf-8")
    folder = Path(os.getcwd())
    source = job["markdown"]
    linecache.cache[job["path"]] = (len(source), None, source.splitlines(True), job["path"])
    namespace = {"__name__": "__main__", "__builtins__": builtins}
    cluster = client = None

    def emit(**event):
        events.write(json.dumps(event) + "\n")

    try:
        for raw in job["blocks"]:
            block = Block(**{**raw, "fixtures": tuple(raw["fixtures"]),
                             "requires": tuple(raw["requires"])})
            emit(line=block.line, event="start")
            faulthandler.dump_traceback_later(job["timeout"], exit=True)
            stage = "fixture"
            try:
                if block.local_cluster and cluster is None:
                    import distributed
                    cluster = distributed.LocalCluster(
                        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None, worker_dashboard_address=None)
                    client = distributed.Client(cluster)
                for name in block.fixtures:
                    if name == "client":
                        if client is None:
                            raise RuntimeError("fixture 'client' needs the local-cluster directive")
                        namespace["client"] = client
                    elif name in VALUE_FIXTURES:
                        scratch: dict = {"__name__": "__doc_fixture__"}
                        exec(VALUE_FIXTURES[name], scratch)
                        namespace[name] = scratch[name]
                    else:
                        make_file_fixture(stand_in(name, block), folder)
                stage = "block"
                address = cluster.scheduler_address if block.local_cluster else None
                code = stand_in(block.code, block, address)
                pad = "\n" * (block.first_code_line - 1)
                exec(compile(pad + code, block.path, "exec"), namespace)
            except BaseException as exc:  # SystemExit and KeyboardInterrupt too
                tb = exc.__traceback__.tb_next if stage == "block" else exc.__traceback__
                text = "".join(traceback.format_exception(type(exc), exc, tb))
                if stage == "fixture":
                    text = "while making its fixtures:\n" + text
                emit(line=block.line, outcome="failed", error=text)
            else:
                emit(line=block.line, outcome="passed")
            finally:
                faulthandler.cancel_dump_traceback_later()
                sys.stdout.flush()
    finally:
        faulthandler.dump_traceback_later(job["timeout"], exit=True)
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        faulthandler.cancel_dump_traceback_later()
        events.close()
