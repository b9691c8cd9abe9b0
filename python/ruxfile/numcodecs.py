"""The numcodecs codec "rux", for Zarr format-2 arrays and anything else
that takes a numcodecs codec, and the chunk layout it shares with the Zarr
format-3 codec in `ruxfile.zarr`.

The configuration is ``{"id": "rux", "level": N, "shuffle": B}``: level 1
(the default) is the fast encoder, 2 to 9 the best encoder; with shuffle true
(the default) the bytes of a typed chunk are grouped by their position in
the item before compression, wherever a trial finds that this compresses
better (a chunk of up to 64 KiB is encoded both ways and the smaller kept; of
a larger one, four pieces of 16 KiB spread over it are encoded both ways by
the fast encoder). The item is that of the array's data type:
numbers, dates and records shuffle by their item size, unicode strings by
their 4-byte code unit; byte strings, object arrays and plain bytes are not
shuffled. A configuration without "shuffle" (written by
earlier versions) means shuffle true for the chunks written from then on.
Level and shuffle may be numpy's integers and bools as well as Python's.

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
laid out so nor a bare frame, raises `rux.error`. The check, the shuffle and
the decoding run in the compiled module `ruxfile._codec`, without the
interpreter lock, and a chunk decodes straight into the caller's `out`.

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

import numbers
from typing import Any

import numcodecs.abc  # type: ignore[import-untyped]
import numpy as np
from numcodecs.compat import ensure_contiguous_ndarray  # type: ignore[import-untyped]

from . import _codec
from ._format import check_level as _check_level

__all__ = ["MAX_BUFFER_SIZE", "Rux", "check_level", "check_shuffle", "decode_chunk",
           "encode_chunk", "shuffle_size"]

TAG = 0xCC
VERSION = 0x81
HEADER_SIZE = 6
CHECK_SIZE = 4

# The most bytes a chunk may hold: a frame records its decoded length in 31 bits.
MAX_BUFFER_SIZE = 2**31 - 1

# Data type kinds whose items are fixed-size runs of bytes worth shuffling by
# the item size: numbers, dates and times, and records. Unicode strings are
# shuffled by their 4-byte code unit instead, and byte strings not at all: the
# bytes of a string are characters, which compress better in their order.
_SHUFFLE_KINDS = frozenset("biufcmMV")
_UNICODE_UNIT = 4


def _type_name(value: object) -> str:
    cls = type(value)
    if cls.__module__ == "builtins":
        return cls.__qualname__
    return f"{cls.__module__}.{cls.__qualname__}"


def check_level(level: int) -> int:
    """`level` as an int if it is an integer from 1 to 9 (numpy's integers
    included); TypeError or ValueError otherwise."""
    if isinstance(level, (bool, np.bool_)) or not isinstance(level, numbers.Integral):
        raise TypeError(f"level must be an int, not {_type_name(level)}")
    return _check_level(int(level))


def check_shuffle(shuffle: bool) -> bool:
    """`shuffle` as a bool if it is a bool or numpy's bool; TypeError otherwise.
    Integers are refused: other codecs take 0, 1 and 2 for kinds of shuffle."""
    if not isinstance(shuffle, (bool, np.bool_)):
        raise TypeError(f"shuffle must be a bool, not {_type_name(shuffle)}")
    return bool(shuffle)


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


def _as_bytes(buf: Any, max_buffer_size: int | None = None) -> Any:
    """`buf` as an object exporting its bytes in memory order, contiguously."""
    if type(buf) is bytes:
        if max_buffer_size is not None and len(buf) > max_buffer_size:
            raise ValueError(f"Codec does not support buffers of > {max_buffer_size} bytes")
        return buf
    return ensure_contiguous_ndarray(buf, max_buffer_size).reshape(-1).view(np.uint8)


def encode_chunk(buf: Any, level: int, itemsize: int, *, choose: bool = False) -> bytes:
    """Lays out the bytes of `buf` as one checked chunk, shuffled by `itemsize`;
    with `choose`, shuffled only where a trial finds that it helps (see Rux)."""
    return _codec.encode(_as_bytes(buf), check_level(level), itemsize, choose)


def decode_chunk(buf: Any, out: Any | None = None) -> Any:
    """Reads a chunk back, checked or bare; fills and returns `out` if given."""
    chunk = _as_bytes(buf)
    if out is None:
        return _codec.decode(chunk, None)
    _codec.decode(chunk, _as_bytes(out))
    return out


class Rux(numcodecs.abc.Codec):  # type: ignore[misc]
    """Compresses each chunk into a checked rux chunk at `level` (1 fast, 2
    to 9 best). With `shuffle` true, the chunk of a typed array is byte-shuffled
    by its item size where that helps: a chunk of up to 64 KiB is encoded both
    ways and the smaller kept; of a larger chunk, four pieces of 16 KiB spread
    over it are encoded both ways by the fast encoder, and the chunk is
    shuffled unless that makes them larger. The chunk records the item size
    it was shuffled by (1: not shuffled).

    `max_buffer_size` is the most bytes a chunk may hold, as in numcodecs'
    codecs; larger buffers are refused with ValueError."""

    codec_id = "rux"
    max_buffer_size = MAX_BUFFER_SIZE

    def __init__(self, level: int = 1, shuffle: bool = True) -> None:
        self.level = check_level(level)
        self.shuffle = check_shuffle(shuffle)

    def encode(self, buf: Any) -> bytes:
        itemsize = shuffle_size(buf.dtype) if self.shuffle and isinstance(buf, np.ndarray) else 1
        data = _as_bytes(buf, self.max_buffer_size)
        return _codec.encode(data, self.level, itemsize, True)

    def decode(self, buf: Any, out: Any | None = None) -> Any:
        chunk = _as_bytes(buf, self.max_buffer_size)
        if out is None:
            return _codec.decode(chunk, None)
        _codec.decode(chunk, _as_bytes(out))
        return out

    def __repr__(self) -> str:
        return f"Rux(level={self.level}, shuffle={self.shuffle})"
