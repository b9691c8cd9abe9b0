"""The numcodecs codec and the Zarr format-3 codec "rux".

The lookups by name run in fresh interpreters that have never imported rux,
so they find the codecs only through the installed entry points.
"""

import subprocess
import sys
import textwrap

import pytest

import rux

np = pytest.importorskip("numpy")
numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")

from ruxfile.numcodecs import Rux  # noqa: E402

ZARR3 = int(zarr.__version__.split(".")[0]) >= 3

# Prefix of every fresh-interpreter script: rux must arrive through an entry point.
FRESH = """\
import sys
import numpy as np
def untouched():
    assert not {"rux", "ruxfile"} & set(sys.modules), sorted(sys.modules)
"""

DATA = np.arange(120_000, dtype="<i4").reshape(300, 400) % 977


def run_fresh(code, cwd):
    r = subprocess.run([sys.executable, "-c", FRESH + textwrap.dedent(code)], cwd=cwd,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def test_numcodecs_finds_the_codec_by_id(tmp_path):
    out = run_fresh("""
        import numcodecs
        untouched()
        codec = numcodecs.get_codec({"id": "rux", "level": 9})
        data = (np.arange(5000, dtype="<u2") % 300).tobytes()
        encoded = codec.encode(data)
        import rux
        assert bytes(encoded) == rux.compress(data, 9)
        assert bytes(codec.decode(encoded)) == data
        print(type(codec).__module__, type(codec).__name__, codec.get_config())
    """, tmp_path)
    assert out.split(maxsplit=2) == ["ruxfile.numcodecs", "Rux", "{'id': 'rux', 'level': 9}\n"]


@pytest.mark.parametrize("level", [1, 9])
def test_numcodecs_chunk_is_a_module_frame(level):
    codec = numcodecs.get_codec({"id": "rux", "level": level})
    assert isinstance(codec, Rux) and codec.get_config() == {"id": "rux", "level": level}
    assert numcodecs.get_codec(codec.get_config()) == codec
    for data in [b"", b"x", DATA.tobytes(), memoryview(DATA), DATA]:
        encoded = codec.encode(data)
        assert encoded == rux.compress(bytes(memoryview(data).cast("B")), level)
        assert codec.decode(encoded) == bytes(memoryview(data).cast("B"))
        assert codec.decode(memoryview(encoded)) == bytes(memoryview(data).cast("B"))


def test_numcodecs_decode_fills_out():
    codec = Rux(9)
    encoded = codec.encode(DATA)
    out = np.zeros_like(DATA)
    result = codec.decode(encoded, out=out)
    assert np.array_equal(out, DATA)
    assert np.shares_memory(np.asarray(result), out)
    with pytest.raises(ValueError):
        codec.decode(encoded, out=np.zeros(10, dtype="<i4"))  # too small for the chunk


def test_numcodecs_refuses_bad_levels_and_damaged_chunks():
    assert Rux().level == 1
    for bad in (0, 10, -1):
        with pytest.raises(ValueError):
            Rux(bad)
    with pytest.raises(TypeError):
        numcodecs.get_codec({"id": "rux", "level": "9"})
    encoded = bytearray(Rux(9).encode(DATA))
    encoded[len(encoded) // 2] ^= 0xFF
    encoded[-1] ^= 0xFF
    with pytest.raises(rux.error):
        Rux().decode(bytes(encoded))
    with pytest.raises(rux.error):
        Rux().decode(b"\xf0\x00\x00")


def test_zarr_format_2_array_reads_back_in_a_new_process(tmp_path):
    run_fresh("""
        import numcodecs, zarr
        untouched()
        data = np.arange(120_000, dtype="<i4").reshape(300, 400) % 977
        z = zarr.open_array("v2.zarr", mode="w", shape=data.shape, chunks=(64, 128),
                            dtype=data.dtype, zarr_format=2,
                            compressor=numcodecs.get_codec({"id": "rux", "level": 9}))
        z[:] = data
    """, tmp_path)
    meta = (tmp_path / "v2.zarr" / ".zarray").read_text()
    assert '"id": "rux"' in meta and '"level": 9' in meta
    chunk = (tmp_path / "v2.zarr" / "0.0").read_bytes()
    assert rux.decompress(chunk) == np.ascontiguousarray(DATA[:64, :128]).tobytes()
    out = run_fresh("""
        import zarr
        untouched()
        z = zarr.open_array("v2.zarr", mode="r")
        data = np.arange(120_000, dtype="<i4").reshape(300, 400) % 977
        assert np.array_equal(z[:], data)
        print("read", z[:].sum())
    """, tmp_path)
    assert out == f"read {DATA.sum()}\n"


@pytest.mark.skipif(not ZARR3, reason="Zarr format 3 needs zarr 3")
def test_zarr_format_3_codec_by_name_and_in_a_new_process(tmp_path):
    run_fresh("""
        import zarr, zarr.registry
        untouched()
        codec = zarr.registry.get_codec_class("rux")(level=9)
        assert codec.to_dict() == {"name": "rux", "configuration": {"level": 9}}
        data = np.arange(120_000, dtype="<i4").reshape(300, 400) % 977
        z = zarr.create_array("v3.zarr", shape=data.shape, chunks=(64, 128), dtype=data.dtype,
                              compressors=[codec])
        z[:] = data
    """, tmp_path)
    assert (tmp_path / "v3.zarr" / "c" / "0" / "0").exists()
    out = run_fresh("""
        import zarr
        untouched()
        z = zarr.open_array("v3.zarr", mode="r")
        data = np.arange(120_000, dtype="<i4").reshape(300, 400) % 977
        assert np.array_equal(z[:], data)
        print(z.metadata.codecs[-1])
    """, tmp_path)
    assert out == "RuxCodec(level=9)\n"


@pytest.mark.skipif(not ZARR3, reason="Zarr format 3 needs zarr 3")
def test_zarr_format_3_codec_in_process(tmp_path):
    from ruxfile.zarr import RuxCodec

    assert RuxCodec.from_dict({"name": "rux"}) == RuxCodec(level=1)
    assert RuxCodec.from_dict({"name": "rux", "configuration": {"level": 4}}).level == 4
    with pytest.raises(ValueError):
        RuxCodec(level=10)
    with pytest.raises(ValueError):
        RuxCodec.from_dict({"name": "zstd", "configuration": {"level": 1}})
    z = zarr.create_array(str(tmp_path / "a.zarr"), shape=DATA.shape, chunks=(100, 100),
                          dtype=DATA.dtype, compressors=[{"name": "rux", "configuration": {"level": 1}}])
    z[:] = DATA
    chunk = (tmp_path / "a.zarr" / "c" / "1" / "2").read_bytes()
    assert chunk[0] == 0xF0 and rux.decompress(chunk) == np.ascontiguousarray(DATA[100:200, 200:300]).tobytes()
    assert np.array_equal(zarr.open_array(str(tmp_path / "a.zarr"))[:], DATA)
    (tmp_path / "a.zarr" / "c" / "1" / "2").write_bytes(chunk[:-3])
    with pytest.raises(rux.error):
        zarr.open_array(str(tmp_path / "a.zarr"))[150, 250]
