"""The module's face: attributes, exception type, method table, docstrings,
argument handling and the 2**31 - 1 length limit."""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import rux

FUNCTIONS = ["adler32", "compress", "crc32", "decompress", "optimize"]


def test_attributes_have_their_types_and_values():
    assert rux.RUX_VERSION == 8352 and type(rux.RUX_VERSION) is int
    assert rux.__version__ == b"1.12"
    assert rux.RUX_VERSION_STRING == b"2.10"
    assert rux.RUX_VERSION_DATE == b"Mar 01 2017"
    assert isinstance(rux.__author__, bytes) and rux.__author__


def test_error_type():
    assert issubclass(rux.error, Exception)
    assert rux.error.__module__ == "rux" and rux.error.__name__ == "error"
    assert rux.error.__bases__ == (Exception,)


def test_method_table_lists_exactly_the_five_functions():
    public = sorted(n for n in dir(rux) if callable(getattr(rux, n)) and n != "error")
    assert public == FUNCTIONS
    assert rux.__doc__ == "Python bindings for the RUX data compression library"


DOCSTRINGS = {
    "adler32": [
        "adler32(string) -- Compute an Adler-32 checksum of string, using a default starting value, and returning an integer value.",
        "adler32(string, value) -- Compute an Adler-32 checksum of string, using the starting value provided, and returning an integer value",
    ],
    "compress": [
        "compress(string[,level[,header]]) -- Compress string, returning a string containing compressed data.",
        "level  - Set compression level of either 1 (default) or 9.",
        "header - Include metadata header for decompression in the output (default: True).",
    ],
    "crc32": [
        "crc32(string) -- Compute a CRC-32 checksum of string, using a default starting value, and returning an integer value.",
        "crc32(string, value) -- Compute a CRC-32 checksum of string, using the starting value provided, and returning an integer value.",
    ],
    "decompress": [
        "decompress(string[,header[,buflen]]) -- Decompress the data in string, returning a string containing the decompressed data.",
        "header - Metadata header is included in input (default: True).",
        "buflen - If header is False, a buffer length in bytes must be given that will fit the output.",
    ],
    "optimize": [
        "optimize(string[,header[,buflen]]) -- Optimize the representation of the compressed data, returning a string containing the compressed data.",
        "header - Metadata header is included in input (default: True).",
        "buflen - If header is False, a buffer length in bytes must be given that will fit the input/output.",
    ],
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstrings(name):
    assert getattr(rux, name).__doc__ == "".join(line + "\n" for line in DOCSTRINGS[name])


@pytest.mark.parametrize("name", FUNCTIONS)
def test_no_keyword_arguments(name):
    with pytest.raises(TypeError):
        getattr(rux, name)(string=b"")


@pytest.mark.parametrize(
    "call",
    [
        lambda: rux.compress(),
        lambda: rux.compress(123),
        lambda: rux.compress(b"a", 1, 1, 1),
        lambda: rux.compress(b"a", "9"),
        lambda: rux.decompress(None),
        lambda: rux.optimize(b"", 0, 2**31),
        lambda: rux.crc32(b"a", 1.5),
    ],
)
def test_arguments_that_do_not_fit_raise_the_parsers_error(call):
    with pytest.raises((TypeError, OverflowError)):
        call()


def test_int_options_are_signed_32_bit():
    with pytest.raises(OverflowError):
        rux.compress(b"a", 2**31)
    with pytest.raises(OverflowError):
        rux.decompress(b"\x11\x00\x00", 0, -(2**31) - 1)


@pytest.mark.slow
@pytest.mark.parametrize(
    "call",
    [
        lambda b: rux.compress(b),
        lambda b: rux.compress(b, 9),
        lambda b: rux.decompress(b),
        lambda b: rux.decompress(b, 0, 10),
        lambda b: rux.optimize(b),
        lambda b: rux.optimize(b, 0, 10),
        lambda b: rux.adler32(b),
        lambda b: rux.crc32(b),
    ],
)
def test_data_longer_than_2_31_minus_1_is_refused_before_work(call):
    # bytes(n) comes from calloc: its zero pages are not touched unless read.
    try:
        big = bytes(2**31)
    except MemoryError:
        pytest.skip("cannot allocate 2 GiB")
    except OverflowError:
        # 32-bit Python: no object can be that long, so no call gets one.
        assert sys.maxsize < 2**32
        pytest.skip("no object of 2**31 bytes on 32-bit Python")
    with pytest.raises(OverflowError):
        call(big)


def test_str_is_used_as_its_utf8_encoding():
    text = "grüße, 世界 " * 50
    packed = rux.compress(text)
    assert rux.decompress(packed) == text.encode("utf-8")
    assert int.from_bytes(packed[1:5], "big") == len(text.encode("utf-8"))


def test_only_str_and_objects_without_buffer_release_are_accepted():
    # The "s#" unit takes str and read-only buffers such as bytes; objects
    # whose buffers must be released (bytearray, memoryview, mmap) are not.
    for obj in (bytearray(b"abc"), memoryview(b"abc")):
        with pytest.raises(TypeError):
            rux.compress(obj)
        with pytest.raises(TypeError):
            rux.crc32(obj)


IS_32_BIT = sys.maxsize < 2**32
HEADER_ERROR = "^Header error - invalid compressed data$"


@pytest.mark.parametrize("length", [2147483631, 2147483640, 2147483647])
def test_frame_length_that_no_bytes_object_holds_is_a_header_error_on_32_bit(length):
    # On 32-bit Python the largest bytes object is 2147483630 bytes; on 64-bit
    # such a header is fine and the empty stream behind it is what fails.
    frame = b"\xf0" + length.to_bytes(4, "big") + b"\x11\x00\x00"
    if IS_32_BIT:
        with pytest.raises(rux.error, match=HEADER_ERROR):
            rux.decompress(frame)
    else:
        try:
            rux.decompress(frame)
        except MemoryError:
            pytest.skip("cannot allocate 2 GiB")
        except rux.error as e:
            assert str(e) == "Compressed data violation 0"
        else:
            raise AssertionError("an empty stream decoded to 2 GiB")


@pytest.mark.slow
@pytest.mark.skipif(not IS_32_BIT, reason="64-bit Python holds any compressed form")
@pytest.mark.parametrize("level", [1, 9])
def test_data_whose_bound_no_bytes_object_holds_is_refused_on_32_bit(level):
    # n + n/16 + 67 + 5 bytes pass the largest bytes object (2147483630 bytes)
    # from n = 2021160997 on.
    try:
        big = bytes(2021161100)
    except MemoryError:
        pytest.skip("cannot allocate 2 GB")
    with pytest.raises(OverflowError, match="^data too long for its compressed form on this platform$"):
        rux.compress(big, level)


ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("g++") is None or not (ROOT / "module" / "rux_module.cpp").exists(),
                    reason="needs g++ and the module's sources")
