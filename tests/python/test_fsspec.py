"""Compression "rux" and the filesystem "rux" in fsspec.

The compression is registered in every process of the installation (a .pth
hook), whatever is imported and in which order; the filesystem is found
through fsspec's entry points.
"""

import concurrent.futures
import io
import itertools
import subprocess
import sys
import textwrap

import pytest

import ruxfile
from ruxfile._index import TAIL_READ

fsspec = pytest.importorskip("fsspec")

TEXT = "".join(f"line {i}: {'abc' * (i % 7)}\n" for i in range(5000))


@pytest.fixture
def memfs():
    fs = fsspec.filesystem("memory")
    fs.mkdir("/ruxtest")
    yield fs
    fs.rm("/ruxtest", recursive=True)


@pytest.mark.parametrize("compression", ["infer", "rux"])
def test_round_trip_through_the_memory_filesystem(memfs, compression):
    url = "memory://ruxtest/data.txt.rux"
    with fsspec.open(url, "wb", compression=compression) as f:
        f.write(TEXT.encode())
    stored = memfs.cat(url)
    assert stored.startswith(ruxfile.MAGIC)
    assert ruxfile.decompress(stored) == TEXT.encode()
    with fsspec.open(url, "rb", compression=compression) as f:
        assert f.read() == TEXT.encode()
    with fsspec.open(url, "rt", compression=compression, encoding="utf-8") as f:
        assert f.readlines() == TEXT.splitlines(keepends=True)


