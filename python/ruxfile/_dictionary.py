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
is refused instead of yielding wrong bytes. The frames are written and read
in compiled code (`ruxfile._codec.PreparedDictionary`, module/codec_module.cpp),
which makes every check before it returns a record: the kind, the
identifier, a length in shortest form and no more than the body can decode
to (bounded before anything is allocated for it), the body decoding to
exactly that length, and the check.
"""

from __future__ import annotations

from typing import Any

from . import _codec
from ._format import Error

__all__ = ["Dictionary", "MAX_DICTIONARY_SIZE"]

# The longest distance a match can reach back over.
MAX_DICTIONARY_SIZE = 49151


class Dictionary(_codec.PreparedDictionary):
    """A preset dictionary: `Dictionary(data)` from bytes-like data.

    Only the last MAX_DICTIONARY_SIZE bytes of data are kept (a match never
    reaches further back); `bytes(d)` and `len(d)` are those. `d.id` is the
    CRC-32 of those bytes (1 if that is 0, so that it is never 0). Two
    dictionaries are equal when their bytes are.

    `d.compress(record, level=1)` gives the record frame of one record
    (bytes-like) behind the dictionary: level 1 is the fast encoder, any
    other level up to 9 the best one. `d.decompress(frame)` gives the record
    of a frame made with this dictionary, and raises ruxfile.Error for a frame
    that is not one, is damaged, or was made with another dictionary. Both
    are one compiled call each (`ruxfile._codec.PreparedDictionary`, which
    prepares the fast encoder's table once, when the dictionary is made).
    """

    __slots__ = ()
    _error = Error  # what the compiled methods raise for a bad frame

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

    def __reduce__(self) -> tuple[type, tuple[bytes]]:
        return type(self), (self._data,)

    def __repr__(self) -> str:
        return f"<ruxfile.Dictionary id=0x{self._id:08X}, {len(self._data)} bytes>"
