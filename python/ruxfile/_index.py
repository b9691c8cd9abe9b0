"""Where each chunk of a file of rux containers lies, found without decoding any.

A `ChunkMap` lists every chunk of every container in a file: where its
record starts, its payload length, kind and check, and which uncompressed
offsets it holds. It comes from one of two places:

- `walk` reads the record headers front to back (16 bytes per container,
  at most 14 per chunk: the 9-byte record header and, for a frame, the
  5-byte frame header that gives the chunk's length) and seeks over every
  payload. It checks the structure as a reader does (headers, record
  limits, end records against the chunks' checks) but decodes nothing.
- `locate` reads the index of each container from the end of the file
  (see docs/format.md): a bounded number of reads per container, whatever
  its number of chunks. A container without an index, or whose index does
  not hold, is walked instead.

The index record itself is built by `encode_index` from the chunks a
writer wrote and read back by `decode_index`.

`read_chunk` then reads and decodes one chunk, checking it against the map:
a damaged map or index makes it raise, never return other data.
"""

from __future__ import annotations

import bisect
import struct
from typing import BinaryIO, List, NamedTuple, Optional, Sequence, Tuple, cast

import rux

from ._format import (
    END_SIZE,
    FRAME_HEADER_SIZE,
    HEADER_SIZE,
    KIND_END,
    KIND_FRAME,
    KIND_STORED,
    MAGIC,
    RECORD_SIZE,
    ContentCheck,
    Error,
    check_end,
    check_frame_header,
    check_record_kind,
    crc32,
    parse_record,
)

# --- The index record --------------------------------------------------------
#
# A container of version 2 whose header has FLAG_INDEXED set holds, right
# before its end record:
#
#   kind 'I' (1), chunk count N (u32), N entries of payload length (u32) and
#   chunk check (u32), index check (u32): CRC-32 of every byte of the record
#   before it, record length (u32): 13 + 8 N, the whole record's size.
#
# The record length is the last field, so a reader that has read the end of
# the file finds the index's start without knowing N.

INDEX_VERSION = 2
FLAG_INDEXED = 0x01
KIND_INDEX = 0x49  # 'I'
_INDEX_HEAD = struct.Struct(">BI")  # kind, chunk count
_INDEX_ENTRY = struct.Struct(">II")  # payload length, chunk check
_INDEX_TAIL = struct.Struct(">II")  # index check, record length
INDEX_FIXED_SIZE = _INDEX_HEAD.size + _INDEX_TAIL.size  # 13
_HEADER = struct.Struct(">4sBBBBI")  # magic, version, flags, level, reserved, chunk size
_END = struct.Struct(">BQI")  # kind, total length, content check

# How much of a file's end the first read takes: the end record, the index's
# tail and, for containers of up to 500 chunks, the whole index. A longer
# index takes one more read.
TAIL_READ = 4096

assert END_SIZE == _END.size and HEADER_SIZE == _HEADER.size + 4
assert END_SIZE <= RECORD_SIZE + FRAME_HEADER_SIZE  # a walk reads an end record in one read


class IndexEntry(NamedTuple):
    payload_length: int
    crc: int


def index_size(chunks: int) -> int:
    """Bytes of the index record of a container of `chunks` chunks."""
    return INDEX_FIXED_SIZE + _INDEX_ENTRY.size * chunks


def encode_index(entries: Sequence[Tuple[int, int]]) -> bytes:
    """The index record for chunks of these (payload length, chunk check) pairs."""
    body = b"".join([_INDEX_HEAD.pack(KIND_INDEX, len(entries))]
                    + [_INDEX_ENTRY.pack(length, crc) for length, crc in entries])
    return body + _INDEX_TAIL.pack(crc32(body), len(body) + _INDEX_TAIL.size)


def encode_indexed_header(level: int, chunk_size: int) -> bytes:
    """The header of a container that ends with an index (version 2, FLAG_INDEXED)."""
    head = _HEADER.pack(MAGIC, INDEX_VERSION, FLAG_INDEXED, level, 0, chunk_size)
    return head + crc32(head).to_bytes(4, "big")


def index_length_from_tail(tail: bytes) -> int:
    """The record length that the last four bytes of an index record give."""
    return int.from_bytes(tail[-4:], "big")


