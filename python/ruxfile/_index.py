"""Where each chunk of a file of rux containers lies, found without decoding any.

A `ChunkMap` lists every chunk of every container in a file: where its
record starts, its payload length, kind and check, and which uncompressed
offsets it holds. It comes from one of two places:

- `walk` runs the record parser over the file with payloads skipped (see
  `_reader.skim`): one read of at most 14 bytes per record (its header and,
  for a frame, the frame header that gives the chunk's length), each payload
  passed over by seek. The structure is checked as a reader checks it, with
  the reader's messages, but nothing is decoded.
- `locate` reads the index of each container from the end of the file
  (docs/format.md, "The chunk index"): at most three reads per container,
  whatever its number of chunks. A container without an index, or whose
  index does not hold, is walked instead, with everything before it.

`read_chunk` then reads and decodes one chunk, checking its record against
the map: a damaged map or index makes it raise, never return other data.
"""

from __future__ import annotations

import bisect
import io
from typing import Any, BinaryIO

from . import _format as fmt
from ._crc import crc32
from ._format import Error, TruncatedError
from ._incremental import MemberInfo, Record, RecordParser, decode_chunk

# How much of a file's end the first read takes: the end record, the index's
# tail and, for containers of up to 339 chunks, the whole index. A longer
# index takes one more read.
TAIL_READ = 4096


class ChunkMap:
    """Every chunk of a file: record offset, kind, payload length, check, content start.

    Chunk i holds the uncompressed bytes starts[i] .. starts[i + 1] - 1 of
    the file's content (starts has one entry more than there are chunks, the
    content's total length). `kinds[i]` is None where only the index is known
    (the record header has not been read): the payload length, uncompressed
    length and check then come from the index and are compared with the
    record when it is read. `members` describes each container, and `firsts`
    gives the number of its first chunk.
    """

    __slots__ = ("offsets", "kinds", "lengths", "crcs", "starts", "members", "firsts",
                 "reads")

    def __init__(self) -> None:
        self.offsets: list[int] = []
        self.kinds: list[int | None] = []
        self.lengths: list[int] = []
        self.crcs: list[int] = []
        self.starts: list[int] = [0]
        self.members: list[MemberInfo] = []
        self.firsts: list[int] = []
        self.reads = 0  # reads of the underlying file it took to build

    @property
    def size(self) -> int:
        """The file's uncompressed length."""
        return self.starts[-1]

    def __len__(self) -> int:
        return len(self.offsets)

    def add(self, offset: int, kind: int | None, length: int, crc: int, size: int) -> None:
        self.offsets.append(offset)
        self.kinds.append(kind)
        self.lengths.append(length)
        self.crcs.append(crc)
        self.starts.append(self.starts[-1] + size)

    def add_member(self, member: MemberInfo, first: int) -> None:
        self.members.append(member)
        self.firsts.append(first)

    def extend(self, other: ChunkMap) -> None:
        base, count = self.starts[-1], len(self.offsets)
        self.offsets += other.offsets
        self.kinds += other.kinds
        self.lengths += other.lengths
        self.crcs += other.crcs
        self.starts += [base + s for s in other.starts[1:]]
        self.members += other.members
        self.firsts += [count + first for first in other.firsts]
        self.reads += other.reads

    def find(self, position: int) -> int:
        """The chunk holding uncompressed offset `position` (0 <= position < size)."""
        if not 0 <= position < self.size:
            raise ValueError(f"offset {position} outside the content (0..{self.size})")
        return bisect.bisect_right(self.starts, position) - 1

    def place(self, i: int) -> tuple[int, int, int]:
        """(container number from 1, chunk number within it, its chunk size) of chunk i."""
        c = bisect.bisect_right(self.firsts, i) - 1
        return c + 1, i - self.firsts[c], self.members[c].chunk_size


