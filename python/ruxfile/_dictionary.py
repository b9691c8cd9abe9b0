"""Preset dictionaries, and the record frame of single records behind one.

A dictionary is bytes that the encoder and the decoder both hold before a
record's first byte: the record's matches may reach back into them, so a
record of tens of bytes that resembles the dictionary compresses where on its
own it would not. A match reaches back at most 49,151 bytes, so that is all
of a dictionary that can ever be used; a longer one is cut to its last
49,151 bytes (those nearest the record), and the dictionary is those bytes.

A record frame (docs/format.md, "Record frames with a dictionary"; integers
big-endian):

    kind     1 byte   0xD1: a stream behind the dictionary; 0xD0: stored
    id       4 bytes  the identifier of the dictionary it was made with
    length   varint   the record's length (7 bits a byte, low group first,
                      bit 7 set on every byte but the last)
    body     ...      the bare stream, or the record itself when stored
    check    4 bytes  CRC-32 of every frame byte before it, continued over
                      the record

A record is stored when its stream is not smaller than itself. The check
covers the frame as well as what it decodes to, so a damaged frame, or one
decoded behind another dictionary whose identifier happens to be the same,
is refused instead of yielding wrong bytes.
"""

from __future__ import annotations

from struct import Struct
from typing import Any

import rux

from . import _codec
from ._format import Error

__all__ = ["Dictionary", "MAX_DICTIONARY_SIZE"]

# The longest distance a match can reach back over.
MAX_DICTIONARY_SIZE = 49151

KIND_STREAM = 0xD1
KIND_STORED = 0xD0

_U32 = Struct(">I")
_HEAD_MIN = 1 + _U32.size + 1  # kind, id, a one-byte length
_CHECK_SIZE = _U32.size
# A length extension adds 255 bytes of output per stream byte, and no
# instruction yields more per byte than that: a stream of n bytes never
# decodes to more than 255 * n.
_MAX_EXPANSION = 255


def _varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _read_varint(frame: bytes, pos: int, end: int) -> tuple[int, int]:
    """The varint at frame[pos:], read no further than end, and the position after it."""
    value = shift = 0
    while pos < end:
        byte = frame[pos]
        pos += 1
        if byte & 0x80 == 0:
            if byte == 0 and shift:
                raise Error("rux record frame is damaged: its length is not in shortest form")
            return value | (byte << shift), pos
        value |= (byte & 0x7F) << shift
        shift += 7
        if shift > 63:
            break
    raise Error("rux record frame is damaged: its length does not end")


def _as_bytes(data: Any) -> bytes:
    """data (bytes-like) as bytes, copied only when it is not bytes already."""
    if type(data) is bytes:
        return data
    return bytes(memoryview(data).cast("B"))


def _crc32(data: bytes, value: int = 0) -> int:
    """CRC-32 of data as an unsigned number, continuing value (unsigned too)."""
    # rux.crc32 takes and gives the signed 32-bit reading of the value.
    return rux.crc32(data, value - (value >> 31 << 32)) & 0xFFFFFFFF


def dictionary_id(data: bytes) -> int:
    """The identifier of a dictionary's bytes: their CRC-32, or 1 where that is 0."""
    return _crc32(data) or 1


class Dictionary:
    """A preset dictionary: `Dictionary(data)` from bytes-like data.

    Only the last MAX_DICTIONARY_SIZE bytes of data are kept (a match never
    reaches further back); `bytes(d)` and `len(d)` are those. `d.id` is the
    CRC-32 of those bytes (1 if that is 0, so that it is never 0). Two
    dictionaries are equal when their bytes are.
    """

    __slots__ = ("_data", "_id")

    def __init__(self, data: Any) -> None:
        raw = _as_bytes(data)
        if len(raw) > MAX_DICTIONARY_SIZE:
            raw = raw[-MAX_DICTIONARY_SIZE:]
        self._data = raw
        self._id = dictionary_id(raw)

    @classmethod
    def train(cls, samples: Any, size: int) -> Dictionary:
        """A dictionary of at most `size` bytes trained on `samples`, an iterable
        of bytes-like sample records: the substrings most of them share, the
        most shared last, nearest the records it will precede. The same
        samples always give the same dictionary (see `ruxfile._train`)."""
        from ._train import train  # loaded only when used

        return cls(train(samples, size))

    @property
    def id(self) -> int:
        """The identifier of the dictionary, named by every frame made with it."""
        return self._id

    def __bytes__(self) -> bytes:
        return self._data

    def __len__(self) -> int:
        return len(self._data)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Dictionary):
            return NotImplemented
        return self._data == other._data

    def __hash__(self) -> int:
        return hash(self._data)

    def __repr__(self) -> str:
        return f"<ruxfile.Dictionary id=0x{self._id:08X}, {len(self._data)} bytes>"

    def compress(self, record: Any, level: int = 1) -> bytes:
        """The record frame of one record (bytes-like) behind this dictionary.

        Level 1 is the fast encoder, any other level up to 9 the best one.
        """
        if not isinstance(level, int) or isinstance(level, bool):
            raise TypeError(f"level must be an int, not {type(level).__name__}")
        if not 1 <= level <= 9:
            raise ValueError(f"level must be between 1 and 9, not {level}")
        content = _as_bytes(record)
        stream = _codec.dict_compress(self._data, content, level)
        if len(stream) < len(content):
            kind, body = KIND_STREAM, stream
        else:
            kind, body = KIND_STORED, content
        head = bytes([kind]) + _U32.pack(self._id) + _varint(len(content)) + body
        return head + _U32.pack(_crc32(content, _crc32(head)))

    def decompress(self, frame: Any) -> bytes:
        """The record of a record frame made with this dictionary.

        Raises ruxfile.Error for a frame that is not one, is damaged, or was
        made with another dictionary.
        """
        buf = _as_bytes(frame)
        n = len(buf)
        if n < _HEAD_MIN + _CHECK_SIZE or buf[0] not in (KIND_STREAM, KIND_STORED):
            raise Error("not a rux record frame")
        (frame_id,) = _U32.unpack_from(buf, 1)
        if frame_id != self._id:
            raise Error(f"rux record frame was made with dictionary 0x{frame_id:08X}, "
                        f"not with this one (0x{self._id:08X})")
        end = n - _CHECK_SIZE
        length, pos = _read_varint(buf, 1 + _U32.size, end)
        body = buf[pos:end]
        if buf[0] == KIND_STORED:
            if length != len(body):
                raise Error("rux record frame is damaged: its length does not match")
            content = body
        else:
            if length > _MAX_EXPANSION * len(body):
                raise Error("rux record frame is damaged: its length does not match")
            try:
                content = _codec.dict_decompress(self._data, body, length)
            except ValueError as e:
                raise Error(f"rux record frame is damaged: {e}") from None
        (check,) = _U32.unpack_from(buf, end)
        if _crc32(content, _crc32(buf[:end])) != check:
            raise Error("rux record frame is damaged, or made with another dictionary: "
                        "check mismatch")
        return content