def decode_index(record: bytes, where: int = 0) -> List[IndexEntry]:
    """Check a whole index record and return its entries; raises Error if damaged."""
    if len(record) < INDEX_FIXED_SIZE:
        raise Error(f"index at offset {where}: damaged (only {len(record)} bytes)")
    kind, count = _INDEX_HEAD.unpack_from(record)
    stored_crc, length = _INDEX_TAIL.unpack_from(record, len(record) - _INDEX_TAIL.size)
    if kind != KIND_INDEX or length != len(record) or length != index_size(count):
        raise Error(f"index at offset {where}: damaged (bad kind, count or length)")
    if crc32(record[: -_INDEX_TAIL.size]) != stored_crc:
        raise Error(f"index at offset {where}: damaged (checksum mismatch)")
    return [IndexEntry(*e) for e in _INDEX_ENTRY.iter_unpack(
        record[_INDEX_HEAD.size: len(record) - _INDEX_TAIL.size])]


# --- The map of chunks ---------------------------------------------------------


class ChunkMap:
    """Every chunk of a file: record offset, kind, payload length, check, content start.

    Chunk i holds the uncompressed bytes starts[i] .. starts[i + 1] - 1 of
    the file's content (starts has one entry more than there are chunks, the
    content's total length). `kinds[i]` is None where only the index is known
    (the record header has not been read): the payload length and check then
    come from the index and are compared with the record when it is read.
    """

    __slots__ = ("offsets", "kinds", "lengths", "crcs", "starts", "reads")

    def __init__(self) -> None:
        self.offsets: List[int] = []
        self.kinds: List[Optional[int]] = []
        self.lengths: List[int] = []
        self.crcs: List[int] = []
        self.starts: List[int] = [0]
        self.reads = 0  # reads of the underlying file it took to build

    @property
    def size(self) -> int:
        """The file's uncompressed length."""
        return self.starts[-1]

    def __len__(self) -> int:
        return len(self.offsets)

    def add(self, offset: int, kind: Optional[int], length: int, crc: int, size: int) -> None:
        self.offsets.append(offset)
        self.kinds.append(kind)
        self.lengths.append(length)
        self.crcs.append(crc)
        self.starts.append(self.starts[-1] + size)

    def extend(self, other: "ChunkMap") -> None:
        base = self.starts[-1]
        self.offsets += other.offsets
        self.kinds += other.kinds
        self.lengths += other.lengths
        self.crcs += other.crcs
        self.starts += [base + s for s in other.starts[1:]]
        self.reads += other.reads

    def find(self, position: int) -> int:
        """The chunk holding uncompressed offset `position` (0 <= position < size)."""
        if not 0 <= position < self.size:
            raise ValueError(f"offset {position} outside the content (0..{self.size})")
        return bisect.bisect_right(self.starts, position) - 1


def _read_at(f: BinaryIO, offset: int, n: int, cmap: ChunkMap) -> bytes:
    f.seek(offset)
    cmap.reads += 1
    parts = []
    got = 0
    while got < n:
        data = f.read(n - got)
        if not data:
            break
        parts.append(bytes(data))
        got += len(data)
    return b"".join(parts)


def _file_size(f: BinaryIO) -> int:
    here = f.tell()
    size = f.seek(0, 2)
    f.seek(here)
    return size


def _parse_header(head: bytes, start: int) -> Tuple[int, int, int]:
    """Check a container header of version 1 or 2; return (version, flags, chunk size)."""
    from ._format import FORMAT_VERSION, parse_header

    if len(head) < HEADER_SIZE or head[:4] != MAGIC:
        raise Error(f"not a rux container at offset {start}"
                    if len(head) >= 4 else f"truncated: input ends inside the container "
                    f"header (offset {start})")
    version, flags = head[4], head[5]
    if version == INDEX_VERSION and flags & ~FLAG_INDEXED == 0:
        # Version 2 differs from version 1 only by the flag; check the rest as such.
        plain = bytearray(head[:12])
        plain[4], plain[5] = FORMAT_VERSION, 0
        # The header check covers the header as written, so compare it here.
        if crc32(head[:12]) != int.from_bytes(head[12:16], "big"):
            raise Error(f"container header damaged at offset {start} (checksum mismatch)")
        plain_head = bytes(plain) + crc32(bytes(plain)).to_bytes(4, "big")
        _, chunk_size = parse_header(plain_head, start)
        return version, flags, chunk_size
    _, chunk_size = parse_header(head[:HEADER_SIZE], start)
    return version, flags, chunk_size