class _Window:
    """A seekable file seen up to `end` only, counting the reads made of it."""

    def __init__(self, f: Any, end: int, cmap: ChunkMap) -> None:
        self._f = f
        self._end = end
        self._map = cmap
        self._pos = 0

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._pos = self._end + offset if whence == io.SEEK_END else (
            self._pos + offset if whence == io.SEEK_CUR else offset)
        return self._pos

    def tell(self) -> int:
        return self._pos

    def read(self, n: int = -1) -> bytes:
        left = self._end - self._pos
        n = left if n < 0 else min(n, left)
        if n <= 0:
            return b""
        data = _read_at(self._f, self._pos, n, self._map)
        self._pos += len(data)
        return data


def _read_at(f: Any, offset: int, n: int, cmap: ChunkMap | None) -> bytes:
    """`n` bytes at `offset` (fewer only at the end of the file), counted in `cmap`."""
    f.seek(offset)
    if cmap is not None:
        cmap.reads += 1
    parts = []
    got = 0
    while got < n:
        data = f.read(n - got)
        if not data:
            break
        parts.append(bytes(data))
        got += len(data)
    return parts[0] if len(parts) == 1 else b"".join(parts)


def _file_size(f: Any) -> int:
    here = f.tell()
    size = int(f.seek(0, io.SEEK_END))
    f.seek(here)
    return size


def _walk_to(f: Any, start: int, end: int) -> ChunkMap:
    """The map of the containers from `start` to `end` of a file, from their records."""
    from ._reader import skim

    cmap = ChunkMap()
    window = _Window(f, end, cmap)
    window.seek(start)
    parser = RecordParser(skip_payloads=True)
    for rec in skim(window, parser):  # offsets count from `start`
        cmap.add(start + rec.offset, rec.kind, rec.length, rec.crc, rec.size)
    first = 0
    for member in parser.members:
        cmap.add_member(member._replace(offset=member.offset + start), first)
        first += member.chunks
    return cmap


def walk(f: BinaryIO, start: int = 0) -> ChunkMap:
    """The map of every chunk from `start` to the end of a seekable file, from its records."""
    return _walk_to(f, start, _file_size(f))


def decode_index(record: bytes, where: int = 0) -> list[tuple[int, int, int]]:
    """Check a whole index record; return its entries (payload length, uncompressed
    length, chunk check), or raise Error naming the record's offset `where`."""
    place = f"index at offset {where}"
    if len(record) < fmt.INDEX_FIXED_SIZE:
        raise Error(f"{place}: damaged (only {len(record)} bytes)")
    kind, count = fmt.INDEX_HEAD.unpack_from(record)
    body_end = len(record) - fmt.INDEX_TAIL.size
    if kind != fmt.KIND_INDEX:
        raise Error(f"{place}: damaged (kind 0x{kind:02x})")
    fmt.check_index_tail(record[body_end:], count, crc32(record[:body_end]), place)
    if len(record) != fmt.index_size(count):
        raise Error(f"{place}: damaged ({len(record)} bytes for {count} chunks)")
    return list(fmt.INDEX_ENTRY.iter_unpack(record[fmt.INDEX_HEAD.size:body_end]))


