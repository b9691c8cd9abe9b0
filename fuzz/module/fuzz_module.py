"""Fuzz target for the Python module: its five functions with arbitrary
arguments (atheris; fuzz/run.sh builds the module with the sanitizers and
runs this file).

Every call must either return or raise rux.error, TypeError or OverflowError;
MemoryError is accepted only where the input asks for an output of more than
MAX_BUFLEN bytes (a buflen up to 2**31 - 1 over a tiny stream is tried now
and then, and must come back without touching the whole buffer). Invariants checked on the way:
  - decompress(compress(x, level, header)) gives x back (headerless with any
    buflen of at least len(x); a smaller buflen fails with -5), the result is
    at most n + n/16 + 67 bytes plus the header, and the header holds the
    method byte of the level and n;
  - optimize keeps the length and the frame header, and what the stream
    decodes to;
  - decompress and optimize of arbitrary or damaged buffers fail only with
    rux.error, and a successful decompress with a header returns exactly the
    length that the header records;
  - adler32 and crc32 agree with zlib for starting values in the signed
    32-bit range (adler32 only when both halves of the value are reduced, as
    zlib's results always are), return an empty buffer's starting value
    unchanged, and refuse values outside that range with OverflowError;
  - a str argument behaves as its UTF-8 encoding;
  - integer arguments outside the signed 32-bit range raise OverflowError,
    wrong types and argument counts TypeError.
"""

import sys
import zlib

import atheris

import rux

MAX_BUFLEN = 1 << 20          # the usual cap for the buflen that the input picks
HUGE = (1 << 31) - 1          # the largest buflen there is, tried now and then
INT32 = (-(1 << 31), (1 << 31) - 1)

ALLOWED = (rux.error, TypeError, OverflowError)
LEVELS = (1, 9, 0, -1, 2, 5, 100, INT32[0], INT32[1])


def signed32(v):
    return v - (1 << 32) if v >= 1 << 31 else v


def bound(n):
    return n + n // 16 + 67


def violation(exc):
    """The status number of a "Compressed data violation %i" error, or None."""
    msg = str(exc)
    prefix = "Compressed data violation "
    return int(msg[len(prefix):]) if msg.startswith(prefix) else None


class Input:
    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)

    def int_in(self, lo, hi):
        return self.fdp.ConsumeIntInRange(lo, hi)

    def pick(self, seq):
        return seq[self.int_in(0, len(seq) - 1)]

    def rare(self):
        """True one time in 4096 (never once the input is used up)."""
        return self.int_in(0, 4095) == 4095

    def flag(self):
        return self.fdp.ConsumeBool()

    def int32(self):
        return self.int_in(*INT32)

    def small_or_any_int32(self):
        return self.int_in(-2, 2) if self.flag() else self.int32()

    def out_of_range(self):
        """An integer outside the signed 32-bit range."""
        if self.flag():
            return INT32[1] + self.int_in(1, 1 << 40)
        return INT32[0] - self.int_in(1, 1 << 70)

    def buflen(self):
        """Mostly within MAX_BUFLEN; one time in 4096 anything up to HUGE
        (such calls take a while under AddressSanitizer, which marks every
        byte of the big buffer when it is freed)."""
        kind = self.int_in(0, 4095)  # 0 once the input is used up
        if kind < 3456:
            return self.int_in(0, 4096)
        if kind < 3968:
            return self.int_in(0, MAX_BUFLEN)
        if kind < 4095:
            return self.int_in(INT32[0], -1)
        return self.pick((HUGE, HUGE - 1, self.int_in(MAX_BUFLEN, HUGE)))

    def data(self, size=None):
        """bytes, or a str (then also returned as its UTF-8 encoding)."""
        if size is None:
            size = self.int_in(0, self.fdp.remaining_bytes())
        if self.int_in(0, 7) == 0:
            s = self.fdp.ConsumeUnicodeNoSurrogates(size)
            return s, s.encode("utf-8")
        b = self.fdp.ConsumeBytes(size)
        return b, b


def call(fn, *args, buflen=None):
    """fn(*args); the result, or the exception if it is an allowed one."""
    try:
        return fn(*args)
    except ALLOWED as e:
        return e
    except MemoryError as e:
        if buflen is not None and buflen > MAX_BUFLEN:
            return e
        raise


def check_round_trip(inp):
    level = inp.pick(LEVELS) if inp.flag() else inp.int32()
    header = inp.small_or_any_int32()
    arg, x = inp.data()
    n = len(x)
    c = rux.compress(arg, level, header)
    if header:
        assert len(c) <= bound(n) + 5, (n, len(c))
        assert c[0] == (0xF0 if level == 1 else 0xF1)
        assert int.from_bytes(c[1:5], "big") == n
        assert rux.decompress(c) == x
        assert rux.decompress(c, header, inp.buflen()) == x  # buflen is ignored
        o = rux.optimize(c, header)
        assert len(o) == len(c) and o[:5] == c[:5]
        assert rux.decompress(o) == x
    else:
        assert len(c) <= bound(n), (n, len(c))
        assert rux.compress(arg, level, 1)[5:] == c
        extra = inp.int_in(0, 64)
        assert rux.decompress(c, 0, n + extra) == x
        if n > 0:
            short = inp.int_in(0, n - 1)
            e = call(rux.decompress, c, 0, short)
            assert isinstance(e, rux.error) and violation(e) == -5, e
        o = rux.optimize(c, 0, n + extra)
        assert len(o) == len(c)
        assert rux.decompress(o, 0, n) == x