def _walk_container(f: BinaryIO, start: int, end_of_file: int,
                    cmap: ChunkMap) -> int:
    """Walk one container's records from `start`; return where the container ends."""
    head = _read_at(f, start, HEADER_SIZE, cmap)
    _, flags, chunk_size = _parse_header(head, start)
    check = ContentCheck()
    pos = start + HEADER_SIZE
    indexed = bool(flags & FLAG_INDEXED)
    seen_index = False
    while True:
        rec = _read_at(f, pos, RECORD_SIZE + FRAME_HEADER_SIZE, cmap)
        index = check.chunks
        if not rec:
            raise Error(f"truncated: input ends before the end record "
                        f"(offset {pos}, after {index} chunks)")
        kind = rec[0]
        if kind == KIND_INDEX and indexed and not seen_index:
            # The walk has the records themselves; the index is only stepped over.
            if len(rec) < 5:
                raise Error(f"truncated: input ends inside the index (offset {pos})")
            pos += index_size(int.from_bytes(rec[1:5], "big"))
            seen_index = True
            continue
        if seen_index and kind != KIND_END:
            raise Error(f"index at offset {pos}: damaged (not followed by the end record)")
        check_record_kind(kind, index, pos)
        if kind == KIND_END and indexed and not seen_index:
            raise Error(f"end record at offset {pos}: the container's index is missing")
        if kind == KIND_END:
            end = rec[:END_SIZE]  # the 14 bytes read hold the whole end record
            if len(end) < END_SIZE:
                raise Error(f"truncated: input ends inside the end record (offset {pos})")
            check_end(end, check, pos)
            return pos + END_SIZE
        if len(rec) < RECORD_SIZE:
            raise Error(f"truncated: input ends inside the header of chunk {index} "
                        f"(offset {pos})")
        _, length, crc = parse_record(rec[:RECORD_SIZE], chunk_size, index, pos)
        if kind == KIND_FRAME:
            if len(rec) < RECORD_SIZE + FRAME_HEADER_SIZE:
                raise Error(f"truncated: input ends inside chunk {index} (offset {pos})")
            size = check_frame_header(rec[RECORD_SIZE:], length, chunk_size, index, pos)
        else:
            size = length
        if pos + RECORD_SIZE + length > end_of_file:
            raise Error(f"truncated: input ends inside chunk {index} (offset {pos})")
        cmap.add(pos, kind, length, crc, size)
        check.add(crc, size)
        pos += RECORD_SIZE + length


def walk(f: BinaryIO, start: int = 0) -> ChunkMap:
    """The map of every chunk from `start` to the end of a seekable file, from its records."""
    end_of_file = _file_size(f)
    cmap = ChunkMap()
    pos = start
    if pos >= end_of_file:
        raise Error("empty input: no container header")
    while pos < end_of_file:
        if pos != start:
            head = _read_at(f, pos, 4, cmap)
            if head != MAGIC[: len(head)]:
                raise Error(f"trailing garbage after the end of the container (offset {pos})")
        pos = _walk_container(f, pos, end_of_file, cmap)
    return cmap


def _indexed_container_before(f: BinaryIO, end: int, floor: int,
                              cmap_reads: ChunkMap) -> Optional[Tuple[int, ChunkMap]]:
    """Read the container that ends at `end` through its index.

    Returns its start and map, or None when the bytes before `end` are not
    the end of an indexed container whose index agrees with its end record
    and header (the caller then walks instead).
    """
    tail_start = max(floor, end - TAIL_READ)
    tail = _read_at(f, tail_start, end - tail_start, cmap_reads)
    if len(tail) < END_SIZE + INDEX_FIXED_SIZE:
        return None
    kind, total, content_crc = _END.unpack_from(tail, len(tail) - END_SIZE)
    if kind != KIND_END:
        return None
    index_end = end - END_SIZE
    length = index_length_from_tail(tail[: len(tail) - END_SIZE])
    index_start = index_end - length
    if length < INDEX_FIXED_SIZE or index_start - HEADER_SIZE < floor:
        return None
    if index_start >= tail_start:
        record = tail[index_start - tail_start: index_end - tail_start]
    else:
        record = _read_at(f, index_start, length, cmap_reads)
    try:
        entries = decode_index(record, index_start)
    except Error:
        return None
    body = sum(RECORD_SIZE + e.payload_length for e in entries)
    start = index_start - body - HEADER_SIZE
    if start < floor:
        return None
    head = _read_at(f, start, HEADER_SIZE, cmap_reads)
    try:
        version, flags, chunk_size = _parse_header(head, start)
    except Error:
        return None
    if version != INDEX_VERSION or not flags & FLAG_INDEXED:
        return None
    # Every chunk but the last holds a whole chunk size: the total fixes the last.
    count = len(entries)
    last = total - (count - 1) * chunk_size if count else 0
    if (count and not 1 <= last <= chunk_size) or (not count and total):
        return None
    # The index's checks, combined in order, must give the end record's check.
    check = ContentCheck()
    cmap = ChunkMap()
    pos = start + HEADER_SIZE
    for i, e in enumerate(entries):
        size = chunk_size if i < count - 1 else last
        check.add(e.crc, size)
        cmap.add(pos, None, e.payload_length, e.crc, size)
        pos += RECORD_SIZE + e.payload_length
    if check.length != total or check.crc != content_crc:
        return None
    return start, cmap