def test_failing_self_check_makes_the_import_raise_import_error(tmp_path):
    # The module built with every symbol hidden (as the package is) and a
    # self-check that fails: the interpreter must still find PyInit_rux, and
    # the import must raise ImportError saying why.
    failing = tmp_path / "failing.cpp"
    failing.write_text('#include "rux.h"\n'
                       'extern "C" rux_status rux_self_check_failing(void) { return status_error; }\n')
    target = tmp_path / ("rux" + sysconfig.get_config_var("EXT_SUFFIX"))
    lib = [p for p in sorted((ROOT / "lib").glob("*.cpp")) if p.name != "self_check.cpp"]
    sources = [ROOT / "module" / "rux_module.cpp", failing, *lib]
    build = subprocess.run(["g++", "-std=c++20", "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
                            "-Drux_self_check=rux_self_check_failing", "-I", str(ROOT / "lib"),
                            "-I", sysconfig.get_paths()["include"], *map(str, sources),
                            "-o", str(target)], capture_output=True, text=True, timeout=300)
    assert build.returncode == 0, build.stderr
    r = subprocess.run([sys.executable, "-c", "import rux"], capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": str(tmp_path)}, timeout=60)
    assert r.returncode == 1
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: rux cannot run on this machine: "
                           "the library's self-check failed (status -1)"), r.stderr
