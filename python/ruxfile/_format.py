"""The rux container: independent compressed chunks behind a small header.

Layout (every integer big-endian; docs/format.md has the full description)::

    header   16 bytes   magic "\\x8aRUX", version 1, flags 0, level, reserved 0,
                        chunk size (u32), CRC-32 of the 12 bytes before it
    chunk    9 bytes    kind 'C' (rux frame) or 'S' (stored raw), payload
                        length (u32), CRC-32 of the chunk's uncompressed bytes
             payload    a frame that rux.decompress reads, or the raw bytes
    ...
    end      13 bytes   kind 'E', total uncompressed length (u64), CRC-32 of
                        the whole content

A file may hold several containers back to back; it then stands for the
concatenation of their contents.

This module holds every constant of the frame and container layouts and
knows nothing about files: `encode_chunk` and `decode_chunk` turn one chunk
into a record and back (they are what the worker threads run), `Parser` walks
the records of a readable stream, and `ContentCheck` keeps the running total
length and CRC that an end record carries.
"""

from __future__ import annotations

import functools
import struct
from typing import BinaryIO, List, NamedTuple, Optional, Tuple

import rux

MAGIC = b"\x8aRUX"
FORMAT_VERSION = 1

KIND_FRAME = 0x43  # 'C': the payload is a rux frame
KIND_STORED = 0x53  # 'S': the payload is the chunk itself
KIND_END = 0x45  # 'E': end of the container

DEFAULT_CHUNK_SIZE = 1 << 20
MIN_CHUNK_SIZE = 1
# Far below the 2**31 - 1 bytes that one rux call accepts; it also bounds
# what a reader allocates for one record, whatever a header claims.
MAX_CHUNK_SIZE = 1 << 26
MIN_LEVEL, MAX_LEVEL = 1, 9

_HEADER = struct.Struct(">4sBBBBI")  # magic, version, flags, level, reserved, chunk size
_HEADER_CRC = struct.Struct(">I")
HEADER_SIZE = _HEADER.size + _HEADER_CRC.size  # 16
_RECORD = struct.Struct(">BII")  # kind, payload length, chunk CRC-32
RECORD_SIZE = _RECORD.size  # 9
_END = struct.Struct(">BQI")  # kind, total length, content CRC-32
END_SIZE = _END.size  # 13
_END_BODY_SIZE = END_SIZE - 1

# The frame rux.compress writes: a method byte, the uncompressed length (u32),
# then the stream, which is at least its three-byte end marker.
FRAME_HEADER_SIZE = 5
FRAME_METHODS = (0xF0, 0xF1)  # level 1, the best encoder
FRAME_MIN_SIZE = FRAME_HEADER_SIZE + 3


class Error(OSError, ValueError):
    """A container is damaged, truncated, or of a kind this reader does not know."""


BadFileError = Error


def frame_limit(chunk_size: int) -> int:
    """Largest 'C' payload in a container of chunks of at most `chunk_size` bytes.

    A writer keeps a frame only when it is shorter than the chunk it holds and
    stores the chunk raw otherwise, so a frame is at most chunk_size - 1 bytes
    (and shorter than the length in its own frame header, checked once that
    header is read). A record that claims more cannot be valid and is refused
    before its payload is read.
    """
    return chunk_size - 1


def crc32(data: bytes) -> int:
    """CRC-32 of `data` as an unsigned number."""
    return rux.crc32(data) & 0xFFFFFFFF


# --- Combining CRC-32 values -------------------------------------------------
#
# The end record carries the CRC-32 of the whole content. Rather than running
# a second CRC over every byte, it is assembled from the chunk CRCs: for the
# reflected polynomial, crc(A + B) = crc(A) * x^(8 * len(B)) + crc(B) in
# GF(2)[x] modulo the polynomial. Polynomials are 32-bit words with x^0 in
# the top bit, as in the CRC register itself.

_POLY = 0xEDB88320
_X0 = 1 << 31  # the polynomial 1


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


def _square_table() -> List[int]:
    # table[k] = x^(2^k); x^(2^32) wraps back, as x has order dividing 2^32 - 1.
    table = [_X0 >> 1]  # x^1
    for _ in range(31):
        table.append(_mul_mod(table[-1], table[-1]))
    return table


_X_POW2 = _square_table()


