"""The numcodecs codec "rux", for Zarr format-2 arrays and anything else
that takes a numcodecs codec, and the chunk layout it shares with the Zarr
format-3 codec in `ruxfile.zarr`.

The configuration is ``{"id": "rux", "level": N, "shuffle": B}``: level 1
(the default) is the fast encoder, 2 to 9 the best encoder; with shuffle true
(the default) the bytes of a typed chunk are grouped by their position in
the item before compression. The item is that of the array's data type:
numbers, dates and records shuffle by their item size, unicode strings by
their 4-byte code unit; byte strings, object arrays and plain bytes are not
shuffled. A configuration without "shuffle" (written by
earlier versions) means shuffle true for the chunks written from then on.

Chunk layout (all integers little-endian)::

    offset  size  field
    0       1     0xCC, the layout tag
    1       1     0x81, the layout version (1, with bit 7 set)
    2       4     item size k of the byte shuffle; 1 means not shuffled
    6       n     one rux frame: rux.compress(payload, level), header and all
    6 + n   4     CRC-32 (as zlib.crc32) of bytes 0 to 6 + n - 1

The payload is the chunk's bytes, shuffled when k > 1: of a chunk of L bytes
the first L - L % k form a k-row table, row j holding byte j of every item
in order, and the last L % k bytes follow unchanged. The check is verified
before the frame is decoded; any mismatch, and any chunk that is neither
laid out so nor a bare frame, raises `rux.error`.

Chunks written by earlier versions of the codec are bare rux frames with no
check; they begin with 0xF0 or 0xF1, which the tag above never is, and they
are still read (with only the frame's own validity tests, so damage to them
can go unnoticed). Bit 7 of the version byte makes a checked chunk whose tag
alone was damaged into 0xF0 or 0xF1 fail as a frame too: it would claim a
length of 2^31 or more.

The codec is registered through the ``numcodecs.codecs`` entry point, so
``numcodecs.get_codec({"id": "rux"})`` finds it without an import of this
module; numcodecs must be installed (``pip install "rux-compress[zarr]"``).
"""

from __future__ import annotations

import zlib
from typing import Any, cast

import numcodecs.abc  # type: ignore[import-untyped]
import numpy as np
from numcodecs.compat import ensure_contiguous_ndarray  # type: ignore[import-untyped]

import rux

# The one import of the level validator, shared with ruxfile.zarr.
from ._format import check_level

__all__ = ["Rux", "check_level", "check_shuffle", "decode_chunk", "encode_chunk", "shuffle_size"]

TAG = 0xCC
VERSION = 0x81
HEADER_SIZE = 6
CHECK_SIZE = 4
_PREFIX = bytes([TAG, VERSION])
_BARE_FRAME = (0xF0, 0xF1)  # method bytes of a bare rux frame: the earlier layout

# Data type kinds whose items are fixed-size runs of bytes worth shuffling by
# the item size: numbers, dates and times, and records. Unicode strings are
# shuffled by their 4-byte code unit instead, and byte strings not at all: the
# bytes of a string are characters, which compress better in their order.
_SHUFFLE_KINDS = frozenset("biufcmMV")
_UNICODE_UNIT = 4


def check_shuffle(shuffle: bool) -> bool:
    if not isinstance(shuffle, bool):
        raise TypeError(f"shuffle must be a bool, not {type(shuffle).__name__}")
    return shuffle


def shuffle_size(dtype: Any) -> int:
    """The item size to shuffle a chunk of data type `dtype` by (1: none)."""
    try:
        dt = np.dtype(dtype)
    except TypeError:
        return 1
    if dt.hasobject:
        return 1
    if dt.kind == "U":
        return _UNICODE_UNIT
    if dt.kind not in _SHUFFLE_KINDS:
        return 1
    return max(dt.itemsize, 1)


# Up to this item size the shuffle copies one byte position at a time; above
# it, in one two-dimensional copy, so that the work stays one pass over the
# data whatever item size a chunk claims.
_ROWWISE_ITEMSIZE = 64


def _shuffle(data: np.ndarray[Any, Any], itemsize: int) -> np.ndarray[Any, Any]:
    whole = len(data) - len(data) % itemsize
    result = np.empty_like(data)
    rows = result[:whole].reshape(itemsize, -1)
    if itemsize <= _ROWWISE_ITEMSIZE:
        # One strided copy per byte position: numpy copies a strided source
        # into a contiguous row (and back) several times faster than it
        # transposes a two-dimensional view, and without the interpreter lock.
        for j in range(itemsize):
            rows[j] = data[j:whole:itemsize]
    else:
        rows[...] = data[:whole].reshape(-1, itemsize).T
    result[whole:] = data[whole:]
    return result


