"""compress: levels, the frame header, the output bound and round trips."""
import os
import random

import pytest
from hypothesis import given, settings, strategies as st
from samples import expanding_data

import rux


def bound(n):
    return n + n // 16 + 67


def test_empty_input():
    assert rux.compress(b"") == b"\xf0\x00\x00\x00\x00\x11\x00\x00"
    assert rux.compress(b"", 9) == b"\xf1\x00\x00\x00\x00\x11\x00\x00"
    assert rux.compress(b"", 1, 0) == b"\x11\x00\x00"
    assert rux.compress(b"", 9, 0) == b"\x11\x00\x00"


def test_single_byte():
    assert rux.compress(b"A") == b"\xf0\x00\x00\x00\x01\x12A\x11\x00\x00"


def test_every_level_but_1_selects_the_best_encoder():
    data = (b"the quick brown fox jumps over the lazy dog " * 40) + os.urandom(300)
    outputs = {level: rux.compress(data, level) for level in (0, 2, 5, 9, 100, -1, 2**31 - 1)}
    assert len(set(outputs.values())) == 1
    best = outputs[9]
    fast = rux.compress(data, 1)
    assert best[0] == 0xF1 and fast[0] == 0xF0
    assert fast != best


@pytest.mark.parametrize("level", [1, 9])
def test_header_holds_the_length_and_is_the_only_difference(level):
    data = b"abcdefgh" * 1000 + b"tail"
    with_header = rux.compress(data, level)
    bare = rux.compress(data, level, 0)
    assert with_header[5:] == bare
    assert int.from_bytes(with_header[1:5], "big") == len(data)
    assert rux.compress(data, level, 7) == with_header  # any non-zero header value


def _mixed(n, seed):
    rng = random.Random(seed)
    parts = []
    while sum(map(len, parts)) < n:
        kind = rng.randrange(4)
        if kind == 0:
            parts.append(rng.randbytes(rng.randrange(1, 200)))
        elif kind == 1:
            parts.append(bytes([rng.randrange(256)]) * rng.randrange(1, 3000))
        elif kind == 2:
            unit = rng.randbytes(rng.randrange(1, 12))
            parts.append(unit * rng.randrange(1, 300))
        else:
            parts.append(b"".join(rng.choice([b"the ", b"rux ", b"of ", b"data ", b"\n"]) for _ in range(100)))
    return b"".join(parts)[:n]


SAMPLES = {
    "random": os.urandom(100_000),
    "zeros": bytes(200_000),
    "text": b"".join(b"line %d of some text that repeats a little\n" % i for i in range(5000)),
    "mixed": _mixed(300_000, 1),
    "expanding": expanding_data(60_000),
    **{f"around-{n}": _mixed(n, n) for n in (49151, 49152, 49153, 49172, 49173, 51199, 51200, 98304 + 21)},
}


@pytest.mark.parametrize("name", sorted(SAMPLES))
@pytest.mark.parametrize("level", [1, 9])
def test_round_trip(name, level):
    data = SAMPLES[name]
    packed = rux.compress(data, level)
    assert len(packed) <= bound(len(data)) + 5
    assert rux.decompress(packed) == data
    bare = rux.compress(data, level, 0)
    assert rux.decompress(bare, 0, len(data)) == data
    assert rux.decompress(bare, 0, len(data) + 100) == data
    if data:
        with pytest.raises(rux.error, match="Compressed data violation -5"):
            rux.decompress(bare, 0, len(data) - 1)


@settings(max_examples=60, deadline=None)
@given(
    data=st.one_of(
        st.binary(max_size=2000),
        st.binary(min_size=1, max_size=16).flatmap(
            lambda unit: st.integers(1, 400_000 // len(unit)).map(lambda k: unit * k)
        ),
        st.integers(0, 300_000).flatmap(lambda n: st.integers(0, 2**32).map(lambda s: _mixed(n, s))),
    ),
    level=st.sampled_from([1, 9]),
)
def test_round_trip_property(data, level):
    packed = rux.compress(data, level)
    assert len(packed) <= bound(len(data)) + 5
    assert rux.decompress(packed) == data


@settings(max_examples=40, deadline=None)
@given(st.text(max_size=3000), st.sampled_from([1, 9]))
def test_str_round_trip(text, level):
    encoded = text.encode("utf-8")
    packed = rux.compress(text, level)
    assert int.from_bytes(packed[1:5], "big") == len(encoded)
    assert packed == rux.compress(encoded, level)
    assert rux.decompress(packed) == encoded