@functools.lru_cache(maxsize=64)
def _shift_for(nbytes: int) -> int:
    """x^(8 * nbytes) modulo the polynomial."""
    power = _X0
    k = 3  # x^(8n) = x^(n * 2^3)
    while nbytes:
        if nbytes & 1:
            power = _mul_mod(_X_POW2[k & 31], power)
        nbytes >>= 1
        k += 1
    return power


def crc32_combine(crc_a: int, crc_b: int, len_b: int) -> int:
    """CRC-32 of A + B from the CRC-32 of A, that of B and the length of B."""
    if len_b == 0:
        return crc_a
    return _mul_mod(_shift_for(len_b), crc_a) ^ crc_b


class ContentCheck:
    """Running length and CRC-32 of a container's content, chunk by chunk."""

    __slots__ = ("length", "crc", "chunks")

    def __init__(self) -> None:
        self.length = 0
        self.crc = 0
        self.chunks = 0

    def add(self, crc: int, size: int) -> None:
        self.crc = crc32_combine(self.crc, crc, size)
        self.length += size
        self.chunks += 1


# --- Writing -----------------------------------------------------------------


def encode_header(level: int, chunk_size: int) -> bytes:
    head = _HEADER.pack(MAGIC, FORMAT_VERSION, 0, level, 0, chunk_size)
    return head + _HEADER_CRC.pack(crc32(head))


class EncodedChunk(NamedTuple):
    record: bytes  # the 9-byte record header
    payload: bytes
    crc: int
    size: int  # uncompressed length


def encode_chunk(data: bytes, level: int) -> EncodedChunk:
    """Compress one chunk; store it raw when the frame would not be smaller."""
    frame = rux.compress(data, level)
    crc = crc32(data)
    if len(frame) < len(data):
        return EncodedChunk(_RECORD.pack(KIND_FRAME, len(frame), crc), frame, crc, len(data))
    return EncodedChunk(_RECORD.pack(KIND_STORED, len(data), crc), data, crc, len(data))


def encode_end(check: ContentCheck) -> bytes:
    return _END.pack(KIND_END, check.length, check.crc)


# --- Reading -----------------------------------------------------------------


class Record(NamedTuple):
    """One chunk as read from a container, not yet decoded."""

    kind: int
    number: int  # chunk number within its container, from 0
    offset: int  # where its record starts in the input
    payload: bytes
    crc: int
    size: int  # uncompressed length


def _where(rec: Record) -> str:
    return f"chunk {rec.number} at offset {rec.offset}"


def decode_chunk(rec: Record) -> bytes:
    """Decompress and verify one chunk; raises Error naming the chunk."""
    if rec.kind == KIND_FRAME:
        try:
            data = rux.decompress(rec.payload)
        except rux.error as exc:
            raise Error(f"{_where(rec)}: compressed data damaged ({exc})") from None
    else:
        data = rec.payload
    if crc32(data) != rec.crc:
        raise Error(f"{_where(rec)}: checksum mismatch (data or checksum damaged)")
    return data


# Checks of the pieces of a container, shared by `Parser` (which reads a
# stream) and the incremental decompressor (which is fed bytes). `start` is
# the input offset of the piece and `index` the chunk number, for messages.


def parse_header(head: bytes, start: int) -> Tuple[int, int]:
    """Check a whole container header (magic already matched); return (level, chunk size)."""
    magic, version, flags, level, reserved, chunk_size = _HEADER.unpack_from(head)
    if version != FORMAT_VERSION:
        raise Error(f"unsupported container format version {version} at offset {start} "
                    f"(this reader knows version {FORMAT_VERSION})")
    (stored_crc,) = _HEADER_CRC.unpack_from(head, _HEADER.size)
    if crc32(head[: _HEADER.size]) != stored_crc:
        raise Error(f"container header damaged at offset {start} (checksum mismatch)")
    if flags or reserved:
        raise Error(f"unsupported container flags 0x{flags:02x}/0x{reserved:02x} "
                    f"at offset {start}")
    if not MIN_LEVEL <= level <= MAX_LEVEL:
        raise Error(f"container header at offset {start}: bad level {level}")
    if not MIN_CHUNK_SIZE <= chunk_size <= MAX_CHUNK_SIZE:
        raise Error(f"container header at offset {start}: chunk size {chunk_size} "
                    f"outside {MIN_CHUNK_SIZE}..{MAX_CHUNK_SIZE}")
    return level, chunk_size


