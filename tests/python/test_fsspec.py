"""Compression "rux" in fsspec, registered by importing ruxfile."""

import subprocess
import sys
import textwrap

import pytest

import ruxfile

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