def _unshuffle(data: np.ndarray[Any, Any], itemsize: int, result: np.ndarray[Any, Any]) -> None:
    whole = len(data) - len(data) % itemsize
    rows = data[:whole].reshape(itemsize, -1)
    if itemsize <= _ROWWISE_ITEMSIZE:
        for j in range(itemsize):
            result[j:whole:itemsize] = rows[j]
    else:
        result[:whole].reshape(-1, itemsize)[...] = rows.T
    result[whole:] = data[whole:]


def _as_bytes_array(buf: Any) -> np.ndarray[Any, Any]:
    data: np.ndarray[Any, Any] = ensure_contiguous_ndarray(buf).reshape(-1).view(np.uint8)
    return data


def encode_chunk(buf: Any, level: int, itemsize: int) -> bytes:
    """Lays out the bytes of `buf` as one checked chunk, shuffled by `itemsize`."""
    data = _as_bytes_array(buf)
    size = len(data)
    if itemsize > 1 and size >= 2 * itemsize:
        payload = _shuffle(data, itemsize).tobytes()
    else:
        itemsize = 1
        payload = buf if type(buf) is bytes else data.tobytes()
    header = _PREFIX + itemsize.to_bytes(4, "little")
    frame = rux.compress(payload, level)
    # The check covers the stored bytes: it can be verified before decoding,
    # and it costs in proportion to the compressed size. zlib.crc32 releases
    # the interpreter lock for all but the smallest buffers (rux.crc32 keeps
    # it), so threads that encode and decode chunks run in parallel.
    check = zlib.crc32(frame, zlib.crc32(header))
    return b"".join((header, frame, check.to_bytes(4, "little")))


def _out_bytes(out: Any, size: int) -> np.ndarray[Any, Any]:
    target = _as_bytes_array(out)
    if len(target) != size:
        raise ValueError(f"out holds {len(target)} bytes, the chunk {size}")
    return target


def decode_chunk(buf: Any, out: Any | None = None) -> Any:
    """Reads a chunk back, checked or bare; fills and returns `out` if given."""
    chunk = memoryview(cast(Any, _as_bytes_array(buf)))
    if len(chunk) and chunk[0] in _BARE_FRAME:
        data: Any = rux.decompress(chunk.tobytes())
        itemsize = 1
    else:
        if len(chunk) < HEADER_SIZE + CHECK_SIZE or chunk[:2] != _PREFIX:
            raise rux.error("not a rux codec chunk")
        body = chunk[:-CHECK_SIZE]
        if zlib.crc32(body) != int.from_bytes(chunk[-CHECK_SIZE:], "little"):
            raise rux.error("rux codec chunk is damaged: check mismatch")
        itemsize = int.from_bytes(chunk[2:HEADER_SIZE], "little")
        if itemsize == 0:
            raise rux.error("rux codec chunk has item size 0")
        data = rux.decompress(body[HEADER_SIZE:].tobytes())
    size = len(data)
    if itemsize == 1 or size < 2 * itemsize:
        if out is None:
            return data
        _out_bytes(out, size)[...] = np.frombuffer(data, dtype=np.uint8)
        return out
    result = np.empty(size, dtype=np.uint8) if out is None else _out_bytes(out, size)
    _unshuffle(np.frombuffer(data, dtype=np.uint8), itemsize, result)
    return result if out is None else out


class Rux(numcodecs.abc.Codec):  # type: ignore[misc]
    """Compresses each chunk into a checked rux chunk at `level` (1 fast, 2
    to 9 best), byte-shuffled by the array's item size when `shuffle` is true."""

    codec_id = "rux"

    def __init__(self, level: int = 1, shuffle: bool = True) -> None:
        self.level = check_level(level)
        self.shuffle = check_shuffle(shuffle)

    def encode(self, buf: Any) -> bytes:
        itemsize = shuffle_size(buf.dtype) if self.shuffle and isinstance(buf, np.ndarray) else 1
        return encode_chunk(buf, self.level, itemsize)

    def decode(self, buf: Any, out: Any | None = None) -> Any:
        return decode_chunk(buf, out)

    def __repr__(self) -> str:
        return f"Rux(level={self.level}, shuffle={self.shuffle})"