def check_record_kind(kind: int, index: int, start: int) -> None:
    """Refuse a record kind that is neither a chunk nor the end record."""
    if kind == MAGIC[0]:
        raise Error(f"truncated: the container ends without its end record and "
                    f"another begins (offset {start}, after {index} chunks)")
    if kind not in (KIND_FRAME, KIND_STORED, KIND_END):
        raise Error(f"chunk {index} at offset {start}: unknown record kind 0x{kind:02x}")


def parse_record(record: bytes, chunk_size: int, index: int, start: int) -> Tuple[int, int, int]:
    """Check a 9-byte chunk record header; return (kind, payload length, CRC).

    The length is checked before the payload is read, so a damaged one never
    makes a reader wait for or hold more than a chunk.
    """
    kind, length, crc = _RECORD.unpack_from(record)
    limit = chunk_size if kind == KIND_STORED else frame_limit(chunk_size)
    floor = 1 if kind == KIND_STORED else FRAME_MIN_SIZE
    if not floor <= length <= limit:
        allowed = f"{floor}..{limit}" if floor <= limit else "none"
        raise Error(f"chunk {index} at offset {start}: bad payload length {length} "
                    f"(allowed {allowed} for chunk size {chunk_size})")
    return kind, length, crc


def check_frame_header(frame: bytes, length: int, chunk_size: int, index: int,
                       start: int) -> int:
    """Check the 5-byte header that starts a 'C' payload; return the chunk's size."""
    size = int.from_bytes(frame[1:FRAME_HEADER_SIZE], "big")
    if frame[0] not in FRAME_METHODS or not 1 <= size <= chunk_size:
        raise Error(f"chunk {index} at offset {start}: bad frame header (claims "
                    f"{size} bytes, chunk size {chunk_size})")
    if length >= size:
        raise Error(f"chunk {index} at offset {start}: bad payload length {length} "
                    f"(a frame is shorter than the {size} bytes it holds)")
    return size


def check_end(end: bytes, check: ContentCheck, start: int) -> None:
    """Check a 13-byte end record against the chunks read before it."""
    _, total, crc = _END.unpack(end)
    if total != check.length:
        raise Error(f"end record at offset {start}: content length {total} but the "
                    f"chunks hold {check.length} bytes (chunks missing or record damaged)")
    if crc != check.crc:
        raise Error(f"end record at offset {start}: content checksum mismatch "
                    f"(chunks reordered or record damaged)")


class MemberInfo(NamedTuple):
    """What the headers and records of one container say about it."""

    offset: int  # where the container starts in the input
    size: int  # its length in bytes
    level: int
    chunk_size: int
    chunks: int
    stored: int  # chunks kept raw
    length: int  # uncompressed length