def _indexed_container_before(f: Any, end: int, floor: int,
                              counter: ChunkMap) -> ChunkMap | None:
    """Read the container that ends at `end` through its index.

    Returns its map, or None when the bytes before `end` are not the end of
    an indexed container whose index agrees with its end record and header
    (the caller then walks instead).
    """
    tail_start = max(floor, end - TAIL_READ)
    tail = _read_at(f, tail_start, end - tail_start, counter)
    if len(tail) < fmt.END_SIZE + fmt.INDEX_FIXED_SIZE:
        return None
    kind, total, content_crc = fmt.END.unpack_from(tail, len(tail) - fmt.END_SIZE)
    if kind != fmt.KIND_END:
        return None
    index_end = end - fmt.END_SIZE
    _, length = fmt.INDEX_TAIL.unpack_from(tail, len(tail) - fmt.END_SIZE - fmt.INDEX_TAIL.size)
    index_start = index_end - length
    count, extra = divmod(length - fmt.INDEX_FIXED_SIZE, fmt.INDEX_ENTRY.size)
    if count < 0 or extra or index_start - fmt.HEADER_SIZE < floor:
        return None
    if index_start >= tail_start:
        record = tail[index_start - tail_start:index_end - tail_start]
    else:
        record = _read_at(f, index_start, length, counter)
    try:
        entries = decode_index(record, index_start)
    except Error:
        return None
    start = index_start - sum(fmt.RECORD_SIZE + e[0] for e in entries) - fmt.HEADER_SIZE
    if start < floor:
        return None
    head = _read_at(f, start, fmt.HEADER_SIZE, counter)
    if head[:4] != fmt.MAGIC or len(head) < fmt.HEADER_SIZE:
        return None
    try:
        level, chunk_size, indexed = fmt.parse_header(head, "")
    except Error:
        return None
    if not indexed:
        return None
    # The entries' checks, combined in order, must give the end record's.
    check = fmt.ContentCheck()
    cmap = ChunkMap()
    pos = start + fmt.HEADER_SIZE
    stored = 0
    for payload_length, size, crc in entries:
        if not 1 <= size <= chunk_size or not 1 <= payload_length <= size:
            return None
        stored += payload_length == size  # a frame is always shorter than its chunk
        check.add(crc, size)
        cmap.add(pos, None, payload_length, crc, size)
        pos += fmt.RECORD_SIZE + payload_length
    if check.length != total or check.crc != content_crc:
        return None
    cmap.add_member(MemberInfo(start, end - start, level, chunk_size, count, stored, total,
                               True), 0)
    return cmap


def locate(f: BinaryIO, start: int = 0) -> ChunkMap:
    """The map of every chunk from `start` to the end of a seekable file.

    Containers are taken from the last one back, each through its index;
    when one has no usable index, the part of the file before its end is
    walked instead. Faults are reported as a reader reports them.
    """
    end_of_file = _file_size(f)
    if end_of_file <= start:
        raise Error("empty input: no container header")
    counter = ChunkMap()
    found: list[ChunkMap] = []
    end = end_of_file
    while end > start:
        got = _indexed_container_before(f, end, start, counter)
        if got is None:
            break
        end = got.members[0].offset
        found.append(got)
    result = _walk_to(f, start, end) if end > start else ChunkMap()
    for cmap in reversed(found):
        result.extend(cmap)
    result.reads += counter.reads
    return result


def read_chunk(f: Any, cmap: ChunkMap, i: int) -> bytes:
    """Read, decode and check chunk `i` of the map; raises Error when anything disagrees."""
    return decode_chunk(read_record(f, cmap, i))


def read_record(f: Any, cmap: ChunkMap, i: int) -> Record:
    """Read chunk `i`'s record, checked against the map, for `decode_chunk`.

    One read of the underlying file: the record header and payload at once.
    """
    offset, length = cmap.offsets[i], cmap.lengths[i]
    container, number, chunk_size = cmap.place(i)
    size = cmap.starts[i + 1] - cmap.starts[i]
    rec = Record(fmt.KIND_FRAME, number, offset, b"", 0, size, container, length)
    where = rec.where
    data = _read_at(f, offset, fmt.RECORD_SIZE + length, None)
    if len(data) < fmt.RECORD_SIZE + length:
        raise TruncatedError(f"truncated: input ends inside {where} "
                             f"({len(data)} of {fmt.RECORD_SIZE + length} bytes present)")
    fmt.check_record_kind(data[0], where, number)
    kind, rec_length, rec_crc = fmt.parse_record(data[:fmt.RECORD_SIZE], chunk_size, where)
    expected_kind = cmap.kinds[i]
    if kind not in (fmt.KIND_FRAME, fmt.KIND_STORED) or rec_length != length or \
            rec_crc != cmap.crcs[i] or (expected_kind is not None and kind != expected_kind):
        raise Error(f"{where}: the record does not match the index (index or record damaged)")
    payload = data[fmt.RECORD_SIZE:]
    if kind == fmt.KIND_FRAME:
        if fmt.check_frame_header(payload, length, chunk_size, where) != size:
            raise Error(f"{where}: the frame's length does not match the index "
                        f"(index or record damaged)")
    elif length != size:
        raise Error(f"{where}: the record does not match the index (index or record damaged)")
    return rec._replace(kind=kind, payload=payload, crc=rec_crc)
