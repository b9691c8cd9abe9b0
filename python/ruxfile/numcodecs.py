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

With ``"shuffle": "bit"`` the trial also tries the bit shuffle (the bits of
the items grouped by their position in the item; single-byte numbers and
bools too) and takes it where it is smaller than both the byte shuffle and
none. With ``"dictionary": "<base64>"`` (`dictionary=` a `ruxfile.Dictionary`
or its bytes) every chunk is compressed behind that preset dictionary and
names its identifier, so that decoding it with another dictionary or none
raises `rux.error`. Both write chunks of layout version 0x82, which earlier
releases cannot read; their configurations name what they need, so that
earlier releases refuse the configuration instead of failing chunk by
chunk. The configurations of every other codec, and the chunks they write,
are those of earlier releases.

Chunk layout (all integers little-endian)::

    offset  size  field
    0       1     0xCC, the layout tag
    1       1     0x81, the layout version (1, with bit 7 set)
    2       4     item size k of the byte shuffle; 1 means not shuffled
    6       n     one rux frame: rux.compress(payload, level), header and all
    6 + n   4     CRC-32 (as zlib.crc32) of bytes 0 to 6 + n - 1

Bit-shuffled chunks and chunks behind a dictionary::

    offset  size  field
    0       1     0xCC, the layout tag
    1       1     0x82, the layout version (2, with bit 7 set)
    2       4     item size k
    6       1     the shuffle: 0 byte shuffle by k (none when k is 1), 1 bit shuffle by k
    7       4     identifier of the dictionary (0: none)
    11      n     one rux frame, whose stream may reach back into the dictionary
    11 + n  4     CRC-32 of bytes 0 to 11 + n - 1

The payload is the chunk's bytes, shuffled when k > 1: of a chunk of L bytes
the first L - L % k form a k-row table, row j holding byte j of every item
in order, and the last L % k bytes follow unchanged. Bit-shuffled, of the
m = L // k items the first m8 = m - m % 8 form 8k planes of m8 / 8 bytes,
plane 8j + b holding bit b of byte j of item i in bit i % 8 of byte i // 8
of the plane, and the bytes after those m8 items follow unchanged. The check is verified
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

import base64
import binascii
import numbers
from typing import Any

import numcodecs.abc  # type: ignore[import-untyped]
import numpy as np
from numcodecs.compat import ensure_contiguous_ndarray  # type: ignore[import-untyped]

from . import _codec
from ._dictionary import Dictionary
from ._format import check_level as _check_level

__all__ = ["BIT", "MAX_BUFFER_SIZE", "Rux", "bit_shuffles", "check_dictionary", "check_level",
           "check_shuffle", "decode_chunk", "dictionary_config", "encode_chunk", "shuffle_size"]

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
# Kinds whose single-byte items (bools, int8, uint8) the bit shuffle may
# still help: their bits, unlike a character's, have a meaning by position.
_BIT_KINDS = frozenset("biu")

BIT = "bit"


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


def check_shuffle(shuffle: bool | str) -> bool | str:
    """`shuffle` as a bool if it is a bool or numpy's bool, or "bit"; TypeError
    otherwise. Integers are refused: other codecs take 0, 1 and 2 for kinds
    of shuffle."""
    if shuffle == BIT and isinstance(shuffle, str):
        return BIT
    if not isinstance(shuffle, (bool, np.bool_)):
        raise TypeError(f"shuffle must be a bool or {BIT!r}, not {_type_name(shuffle)}")
    return bool(shuffle)


def check_dictionary(dictionary: Any) -> Dictionary | None:
    """`dictionary` as a `ruxfile.Dictionary`: from one, from bytes-like data,
    or from the base64 text of a configuration; None stays None."""
    if dictionary is None or isinstance(dictionary, Dictionary):
        return dictionary
    if isinstance(dictionary, str):
        try:
            data = base64.b64decode(dictionary, validate=True)
        except binascii.Error as e:
            raise ValueError(f"dictionary is not base64 text: {e}") from None
        return Dictionary(data)
    try:
        return Dictionary(memoryview(dictionary))
    except TypeError:
        raise TypeError("dictionary must be a ruxfile.Dictionary, bytes-like or base64 text, "
                        f"not {_type_name(dictionary)}") from None


def dictionary_config(dictionary: Dictionary) -> str:
    """The base64 text a configuration holds `dictionary` as."""
    return base64.b64encode(bytes(dictionary)).decode("ascii")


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