class Parser:
    """Walks the records of the containers in a binary stream, in order.

    `next_record` returns the next chunk of any container, or None after the
    last end record when the stream ends there. Headers and end records are
    checked on the way: an end record must match the lengths and CRCs of the
    chunks read before it. Chunk data itself is checked by `decode_chunk`.

    With `skip_payloads`, frame payloads are not kept (only their 5-byte frame
    header is read) and are skipped with seek where the stream allows; the
    records then serve only to describe the container.
    """

    def __init__(self, fileobj: BinaryIO, skip_payloads: bool = False) -> None:
        self._f = fileobj
        self._skip = skip_payloads
        self._end_of_input: Optional[int] = None
        if skip_payloads:
            try:
                if fileobj.seekable():
                    here = fileobj.tell()
                    self._end_of_input = fileobj.seek(0, 2)
                    fileobj.seek(here)
            except (AttributeError, OSError):
                self._end_of_input = None
        self.offset = 0  # bytes consumed from the stream
        self.members: List[MemberInfo] = []
        self._in_member = False
        self._started = False
        self._finished = False
        self._member_start = 0
        self._level = 0
        self._chunk_size = 0
        self._stored = 0
        self._check = ContentCheck()

    # Reading helpers: short reads from pipes are retried until the stream ends.

    def _read(self, n: int) -> bytes:
        data = self._f.read(n)
        if data is None:
            raise Error("input stream is non-blocking and has no data ready")
        if len(data) < n and data:
            parts = [bytes(data)]
            got = len(data)
            while got < n:
                more = self._f.read(n - got)
                if not more:
                    break
                parts.append(bytes(more))
                got += len(more)
            data = b"".join(parts)
        elif not isinstance(data, bytes):
            data = bytes(data)
        self.offset += len(data)
        return data

    def _read_exact(self, n: int, what: str) -> bytes:
        start = self.offset
        data = self._read(n)
        if len(data) < n:
            raise Error(f"truncated: input ends inside {what} (offset {start}, "
                        f"{len(data)} of {n} bytes present)")
        return data

    def _skip_exact(self, n: int, what: str) -> None:
        if self._end_of_input is not None:
            if self.offset_in_stream() + n > self._end_of_input:
                have = self._end_of_input - self.offset_in_stream()
                raise Error(f"truncated: input ends inside {what} (offset {self.offset}, "
                            f"{have} of {n} bytes present)")
            self._f.seek(n, 1)
            self.offset += n
            return
        left = n
        while left:
            step = min(left, 1 << 20)
            self._read_exact(step, what)
            left -= step

    def offset_in_stream(self) -> int:
        return self._f.tell()

    # Structure.

    def _read_header(self) -> bool:
        start = self.offset
        head = self._read(HEADER_SIZE)
        if not head:
            if not self._started:
                raise Error("empty input: no container header")
            return False
        if head[:4] != MAGIC[: len(head)]:
            if self._started:
                raise Error(f"trailing garbage after the end of the container (offset {start})")
            raise Error("not a rux container (bad magic number)")
        if len(head) < HEADER_SIZE:
            raise Error(f"truncated: input ends inside the container header (offset {start}, "
                        f"{len(head)} of {HEADER_SIZE} bytes present)")
        level, chunk_size = parse_header(head, start)
        self._started = True
        self._in_member = True
        self._member_start = start
        self._level = level
        self._chunk_size = chunk_size
        self._stored = 0
        self._check = ContentCheck()
        return True

    def _finish_member(self, start: int) -> None:
        body = self._read_exact(_END_BODY_SIZE, f"the end record (chunk {self._check.chunks})")
        check = self._check
        check_end(bytes([KIND_END]) + body, check, start)
        self.members.append(MemberInfo(self._member_start, self.offset - self._member_start,
                                       self._level, self._chunk_size, check.chunks,
                                       self._stored, check.length))
        self._in_member = False

    def next_record(self) -> Optional[Record]:
        while True:
            if self._finished:
                return None
            if not self._in_member:
                if not self._read_header():
                    self._finished = True
                    return None
                continue
            index = self._check.chunks
            start = self.offset
            kind_byte = self._read(1)
            if not kind_byte:
                raise Error(f"truncated: input ends before the end record "
                            f"(offset {start}, after {index} chunks)")
            kind = kind_byte[0]
            check_record_kind(kind, index, start)
            if kind == KIND_END:
                self._finish_member(start)
                continue
            body = self._read_exact(RECORD_SIZE - 1, f"the header of chunk {index}")
            _, length, crc = parse_record(kind_byte + body, self._chunk_size, index, start)
            what = f"chunk {index}"
            if kind == KIND_STORED:
                size = length
                if self._skip:
                    self._skip_exact(length, what)
                    payload = b""
                else:
                    payload = self._read_exact(length, what)
            else:
                if self._skip:
                    payload = self._read_exact(FRAME_HEADER_SIZE, what)
                else:
                    payload = self._read_exact(length, what)
                size = check_frame_header(payload, length, self._chunk_size, index, start)
                if self._skip:
                    self._skip_exact(length - FRAME_HEADER_SIZE, what)
                    payload = b""
            if kind == KIND_STORED:
                self._stored += 1
            self._check.add(crc, size)
            return Record(kind, index, start, payload, crc, size)


def scan(fileobj: BinaryIO) -> Tuple[List[MemberInfo], int]:
    """Describe every container in `fileobj` without decoding chunk data.

    Returns the containers and the total number of bytes read. The structure
    is checked (headers, record lengths, end records against the chunk CRCs)
    but not the compressed data itself.
    """
    parser = Parser(fileobj, skip_payloads=True)
    while parser.next_record() is not None:
        pass
    return parser.members, parser.offset
