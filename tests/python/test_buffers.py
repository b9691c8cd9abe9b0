"""Objects other than bytes and str as data: which ones are taken, that they
give the results of their bytes, and that a call survives another thread
resizing or freeing the object's memory while the library works on it.

Each race runs in a child process (this file run as a script), so that a
crash on a freed buffer fails one test instead of the whole run.
"""
import array
import ctypes
import mmap
import os
import subprocess
import sys
import threading
import zlib

import pytest

import rux

try:
    import numpy as np
except ImportError:  # the races with numpy arrays are skipped
    np = None

needs_numpy = pytest.mark.skipif(np is None, reason="numpy is not installed")

MiB = 1 << 20


def signed32(v):
    return v - (1 << 32) if v >= 1 << 31 else v


SAMPLE = b"abcabcabd, exporters of all kinds " * 40


def ctypes_array(data):
    return (ctypes.c_char * len(data)).from_buffer_copy(data)


# Factories of objects holding the bytes given; the typed ones need a length
# that is a multiple of 8.
BYTE_EXPORTERS = [("ctypes char array", ctypes_array)]
TYPED_EXPORTERS = [
    ("ctypes uint32 array", lambda d: (ctypes.c_uint32 * (len(d) // 4)).from_buffer_copy(d)),
]
if np is not None:
    BYTE_EXPORTERS += [
        ("numpy uint8", lambda d: np.frombuffer(d, np.uint8).copy()),
        ("numpy read-only view of bytes", lambda d: np.frombuffer(d, np.uint8)),
        ("numpy over ctypes memory", lambda d: np.frombuffer(ctypes_array(d), np.uint8)),
    ]
    TYPED_EXPORTERS += [
        ("numpy int32 2-d", lambda d: np.frombuffer(d, np.int32).reshape(-1, 2).copy()),
        ("numpy float64", lambda d: np.frombuffer(d, np.float64).copy()),
    ]
ALL_EXPORTERS = BYTE_EXPORTERS + TYPED_EXPORTERS


def raw_bytes(obj):
    return memoryview(obj).tobytes()


@pytest.mark.parametrize("data", [SAMPLE, b""], ids=["sample", "empty"])
@pytest.mark.parametrize("make", [m for _, m in ALL_EXPORTERS], ids=[n for n, _ in ALL_EXPORTERS])
def test_exporters_compress_and_sum_as_their_bytes(make, data):
    obj = make(data)
    assert raw_bytes(obj) == data
    for level in (1, 9):
        packed = rux.compress(obj, level)
        assert packed == rux.compress(data, level)
        assert rux.compress(obj, level, 0) == packed[5:]
    assert rux.adler32(obj) == signed32(zlib.adler32(data))
    assert rux.adler32(obj, -7) == rux.adler32(data, -7)
    assert rux.crc32(obj) == signed32(zlib.crc32(data))


@pytest.mark.parametrize("make", [m for _, m in BYTE_EXPORTERS], ids=[n for n, _ in BYTE_EXPORTERS])
def test_exporters_decompress_and_optimize_as_their_bytes(make):
    packed = rux.compress(SAMPLE, 9)
    assert rux.decompress(make(packed)) == SAMPLE
    assert rux.decompress(make(packed[5:]), 0, len(SAMPLE) + 3) == SAMPLE
    assert rux.optimize(make(packed)) == rux.optimize(packed)
    for fn in (rux.decompress, rux.optimize):
        with pytest.raises(rux.error, match="^Header error - invalid compressed data$"):
            fn(make(b""))
    with pytest.raises(rux.error, match="^Compressed data violation -4$"):
        rux.decompress(make(b""), 0, 10)


def test_damaged_stream_in_an_exporter_fails_as_its_bytes_do():
    stream = bytearray(rux.compress(SAMPLE))
    stream[9] ^= 0x40
    stream[1:5] = (10).to_bytes(4, "big")
    with pytest.raises(rux.error) as from_bytes:
        rux.decompress(bytes(stream))
    with pytest.raises(rux.error) as from_ctypes:
        rux.decompress(ctypes_array(bytes(stream)))
    assert str(from_ctypes.value) == str(from_bytes.value)


def refused():
    """Objects that the module refuses, with the parser's message."""
    m = mmap.mmap(-1, 16)
    cases = [
        (bytearray(b"abc"), TypeError, "argument 1 must be read-only bytes-like object, not bytearray"),
        (memoryview(b"abc"), TypeError, "argument 1 must be read-only bytes-like object, not memoryview"),
        (array.array("b", b"abc"), TypeError, "argument 1 must be read-only bytes-like object, not array.array"),
        (m, TypeError, "argument 1 must be read-only bytes-like object, not mmap.mmap"),
        (12, TypeError, "a bytes-like object is required, not 'int'"),
        (None, TypeError, "a bytes-like object is required, not 'NoneType'"),
    ]
    if np is not None:
        cases.append((np.zeros(8, np.uint8)[::2], ValueError, "ndarray is not C-contiguous"))
    return cases


@pytest.mark.parametrize("fn", [rux.compress, rux.decompress, rux.optimize, rux.adler32, rux.crc32])
def test_refused_objects_keep_the_parsers_errors(fn):
    for obj, exc, message in refused():
        with pytest.raises(exc) as info:
            fn(obj)
        assert str(info.value) == message


# --- races -------------------------------------------------------------------

RACE_SIZE = 256 * MiB          # ctypes arrays, as large as a real user's
NUMPY_RACE_SIZE = 64 * MiB
RACE_DELAY = {"compress": 0.02, "decompress": 0.02, "adler32": 0.001}


def race_content(fn_name, size):
    """(what the exporter holds, what the call must return or decode to)."""
    if fn_name == "decompress":
        # Random 64 KiB blocks: no match at that distance for the fast
        # encoder, so the stream is as long as the data.
        data = os.urandom(1 << 16) * (size >> 16)
        return rux.compress(data), data
    # Mostly zeros with a random block in every MiB: fast for the best encoder.
    data = (os.urandom(4096) + bytes(MiB - 4096)) * (size // MiB)
    return data, data


def shrinkable_ctypes_array(content):
    """A ctypes array grown to hold content, which it can shrink again (an
    array cannot shrink below the size of its type)."""
    arr = (ctypes.c_char * 1)()
    ctypes.resize(arr, len(content))
    ctypes.memmove(arr, content, len(content))
    return arr


def make_exporter(scenario, content):
    """The object handed to the call and what the other thread does to it.
    Growing moves the memory (the old block is freed after a copy); shrinking
    frees it at once, or unmaps its tail."""
    n = len(content)
    if scenario == "ctypes-grow":
        arr = ctypes_array(content)
        return arr, lambda: ctypes.resize(arr, 2 * n)
    if scenario == "ctypes-shrink":
        arr = shrinkable_ctypes_array(content)
        return arr, lambda: ctypes.resize(arr, 32)
    if scenario == "numpy-grow":
        a = np.frombuffer(content, np.uint8).copy()
        return a, lambda: a.resize(2 * n, refcheck=False)
    if scenario == "numpy-shrink":
        a = np.frombuffer(content, np.uint8).copy()
        return a, lambda: a.resize(32, refcheck=False)
    if scenario == "numpy-view-of-shrunk":
        base = np.frombuffer(content, np.uint8).copy()
        return base[:], lambda: base.resize(32, refcheck=False)
    if scenario == "numpy-over-ctypes-shrink":
        arr = shrinkable_ctypes_array(content)
        return np.frombuffer(arr, np.uint8), lambda: ctypes.resize(arr, 32)
    if scenario == "numpy-owner-deleted":
        # An array over memory that it does not keep alive: the other thread
        # drops the last reference to the owner, which frees the memory.
        owner = [ctypes_array(content)]
        view = (ctypes.c_uint8 * n).from_address(ctypes.addressof(owner[0]))
        return np.ctypeslib.as_array(view), owner.clear
    raise ValueError(scenario)


def race_main(scenario, fn_name, size):
    content, expected = race_content(fn_name, int(size))
    obj, mutate = make_exporter(scenario, content)
    del content
    started = threading.Event()

    def other():
        started.wait()
        threading.Event().wait(RACE_DELAY[fn_name])
        mutate()

    t = threading.Thread(target=other)
    t.start()
    started.set()
    if fn_name == "compress":
        got = rux.compress(obj, 9)
    elif fn_name == "decompress":
        got = rux.decompress(obj)
    else:
        got = rux.adler32(obj)
    t.join()
    del obj
    if fn_name == "compress":
        assert rux.decompress(got) == expected, "compress gave a wrong stream"
    elif fn_name == "decompress":
        assert got == expected, "decompress gave wrong data"
    else:
        assert got == signed32(zlib.adler32(expected)), "adler32 gave a wrong value"
    print("race survived")


def run_race(scenario, fn_name, size):
    r = subprocess.run([sys.executable, __file__, scenario, fn_name, str(size)],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0 and "race survived" in r.stdout, (
        f"{fn_name} with {scenario}: exit status {r.returncode}\n{r.stderr[-3000:]}")


FUNCTIONS = ["compress", "decompress", "adler32"]


@pytest.mark.slow
@pytest.mark.parametrize("fn_name", FUNCTIONS)
@pytest.mark.parametrize("scenario", ["ctypes-grow", "ctypes-shrink"])
def test_ctypes_array_resized_during_the_call(scenario, fn_name):
    run_race(scenario, fn_name, RACE_SIZE)


@pytest.mark.slow
@needs_numpy
@pytest.mark.parametrize("fn_name", FUNCTIONS)
@pytest.mark.parametrize("scenario", ["numpy-grow", "numpy-shrink", "numpy-view-of-shrunk",
                                      "numpy-over-ctypes-shrink", "numpy-owner-deleted"])
def test_numpy_memory_resized_or_freed_during_the_call(scenario, fn_name):
    run_race(scenario, fn_name, NUMPY_RACE_SIZE)


if __name__ == "__main__":
    race_main(*sys.argv[1:])
