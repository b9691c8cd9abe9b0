"""adler32 and crc32: defaults, empty input, signed 32-bit results, the range
of starting values, str input, continuation, and agreement with zlib."""
import random
import threading
import zlib

import pytest
from hypothesis import given, settings, strategies as st

import rux

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
MOD = 65521


def signed(v):
    v &= 0xFFFFFFFF
    return v - 2**32 if v >= 2**31 else v


def adler_by_the_rule(value, data):
    """Adler-32 as the library defines it: the halves of the starting value
    are taken unreduced and both sums are reduced at the end of every block
    of 5552 bytes (and of the last, shorter one)."""
    value &= 0xFFFFFFFF
    s1, s2 = value & 0xFFFF, value >> 16
    for start in range(0, len(data), 5552):
        for b in data[start:start + 5552]:
            s1 += b
            s2 += s1
        assert s2 < 2**32  # the block length keeps the 32-bit sums exact
        s1 %= MOD
        s2 %= MOD
    return signed(s2 << 16 | s1)


def zlib_crc(data, value=0):
    return signed(zlib.crc32(data, value & 0xFFFFFFFF))


def zlib_adler(data, value=1):
    return signed(zlib.adler32(data, value & 0xFFFFFFFF))


@pytest.mark.parametrize("call, expected", [
    (lambda: rux.crc32(b""), 0),
    (lambda: rux.adler32(b""), 1),
    (lambda: rux.crc32(b"", 5), 5),
    (lambda: rux.crc32(b"", -1), -1),
    (lambda: rux.crc32(b"abc"), 891568578),
    (lambda: rux.crc32(b"a"), -390611389),
    (lambda: rux.crc32(b"bc", -390611389), 891568578),
    (lambda: rux.adler32(b"abc"), 38600999),
    (lambda: rux.adler32(b"\xff" * 300), -1190188316),
    # Empty input runs nothing, so nothing is reduced.
    (lambda: rux.adler32(b"", -1), -1),
    (lambda: rux.adler32(b"", INT32_MAX), INT32_MAX),
    (lambda: rux.adler32(b"", INT32_MIN), INT32_MIN),
    # From 0xFFFFFFF0: s1 = 65520, s2 = 65535 + 65520 = 2 * 65521 + 13.
    (lambda: rux.adler32(b"\0", signed(0xFFFFFFF0)), 0x000DFFF0),
])
def test_known_values(call, expected):
    assert call() == expected


@pytest.mark.parametrize("fn", [rux.adler32, rux.crc32])
def test_str_is_checksummed_as_utf8(fn):
    for text in ["abc", "", "h\u00e9llo w\u00f6rld \u20ac \U0001F600" * 50]:
        assert fn(text) == fn(text.encode("utf-8"))
        assert fn(text, 12345) == fn(text.encode("utf-8"), 12345)


@pytest.mark.parametrize("fn", [rux.adler32, rux.crc32])
def test_starting_value_range(fn):
    for value in (INT32_MIN, -1, 0, INT32_MAX):
        assert INT32_MIN <= fn(b"data", value) <= INT32_MAX
    for value in (2**31, 2**32, -(2**31) - 1, 2**64):
        for data in (b"", b"data"):
            with pytest.raises(OverflowError):
                fn(data, value)


@pytest.mark.parametrize("fn", [rux.adler32, rux.crc32])
@pytest.mark.parametrize("args", [
    (), (b"a", 1, 2), (None,), (12,), (b"a", 1.0), (b"a", None), (b"a", "1"),
    (bytearray(b"a"),),  # writable buffers are not accepted
])
def test_bad_arguments_raise_the_parsers_errors(fn, args):
    with pytest.raises(TypeError):
        fn(*args)


@pytest.mark.parametrize("fn", [rux.adler32, rux.crc32])
def test_no_keyword_arguments(fn):
    with pytest.raises(TypeError):
        fn(b"a", value=1)


@pytest.mark.parametrize("n", [1, 15, 16, 17, 63, 64, 255, 256, 1023, 1024, 5551, 5552,
                               5553, 11104, 65537, 1 << 20, (1 << 20) + 13])
def test_agrees_with_zlib_over_lengths(n):
    rng = random.Random(n)
    data = rng.randbytes(n)
    crc_start = rng.randrange(INT32_MIN, INT32_MAX + 1)
    adler_start = signed(rng.randrange(MOD) << 16 | rng.randrange(MOD))
    assert rux.crc32(data) == zlib_crc(data)
    assert rux.crc32(data, crc_start) == zlib_crc(data, crc_start)
    assert rux.adler32(data) == zlib_adler(data)
    assert rux.adler32(data, adler_start) == zlib_adler(data, adler_start)


# Starting values: any signed 32-bit value for CRC-32; for Adler-32 both
# halves below the modulus, the values that zlib also produces.
crc_values = st.integers(INT32_MIN, INT32_MAX)
adler_values = st.builds(lambda hi, lo: signed(hi << 16 | lo),
                         st.integers(0, MOD - 1), st.integers(0, MOD - 1))


@settings(max_examples=300, deadline=None)
@given(data=st.binary(max_size=20000), crc_start=crc_values, adler_start=adler_values,
       cut=st.integers(0, 20000))
def test_agrees_with_zlib_and_continues_across_any_split(data, crc_start, adler_start, cut):
    cut = min(cut, len(data))
    head, tail = data[:cut], data[cut:]
    crc = rux.crc32(data, crc_start)
    adler = rux.adler32(data, adler_start)
    assert crc == zlib_crc(data, crc_start)
    assert adler == zlib_adler(data, adler_start)
    assert rux.crc32(tail, rux.crc32(head, crc_start)) == crc
    assert rux.adler32(tail, rux.adler32(head, adler_start)) == adler


# Halves at or above the modulus are not reduced on entry, only at the end
# of the first block: the results follow the block rule, not zlib.
@pytest.mark.parametrize("start", [-1, signed(0xFFF1FFF1), signed(0xFFFF0000),
                                   0x0000FFFF, signed(0xFFF0FFFF)])
@pytest.mark.parametrize("n", [1, 16, 100, 5552, 5553, 11105])
def test_unreduced_starting_values_follow_the_block_rule(start, n):
    for data in (b"\xff" * n, random.Random(n).randbytes(n)):
        assert rux.adler32(data, start) == adler_by_the_rule(start, data)


@settings(max_examples=100, deadline=None)
@given(data=st.binary(min_size=1, max_size=6000),
       start=st.integers(INT32_MIN, INT32_MAX))
def test_any_starting_value_follows_the_block_rule(data, start):
    assert rux.adler32(data, start) == adler_by_the_rule(start, data)


def test_threads_get_the_same_results():
    rng = random.Random(7)
    buffers = [rng.randbytes(1 << 18) for _ in range(8)]
    expected = [(rux.adler32(b), rux.crc32(b)) for b in buffers]
    results = [None] * len(buffers)

    def work(i):
        for _ in range(5):
            results[i] = (rux.adler32(buffers[i]), rux.crc32(buffers[i]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(buffers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected
