"""CRC-32 values and how to combine them.

The end record of a container carries the CRC-32 of the whole content. Rather
than running a second CRC over every byte, it is assembled from the chunk
CRCs: for the reflected polynomial, crc(A + B) = crc(A) * x^(8 * len(B)) +
crc(B) in GF(2)[x] modulo the polynomial. Polynomials are 32-bit words with
x^0 in the top bit, as in the CRC register itself.
"""

from __future__ import annotations

import rux

_POLY = 0xEDB88320
_X0 = 1 << 31  # the polynomial 1


def crc32(data: bytes) -> int:
    """CRC-32 of `data` as an unsigned number."""
    return rux.crc32(data) & 0xFFFFFFFF


def _mul_mod(a: int, b: int) -> int:
    """a * b modulo the CRC polynomial."""
    product = 0
    mask = _X0
    while a:
        if a & mask:
            product ^= b
            a ^= mask
        mask >>= 1
        b = (b >> 1) ^ _POLY if b & 1 else b >> 1
    return product


def _square_table() -> list[int]:
    # table[k] = x^(2^k); x^(2^32) wraps back, as x has order dividing 2^32 - 1.
    table = [_X0 >> 1]  # x^1
    for _ in range(31):
        table.append(_mul_mod(table[-1], table[-1]))
    return table


# Made on first use: most runs (a small file, `rux --version`) never need it,
# and making it costs about a twentieth of the interpreter's own start-up.
_X_POW2: list[int] = []
# x^(8 * n) for the lengths seen last: nearly every chunk of a container has
# the same length, so this rarely holds more than two entries.
_SHIFTS: dict[int, int] = {}


def _shift_for(nbytes: int) -> int:
    """x^(8 * nbytes) modulo the polynomial."""
    power = _SHIFTS.get(nbytes)
    if power is not None:
        return power
    if not _X_POW2:
        _X_POW2[:] = _square_table()  # one step, so another thread sees all or nothing
    power = _X0
    k = 3  # x^(8n) = x^(n * 2^3)
    n = nbytes
    while n:
        if n & 1:
            power = _mul_mod(_X_POW2[k & 31], power)
        n >>= 1
        k += 1
    if len(_SHIFTS) >= 64:
        _SHIFTS.clear()
    _SHIFTS[nbytes] = power
    return power


# Up to this length, B is replaced by zeros: the CRC register is linear, so
# crc(A + B) = crc(A + zeros) ^ crc(zeros) ^ crc(B) for zeros as long as B,
# and running the CRC over a few KiB of zeros is faster than the product.
_ZEROS_MAX = 1 << 12
_ZERO_CRCS: dict[int, int] = {}  # crc32(bytes(n)) for the lengths seen last


def crc32_combine(crc_a: int, crc_b: int, len_b: int) -> int:
    """CRC-32 of A + B from the CRC-32 of A, that of B and the length of B."""
    if len_b == 0:
        return crc_a
    if len_b <= _ZEROS_MAX:
        zeros = bytes(len_b)
        zero_crc = _ZERO_CRCS.get(len_b)
        if zero_crc is None:
            if len(_ZERO_CRCS) >= 64:
                _ZERO_CRCS.clear()
            zero_crc = _ZERO_CRCS[len_b] = crc32(zeros)
        start = crc_a - (1 << 32) if crc_a & 0x80000000 else crc_a  # rux takes it signed
        return (rux.crc32(zeros, start) & 0xFFFFFFFF) ^ zero_crc ^ crc_b
    return _mul_mod(_shift_for(len_b), crc_a) ^ crc_b
