"""The frame header test and decompress, with and without header."""
import re

import pytest
from samples import expanding_data

import rux

HEADER_ERROR = "Header error - invalid compressed data"
EMPTY_STREAM = b"\x11\x00\x00"


def frame(length, stream, method=0xF0):
    return bytes([method]) + length.to_bytes(4, "big") + stream


def violation(status):
    return re.escape(f"Compressed data violation {status}")


@pytest.mark.parametrize("method", [0xF0, 0xF1])
def test_empty_frame(method):
    assert rux.decompress(frame(0, EMPTY_STREAM, method)) == b""


@pytest.mark.parametrize(
    "data",
    [
        frame(0, EMPTY_STREAM, 0xF2),
        frame(0, EMPTY_STREAM, 0x00),
        frame(0, EMPTY_STREAM)[:7],
        b"",
        frame(2**31, EMPTY_STREAM),
        frame(2**32 - 1, EMPTY_STREAM),
        # the stream may be at most L + L/16 + 67 bytes long
        frame(0, EMPTY_STREAM + bytes(65)),
        frame(1000, EMPTY_STREAM + bytes(1000 + 62 + 67 - 3 + 1)),
    ],
)
def test_header_errors(data):
    with pytest.raises(rux.error, match=re.escape(HEADER_ERROR)):
        rux.decompress(data)


@pytest.mark.parametrize(
    "length, stream_len",
    [(0, 67), (0, 20), (1000, 1000 + 62 + 67), (2**31 - 1, 3)],
)
def test_streams_up_to_the_encoder_bound_pass_the_header_test(length, stream_len):
    # The header is accepted; the decoder then judges the stream.
    stream = EMPTY_STREAM + bytes(stream_len - 3)
    with pytest.raises(rux.error, match="Compressed data violation"):
        rux.decompress(frame(length, stream))


def test_expanding_compress_output_decompresses():
    # Both encoders' streams are longer than L + L/64 + 19 here.
    data = expanding_data(6000)
    for level in (1, 9):
        packed = rux.compress(data, level)
        assert len(packed) - 5 > len(data) + len(data) // 64 + 19
        assert rux.decompress(packed) == data
        assert rux.decompress(rux.optimize(packed)) == data


@pytest.mark.parametrize(
    "length, stream, status",
    [
        (5, EMPTY_STREAM, 0),  # decodes to fewer bytes than the header says
        (0, b"\x12A\x11\x00\x00", -5),  # decodes to more
        (1, b"\x12A\x11\x00\x00\x00", -8),  # a byte after the end marker
        (1, b"\x12A\x11\x00", -4),  # no complete end marker
        (4, b"\x15ABCD\x21\x20\x00\x11\x00\x00", -6),  # distance past the start
    ],
)
def test_violations_with_header(length, stream, status):
    with pytest.raises(rux.error, match=violation(status) + "$"):
        rux.decompress(frame(length, stream))


def test_headerless():
    stream = rux.compress(b"hello hello hello hello hello hello", 9, 0)
    assert rux.decompress(stream, 0, 35) == b"hello hello hello hello hello hello"
    assert rux.decompress(stream, 0, 1000) == b"hello hello hello hello hello hello"
    with pytest.raises(rux.error, match=violation(-5)):
        rux.decompress(stream, 0, 34)
    assert rux.decompress(EMPTY_STREAM, 0, 0) == b""
    with pytest.raises(rux.error, match=violation(-4)):
        rux.decompress(b"", 0, 0)
    with pytest.raises(rux.error, match=violation(-8)):
        rux.decompress(EMPTY_STREAM + b"\x00", 0, 10)


@pytest.mark.parametrize("args", [(0,), (0, -1), (0, -100)])
def test_headerless_needs_buflen(args):
    with pytest.raises(rux.error, match="^Argument buflen required for headerless decompression$"):
        rux.decompress(EMPTY_STREAM, *args)


def test_buflen_is_ignored_with_header():
    assert rux.decompress(frame(1, b"\x12A\x11\x00\x00"), 1, 0) == b"A"
    assert rux.decompress(frame(1, b"\x12A\x11\x00\x00"), 7, -1) == b"A"


def test_str_argument_is_its_utf8_encoding():
    assert rux.decompress("\x11\x00\x00", 0, 0) == b""
    with pytest.raises(rux.error, match=violation(-8)):
        # U+00E9 is two bytes in UTF-8
        rux.decompress("\x11\x00\x00\u00e9", 0, 0)


def test_huge_claimed_length_over_tiny_stream_fails_fast():
    with pytest.raises(rux.error, match=violation(0)):
        rux.decompress(frame(2**31 - 1, EMPTY_STREAM))
