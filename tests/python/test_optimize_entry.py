"""optimize: a rewritten copy of the same length that decodes the same."""
import os
import random
import re

import pytest

import rux

HEADER_ERROR = "Header error - invalid compressed data"
EMPTY_FRAME = b"\xf0\x00\x00\x00\x00\x11\x00\x00"


def violation(status):
    return "^" + re.escape(f"Compressed data violation {status}") + "$"


def _short_matches(n, seed):
    # Many repeats of 2 and 3 bytes between fresh bytes: streams full of the
    # short matches that the optimizer turns into literals.
    rng = random.Random(seed)
    out = bytearray(rng.randbytes(8))
    while len(out) < n:
        k = rng.choice([2, 2, 3, 3, 4, 9])
        d = rng.randrange(1, min(len(out), 3000) + 1)
        out += out[-d:][:k] if d >= k else bytes(out[-d:]) * k
        out += rng.randbytes(rng.randrange(0, 6))
    return bytes(out[:n])


SAMPLES = [
    b"",
    b"a",
    os.urandom(5000),
    b"abcabcabd" * 700,
    b"".join(b"%d," % i for i in range(20000)),
    _short_matches(50_000, 1),
    _short_matches(200_000, 2),
]


@pytest.mark.parametrize("level", [1, 9])
@pytest.mark.parametrize("index", range(len(SAMPLES)))
def test_keeps_length_and_decoded_bytes(level, index):
    data = SAMPLES[index]
    packed = rux.compress(data, level)
    once = rux.optimize(packed)
    assert len(once) == len(packed) and once[:5] == packed[:5]
    assert rux.decompress(once) == data
    twice = rux.optimize(once)
    assert len(twice) == len(packed)
    assert rux.decompress(twice) == data
    bare = packed[5:]
    assert rux.optimize(bare, 0, len(data)) == once[5:]


def test_short_matches_are_rewritten():
    data = _short_matches(50_000, 3)
    packed = rux.compress(data, 9)
    assert rux.optimize(packed) != packed


def test_caller_object_is_untouched():
    data = _short_matches(20_000, 4)
    packed = rux.compress(data, 9)
    copy = bytes(packed)
    rux.optimize(packed)
    assert packed == copy
    broken = packed[:-1] + b"\x01"
    saved = bytes(broken)
    with pytest.raises(rux.error):
        rux.optimize(broken)
    assert broken == saved


@pytest.mark.parametrize(
    "args, message",
    [
        ((EMPTY_FRAME[:7],), re.escape(HEADER_ERROR)),
        ((b"\xf2" + EMPTY_FRAME[1:],), re.escape(HEADER_ERROR)),
        ((b"\xf0\x80\x00\x00\x00\x11\x00\x00",), re.escape(HEADER_ERROR)),
        ((b"\xf0\x00\x00\x00\x05\x11\x00\x00",), violation(0)),
        ((b"\x11\x00\x00", 0), "^Argument buflen required for headerless optimization$"),
        ((b"\x11\x00\x00", 0, -1), "^Argument buflen required for headerless optimization$"),
        ((b"", 0, 0), violation(-7)),
        ((b"\x11\x00\x00\x00", 0, 10), violation(-8)),
        # a copy that does not fit the capacity is refused before it is made
        ((b"\x15ABCD\x11\x00\x00", 0, 0), violation(-5)),
        ((b"\x15ABCD\x11\x00\x00", 0, 3), violation(-5)),
    ],
)
def test_failures(args, message):
    with pytest.raises(rux.error, match=message):
        rux.optimize(*args)


def test_small_cases_that_succeed():
    assert rux.optimize(EMPTY_FRAME) == EMPTY_FRAME
    assert rux.optimize(b"\x11\x00\x00", 0, 0) == b"\x11\x00\x00"
    # without header a larger buflen is accepted and not compared
    assert rux.optimize(b"\x15ABCD\x11\x00\x00", 0, 100) == b"\x15ABCD\x11\x00\x00"
    # with header buflen has no effect
    frame = b"\xf1\x00\x00\x00\x04\x15ABCD\x11\x00\x00"
    assert rux.optimize(frame, 1, 0) == frame


def test_near_join_through_the_entry():
    before = bytes([0x02, 0x41, 0x42, 0x43, 0x44, 0x45, 0x40, 0x00, 0x01, 0x57, 0x58, 0x59, 0x5A, 0x11, 0x00, 0x00])
    after = bytes([0x09, 0x41, 0x42, 0x43, 0x44, 0x45, 0x45, 0x45, 0x45, 0x57, 0x58, 0x59, 0x5A, 0x11, 0x00, 0x00])
    assert rux.optimize(b"\xf0\x00\x00\x00\x0c" + before) == b"\xf0\x00\x00\x00\x0c" + after
    assert rux.decompress(after, 0, 12) == rux.decompress(before, 0, 12)
