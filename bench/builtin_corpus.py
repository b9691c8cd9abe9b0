"""The benchmark's built-in corpus: real files that every machine with the
project has, for runs without the shared corpus folder beside the repository.

Its members are made from the running interpreter's standard library and from
files of this repository, packed in memory into tar archives with fixed
metadata (sorted names, zero times and owners), so one interpreter and one
checkout always give the same bytes. Nothing is written to disk.

| member | kind of data |
| --- | --- |
| `stdlib/sources.tar` | the standard library's Python sources (tests and site-packages left out) |
| `stdlib/pydoc_data/topics.py` | English prose: the interpreter's help texts |
| `stdlib/test-data.tar` | the data files of the standard library's tests: audio, images, XML, encodings, decimal cases |
| `stdlib/lib-dynload.tar` | the interpreter's compiled extension modules (machine code) |
| `repo/sources.tar` | this repository's C++ and Python sources and its docs |
| `repo/benchmark.png` | an image that is already compressed |

A member whose files are missing on this installation (some distributions
ship the standard library without its tests) is left out.
"""

from __future__ import annotations

import io
import sysconfig
import tarfile
from collections.abc import Callable, Iterable
from pathlib import Path

# Small members of different kinds, for --quick.
QUICK_MEMBERS = ["stdlib/pydoc_data/topics.py", "stdlib/test-data.tar", "repo/sources.tar", "repo/benchmark.png"]

# Members to draw English text from, most preferred first.
TEXT_MEMBERS = ["stdlib/pydoc_data/topics.py"]

DESCRIPTION = "built-in corpus: this interpreter's standard library and this repository's files"


def _files(root: Path, pattern: str, keep: Callable[[Path], bool] = lambda rel: True) -> list[Path]:
    if not root.is_dir():
        return []
    found = []
    for p in root.rglob(pattern):
        if p.is_file() and not p.is_symlink() and keep(p.relative_to(root)):
            found.append(p)
    return sorted(found, key=lambda p: p.relative_to(root).as_posix())


def pack(root: Path, files: Iterable[Path]) -> bytes:
    """A tar archive of `files` (paths under `root`) with fixed metadata."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for p in files:
            data = p.read_bytes()
            info = tarfile.TarInfo(p.relative_to(root).as_posix())
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def _tar_size(files: list[Path]) -> int:
    # 512-byte header per member (more for long names under the GNU format),
    # data padded to 512 bytes, two zero blocks and the record padding at the
    # end: an estimate for the listing; the measured size is len(load()).
    total = sum(512 + (p.stat().st_size + 511) // 512 * 512 for p in files) + 1024
    return (total + 10239) // 10240 * 10240


def members(repo: Path) -> list[tuple[str, Callable[[], bytes], int]]:
    """(name, load, approximate size) of every member available here."""
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    out: list[tuple[str, Callable[[], bytes], int]] = []

    def add_tar(name: str, root: Path, files: list[Path]):
        if files:
            out.append((name, lambda: pack(root, files), _tar_size(files)))

    def add_file(name: str, path: Path):
        if path.is_file():
            out.append((name, path.read_bytes, path.stat().st_size))

    def library_source(rel: Path) -> bool:
        top = rel.parts[0]
        return top not in ("test", "site-packages", "dist-packages") and "tests" not in rel.parts

    add_tar("stdlib/sources.tar", stdlib, _files(stdlib, "*.py", library_source))
    add_file("stdlib/pydoc_data/topics.py", stdlib / "pydoc_data" / "topics.py")
    add_tar("stdlib/test-data.tar", stdlib / "test",
            _files(stdlib / "test", "*", lambda rel: rel.suffix not in (".py", ".pyc") and "__pycache__" not in rel.parts))
    dynload = Path(sysconfig.get_config_var("DESTSHARED") or stdlib / "lib-dynload")
    if not dynload.is_dir():
        dynload = stdlib / "lib-dynload"
    add_tar("stdlib/lib-dynload.tar", dynload, _files(dynload, "*.so"))
    repo_sources = [p for folder in ("lib", "module", "python", "tests", "bench", "fuzz", "docs")
                    for p in _files(repo / folder, "*", lambda rel: rel.suffix in (
                        ".h", ".cpp", ".inc", ".py", ".pyi", ".md", ".sh", ".toml"))]
    add_tar("repo/sources.tar", repo, sorted(repo_sources, key=lambda p: p.relative_to(repo).as_posix()))
    add_file("repo/benchmark.png", repo / "docs" / "benchmark.png")
    return out