def locate(f: BinaryIO, start: int = 0) -> ChunkMap:
    """The map of every chunk from `start` to the end of a seekable file.

    Containers are taken from the last one back, each through its index;
    when one has no usable index, the part of the file before its end is
    walked instead.
    """
    end_of_file = _file_size(f)
    if end_of_file <= start:
        raise Error("empty input: no container header")
    reads = ChunkMap()
    found: List[ChunkMap] = []
    end = end_of_file
    while end > start:
        got = _indexed_container_before(f, end, start, reads)
        if got is None:
            break
        end, cmap = got
        found.append(cmap)
    result = ChunkMap()
    if end > start:
        # Walk what the indexes did not cover: it must end exactly at `end`.
        walked = walk(cast(BinaryIO, _Window(f, end)), start)
        result.extend(walked)
    for cmap in reversed(found):
        result.extend(cmap)
    result.reads += reads.reads
    return result


class _Window:
    """A seekable file cut off at `end`, so that a walk stops there."""

    def __init__(self, f: BinaryIO, end: int) -> None:
        self._f = f
        self._end = end
        self._pos = 0

    def seek(self, offset: int, whence: int = 0) -> int:
        self._pos = self._end + offset if whence == 2 else (
            self._pos + offset if whence == 1 else offset)
        return self._pos

    def tell(self) -> int:
        return self._pos

    def read(self, n: int = -1) -> bytes:
        left = self._end - self._pos
        n = left if n < 0 else min(n, left)
        if n <= 0:
            return b""
        self._f.seek(self._pos)
        data = self._f.read(n)
        self._pos += len(data)
        return bytes(data)


def read_chunk(f: BinaryIO, cmap: ChunkMap, i: int) -> bytes:
    """Read, decode and check chunk `i` of the map; raises Error when anything disagrees."""
    offset, length = cmap.offsets[i], cmap.lengths[i]
    f.seek(offset)
    data = f.read(RECORD_SIZE + length)
    where = f"chunk at offset {offset}"
    if len(data) < RECORD_SIZE + length:
        raise Error(f"truncated: input ends inside the {where}")
    kind = data[0]
    rec_length = int.from_bytes(data[1:5], "big")
    rec_crc = int.from_bytes(data[5:9], "big")
    expected_kind = cmap.kinds[i]
    if kind not in (KIND_FRAME, KIND_STORED) or rec_length != length \
            or rec_crc != cmap.crcs[i] or (expected_kind is not None and kind != expected_kind):
        raise Error(f"{where}: the record does not match the index (index or record damaged)")
    payload = data[RECORD_SIZE:]
    size = cmap.starts[i + 1] - cmap.starts[i]
    if kind == KIND_FRAME:
        if int.from_bytes(payload[1:FRAME_HEADER_SIZE], "big") != size:
            raise Error(f"{where}: the frame's length does not match the index")
        try:
            chunk = rux.decompress(payload)
        except rux.error as exc:
            raise Error(f"{where}: compressed data damaged ({exc})") from None
    else:
        chunk = payload
    if len(chunk) != size or crc32(chunk) != rec_crc:
        raise Error(f"{where}: checksum mismatch (data or checksum damaged)")
    return chunk


def with_index(container: bytes) -> bytes:
    """The same single container with an index: version 2 header, index before the end record.

    The container's chunks must all hold the chunk size except the last, as
    every writer of ruxfile cuts them; the chunk records are kept as they are.
    """
    import io

    cmap = walk(io.BytesIO(container))
    _, flags, chunk_size = _parse_header(container[:HEADER_SIZE], 0)
    end = len(container) - END_SIZE
    if container[end] != KIND_END or (cmap.offsets and cmap.offsets[0] != HEADER_SIZE):
        raise ValueError("not a single container")
    if flags & FLAG_INDEXED:
        return container
    sizes = [b - a for a, b in zip(cmap.starts, cmap.starts[1:])]
    if any(size != chunk_size for size in sizes[:-1]):
        raise ValueError("only a container of whole chunks (but the last) can be indexed")
    header = encode_indexed_header(container[6], chunk_size)
    index = encode_index(list(zip(cmap.lengths, cmap.crcs)))
    return header + container[HEADER_SIZE:end] + index + container[end:]
