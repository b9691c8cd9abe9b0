"""The numcodecs codec and the Zarr format-3 codec "rux".

The lookups by name run in fresh interpreters that have never imported rux,
so they find the codecs only through the installed entry points.
"""

import base64
import json
import random
import subprocess
import sys
import textwrap
import zlib
from pathlib import Path

import pytest
from samples import progress_during

import rux

np = pytest.importorskip("numpy")
numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")

from ruxfile import Dictionary  # noqa: E402
from ruxfile.numcodecs import MAX_BUFFER_SIZE, Rux, decode_chunk, encode_chunk, shuffle_size  # noqa: E402

ZARR3 = int(zarr.__version__.split(".")[0]) >= 3

# Prefix of every fresh-interpreter script: rux must arrive through an entry point.
FRESH = """\
import sys
import numpy as np
def untouched():
    assert not {"rux", "ruxfile"} & set(sys.modules), sorted(sys.modules)
def arrays():
    words = np.array("the quick brown fox jumps over a lazy dog".split() * 700)
    return {"i4": np.arange(120_000, dtype="<i4").reshape(300, 400) % 977,
            "f8": np.linspace(0, 50, 30_000).reshape(150, 200) ** 2,
            "U": words.astype("U6").reshape(70, 90),
            "u1": (np.arange(20_000) % 7).astype("u1").reshape(100, 200)}
"""

DATA = np.arange(120_000, dtype="<i4").reshape(300, 400) % 977
STRUCT = np.dtype([("t", "<f8"), ("n", "<i2"), ("c", "S3")])