def _dict_args(dictionary: Dictionary | None) -> tuple[bytes | None, int]:
    return (None, 0) if dictionary is None else (bytes(dictionary), dictionary.id)


def bit_shuffles(dtype: Any) -> bool:
    """Whether the bit shuffle may be tried on chunks of data type `dtype`."""
    try:
        dt = np.dtype(dtype)
    except TypeError:
        return False
    return shuffle_size(dt) > 1 or dt.kind in _BIT_KINDS


def encode_chunk(buf: Any, level: int, itemsize: int, *, choose: bool = False,
                 bits: bool = False, dictionary: Dictionary | None = None) -> bytes:
    """Lays out the bytes of `buf` as one checked chunk, byte-shuffled by
    `itemsize` (bit-shuffled with `bits`); with `choose`, shuffled only where
    a trial finds that it helps, the bit shuffle tried only with `bits` (see
    Rux); behind `dictionary` if given."""
    return _codec.encode(_as_bytes(buf), check_level(level), itemsize, choose, bits,
                         *_dict_args(dictionary))


def decode_chunk(buf: Any, out: Any | None = None, dictionary: Dictionary | None = None) -> Any:
    """Reads a chunk back, checked or bare; fills and returns `out` if given.
    A chunk compressed behind a dictionary needs that `dictionary`."""
    chunk = _as_bytes(buf)
    if out is None:
        return _codec.decode(chunk, None, *_dict_args(dictionary))
    _codec.decode(chunk, _as_bytes(out), *_dict_args(dictionary))
    return out


class Rux(numcodecs.abc.Codec):  # type: ignore[misc]
    """Compresses each chunk into a checked rux chunk at `level` (1 fast, 2
    to 9 best). With `shuffle` true, the chunk of a typed array is byte-shuffled
    by its item size where that helps: a chunk of up to 64 KiB is encoded both
    ways and the smaller kept; of a larger chunk, four pieces of 16 KiB spread
    over it are encoded both ways by the fast encoder, and the chunk is
    shuffled unless that makes them larger. The chunk records the item size
    it was shuffled by (1: not shuffled). With `shuffle` "bit" the trial
    also tries the bit shuffle, and takes it where it is smaller than both.

    With `dictionary` (a `ruxfile.Dictionary`, its bytes, or the base64 text
    of a configuration) every chunk is compressed behind it and names its
    identifier: decoding such a chunk with another dictionary or none raises
    `rux.error`. Chunks without a dictionary decode with or without one.

    `max_buffer_size` is the most bytes a chunk may hold, as in numcodecs'
    codecs; larger buffers are refused with ValueError."""

    codec_id = "rux"
    max_buffer_size = MAX_BUFFER_SIZE

    def __init__(self, level: int = 1, shuffle: bool | str = True,
                 dictionary: Any = None) -> None:
        self.level = check_level(level)
        self.shuffle = check_shuffle(shuffle)
        self._dictionary = check_dictionary(dictionary)
        self._dict_args = _dict_args(self._dictionary)

    @property
    def dictionary(self) -> Dictionary | None:
        """The preset dictionary of every chunk, or None."""
        return self._dictionary

    def get_config(self) -> dict[str, Any]:
        config: dict[str, Any] = {"id": self.codec_id, "level": self.level,
                                  "shuffle": self.shuffle}
        if self._dictionary is not None:
            config["dictionary"] = dictionary_config(self._dictionary)
        return config

    def encode(self, buf: Any) -> bytes:
        itemsize, bits = 1, False
        if self.shuffle and isinstance(buf, np.ndarray):
            itemsize = shuffle_size(buf.dtype)
            bits = self.shuffle == BIT and bit_shuffles(buf.dtype)
        data = _as_bytes(buf, self.max_buffer_size)
        return _codec.encode(data, self.level, itemsize, True, bits, *self._dict_args)

    def decode(self, buf: Any, out: Any | None = None) -> Any:
        chunk = _as_bytes(buf, self.max_buffer_size)
        if out is None:
            return _codec.decode(chunk, None, *self._dict_args)
        _codec.decode(chunk, _as_bytes(out), *self._dict_args)
        return out

    def __repr__(self) -> str:
        extra = "" if self._dictionary is None else f", dictionary={self._dictionary!r}"
        return f"Rux(level={self.level}, shuffle={self.shuffle!r}{extra})"