def check_decompress_any(inp, damage):
    header = inp.small_or_any_int32()
    buflen = inp.buflen()
    if damage:
        # A real stream with a few bytes changed reaches deeper than noise.
        _, x = inp.data(inp.int_in(0, 512))
        c = bytearray(rux.compress(x, inp.pick((1, 9)), header))
        for _ in range(inp.int_in(1, 4)):
            c[inp.int_in(0, len(c) - 1)] = inp.int_in(0, 255)
        arg = xb = bytes(c)
    else:
        arg, xb = inp.data()
    if header and isinstance(arg, bytes) and len(arg) >= 5 and not inp.rare():
        # A header's length, like buflen, is mostly kept within MAX_BUFLEN.
        # (A str never reaches here with a valid length: a UTF-8 sequence
        # that starts with 0xF0 or 0xF1 sets bit 31 of the length field.)
        L = int.from_bytes(arg[1:5], "big")
        if MAX_BUFLEN < L < 1 << 31:
            arg = xb = arg[:1] + (L & (MAX_BUFLEN - 1)).to_bytes(4, "big") + arg[5:]
    size = int.from_bytes(xb[1:5], "big") if header else buflen
    d = call(rux.decompress, arg, header, buflen, buflen=size)
    if isinstance(d, bytes):
        if header:
            assert len(d) == int.from_bytes(xb[1:5], "big")
        else:
            assert buflen >= 0 and len(d) <= buflen
    o = call(rux.optimize, arg, header, buflen, buflen=size)
    if isinstance(o, bytes):
        assert len(o) == len(xb)
        if header:
            assert o[:5] == xb[:5]
    if isinstance(d, bytes) and not isinstance(o, MemoryError):
        # The decoder accepted the stream: so does the optimizer, with the
        # same capacity, and its stream decodes to the same bytes.
        assert isinstance(o, bytes), o
        assert rux.decompress(o, header, buflen) == d


def check_checksum(inp):
    fn, ref, default = inp.pick(((rux.adler32, zlib.adler32, 1), (rux.crc32, zlib.crc32, 0)))
    arg, x = inp.data()
    if inp.int_in(0, 7) == 0:
        v = inp.out_of_range()
        e = call(fn, arg, v)
        assert isinstance(e, OverflowError), e
        return
    if inp.flag():
        got, v = fn(arg), default
    else:
        v = inp.int32()
        got = fn(arg, v)
    assert INT32[0] <= got <= INT32[1]
    if not x:
        assert got == v
        return
    u = v & 0xFFFFFFFF
    if fn is rux.adler32 and (u & 0xFFFF >= 65521 or u >> 16 >= 65521):
        return
    assert got == signed32(ref(x, u)), (fn, v, got)
    # A negative result continues the checksum.
    cut = inp.int_in(0, len(x))
    assert fn(x[cut:], fn(x[:cut], v)) == got


def check_out_of_range(inp):
    """An int argument beyond the signed 32-bit range: OverflowError."""
    fn = inp.pick((rux.compress, rux.decompress, rux.optimize))
    _, x = inp.data(inp.int_in(0, 64))
    args = [x, inp.int32(), inp.int32()][: inp.int_in(2, 3)]
    args[inp.int_in(1, len(args) - 1)] = inp.out_of_range()
    e = call(fn, *args)
    assert isinstance(e, OverflowError), (fn, args[1:], e)


def check_wrong_arguments(inp):
    """Random argument counts and types: a result or an allowed error."""
    fn = inp.pick((rux.compress, rux.decompress, rux.optimize, rux.adler32, rux.crc32))
    samples = (
        lambda: None,
        lambda: inp.int32(),
        lambda: inp.out_of_range(),
        lambda: float(inp.int_in(-3, 3)),
        lambda: inp.data(inp.int_in(0, 32))[0],
        lambda: bytearray(inp.data(inp.int_in(0, 32))[1]),
        lambda: memoryview(inp.data(inp.int_in(0, 32))[1]),
        lambda: memoryview(bytearray(inp.int_in(0, 8))),
        lambda: [1, 2],
        lambda: object(),
        lambda: bool(inp.int_in(0, 1)),
    )
    args = [inp.pick(samples)() for _ in range(inp.int_in(0, 5))]
    ints = [a for a in args if type(a) is int]
    r = call(fn, *args, buflen=max(ints, default=None))
    if isinstance(r, BaseException):
        return
    if fn in (rux.adler32, rux.crc32):
        assert isinstance(r, int)
    else:
        assert isinstance(r, bytes)
    if len(args) == 0 or len(args) > (2 if fn in (rux.adler32, rux.crc32) else 3):
        raise AssertionError(f"{fn.__name__} accepted {len(args)} arguments")
    try:
        fn(data=b"")
    except TypeError:
        pass
    else:
        raise AssertionError(f"{fn.__name__} accepted a keyword argument")


CHECKS = (
    check_round_trip,
    lambda inp: check_decompress_any(inp, damage=False),
    lambda inp: check_decompress_any(inp, damage=True),
    check_checksum,
    check_out_of_range,
    check_wrong_arguments,
)


def test_one_input(data):
    inp = Input(data)
    inp.pick(CHECKS)(inp)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