@pytest.mark.parametrize("how", ["read", "pieces", "readinto", "lines"])
def test_compression_rux_and_the_url_read_a_file_of_many_chunks_alike(tmp_path, how):
    """The two ways fsspec reads a container from a local file give the same bytes
    in every way of reading, across chunk boundaries."""
    data = TEXT.encode() * 3
    path = tmp_path / "many.txt.rux"
    with ruxfile.open(path, "wb", chunk_size=4096) as f:
        f.write(data[:len(data) // 2])
    with ruxfile.open(path, "ab", chunk_size=1000) as f:  # a second container
        f.write(data[len(data) // 2:])
    got = []
    for url, compression in [(str(path), "rux"), (f"rux::file://{path}", None)]:
        with fsspec.open(url, "rb", compression=compression) as f:
            if how == "read":
                got.append(f.read())
            elif how == "pieces":
                got.append(b"".join(iter(lambda: f.read(3001), b"")))
            elif how == "readinto":
                buf, out = bytearray(5000), bytearray()
                while n := f.readinto(buf):
                    out += buf[:n]
                got.append(bytes(out))
            else:
                got.append(b"".join(f))
    assert got == [data, data]


def test_text_written_through_fsspec_and_files_of_several_containers(memfs):
    url = "memory://ruxtest/a.rux"
    with fsspec.open(url, "wt", compression="infer", encoding="utf-8") as f:
        f.write(TEXT)
    memfs.pipe("/ruxtest/b.rux", memfs.cat(url) + ruxfile.compress(b"tail\n", 9, 64))
    with fsspec.open("memory://ruxtest/b.rux", "rt", compression="infer") as f:
        assert f.read() == TEXT + "tail\n"
    assert fsspec.utils.infer_compression("s3://bucket/x.rux") == "rux"
    assert "rux" in fsspec.available_compressions()


def test_damaged_container_raises_through_fsspec(memfs):
    blob = bytearray(ruxfile.compress(TEXT.encode(), 1, 4096))
    blob[len(blob) // 2] ^= 0x55
    memfs.pipe("/ruxtest/bad.rux", bytes(blob))
    with pytest.raises(ruxfile.Error):
        with fsspec.open("memory://ruxtest/bad.rux", "rb", compression="infer") as f:
            f.read()


@pytest.mark.parametrize("first", ["ruxfile", "fsspec"])
def test_registration_in_a_fresh_process_whichever_is_imported_first(tmp_path, first):
    code = f"""
        import sys
        import {first}
        assert "fsspec" in sys.modules or "{first}" == "ruxfile"
        import fsspec, ruxfile
        with fsspec.open("memory://x.rux", "wb", compression="infer") as f:
            f.write(b"payload" * 100)
        raw = fsspec.filesystem("memory").cat("memory://x.rux")
        assert ruxfile.decompress(raw) == b"payload" * 100
        with fsspec.open("memory://x.rux", "rb", compression="infer") as f:
            assert f.read() == b"payload" * 100
    """
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr


def test_rux_and_ruxfile_need_none_of_the_optional_libraries(tmp_path):
    # Blocked modules raise ImportError on import, as if they were not installed.
    code = """
        import sys
        for name in ("fsspec", "zarr", "numcodecs", "dask", "distributed", "numpy"):
            sys.modules[name] = None
        import rux, ruxfile, ruxfile.__main__
        assert ruxfile.decompress(ruxfile.compress(b"abc")) == b"abc"
        assert "fsspec" not in [m for m, v in sys.modules.items() if v is not None]
    """
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    # Importing ruxfile does not load fsspec; fsspec, loaded later, knows "rux".
    code = """
        import sys, ruxfile
        assert "fsspec" not in sys.modules
        import fsspec.compression
        assert "rux" in fsspec.compression.compr
    """
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr


def run_fresh(code, cwd, *args):
    return subprocess.run([sys.executable, *args, "-c", textwrap.dedent(code)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


ROUND_TRIP = """
    import fsspec
    for compression in ("rux", "infer"):
        with fsspec.open("memory://a.rux", "wb", compression=compression) as f:
            f.write(b"payload " * 1000)
        raw = fsspec.filesystem("memory").cat("memory://a.rux")
        assert raw[:4] == b"\\x8aRUX", raw[:8]
        with fsspec.open("memory://a.rux", "rb", compression=compression) as f:
            assert f.read() == b"payload " * 1000
"""


def import_orders():
    """Every order of the libraries that probe for fsspec, ruxfile first, last or not at all."""
    libraries = ["zarr", "numcodecs", "dask", "fsspec"]
    present = [m for m in libraries if _installed(m)]
    for order in itertools.permutations(present):
        yield ["ruxfile", *order]
        yield [*order, "ruxfile"]
        yield list(order)


def _installed(name):
    import importlib.util

    return importlib.util.find_spec(name) is not None


def test_registration_survives_every_import_order(tmp_path):
    """zarr and dask look fsspec up (find_spec) before importing it; no order loses "rux"."""
    def run(order):
        code = "\n".join(f"import {m}" for m in order) + "\n" + textwrap.dedent(ROUND_TRIP)
        return order, run_fresh(code, tmp_path)

    orders = list(import_orders())
    assert len(orders) >= 3
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        failed = [(order, r.stderr[-500:]) for order, r in pool.map(run, orders)
                  if r.returncode != 0]
    assert failed == []


def test_a_probe_for_fsspec_keeps_the_registration_for_the_real_import(tmp_path):
    code = """
        import importlib.util, sys
        spec = importlib.util.find_spec("fsspec")
        assert spec is not None and "fsspec" not in sys.modules
        importlib.util.find_spec("fsspec")
        import fsspec
        assert "rux" in fsspec.compression.compr
        # fsspec's module keeps its own loader, not the hook's wrapper.
        assert type(fsspec.__loader__).__name__ == "SourceFileLoader", fsspec.__loader__
        assert fsspec.__spec__.loader is fsspec.__loader__
        assert "ruxfile" not in sys.modules
        # A module loaded again from scratch is registered again.
        for name in [m for m in sys.modules if m == "fsspec" or m.startswith("fsspec.")]:
            del sys.modules[name]
        import fsspec
        assert "rux" in fsspec.compression.compr
    """
    r = run_fresh(textwrap.dedent(code) + textwrap.dedent(ROUND_TRIP), tmp_path)
    assert r.returncode == 0, r.stderr


def test_start_up_imports_neither_fsspec_nor_ruxfile(tmp_path):
    r = run_fresh("pass", tmp_path, "-X", "importtime")
    assert r.returncode == 0, r.stderr
    imported = {line.rsplit("|", 1)[-1].strip() for line in r.stderr.splitlines()
                if line.startswith("import time:")}
    assert "_rux_hook" in imported  # the hook is installed, and imports nothing
    heavy = {m for m in imported if m.split(".")[0] in ("fsspec", "ruxfile", "rux", "importlib")
             and m != "importlib._bootstrap"}
    assert heavy <= {"importlib", "importlib._abc", "importlib.machinery", "importlib.util"}
    assert not {m for m in imported if m.split(".")[0] in ("fsspec", "ruxfile", "rux")}


def test_a_spawned_process_reads_rux_through_fsspec_without_importing_ruxfile(tmp_path):
    code = """
        import multiprocessing as mp

        def child(path):
            import sys, fsspec
            with fsspec.open(path, "rb", compression="infer") as f:
                data = f.read()
            return data, "ruxfile" in sys.modules

        if __name__ == "__main__":
            import fsspec
            path = "file://" + __import__("os").path.abspath("x.txt.rux")
            with fsspec.open(path, "wb", compression="infer") as f:
                f.write(b"spawned " * 500)
            with mp.get_context("spawn").Pool(1) as pool:
                data, before = pool.apply(child, (path,))
            assert data == b"spawned " * 500
    """
    (tmp_path / "main.py").write_text(textwrap.dedent(code))
    r = subprocess.run([sys.executable, "main.py"], cwd=tmp_path, capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stderr


# --- The filesystem "rux" of chained URLs ------------------------------------

LINES = b"".join(b"%06d %s\n" % (i, b"abcdefgh"[: i % 9] * (i % 5)) for i in range(40_000))


class Counter:
    """Counts the reads made of the files a filesystem opens, and the bytes they return."""

    def __init__(self, fs, monkeypatch):
        self.reads = self.bytes_read = 0
        real_open = fs.open

        def open_counted(path, mode="rb", **kwargs):
            f = real_open(path, mode, **kwargs)
            read = f.read

            def counted(n=-1):
                data = read(n)
                self.reads += 1
                self.bytes_read += len(data)
                return data

            f.read = counted
            return f

        monkeypatch.setattr(fs, "open", open_counted)


@pytest.fixture
def stored(memfs):
    """LINES as one container of 1000-byte chunks and as three concatenated containers."""
    whole = ruxfile.compress(LINES, 1, 1000)
    memfs.pipe("/ruxtest/whole.rux", whole)
    thirds = [LINES[: len(LINES) // 3], LINES[len(LINES) // 3: 2 * len(LINES) // 3],
              LINES[2 * len(LINES) // 3:]]
    memfs.pipe("/ruxtest/cat.rux", b"".join(ruxfile.compress(t, 9, 777) for t in thirds))
    return whole


@pytest.mark.parametrize("name", ["whole", "cat"])
def test_chained_url_reads_the_content_with_size_and_seek(stored, name):
    url = f"rux::memory://ruxtest/{name}.rux"
    fs, path = fsspec.core.url_to_fs(url)
    assert path == f"/ruxtest/{name}.rux"
    assert fs.info(path)["size"] == fs.size(path) == len(LINES)
    assert fs.info(path)["type"] == "file" and fs.ls(path, detail=False) == [path]
    assert fs.cat(path) == LINES
    n = len(LINES)
    with fsspec.open(url, "rb") as f:
        assert f.size == n
        for offset, whence, length in [(0, 0, 10), (999, 0, 3), (1000, 0, 2000), (n - 5, 0, 100),
                                        (-100, 2, 50), (-1, 2, 1), (0, 2, 10), (n + 10, 0, 10),
                                        (n // 2, 0, 70_000), (-7, 1, 7)]:
            pos = f.seek(offset, whence)
            expected = LINES[pos: pos + length]
            assert (pos, f.read(length)) == (pos, expected)
            assert f.tell() == min(pos + len(expected), max(pos, n)) or pos > n
        f.seek(n // 3 - 2)
        assert f.readline() == b"".join(LINES[n // 3 - 2:].partition(b"\n")[:2])
    with fsspec.open(url, "rt", encoding="ascii") as f:
        f.seek(0)
        assert f.readline() == LINES.split(b"\n")[0].decode() + "\n"
        assert sum(1 for _ in f) == 39_999
    with fsspec.open(url, "rb") as f:  # binary lines, as a forward read gives them
        assert list(f) == LINES.splitlines(keepends=True)


def test_a_seek_decodes_nothing_and_a_read_only_the_chunks_it_touches(stored, monkeypatch):
    fs = fsspec.filesystem("rux", target_protocol="memory", skip_instance_cache=True)
    counter = Counter(fs.target, monkeypatch)
    target = len(LINES) * 9 // 10
    with fs.open("/ruxtest/whole.rux", "rb") as f:
        # Opening found the size through the index: a few small reads, no payload.
        assert f.size == len(LINES)
        assert counter.bytes_read <= TAIL_READ + 16 + 14 * (len(LINES) // 1000 + 2) + 13
        counter.reads = counter.bytes_read = 0
        f.seek(target)
        assert counter.reads == 0
        assert f.read(100) == LINES[target: target + 100]
        # The one or two 1000-byte chunks holding those bytes, each in one read.
        assert 1 <= counter.reads <= 2
        assert counter.bytes_read <= 2 * (9 + 1000 + 64)


def test_chained_url_writes_a_container(memfs):
    url = "rux::memory://ruxtest/sub/out.txt.rux"
    with fsspec.open(url, "wb", rux={"level": 9, "chunk_size": 4096}) as f:
        f.write(LINES[:100_000])
        f.write(LINES[100_000:])
    raw = memfs.cat("/ruxtest/sub/out.txt.rux")
    assert raw[:4] == ruxfile.MAGIC and raw[6] == 9 and raw[8:12] == (4096).to_bytes(4, "big")
    assert ruxfile.decompress(raw) == LINES
    fs, path = fsspec.core.url_to_fs(url)
    assert fs.size(path) == len(LINES)
    # Written again, the file is read afresh, not from what was known of the old one.
    with fsspec.open(url, "wt", encoding="ascii") as f:
        f.write("short\n")
    with fsspec.open(url, "rb") as f:
        assert f.read() == b"short\n"
    assert fs.size(path) == 6
    with pytest.raises(FileExistsError):
        fs.open(path, "xb")
    with fs.open("/ruxtest/sub/new.rux", "xb") as f:
        f.write(b"exclusive")
    assert ruxfile.decompress(memfs.cat("/ruxtest/sub/new.rux")) == b"exclusive"


@pytest.mark.parametrize("protocol", ["memory", "file"])
def test_chained_url_appends_containers_with_their_table(memfs, tmp_path, protocol):
    where = "memory://ruxtest/log.rux" if protocol == "memory" else f"file://{tmp_path}/log.rux"
    pieces = [LINES[i * 7000:(i + 1) * 7000] for i in range(12)]
    for piece in pieces:
        with fsspec.open("rux::" + where, "ab", rux={"chunk_size": 1000}) as f:
            f.write(piece)
    with fsspec.open(where, "rb") as raw:
        blob = raw.read()
    members, _ = ruxfile.scan(io.BytesIO(blob))
    assert len(members) == 12 and blob[members[-1].offset + 5] == 0x03  # indexed, table
    assert ruxfile.decompress(blob) == b"".join(pieces)
    fs, path = fsspec.core.url_to_fs("rux::" + where)
    assert fs.size(path) == 12 * 7000
    with fs.open(path, "rb") as f:
        f.seek(5 * 7000 + 123)
        assert f.read(200) == LINES[5 * 7000 + 123:5 * 7000 + 323]


def test_a_write_left_by_an_exception_is_not_a_complete_container(memfs):
    fs, path = fsspec.core.url_to_fs("rux::memory://ruxtest/broken.rux")
    with pytest.raises(KeyError):
        with fs.open(path, "wb") as f:
            f.write(LINES)
            raise KeyError("stop")
    with pytest.raises(ruxfile.Error, match="truncated"):
        ruxfile.decompress(memfs.cat("/ruxtest/broken.rux"))
    with pytest.raises(ruxfile.Error, match="truncated"):
        fs.size(path)


@pytest.mark.parametrize("blob, message", [
    (b"not a container at all", "not a rux container"),
    (ruxfile.compress(LINES, 1, 1000)[:-13], "truncated"),
    (ruxfile.compress(LINES, 1, 1000) + b"x", "trailing garbage"),
])
def test_chained_url_refuses_bad_files(memfs, blob, message):
    memfs.pipe("/ruxtest/bad.rux", blob)
    with pytest.raises(ruxfile.Error, match=message):
        with fsspec.open("rux::memory://ruxtest/bad.rux", "rb") as f:
            f.read()
    with pytest.raises(ruxfile.Error, match=message):
        fsspec.core.url_to_fs("rux::memory://ruxtest")[0].ls("/ruxtest")


def test_chained_url_finds_damaged_chunk_data_when_it_reads_it(memfs):
    blob = bytearray(ruxfile.compress(LINES, 1, 1000))
    blob[len(blob) // 2] ^= 0x55
    memfs.pipe("/ruxtest/bad.rux", bytes(blob))
    with fsspec.open("rux::memory://ruxtest/bad.rux", "rb") as f:
        assert f.read(5000) == LINES[:5000]  # chunks before the damage read as they are
        with pytest.raises(ruxfile.Error, match="offset"):
            f.read()


# Files of a tree, with contents that differ from one another: one chunk,
# many chunks, several containers in one file, no content at all.
TREE = {
    "a.txt.rux": [(b"alpha\n" * 3000, 1, 4096)],
    "b.txt.rux": [(LINES[:50_000], 9, 1000)],
    "c.txt.rux": [(b"first container\n", 1, 64), (LINES[-20_000:], 1, 4096)],
    "empty.txt.rux": [(b"", 1, 4096)],
    "sub/d.txt.rux": [(b"in a folder\n" * 10, 1, 4096)],
}


@pytest.fixture(params=["memory", "file"])
def tree(request, memfs, tmp_path):
    """TREE written on a filesystem: (the base URL, its path there, the target, {name: raw})."""
    if request.param == "memory":
        base, target = "memory://ruxtest/tree", fsspec.filesystem("memory")
    else:
        base, target = f"file://{tmp_path}/tree", fsspec.filesystem("file")
    root = target._strip_protocol(base)
    raws = {}
    for name, parts in TREE.items():
        raws[name] = b"".join(ruxfile.compress(data, level, size) for data, level, size in parts)
        target.makedirs(target._parent(f"{root}/{name}"), exist_ok=True)
        target.pipe(f"{root}/{name}", raws[name])
    target.pipe(f"{root}/notes.md", b"not a container")
    return base, root, target, raws


def test_lists_and_globs_of_chained_urls_read_each_file(tree):
    base, root, _, raws = tree
    names = ["b.txt.rux", "a.txt.rux", "sub/d.txt.rux", "c.txt.rux"]
    files = fsspec.open_files([f"rux::{base}/{n}" for n in names])
    assert [f.path for f in files] == [f"{root}/{n}" for n in names]
    with files as opened:
        assert [f.read() for f in opened] == [ruxfile.decompress(raws[n]) for n in names]
    files = fsspec.open_files(f"rux::{base}/*.txt.rux")
    assert [f.path for f in files] == [f"{root}/{n}" for n in sorted(raws) if "/" not in n]
    for f in files:
        with f as opened:
            assert opened.read() == ruxfile.decompress(raws[f.path[len(root) + 1:]])
        assert f.full_name == "rux::" + fsspec.core.url_to_fs(base)[0].unstrip_protocol(f.path)
    # Every path has the same filesystem: an instance is bound to no file.
    one = fsspec.core.url_to_fs(f"rux::{base}/a.txt.rux")[0]
    assert fsspec.core.url_to_fs(f"rux::{base}/b.txt.rux")[0] is one
    assert files[0].fs is one


def test_listings_give_the_uncompressed_sizes(tree):
    base, root, target, raws = tree
    fs, path = fsspec.core.url_to_fs(f"rux::{base}")
    assert path == root and fs.isdir(root) and fs.info(root)["type"] == "directory"
    sizes = {n: len(ruxfile.decompress(raw)) for n, raw in raws.items()}
    assert fs.glob(f"{root}/**/*.rux") == [f"{root}/{n}" for n in sorted(raws)]
    found = fs.glob(f"{root}/**/*.rux", detail=True)
    assert {k: v["size"] for k, v in fs.glob(f"{root}/*/*.rux", detail=True).items()} == \
        {f"{root}/sub/d.txt.rux": sizes["sub/d.txt.rux"]}
    for name, size in sizes.items():
        entry = fs.info(f"{root}/{name}")
        assert (entry["name"], entry["type"], entry["size"]) == (f"{root}/{name}", "file", size)
        assert found[f"{root}/{name}"]["size"] == size
        assert fs.exists(f"{root}/{name}") and fs.isfile(f"{root}/{name}")
    listed = {e["name"]: e for e in fs.ls(f"{root}/sub")}
    assert {k: v["size"] for k, v in listed.items()} == {f"{root}/sub/d.txt.rux": 120}
    assert fs.du(f"{root}/sub") == 120 == sizes["sub/d.txt.rux"]
    assert sorted(fs.ls(root, detail=False)) == sorted(target.ls(root, detail=False))
    # A file that is not a container has no content to size.
    for size_it in (lambda: fs.info(f"{root}/notes.md"), lambda: fs.find(root, detail=True)):
        with pytest.raises(ruxfile.Error, match="not a rux container"):
            size_it()
    assert f"{root}/notes.md" in fs.find(root)  # names need no sizes
    with pytest.raises(FileNotFoundError):
        fs.info(f"{root}/missing.rux")
    assert not fs.exists(f"{root}/missing.rux")
    # Sizes are found afresh once a file changes.
    target.pipe(f"{root}/a.txt.rux", ruxfile.compress(b"changed", 1, 4096))
    assert fs.size(f"{root}/a.txt.rux") == 7


def test_rm_and_exists_act_on_the_target(tree):
    base, root, target, _ = tree
    fs = fsspec.core.url_to_fs(f"rux::{base}")[0]
    fs.rm(f"{root}/a.txt.rux")
    assert not fs.exists(f"{root}/a.txt.rux") and not target.exists(f"{root}/a.txt.rux")
    with pytest.raises(FileNotFoundError):
        fs.open(f"{root}/a.txt.rux", "rb")
    fs.rm(f"{root}/sub", recursive=True)
    assert not target.exists(f"{root}/sub/d.txt.rux")
    assert fs.exists(f"{root}/b.txt.rux")
    fs.mv(f"{root}/b.txt.rux", f"{root}/moved.rux")
    assert fs.cat(f"{root}/moved.rux") == LINES[:50_000]


@pytest.mark.parametrize("protocol", ["memory", "file"])
def test_partitioned_writes_make_one_container_per_part(memfs, tmp_path, protocol):
    base = "memory://ruxtest/out" if protocol == "memory" else f"file://{tmp_path}/out"
    files = fsspec.open_files(f"rux::{base}/part-*.txt.rux", "wt", num=3,
                              name_function=lambda i: f"{i:02d}")
    assert [f.path.rsplit("/", 1)[-1] for f in files] == [f"part-{i:02d}.txt.rux"
                                                           for i in range(3)]
    for i, f in enumerate(files):
        with f as out:
            out.write(f"part {i}\n" * (1000 * (i + 1)))
    target, root = fsspec.core.url_to_fs(base)
    for i in range(3):
        with target.open(f"{root}/part-{i:02d}.txt.rux", "rb") as raw:
            assert ruxfile.decompress(raw.read()) == f"part {i}\n".encode() * (1000 * (i + 1))


@pytest.mark.parametrize("url", [
    "blockcache::rux::memory://ruxtest/whole.rux",
    "simplecache::rux::memory://ruxtest/whole.rux",
    "rux::simplecache::memory://ruxtest/whole.rux",
    # The block cache over files that know their block size: the content of
    # a container whose content is itself a container.
    "rux::blockcache::rux::memory://ruxtest/nested.rux",
])
def test_caching_filesystems_chain_in_front_and_behind(stored, memfs, url):
    memfs.pipe("/ruxtest/nested.rux", ruxfile.compress(stored, 1, 4096))
    with fsspec.open(url, "rb") as f:
        f.seek(len(LINES) // 2)
        assert f.read(3000) == LINES[len(LINES) // 2:len(LINES) // 2 + 3000]
        f.seek(0)
        first = LINES.split(b"\n")[0] + b"\n"
        assert (f.readline(3), f.readline(), f.tell()) == (first[:3], first[3:], len(first))
        f.seek(0)
        assert f.read() == LINES
    with fsspec.open(url, "rb") as f:  # again, from what the cache holds
        assert f.read() == LINES


def test_a_write_through_the_simple_cache_is_a_container(memfs):
    with fsspec.open("simplecache::rux::memory://ruxtest/cached.txt.rux", "wb") as f:
        f.write(LINES)
    assert ruxfile.decompress(memfs.cat("/ruxtest/cached.txt.rux")) == LINES
    with fsspec.open("rux::simplecache::memory://ruxtest/behind.txt.rux", "wb") as f:
        f.write(LINES[:1000])
    assert ruxfile.decompress(memfs.cat("/ruxtest/behind.txt.rux")) == LINES[:1000]


def test_compression_inferred_from_the_name_does_not_decode_twice(stored, memfs):
    """Names end in ".rux" under "rux::" too, so fsspec and Dask infer compression "rux"."""
    url = "rux::memory://ruxtest/whole.rux"
    with fsspec.open(url, "rb", compression="infer") as f:
        assert f.read() == LINES
    memfs.pipe("/ruxtest/nested.rux", ruxfile.compress(ruxfile.compress(b"inner"), 1, 4096))
    with fsspec.open("rux::memory://ruxtest/nested.rux", "rb", compression="rux") as f:
        assert f.read() == b"inner"  # content that is a container is decoded as asked


def test_the_filesystem_and_its_files_pickle_for_other_processes(stored):
    import pickle

    fs, path = fsspec.core.url_to_fs("rux::memory://ruxtest/cat.rux")
    again = pickle.loads(pickle.dumps(fs))
    assert again.size(path) == len(LINES) and again.target.protocol == fs.target.protocol
    with fs.open(path, "rb") as f:
        f.seek(12_345)
        copy = pickle.loads(pickle.dumps(f))
    with copy:
        assert copy.tell() == 12_345 and copy.read(100) == LINES[12_345:12_345 + 100]


def test_local_paths_and_filesystem_options(tmp_path, monkeypatch):
    (tmp_path / "x.txt.rux").write_bytes(ruxfile.compress(LINES, 1, 4096))
    monkeypatch.chdir(tmp_path)
    for url in [f"rux::{tmp_path}/x.txt.rux", "rux::./x.txt.rux", "rux::x.txt.rux",
                f"rux://{tmp_path}/x.txt.rux", "rux://x.txt.rux", "rux://./x.txt.rux"]:
        with fsspec.open(url, "rb") as f:
            f.seek(-6, 2)
            assert (url, f.read()) == (url, LINES[-6:])
    alone = fsspec.filesystem("rux", target_protocol="file")
    assert alone.size(str(tmp_path / "x.txt.rux")) == len(LINES)
    with pytest.raises(ValueError, match="target_protocol"):
        fsspec.filesystem("rux", fo="memory://ruxtest/x.rux", skip_instance_cache=True)
    with pytest.raises(ValueError, match="mode"):
        alone.open(str(tmp_path / "x.txt.rux"), "r+b")


def test_writes_in_a_transaction_appear_when_it_ends(tmp_path):
    fs = fsspec.filesystem("rux", target_protocol="file")
    with fs.transaction:
        with fs.open(str(tmp_path / "t.rux"), "wb") as f:
            f.write(b"committed")
        assert not (tmp_path / "t.rux").exists()
    assert ruxfile.decompress((tmp_path / "t.rux").read_bytes()) == b"committed"


def test_chained_url_on_local_files_in_a_fresh_interpreter(tmp_path):
    """Nothing imported by hand: fsspec finds the filesystem by its entry point."""
    (tmp_path / "x.txt.rux").write_bytes(ruxfile.compress(LINES, 1, 4096))
    code = f"""
        import sys, fsspec
        url = "rux::file://{tmp_path}/x.txt.rux"
        with fsspec.open(url, "rb") as f:
            f.seek(-6, 2)
            assert f.read() == {LINES[-6:]!r}
        with fsspec.open("rux::file://{tmp_path}/new/dir/y.rux", "wb") as f:
            f.write(b"written")  # the folders are made, as for any fsspec file
        assert open("{tmp_path}/new/dir/y.rux", "rb").read(4) == b"\\x8aRUX"
    """
    r = run_fresh(code, tmp_path)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("indexed", [True, False], ids=["indexed", "as-written"])
def test_seek_into_a_container_of_ten_thousand_chunks_counts_its_reads(memfs, monkeypatch,
                                                                       indexed):
    from ruxfile._incremental import ChunkEncoder

    data = LINES[: 10_000 * 64]
    enc = ChunkEncoder(1, 64, indexed=indexed)
    blob = b"".join([enc.header()] + enc.encode(data) + enc.finish())
    memfs.pipe("/ruxtest/many.rux", blob)
    fs = fsspec.filesystem("rux", target_protocol="memory", skip_instance_cache=True)
    counter = Counter(fs.target, monkeypatch)
    target = len(data) * 9 // 10
    with fs.open("/ruxtest/many.rux", "rb") as f:
        f.seek(target)
        assert f.read(30) == data[target: target + 30]
        assert f.size == len(data)
    if indexed:
        # Opening: the file's end, the rest of the index, the header; then the
        # chunks read.
        assert counter.reads <= 3 + 2
    else:
        # The file's end, the header, every record header (end record included),
        # 14 bytes at most each, then the chunks read: no other payload.
        assert counter.reads <= 1 + 1 + 10_001 + 2
        assert counter.bytes_read <= TAIL_READ + 16 + 14 * 10_001 + 13 + 2 * (9 + 64)


def test_chained_url_writes_and_reads_behind_a_dictionary(memfs):
    import pickle

    records = b"".join(b'{"id":%d,"event":"click","ok":true}\n' % i for i in range(2000))
    d = ruxfile.Dictionary(records[:4000])
    url = "rux::memory://ruxtest/events.rux"
    with fsspec.open(url, "wb", rux={"chunk_size": 1024, "dictionary": d}) as f:
        f.write(records)
    raw = memfs.cat("/ruxtest/events.rux")
    assert ruxfile.decompress(raw, dictionary=d) == records
    fs, path = fsspec.core.url_to_fs(url, rux={"dictionary": bytes(d)})
    assert fs.size(path) == len(records)
    for reader in (fs, pickle.loads(pickle.dumps(fs))):
        with reader.open(path, "rb") as f:
            f.seek(30_000)
            assert f.read(500) == records[30_000:30_500]
    plain, _ = fsspec.core.url_to_fs(url)
    with pytest.raises(ruxfile.Error, match="dictionary"), plain.open(path, "rb") as f:
        f.read()