def run_fresh(code, cwd):
    r = subprocess.run([sys.executable, "-c", FRESH + textwrap.dedent(code)], cwd=cwd,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def raw(data):
    return data.tobytes() if isinstance(data, np.ndarray) else bytes(data)


def shuffled(data, k):
    """The byte shuffle, written independently of the codec: item bytes by position."""
    b = np.frombuffer(raw(data), dtype="u1")
    whole = len(b) - len(b) % k
    return b[:whole].reshape(-1, k).T.tobytes() + b[whole:].tobytes()


def split(chunk):
    """(item size, frame) of a checked chunk, after checking its tag, version and CRC."""
    chunk = bytes(chunk)
    assert chunk[:2] == b"\xcc\x81"
    assert int.from_bytes(chunk[-4:], "little") == zlib.crc32(chunk[:-4])
    return int.from_bytes(chunk[2:6], "little"), chunk[6:-4]


def bit_shuffled(data, k):
    """The bit shuffle, written independently of the codec: of the items (all
    but the last n % 8), plane 8j + b holds bit b of byte j of each item,
    item i in bit i % 8 of the plane's byte i // 8; the rest follows unchanged."""
    b = np.frombuffer(raw(data), dtype="u1")
    m8 = len(b) // k // 8 * 8
    bits = np.unpackbits(b[:m8 * k].reshape(m8, k, 1), axis=2, bitorder="little")  # item, byte, bit
    planes = bits.transpose(1, 2, 0)  # byte, bit, item
    return np.packbits(planes, axis=2, bitorder="little").tobytes() + b[m8 * k:].tobytes()


def split_ext(chunk):
    """(item size, shuffle kind, dictionary id, frame) of a chunk of layout 0x82."""
    chunk = bytes(chunk)
    assert chunk[:2] == b"\xcc\x82"
    assert int.from_bytes(chunk[-4:], "little") == zlib.crc32(chunk[:-4])
    return (int.from_bytes(chunk[2:6], "little"), chunk[6], int.from_bytes(chunk[7:11], "little"),
            chunk[11:-4])


def layout_of(chunk):
    """("none" | "byte" | "bit", item size, dictionary id) of a checked chunk of either layout."""
    if chunk[1] == 0x81:
        k, _ = split(chunk)
        return ("byte" if k > 1 else "none"), k, 0
    k, kind, dict_id, _ = split_ext(chunk)
    return ("bit" if kind == 1 else "byte" if k > 1 else "none"), k, dict_id


def sample(dtype, shape, seed=0):
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    dt = np.dtype(dtype)
    if dt.kind == "U" or dt.kind == "S":
        words = np.array(["alpha", "be", "gamma", "", "delta!"] + (["é"] if dt.kind == "U" else []))
        a = words[rng.integers(0, len(words), n)].astype(dt)
    elif dt.names:
        a = np.zeros(n, dt)
        a["t"] = np.cumsum(rng.normal(size=n))
        a["n"] = rng.integers(-300, 300, n)
        a["c"] = b"ab"
    else:
        a = (np.cumsum(rng.integers(-40, 40, n)) % 250).astype(dt)
    return a.reshape(shape)


@pytest.mark.parametrize("dtype, size", [
    ("u1", 1), ("?", 1), ("<i2", 2), (">i4", 4), ("<f8", 8), ("<c16", 16),
    ("<M8[s]", 8), ("U7", 4), ("S5", 1), (STRUCT, STRUCT.itemsize), ("O", 1),
])
def test_shuffle_size_by_data_type(dtype, size):
    assert shuffle_size(np.dtype(dtype)) == size


@pytest.mark.parametrize("dtype", ["u1", "<i2", "<i4", "<f8", "U7", "S5", STRUCT])
@pytest.mark.parametrize("shuffle", [True, False])
@pytest.mark.parametrize("level", [1, 9])
def test_numcodecs_round_trips(dtype, shuffle, level):
    codec = Rux(level, shuffle)
    for shape in [(0,), (1,), (2,), (37,), (3, 0), (50, 33), (300, 400)]:
        a = sample(dtype, shape)
        encoded = codec.encode(a)
        k, frame = split(encoded)
        unit = shuffle_size(a.dtype) if shuffle else 1
        # The trial may keep a chunk unshuffled; it never shuffles by another size.
        assert k in {unit if a.nbytes >= 2 * unit else 1, 1}
        assert rux.decompress(frame) == shuffled(a, k)
        assert raw(codec.decode(encoded)) == a.tobytes()
        out = np.empty_like(a)
        assert codec.decode(encoded, out=out) is out and np.array_equal(out, a)
        buffer = bytearray(a.nbytes)
        assert codec.decode(encoded, out=buffer) is buffer and buffer == a.tobytes()


def test_memory_order_is_kept_and_large_item_sizes_shuffle():
    wide = np.zeros(50, [("t", "<f8", (20,)), ("c", "S3")])  # 163-byte records
    wide["t"] = np.arange(1000).reshape(50, 20) / 7
    wide["c"] = b"abc"
    for a in [np.asfortranarray(sample("<i2", (40, 30))), wide, sample(STRUCT, (9, 4))]:
        encoded = Rux(1).encode(a)
        k, frame = split(encoded)
        assert k == a.dtype.itemsize and rux.decompress(frame) == shuffled(a.tobytes(order="A"), k)
        out = np.zeros_like(a)  # same memory order as a
        Rux().decode(encoded, out=out)
        assert np.array_equal(out, a)


@pytest.mark.parametrize("data", [b"", b"x", b"abcdefg", b"\xcc\x81" + bytes(20), bytes(range(256)) * 9,
                                  bytes(range(251)) * 1000 + b"tail"])
@pytest.mark.parametrize("k", [1, 2, 3, 4, 5, 8, 16, 100, 1000])
def test_chunk_of_any_length_round_trips_whatever_the_item_size(data, k):
    encoded = encode_chunk(data, 1, k)
    size, frame = split(encoded)
    assert size == (k if len(data) >= 2 * k else 1)
    assert rux.decompress(frame) == shuffled(data, size)
    assert raw(decode_chunk(encoded)) == data
    assert raw(decode_chunk(memoryview(encoded))) == data


def test_numcodecs_finds_the_codec_by_id(tmp_path):
    out = run_fresh("""
        import numcodecs, zlib
        untouched()
        codec = numcodecs.get_codec({"id": "rux", "level": 9})
        data = (np.arange(5000, dtype="<u2") % 300).tobytes()
        encoded = codec.encode(data)
        import rux
        assert encoded[6:-4] == rux.compress(data, 9)
        assert bytes(codec.decode(encoded)) == data
        print(type(codec).__module__, type(codec).__name__, codec.get_config())
    """, tmp_path)
    assert out.split(maxsplit=2) == ["ruxfile.numcodecs", "Rux",
                                     "{'id': 'rux', 'level': 9, 'shuffle': True}\n"]


def test_numcodecs_configuration_and_bytes_inputs():
    for config in [{"id": "rux", "level": 4}, {"id": "rux", "level": 1, "shuffle": False}]:
        codec = numcodecs.get_codec(config)
        assert isinstance(codec, Rux)
        assert codec.get_config() == {"shuffle": True, **config}
        assert numcodecs.get_codec(codec.get_config()) == codec
    assert repr(Rux(9, False)) == "Rux(level=9, shuffle=False)"
    # Bytes-like inputs have no data type: their chunks are never shuffled.
    for data in [DATA.tobytes(), memoryview(DATA)]:
        k, frame = split(Rux(9).encode(data))
        assert k == 1 and rux.decompress(frame) == DATA.tobytes()
    k, frame = split(Rux(9).encode(DATA))
    assert k == 4 and rux.decompress(frame) == shuffled(DATA, 4)


def fixture_arrays():
    """The arrays whose chunks tests/python/data/codec_chunks_1.12.json holds, as
    the codec of release 1.12 wrote them (exact arithmetic only: the same on every machine)."""
    i = np.arange(3000)
    return {
        "u1": (i * 7 % 251).astype("u1"),
        "<i2": ((i * i) % 30011 - 15000).astype("<i2"),
        ">i4": (i // 3 * 1001).astype(">i4"),
        "<i8": (1_700_000_000_000 + i * 1000 + (i * 37) % 11).astype("<i8"),
        "<f4": ((2000 + 37 * ((i // 40) % 9) + (i * 7919) % 13) / 100).astype("<f4"),
        "<f8": np.sqrt(i).astype("<f8"),
        "<c8": (i + 1j * i[::-1]).astype("<c8"),
        "U5": np.array(["ab", "cde", "", "fghij", "é"])[i % 5].astype("U5"),
        "S3": np.array([b"ab", b"cd", b"efg"])[i % 3].astype("S3"),
        "rec": np.rec.fromarrays([i / 3.0, (i % 100).astype("<i2"), np.full(3000, b"xy", "S3")],
                                 names="t,n,c").astype([("t", "<f8"), ("n", "<i2"), ("c", "S3")]),
    }


def test_chunks_written_by_release_1_12_read_back_and_encode_to_the_same_bytes():
    cases = json.loads((Path(__file__).parent / "data" / "codec_chunks_1.12.json").read_text())["cases"]
    arrays = fixture_arrays()
    kept_unshuffled = 0
    for case in cases:
        a = arrays[case["array"]][:case["n"]]
        old = bytes.fromhex(case["chunk"])
        codec = Rux(case["level"], case["shuffle"])
        assert raw(codec.decode(old)) == a.tobytes(), case
        out = np.zeros_like(a)
        codec.decode(old, out=out)
        assert out.tobytes() == a.tobytes(), case
        k, _ = split(old)
        # Shuffled by the same item size, a chunk is the same bytes as 1.12 wrote.
        assert encode_chunk(a, case["level"], k) == old, case
        new = codec.encode(a)
        if new != old:
            # Only the trial's choice may differ: it kept the chunk unshuffled, and smaller.
            assert case["shuffle"] and split(new)[0] == 1 < k and len(new) < len(old), case
            kept_unshuffled += 1
    assert len(cases) == 160 and kept_unshuffled < 20


def sensor(n, seed=5):
    """Float32 readings of a smooth curve plus noise, rounded to 0.01: the
    array that compresses better unshuffled."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return np.round(20 + 5 * np.sin(t / 5000) + rng.normal(0, 0.05, n), 2).astype("<f4")


def timestamps(n, seed=6):
    rng = np.random.default_rng(seed)
    return (1_700_000_000_000_000_000 + np.cumsum(1_000_000 + rng.integers(-2000, 2001, n))).astype("<i8")


@pytest.mark.parametrize("level", [1, 9])
@pytest.mark.parametrize("make, n, best_k", [
    (sensor, 1 << 20, 1), (sensor, 3000, 1),            # a large chunk by pieces, a small one whole
    (timestamps, 1 << 19, 8), (timestamps, 3000, 8),
])
def test_the_shuffle_is_chosen_per_chunk(level, make, n, best_k):
    a = make(n)
    unit = shuffle_size(a.dtype)
    sizes = {k: len(encode_chunk(a, level, k)) for k in (1, unit)}
    assert min(sizes, key=sizes.get) == best_k  # the data is what the case says
    encoded = Rux(level).encode(a)
    assert split(encoded)[0] == best_k and len(encoded) == sizes[best_k]
    assert np.array_equal(np.frombuffer(Rux().decode(encoded), a.dtype), a)
    # Without shuffle nothing is tried: the chunk is never shuffled.
    assert split(Rux(level, False).encode(a))[0] == 1


@pytest.mark.parametrize("shuffle", [True, False])
def test_encode_and_decode_release_the_lock(shuffle):
    a = np.tile(timestamps(1 << 18), 16)  # 32 MiB
    encoded = Rux(9, shuffle).encode(a[: 1 << 18])
    big = Rux(1, shuffle).encode(a)
    out = np.empty_like(a)
    for call in [lambda: Rux(1, shuffle).encode(a), lambda: Rux().decode(big),
                 lambda: Rux().decode(big, out=out), lambda: Rux(9, shuffle).encode(a[: 1 << 18])]:
        assert progress_during(call) > 1000
    assert np.array_equal(out, a) and raw(Rux().decode(encoded)) == a[: 1 << 18].tobytes()


def test_chunks_encode_alike_after_incompressible_and_compressible_ones():
    # A thread writes a chunk into its own buffer, or straight into the result
    # after a chunk that hardly compressed: the bytes are the same either way.
    noise = np.random.default_rng(3).integers(0, 256, 1 << 20, dtype="u1")
    ramp = np.arange(1 << 18, dtype="<i4")
    order = [noise, ramp, noise, noise, ramp, ramp]
    encoded = [Rux(1).encode(a) for a in order]
    for a, e in zip(order, encoded):
        k, frame = split(e)
        assert rux.decompress(frame) == shuffled(a, k)
    assert encoded[0] == encoded[2] == encoded[3] and encoded[1] == encoded[4] == encoded[5]


def test_threads_share_nothing_but_give_the_results_of_one_thread():
    from concurrent.futures import ThreadPoolExecutor

    arrays = [sensor(70_000, s) for s in range(4)] + [timestamps(40_000, s) for s in range(4)]
    arrays += [sample(d, (200, 300), s) for d in ("<i2", "U7", STRUCT) for s in range(3)]
    jobs = [(level, shuffle, a) for level in (1, 9) for shuffle in (True, "bit") for a in arrays] * 3
    expected = {(level, shuffle, id(a)): Rux(level, shuffle).encode(a) for level, shuffle, a in jobs}
    assert any(layout_of(e)[0] == "bit" for e in expected.values())
    with ThreadPoolExecutor(8) as pool:
        encoded = list(pool.map(lambda job: Rux(job[0], job[1]).encode(job[2]), jobs))
        decoded = list(pool.map(Rux().decode, encoded))
    for (level, shuffle, a), e, d in zip(jobs, encoded, decoded):
        assert e == expected[(level, shuffle, id(a))] and raw(d) == a.tobytes()


def test_numcodecs_takes_numpy_scalars_and_names_the_types_it_refuses():
    codec = Rux(level=np.int64(5), shuffle=np.True_)
    assert codec == Rux(5, True) and codec.get_config() == {"id": "rux", "level": 5, "shuffle": True}
    assert type(codec.level) is int and type(codec.shuffle) is bool
    assert json.loads(json.dumps(codec.get_config())) == codec.get_config()
    assert Rux(np.uint8(9), np.False_).get_config() == {"id": "rux", "level": 9, "shuffle": False}
    with pytest.raises(ValueError, match="between 1 and 9, not 10"):
        Rux(np.int32(10))
    for bad, name in [(5.0, "float"), (np.float64(5), "numpy.float64"), (True, "bool"), ("5", "str")]:
        with pytest.raises(TypeError, match=rf"level must be an int, not {name}$"):
            Rux(level=bad)
    for bad, name in [(1, "int"), (np.int64(1), "numpy.int64"), (None, "NoneType")]:
        with pytest.raises(TypeError, match=rf"shuffle must be a bool or 'bit', not {name}$"):
            Rux(shuffle=bad)


def test_chunks_over_max_buffer_size_raise_value_error():
    assert Rux.max_buffer_size == MAX_BUFFER_SIZE == 2**31 - 1
    codec = Rux()
    encoded = codec.encode(DATA)
    codec.max_buffer_size = DATA.nbytes - 1
    with pytest.raises(ValueError, match=f"> {DATA.nbytes - 1} bytes"):
        codec.encode(DATA)
    with pytest.raises(ValueError, match="bytes"):
        codec.decode(b"x" * DATA.nbytes)
    codec.max_buffer_size = DATA.nbytes
    assert np.array_equal(np.frombuffer(codec.decode(codec.encode(DATA)), DATA.dtype), DATA.ravel())
    # The limit is the class's, as in numcodecs' codecs: no part of the configuration.
    assert Rux().get_config() == {"id": "rux", "level": 1, "shuffle": True}
    assert raw(Rux().decode(encoded)) == DATA.tobytes()


@pytest.mark.slow
def test_a_chunk_of_2_gib_raises_value_error_before_work():
    try:
        big = bytes(2**31)  # calloc'd: its zero pages are not touched unless read
    except (MemoryError, OverflowError):
        pytest.skip("cannot allocate 2 GiB")
    for call in [lambda: Rux().encode(big), lambda: Rux().encode(np.frombuffer(big, "u1")),
                 lambda: encode_chunk(big, 1, 1), lambda: Rux().decode(big)]:
        with pytest.raises(ValueError):
            call()


def test_numcodecs_refuses_bad_arguments():
    assert Rux().level == 1 and Rux().shuffle is True
    for bad in (0, 10, -1):
        with pytest.raises(ValueError):
            Rux(bad)
    with pytest.raises(TypeError):
        numcodecs.get_codec({"id": "rux", "level": "9"})
    for bad in (1, None, "yes"):
        with pytest.raises(TypeError):
            Rux(1, bad)
    encoded = Rux().encode(DATA)
    with pytest.raises(ValueError):
        Rux().decode(encoded, out=np.zeros(10, dtype="<i4"))  # too small for the chunk


def test_damaged_chunk_raises_before_out_is_written():
    encoded = bytearray(Rux(9).encode(DATA))
    encoded[len(encoded) // 2] ^= 0x10
    out = np.full_like(DATA, -1)
    with pytest.raises(rux.error, match="damaged"):
        Rux().decode(bytes(encoded), out=out)
    assert (out == -1).all()


def checked_header(k, frame):
    body = b"\xcc\x81" + k.to_bytes(4, "little") + frame
    return body + zlib.crc32(body).to_bytes(4, "little")


@pytest.mark.parametrize("chunk", [
    b"", b"\xcc", b"\xcc\x81\x01\x00\x00\x00\x00\x00\x00",     # too short for the layout
    b"\x00" * 30, b"\xf2" + bytes(20),                          # neither layout
    b"\xcc\x83" + checked_header(1, rux.compress(b"abc"))[2:],  # a later version
    checked_header(0, rux.compress(b"abcd")),                   # item size 0
    checked_header(1, rux.compress(b"abcd")[:-1]),              # truncated frame, valid check
    b"\xf0\x00\x00",                                            # truncated bare frame
])
def test_malformed_chunks_raise(chunk):
    with pytest.raises(rux.error):
        decode_chunk(chunk)


def test_bare_frames_of_the_earlier_layout_still_read():
    for level in (1, 9):
        for data in [b"", DATA.tobytes(), b"\xcc\x81" + bytes(30)]:
            assert raw(Rux().decode(rux.compress(data, level))) == data
            out = bytearray(len(data))
            Rux().decode(rux.compress(data, level), out=out)
            assert out == data


@pytest.mark.parametrize("tag", [0xF0, 0xF1])
def test_checked_chunk_is_never_read_as_a_bare_frame(tag):
    # A damaged tag that reads as a bare frame's method byte meets the version
    # byte, whose bit 7 makes the frame's length invalid.
    for data in [b"", b"abc" * 100, DATA]:
        encoded = bytearray(Rux(1).encode(data))
        encoded[0] = tag
        with pytest.raises(rux.error, match="Header error"):
            Rux().decode(bytes(encoded))


def damage_sweep(encoded, original, rng, flips, overwrites, dictionary=None):
    """Decodes damaged copies of `encoded`: every truncation, `flips` single-bit
    flips and `overwrites` single-byte overwrites. Returns the counts of copies
    that raised rux.error, decoded exactly, and decoded to wrong bytes."""
    outcomes = {"raised": 0, "exact": 0, "wrong": 0}

    def attempt(chunk):
        try:
            result = raw(decode_chunk(bytes(chunk), dictionary=dictionary))
        except rux.error:
            outcomes["raised"] += 1
            return
        outcomes["exact" if result == original else "wrong"] += 1

    for cut in range(len(encoded)):
        attempt(encoded[:cut])
    for _ in range(flips):
        chunk = bytearray(encoded)
        chunk[rng.randrange(len(chunk))] ^= 1 << rng.randrange(8)
        attempt(chunk)
    for _ in range(overwrites):
        chunk = bytearray(encoded)
        i = rng.randrange(len(chunk))
        chunk[i] = (chunk[i] + rng.randrange(1, 256)) % 256
        attempt(chunk)
    return outcomes


@pytest.mark.parametrize("level", [1, 9])
def test_damage_sweep_finds_no_silently_wrong_chunk(level):
    rng = random.Random(level)
    words = np.array("a damaged chunk must never decode to wrong cells".split() * 30)
    for a in [np.arange(16, dtype="u1"), (np.arange(600, dtype="<i4") * 37) % 1001,
              words.astype("U9"), words.astype("S9")]:
        encoded = Rux(level).encode(a)
        outcomes = damage_sweep(encoded, a.tobytes(), rng, flips=1000, overwrites=1000)
        # A CRC-32 catches every error within 32 consecutive bits, so each damaged copy raises.
        assert outcomes == {"raised": len(encoded) + 2000, "exact": 0, "wrong": 0}
    # Chunks of layout 0x82: bit-shuffled, and behind a dictionary.
    d = Dictionary(RECORDS[:1500])
    for a, encoded in [(timestamps(300), encode_chunk(timestamps(300), level, 8, bits=True)),
                       (np.frombuffer(RECORDS[2000:2600], "u1"), Rux(level, dictionary=d).encode(RECORDS[2000:2600]))]:
        assert encoded[:2] == b"\xcc\x82" and layout_of(encoded)[0] != "byte"
        outcomes = damage_sweep(encoded, a.tobytes(), rng, flips=1000, overwrites=1000, dictionary=d)
        assert outcomes == {"raised": len(encoded) + 2000, "exact": 0, "wrong": 0}
    # The sweep does find wrong data where there is no check: in a bare frame.
    data = np.arange(600, dtype="<i4").tobytes()
    assert damage_sweep(rux.compress(data, level), data, rng, flips=300, overwrites=300)["wrong"] > 0


def test_zarr_format_2_array_reads_back_in_a_new_process(tmp_path):
    run_fresh("""
        import numcodecs, zarr
        untouched()
        for name, data in arrays().items():
            z = zarr.open_array(f"{name}.zarr", mode="w", shape=data.shape, chunks=(64, 128),
                                dtype=data.dtype, zarr_format=2,
                                compressor=numcodecs.get_codec({"id": "rux", "level": 9}))
            z[:] = data
    """, tmp_path)
    meta = json.loads((tmp_path / "i4.zarr" / ".zarray").read_text())
    assert meta["compressor"] == {"id": "rux", "level": 9, "shuffle": True}
    k, frame = split((tmp_path / "i4.zarr" / "0.0").read_bytes())
    assert k == 4 and rux.decompress(frame) == shuffled(np.ascontiguousarray(DATA[:64, :128]), 4)
    out = run_fresh("""
        import zarr
        untouched()
        for name, data in arrays().items():
            z = zarr.open_array(f"{name}.zarr", mode="r")
            assert z.dtype == data.dtype and np.array_equal(z[:], data), name
        print("read", z[:].sum())
    """, tmp_path)
    assert out.startswith("read ")


@pytest.mark.skipif(not ZARR3, reason="Zarr format 3 needs zarr 3")
def test_zarr_format_3_codec_by_name_and_in_a_new_process(tmp_path):
    run_fresh("""
        import zarr, zarr.registry
        untouched()
        codec = zarr.registry.get_codec_class("rux")(level=9)
        assert codec.to_dict() == {"name": "rux", "configuration": {"level": 9, "shuffle": True}}
        for name, data in arrays().items():
            z = zarr.create_array(f"{name}.zarr", shape=data.shape, chunks=(64, 128),
                                  dtype=data.dtype, compressors=[codec])
            z[:] = data
    """, tmp_path)
    k, frame = split((tmp_path / "f8.zarr" / "c" / "0" / "0").read_bytes())
    assert k == 8
    k, frame = split((tmp_path / "U.zarr" / "c" / "0" / "0").read_bytes())
    assert k == 4
    out = run_fresh("""
        import zarr
        untouched()
        for name, data in arrays().items():
            z = zarr.open_array(f"{name}.zarr", mode="r")
            assert np.array_equal(z[:], data), name
        print(z.metadata.codecs[-1])
    """, tmp_path)
    assert out == "RuxCodec(level=9, shuffle=True)\n"


@pytest.mark.skipif(not ZARR3, reason="Zarr format 3 needs zarr 3")
def test_zarr_format_3_codec_in_process(tmp_path):
    from ruxfile.zarr import RuxCodec

    assert RuxCodec.from_dict({"name": "rux"}) == RuxCodec(level=1, shuffle=True)
    assert RuxCodec.from_dict({"name": "rux", "configuration": {"level": 4}}).level == 4
    assert RuxCodec.from_dict({"name": "rux", "configuration": {"shuffle": False}}).shuffle is False
    for bad in [{"level": 10}, {"level": 0}]:
        with pytest.raises(ValueError):
            RuxCodec(**bad)
    with pytest.raises(TypeError, match="shuffle must be a bool or 'bit', not int"):
        RuxCodec(shuffle=1)
    scalars = RuxCodec(level=np.int64(5), shuffle=np.False_)
    assert scalars == RuxCodec(level=5, shuffle=False)
    assert json.loads(json.dumps(scalars.to_dict())) == {"name": "rux", "configuration": {"level": 5, "shuffle": False}}
    assert RuxCodec.max_buffer_size == MAX_BUFFER_SIZE

    class Limited(RuxCodec):
        max_buffer_size = 1000

    small = zarr.create_array(str(tmp_path / "small.zarr"), shape=(1000,), chunks=(250,), dtype="<i4",
                              compressors=[Limited()])
    small[:250] = 1  # a chunk of exactly 1000 bytes
    with pytest.raises(ValueError, match="> 1000 bytes"):
        zarr.create_array(str(tmp_path / "big.zarr"), shape=(1000,), chunks=(251,), dtype="<i4",
                          compressors=[Limited()])[:] = 1
    with pytest.raises(ValueError):
        RuxCodec.from_dict({"name": "zstd", "configuration": {"level": 1}})
    path = tmp_path / "a.zarr"
    z = zarr.create_array(str(path), shape=DATA.shape, chunks=(100, 100), dtype=DATA.dtype,
                          compressors=[{"name": "rux", "configuration": {"level": 1}}])
    z[:] = DATA
    chunk_file = path / "c" / "1" / "2"
    chunk = chunk_file.read_bytes()
    k, frame = split(chunk)
    assert k == 4 and rux.decompress(frame) == shuffled(np.ascontiguousarray(DATA[100:200, 200:300]), 4)
    assert np.array_equal(zarr.open_array(str(path))[:], DATA)
    # Variable-length strings reach the codec as a byte stream of their own: not shuffled.
    words = np.array(["x" * (i % 9) for i in range(100)], dtype=object)
    s = zarr.create_array(str(tmp_path / "s.zarr"), shape=words.shape, chunks=(100,), dtype=str,
                          compressors=[RuxCodec()])
    s[:] = words
    assert split((tmp_path / "s.zarr" / "c" / "0").read_bytes())[0] == 1
    assert list(zarr.open_array(str(tmp_path / "s.zarr"))[:]) == list(words)
    for damaged in [chunk[:-3], chunk[:40] + bytes([chunk[40] ^ 4]) + chunk[41:]]:
        chunk_file.write_bytes(damaged)
        with pytest.raises(rux.error):
            zarr.open_array(str(path))[150, 250]


def rewrite_codec_config(meta_file, find, **changes):
    meta = json.loads(meta_file.read_text())
    find(meta).update(changes)
    meta_file.write_text(json.dumps(meta))


@pytest.mark.parametrize("zarr_format", [2, 3] if ZARR3 else [2])
def test_chunks_read_back_whatever_the_configuration_and_layout(tmp_path, zarr_format):
    """Item size lives in each chunk; bare frames of the earlier layout read beside checked ones."""
    path = tmp_path / "a.zarr"
    a = sample("<f8", (120, 90))
    if zarr_format == 2:
        z = zarr.open_array(str(path), mode="w", shape=a.shape, chunks=(60, 90), dtype=a.dtype,
                            zarr_format=2, compressor=Rux(1))
        meta_file, find = path / ".zarray", (lambda m: m["compressor"])
        old_chunk = path / "1.0"
    else:
        z = zarr.create_array(str(path), shape=a.shape, chunks=(60, 90), dtype=a.dtype,
                              compressors=[{"name": "rux", "configuration": {"level": 1}}])
        meta_file, find = path / "zarr.json", (lambda m: m["codecs"][-1]["configuration"])
        old_chunk = path / "c" / "1" / "0"
    z[:] = a
    # A chunk as written by the earlier codec: a bare frame of the unshuffled bytes.
    old_chunk.write_bytes(rux.compress(a[60:].tobytes(), 9))
    for changes in [{}, {"shuffle": False}, {"level": 9}]:
        rewrite_codec_config(meta_file, find, **changes)
        assert np.array_equal(zarr.open_array(str(path), mode="r")[:], a), changes


# --- the bit shuffle and preset dictionaries: chunks of layout 0x82 ---------------

RECORDS = b"".join(b'{"id":%d,"user":"u%03d","event":"%s","ts":%d,"ok":%s}' % (
    i, i * 7 % 300, [b"click", b"view", b"purchase", b"scroll"][i * 5 % 4], 1_700_000_000 + 17 * i,
    [b"true", b"false"][i % 3 == 0]) for i in range(400))


@pytest.mark.parametrize("k", [1, 2, 3, 4, 8, 16, 100])
@pytest.mark.parametrize("level", [1, 9])
def test_bit_shuffled_chunks_of_any_length_round_trip(k, level):
    rng = np.random.default_rng(k)
    # Lengths around the 8-item groups, the 128-item vector blocks, the blocks
    # of about 16 KiB of the table, and tails of fewer than k bytes.
    for items in [0, 1, 7, 8, 9, 127, 128, 129, 1000, 5000, 40_000]:
        for tail in {0, 1, k - 1}:
            data = (np.cumsum(rng.integers(-3, 4, items * k + tail)) % 256).astype("u1").tobytes()
            encoded = encode_chunk(data, level, k, bits=True)
            assert split_ext(encoded)[:3] == (k, 1, 0)
            assert rux.decompress(split_ext(encoded)[3]) == bit_shuffled(data, k), (items, tail)
            assert raw(decode_chunk(encoded)) == data
            out = bytearray(len(data))
            assert decode_chunk(encoded, out) is out and out == data


def test_layout_0x82_chunks_read_back_and_encode_to_the_same_bytes():
    """Chunks of tests/python/data/codec_chunks_0x82.json, as this release wrote
    them: bit-shuffled, behind a dictionary, and both (exact arithmetic only)."""
    fixture = json.loads((Path(__file__).parent / "data" / "codec_chunks_0x82.json").read_text())
    d = Dictionary(bytes.fromhex(fixture["dictionary"]))
    assert d.id == fixture["dictionary_id"]
    arrays = fixture_arrays()
    arrays["records"] = np.frombuffer(b"".join(
        b'{"id":%d,"user":"u%d","event":"%s","ok":%s}' % (j, j % 7, [b"click", b"view", b"buy"][j % 3],
                                                          [b"true", b"false"][j % 2]) for j in range(1000, 1040)), "u1")
    for case in fixture["cases"]:
        a = arrays[case["array"]][:case["n"]]
        chunk = bytes.fromhex(case["chunk"])
        dictionary = d if case["dictionary"] else None
        k, kind, dict_id, frame = split_ext(chunk)
        assert (k, kind, dict_id) == (case["itemsize"], int(case["bits"]), d.id if dictionary else 0), case
        assert raw(decode_chunk(chunk, dictionary=dictionary)) == a.tobytes(), case
        if not dictionary:
            assert rux.decompress(frame) == bit_shuffled(a, k), case
        assert encode_chunk(a, case["level"], k, bits=case["bits"], dictionary=dictionary) == chunk, case


def image(side, seed=7):
    """A smooth uint8 image plus noise: hardly compressible bytes, of which the bit shuffle finds some."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:side, 0:side]
    return np.clip(128 + 60 * np.sin(x / 17) * np.cos(y / 23) + rng.normal(0, 8, x.shape), 0, 255).astype("u1")


def best_layout(a, level, bits):
    """The smallest chunk among no shuffle, the byte shuffle and (with bits) the bit shuffle."""
    unit = shuffle_size(a.dtype)
    sizes = {"none": len(encode_chunk(a, level, 1))}
    if unit > 1:
        sizes["byte"] = len(encode_chunk(a, level, unit))
    if bits:
        sizes["bit"] = len(encode_chunk(a, level, unit, bits=True))
    return min(sizes, key=sizes.get), sizes


@pytest.mark.parametrize("level", [1, 9])
@pytest.mark.parametrize("make, n, best", [
    (sensor, 1 << 20, "none"), (sensor, 3000, "none"),     # a large chunk by pieces, a small one whole
    (timestamps, 1 << 19, "bit"), (timestamps, 3000, "bit"),
    (lambda n: sample("U7", (n,)), 40_000, "byte"), (image, 256, "bit"),
])
def test_the_bit_shuffle_is_taken_only_where_it_is_smallest(level, make, n, best):
    a = make(n)
    chosen, sizes = best_layout(a, level, True)
    assert chosen == best, sizes  # the data is what the case says
    encoded = Rux(level, "bit").encode(a)
    assert layout_of(encoded)[0] == best and len(encoded) == sizes[best]
    assert np.array_equal(np.frombuffer(Rux().decode(encoded), a.dtype), a.ravel())
    # Without "bit" the chunk is the one of the earlier layout, as before.
    earlier = Rux(level).encode(a)
    assert earlier[1] == 0x81 and layout_of(earlier)[0] == best_layout(a, level, False)[0]


def test_bit_shuffle_and_dictionary_in_the_numcodecs_configuration():
    d = Dictionary(RECORDS[:3000])
    codec = Rux(9, "bit", d)
    config = codec.get_config()
    assert config == {"id": "rux", "level": 9, "shuffle": "bit",
                      "dictionary": base64.b64encode(bytes(d)).decode()}
    assert json.loads(json.dumps(config)) == config
    again = numcodecs.get_codec(config)
    assert again == codec and again.dictionary == d and again.dictionary.id == d.id
    for same in [bytes(d), bytearray(bytes(d)), memoryview(bytes(d)), config["dictionary"]]:
        assert Rux(9, "bit", same) == codec
    assert repr(Rux(1, "bit")) == "Rux(level=1, shuffle='bit')"
    assert repr(codec) == f"Rux(level=9, shuffle='bit', dictionary={d!r})"
    # The codecs that never write layout 0x82 keep the configuration of earlier releases.
    assert Rux(1).get_config() == {"id": "rux", "level": 1, "shuffle": True}
    assert Rux(1, "bit") != Rux(1, True) and Rux(1, dictionary=d) != Rux(1)
    with pytest.raises(TypeError, match="shuffle must be a bool or 'bit', not str"):
        Rux(1, "bits")
    with pytest.raises(TypeError, match="dictionary must be"):
        Rux(1, dictionary=5)
    with pytest.raises(ValueError, match="base64"):
        Rux(1, dictionary="not base64!")


def test_chunks_behind_a_dictionary_name_it_and_decode_only_with_it():
    d, other = Dictionary(RECORDS[:4000]), Dictionary(RECORDS[:3999])
    records = np.frombuffer(RECORDS[4000:], "u1")
    table = np.array([RECORDS[i:i + 60] for i in range(4000, 9000, 60)], "S60")
    for level in (1, 9):
        for a in [records, table, timestamps(2000)]:
            encoded = Rux(level, "bit", d).encode(a)
            kind, k, dict_id = layout_of(encoded)
            assert dict_id == d.id and k == (8 if a.dtype == "<i8" else 1)
            assert raw(Rux(1, dictionary=d).decode(encoded)) == a.tobytes()
            out = np.empty_like(a)
            assert Rux(dictionary=bytes(d)).decode(encoded, out=out) is out and np.array_equal(out, a)
            with pytest.raises(rux.error, match=f"dictionary 0x{d.id:08X}, and this codec has none"):
                Rux().decode(encoded)
            with pytest.raises(rux.error, match=f"0x{d.id:08X}, not with this codec's \\(0x{other.id:08X}\\)"):
                Rux(dictionary=other).decode(encoded, out=out)
            assert np.array_equal(out, a)  # a refused chunk writes nothing
        # The dictionary is what makes small records compress.
        assert len(Rux(level, dictionary=d).encode(records[:300])) < 0.7 * len(Rux(level).encode(records[:300]))
    # Chunks without a dictionary read the same with one.
    plain = Rux(9).encode(records)
    assert raw(Rux(dictionary=d).decode(plain)) == records.tobytes()
    assert raw(Rux(dictionary=d).decode(rux.compress(RECORDS, 1))) == RECORDS


def checked_ext(k, kind, dict_id, frame):
    body = b"\xcc\x82" + k.to_bytes(4, "little") + bytes([kind]) + dict_id.to_bytes(4, "little") + frame
    return body + zlib.crc32(body).to_bytes(4, "little")


@pytest.mark.parametrize("chunk, message", [
    (b"\xcc\x82" + bytes(12), "not a rux codec chunk"),                               # too short for the layout
    (checked_ext(4, 2, 0, rux.compress(b"abcd" * 10)), "unknown shuffle 2"),
    (checked_ext(0, 1, 0, rux.compress(b"abcd" * 10)), "item size 0"),
    (checked_ext(4, 1, 0, rux.compress(b"abcd" * 10)[:-1]), "violation"),          # truncated frame, valid check
    (checked_ext(4, 1, 0, b"\xf0\x80" + bytes(10)), "Header error"),
    (checked_ext(1, 0, 7, rux.compress(b"abcd")), "dictionary 0x00000007"),
])
def test_malformed_layout_0x82_chunks_raise(chunk, message):
    with pytest.raises(rux.error, match=message):
        decode_chunk(chunk)


@pytest.mark.skipif(not ZARR3, reason="Zarr format 3 needs zarr 3")
def test_zarr_format_3_bit_shuffle_and_dictionary(tmp_path):
    from ruxfile.zarr import RuxCodec

    d = Dictionary(RECORDS[:3000])
    codec = RuxCodec(level=1, shuffle="bit", dictionary=d)
    assert codec.to_dict() == {"name": "rux", "configuration": {
        "level": 1, "shuffle": "bit", "dictionary": base64.b64encode(bytes(d)).decode()}}
    assert RuxCodec.from_dict(codec.to_dict()) == codec
    assert RuxCodec().to_dict() == {"name": "rux", "configuration": {"level": 1, "shuffle": True}}
    a = timestamps(20_000)
    path = tmp_path / "t.zarr"
    z = zarr.create_array(str(path), shape=a.shape, chunks=(5000,), dtype=a.dtype, compressors=[codec])
    z[:] = a
    assert layout_of((path / "c" / "1").read_bytes()) == ("bit", 8, d.id)
    assert np.array_equal(zarr.open_array(str(path), mode="r")[:], a)
    # Without the dictionary in the configuration the chunks refuse to decode.
    rewrite_codec_config(path / "zarr.json", lambda m: m["codecs"][-1]["configuration"], dictionary=None)
    with pytest.raises(rux.error, match="has none"):
        zarr.open_array(str(path), mode="r")[:]
