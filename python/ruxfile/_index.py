"""Where each chunk of a file of rux containers lies, found without decoding any.

A `ChunkMap` lists the containers of a file and, for each container it has
read, its chunks: where each record starts, its payload length, kind and
check, and which uncompressed offsets it holds. It comes from one of three
places:

- `walk` runs the record parser over the file with payloads skipped (see
  `_reader.skim`): one read of at most 14 bytes per record (its header and,
  for a frame, the frame header that gives the chunk's length), each payload
  passed over by seek. The structure is checked as a reader checks it, with
  the reader's messages, but nothing is decoded.
- `locate` reads the index of the last container from the end of the file
  (docs/format.md, "The chunk index"): a few reads, whatever its number of
  chunks. When that container carries a container table (it was appended to
  the file), the table gives the runs of containers before it, and each
  run's directory and each container are read only when a chunk in them is
  wanted: a bounded number of reads whatever the number of containers.
  Otherwise the containers are taken from the last one back, each through
  its index, and one without a usable index is walked, with everything
  before it.
- What a table says is checked when it is used: a directory against its
  check and its run, a container against its directory entry (it must end
  where the next one starts and hold the content and chunks given).

`read_chunk` then reads and decodes one chunk, checking its record against
the map: a damaged map, index or table makes it raise, never return other
data. `append_table` makes the table of a container appended to a file.
"""

from __future__ import annotations

import bisect
import io
from collections.abc import Iterator
from typing import Any, BinaryIO

from . import _format as fmt
from ._crc import crc32
from ._format import Error, TruncatedError
from ._incremental import MemberInfo, Record, RecordParser, decode_chunk

# How much of a file's end the first read takes: the end record, a container
# table's runs, the index's tail and, for containers of up to 339 chunks, the
# whole index. A longer index, or a table whose runs do not fit, takes one
# more read each.
TAIL_READ = 4096


class _Part:
    """The chunks of one container: record offsets, kinds, payload lengths,
    checks, and content starts counted from the container's own (one entry
    more than there are chunks: its content length). A kind is None where
    the chunk is known from the index only (its record not yet read)."""

    __slots__ = ("offsets", "kinds", "lengths", "crcs", "starts", "member")

    def __init__(self) -> None:
        self.offsets: list[int] = []
        self.kinds: list[int | None] = []
        self.lengths: list[int] = []
        self.crcs: list[int] = []
        self.starts: list[int] = [0]
        self.member: MemberInfo | None = None

    def add(self, offset: int, kind: int | None, length: int, crc: int, size: int) -> None:
        self.offsets.append(offset)
        self.kinds.append(kind)
        self.lengths.append(length)
        self.crcs.append(crc)
        self.starts.append(self.starts[-1] + size)


class ChunkMap:
    """The containers of a file, and the chunks of those read so far.

    The map is a list of segments, each a container or a run of containers
    that a table named: segment s starts at file offset `bases[s]` and ends
    at `bases[s + 1]`, holds the content from `contents[s]` on, the chunks
    numbered from `firsts[s]` and the containers numbered from `counts[s]`
    (each list has one entry more than there are segments: the end, the
    content's length, the number of chunks and of containers). A container
    segment is read (its `_Part`) and a run resolved (into a map of its own
    containers) when a chunk in it is first asked for, which is why the
    lookups take the file: `find(position, f)`, `span(i, f)`. Chunks are
    numbered across the whole file, containers from 1.
    """

    __slots__ = ("bases", "contents", "firsts", "counts", "nodes", "runs", "origin", "root",
                 "numbered_from", "reads")

    def __init__(self, start: int = 0, origin: int | None = None,
                 root: ChunkMap | None = None) -> None:
        self.bases = [start]
        self.contents = [0]
        self.firsts = [0]
        self.counts = [0]
        self.nodes: list[_Part | ChunkMap | None] = []
        self.runs: list[fmt.Run | None] = []  # the run of each segment that is one
        self.origin = start if origin is None else origin  # where the file's map starts
        self.root = self if root is None else root  # the map that counts the reads
        self.numbered_from = 0  # containers in the file before this map's first
        self.reads = 0  # reads of the underlying file it took to build (at the root)

    @property
    def size(self) -> int:
        """The content's length."""
        return self.contents[-1]

    def __len__(self) -> int:
        return self.firsts[-1]

    @property
    def containers(self) -> int:
        return self.counts[-1]

    def _append(self, end: int, length: int, chunks: int, containers: int,
                node: _Part | ChunkMap | None, run: fmt.Run | None = None) -> None:
        self.bases.append(end)
        self.contents.append(self.contents[-1] + length)
        self.firsts.append(self.firsts[-1] + chunks)
        self.counts.append(self.counts[-1] + containers)
        self.nodes.append(node)
        self.runs.append(run)

    def add_part(self, part: _Part) -> None:
        """Add a container read from its index or its records, after the others."""
        member = part.member
        assert member is not None and member.offset == self.bases[-1]
        self._append(member.offset + member.size, member.length, member.chunks, 1, part)

    def _node(self, s: int, f: Any) -> _Part | ChunkMap:
        node = self.nodes[s]
        if node is None:
            if f is None:
                raise ValueError("part of the map is not read yet: give the file")
            node = _read_run(f, self, s) if self.runs[s] is not None else _read_named(f, self, s)
            self.nodes[s] = node
        return node

    def find(self, position: int, f: Any = None) -> int:
        """The chunk holding uncompressed offset `position` (0 <= position < size)."""
        if not 0 <= position < self.size:
            raise ValueError(f"offset {position} outside the content (0..{self.size})")
        s = bisect.bisect_right(self.contents, position, 0, len(self.nodes)) - 1
        node, rest = self._node(s, f), position - self.contents[s]
        if isinstance(node, ChunkMap):
            return self.firsts[s] + node.find(rest, f)
        return self.firsts[s] + bisect.bisect_right(node.starts, rest) - 1

    def chunk(self, i: int, f: Any = None) -> tuple[_Part, int, int, int]:
        """Chunk i as (its container's part, its number there, the container's
        number from 1, the content offset where the chunk starts)."""
        if not 0 <= i < len(self):
            raise IndexError(f"chunk {i} outside 0..{len(self) - 1}")
        s = bisect.bisect_right(self.firsts, i, 0, len(self.nodes)) - 1
        node = self._node(s, f)
        if isinstance(node, ChunkMap):
            part, j, number, start = node.chunk(i - self.firsts[s], f)
            return part, j, self.counts[s] + number, self.contents[s] + start
        j = i - self.firsts[s]
        return node, j, self.counts[s] + 1, self.contents[s] + node.starts[j]

    def span(self, i: int, f: Any = None) -> tuple[int, int]:
        """The uncompressed offsets chunk i holds: from the first to past the last."""
        part, j, _, start = self.chunk(i, f)
        return start, start + part.starts[j + 1] - part.starts[j]

    def from_records(self, i: int) -> bool:
        """Whether chunk i's record has been read (rather than known from an index)."""
        s = bisect.bisect_right(self.firsts, i, 0, len(self.nodes)) - 1
        node = self.nodes[s]
        if isinstance(node, ChunkMap):
            return node.from_records(i - self.firsts[s])
        return node is not None and node.kinds[i - self.firsts[s]] is not None

    def read_all(self, f: Any) -> ChunkMap:
        """Read every container that only a table named; returns the map."""
        for s in range(len(self.nodes)):
            node = self._node(s, f)
            if isinstance(node, ChunkMap):
                node.read_all(f)
        return self

    @property
    def complete(self) -> bool:
        """Whether every container has been read (the map then needs no file)."""
        return all(n is not None and (not isinstance(n, ChunkMap) or n.complete)
                   for n in self.nodes)

    def containers_read(self) -> int:
        return sum(n.containers_read() if isinstance(n, ChunkMap) else n is not None
                   for n in self.nodes)

    def _flat(self, base: int = 0) -> Iterator[tuple[_Part, int]]:
        """Every container's part with the content offset where it starts."""
        for s, node in enumerate(self.nodes):
            if node is None:
                raise ValueError("containers not read yet: call read_all(f) first")
            if isinstance(node, ChunkMap):
                yield from node._flat(base + self.contents[s])
            else:
                yield node, base + self.contents[s]

    # Flat views over a complete map, for listings, tables and tests.

    @property
    def members(self) -> list[MemberInfo]:
        """Each container, as the record parser describes it."""
        return [p.member for p, _ in self._flat()]  # type: ignore[misc]

    def entries(self) -> list[tuple[int, int, int]]:
        """Each container's offset, content offset and chunk count."""
        return [(p.member.offset, base, p.member.chunks)  # type: ignore[union-attr]
                for p, base in self._flat()]

    @property
    def offsets(self) -> list[int]:
        return [o for p, _ in self._flat() for o in p.offsets]

    @property
    def kinds(self) -> list[int | None]:
        return [k for p, _ in self._flat() for k in p.kinds]

    @property
    def lengths(self) -> list[int]:
        return [n for p, _ in self._flat() for n in p.lengths]

    @property
    def crcs(self) -> list[int]:
        return [c for p, _ in self._flat() for c in p.crcs]

    @property
    def starts(self) -> list[int]:
        out = [0]
        for p, base in self._flat():
            out += [base + s for s in p.starts[1:]]
        return out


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


def _walk_parts(f: Any, start: int, end: int, counter: Any) -> list[_Part]:
    """The containers from `start` to `end` of a file, from their records."""
    from ._reader import skim

    window = _Window(f, end, counter)
    window.seek(start)
    parser = RecordParser(skip_payloads=True, keep_members=True)
    parts: list[_Part] = []
    for rec in skim(window, parser):  # offsets count from `start`
        while len(parts) < rec.container:
            parts.append(_Part())
        parts[-1].add(start + rec.offset, rec.kind, rec.length, rec.crc, rec.size)
    while len(parts) < len(parser.members):
        parts.append(_Part())
    for part, member in zip(parts, parser.members):
        part.member = member._replace(offset=member.offset + start)
    return parts


def walk(f: BinaryIO, start: int = 0) -> ChunkMap:
    """The map of every chunk from `start` to the end of a seekable file, from its records."""
    cmap = ChunkMap(start)
    for part in _walk_parts(f, start, _file_size(f), cmap):
        cmap.add_part(part)
    return cmap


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


class _Tail:
    """Pieces of a file near its end, read in few reads: the last `TAIL_READ`
    bytes first, then each piece asked for that they do not hold (with up to
    `margin` bytes before it, when what is asked next is likely there)."""

    def __init__(self, f: Any, end: int, floor: int, counter: ChunkMap) -> None:
        self._f, self._floor, self._counter = f, floor, counter
        start = max(floor, end - TAIL_READ)
        data = _read_at(f, start, end - start, counter)
        self.whole = len(data) == end - start
        self._pieces = [(start, data)]

    def get(self, a: int, b: int, margin: int = 0) -> bytes | None:
        """Bytes a to b - 1 (None before the floor or where the file is short)."""
        if a < self._floor or b < a:
            return None
        for start, data in self._pieces:
            if start <= a and b <= start + len(data):
                return data[a - start:b - start]
        start = max(self._floor, a - margin)
        data = _read_at(self._f, start, b - start, self._counter)
        if len(data) != b - start:
            return None
        self._pieces.append((start, data))
        return data[a - start:]


def _from_end(f: Any, end: int, floor: int,
              counter: ChunkMap) -> tuple[_Part, fmt.ContainerTable | None] | None:
    """Read the container that ends at `end` through its index (and its table).

    Returns its chunks and its container table (None if it has none), or
    None when the bytes before `end` are not the end of an indexed container
    whose index agrees with its end record and header (the caller then walks
    instead). The table's runs are checked as a whole here, and against the
    containers when they are used.
    """
    if end - floor < fmt.HEADER_SIZE + fmt.INDEX_FIXED_SIZE + fmt.END_SIZE:
        return None
    tail = _Tail(f, end, floor, counter)
    last = tail.get(end - fmt.END_SIZE - 4, end)
    if not tail.whole or last is None:
        return None
    kind, total, content_crc = fmt.END.unpack_from(last, 4)
    if kind != fmt.KIND_END:
        return None
    # The record before the end record is the index or, after it, the table:
    # both end with their own length, which is odd for an index and even for
    # a table.
    record_end = end - fmt.END_SIZE
    length = int.from_bytes(last[:4], "big")
    table = None
    if not length & 1:
        counts = tail.get(record_end - fmt.TABLE_COUNTS.size, record_end)
        if counts is None:
            return None
        try:
            _, runs, _, _, _ = fmt.table_counts(counts, "")
            runs_part = tail.get(record_end - fmt.table_tail_size(runs), record_end)
            if runs_part is None:
                return None
            table = fmt.decode_table_runs(runs_part, record_end - length, "")
        except Error:
            return None
        record_end -= length
        # Far from the end when the table holds a long directory: the index,
        # if short, comes with its length.
        index_length = tail.get(record_end - 4, record_end, TAIL_READ)
        if index_length is None:
            return None
        length = int.from_bytes(index_length, "big")
    record_start = record_end - length
    count, extra = divmod(length - fmt.INDEX_FIXED_SIZE, fmt.INDEX_ENTRY.size)
    if count < 0 or extra or record_start - fmt.HEADER_SIZE < floor:
        return None
    record = tail.get(record_start, record_end)
    if record is None:
        return None
    try:
        entries = decode_index(record, record_start)
    except Error:
        return None
    start = record_start - sum(fmt.RECORD_SIZE + e[0] for e in entries) - fmt.HEADER_SIZE
    head = tail.get(start, start + fmt.HEADER_SIZE)
    if head is None or head[:4] != fmt.MAGIC:
        return None
    try:
        level, chunk_size, indexed, tabled = fmt.parse_header(head, "")
    except Error:
        return None
    if not indexed or tabled != (table is not None):
        return None
    # The entries' checks, combined in order, must give the end record's.
    check = fmt.ContentCheck()
    part = _Part()
    pos = start + fmt.HEADER_SIZE
    stored = 0
    for payload_length, size, crc in entries:
        if not 1 <= size <= chunk_size or not 1 <= payload_length <= size:
            return None
        stored += payload_length == size  # a frame is always shorter than its chunk
        check.add(crc, size)
        part.add(pos, None, payload_length, crc, size)
        pos += fmt.RECORD_SIZE + payload_length
    if check.length != total or check.crc != content_crc:
        return None
    part.member = MemberInfo(start, end - start, level, chunk_size, count, stored, total, True)
    return part, table


def _through_table(cmap: ChunkMap, table: fmt.ContainerTable, last: _Part) -> bool:
    """Fill `cmap` with the runs the last container's table gives, then that container.

    False (and `cmap` untouched) when the table does not fit the file: its
    container is not where the table says (the file is a concatenation, or
    was cut and written again), or the runs do not start where `cmap` does.
    """
    member = last.member
    assert member is not None
    if table.offset != member.offset or not table.runs or \
            table.runs[0][:2] != (cmap.bases[0], 0):
        return False
    bounds = [*table.runs, fmt.Run(table.offset, table.content, 0, 0, 0, 0)]
    for run, after in zip(bounds, bounds[1:]):
        cmap._append(after.offset, after.content - run.content, run.chunks, run.containers,
                     None, run)
    cmap.add_part(last)
    return True


def _table_damaged(f: Any, cmap: ChunkMap, s: int) -> Error:
    """The error for segment s of a map that a table made, when it is not as said.

    Walked from the start, the records show the damage as a reader reports
    it (the walk raises); if they hold, the table is what is wrong.
    """
    walk(f, cmap.origin)
    number = cmap.numbered_from + cmap.counts[s] + 1
    return Error(f"container {number} at offset {cmap.bases[s]}: not as the container table "
                 f"at the end of the file describes it (table damaged)")


def _read_named(f: Any, cmap: ChunkMap, s: int) -> _Part:
    """Read container segment s of a map that a table made, checked against it."""
    start, end = cmap.bases[s], cmap.bases[s + 1]
    got = _from_end(f, end, start, cmap.root)
    if got is not None and got[0].member.offset == start:  # type: ignore[union-attr]
        part = got[0]
    else:
        try:
            parts = _walk_parts(f, start, end, cmap.root)
        except Error:
            parts = []
        part = parts[0] if len(parts) == 1 else _Part()
    member = part.member
    if member is None or member.offset != start or member.size != end - start or \
            member.length != cmap.contents[s + 1] - cmap.contents[s] or \
            member.chunks != cmap.firsts[s + 1] - cmap.firsts[s]:
        raise _table_damaged(f, cmap, s)
    return part


def _read_run(f: Any, cmap: ChunkMap, s: int) -> ChunkMap:
    """Resolve run segment s into a map of its containers, from its directory."""
    run = cmap.runs[s]
    assert run is not None
    start, end = cmap.bases[s], cmap.bases[s + 1]
    end_content = run.content + cmap.contents[s + 1] - cmap.contents[s]
    data = _read_at(f, run.directory, fmt.DIRECTORY_ENTRY.size * run.containers, cmap.root)
    try:
        entries = fmt.decode_directory(data, run, end, end_content, "")
    except Error:
        raise _table_damaged(f, cmap, s) from None
    sub = ChunkMap(start, cmap.origin, cmap.root)
    sub.numbered_from = cmap.numbered_from + cmap.counts[s]
    bounds = [*entries, (end, end_content, 0)]
    for (_, content, chunks), (after, after_content, _) in zip(bounds, bounds[1:]):
        sub._append(after, after_content - content, chunks, 1, None)
    return sub


def locate(f: BinaryIO, start: int = 0, end: int | None = None) -> ChunkMap:
    """The map of the containers from `start` to `end` (the end of the file) of
    a seekable file.

    When the last container carries a container table that fits the file,
    the runs it gives are left to be read on demand. Otherwise the
    containers are taken from the last one back, each through its index;
    when one has no usable index, the part of the file before its end is
    walked instead. Faults are reported as a reader reports them.
    """
    end_of_file = _file_size(f) if end is None else end
    if end_of_file <= start:
        raise Error("empty input: no container header")
    cmap = ChunkMap(start)
    found: list[_Part] = []
    pos = end_of_file
    while pos > start:
        got = _from_end(f, pos, start, cmap)
        if got is None:
            break
        part, table = got
        if not found and table is not None and _through_table(cmap, table, part):
            return cmap
        found.append(part)
        pos = part.member.offset  # type: ignore[union-attr]
    if pos > start:
        for part in _walk_parts(f, start, pos, cmap):
            cmap.add_part(part)
    for part in reversed(found):
        cmap.add_part(part)
    return cmap


def append_table(f: Any, end: int) -> fmt.ContainerTable | None:
    """The container table of a container to be appended at `end` to the
    containers of `f` (readable and seekable) from its start; None when there
    are none, or they cannot be read (the container then carries no table).

    The runs follow the binary representation of the number of containers:
    the new container's predecessor joins the last run, and runs of equal
    length merge, so every container is listed in a new directory once for
    each doubling (about log2 N times in all) and a table has at most one run
    per bit of N. When the last container has a table, this costs a few
    reads (and one per run merged); otherwise the file is located as a
    reader locates it, and all runs get their directory in the new table.
    """
    if end <= 0:
        return None
    counter = ChunkMap()
    try:
        got = _from_end(f, end, 0, counter)
        if got is not None and got[1] is not None:
            part, table = got
            member = part.member
            assert member is not None
            if table.offset == member.offset and table.runs and table.runs[0][:2] == (0, 0):
                runs: list[Any] = list(table.runs)
                merged = [(member.offset, table.content, member.chunks)]
                while runs and runs[-1].containers == len(merged):
                    run = runs.pop()
                    data = _read_at(f, run.directory,
                                    fmt.DIRECTORY_ENTRY.size * run.containers, counter)
                    merged = fmt.decode_directory(data, run, *merged[0][:2], "") + merged
                runs.append(merged)
                return fmt.ContainerTable(runs, end, table.content + member.length)
        cmap = locate(f, 0, end).read_all(f)
    except (Error, OSError, ValueError):
        return None
    entries = cmap.entries()
    runs = []
    while entries:
        size = 1 << (len(entries).bit_length() - 1)
        runs.append(entries[:size])
        entries = entries[size:]
    return fmt.ContainerTable(runs, end, cmap.size)


def read_chunk(f: Any, cmap: ChunkMap, i: int) -> bytes:
    """Read, decode and check chunk `i` of the map; raises Error when anything disagrees."""
    return decode_chunk(read_record(f, cmap, i))


def read_record(f: Any, cmap: ChunkMap, i: int) -> Record:
    """Read chunk `i`'s record, checked against the map, for `decode_chunk`.

    One read of the underlying file: the record header and payload at once.
    """
    part, number, container, _ = cmap.chunk(i, f)
    offset, length, expected_kind = part.offsets[number], part.lengths[number], part.kinds[number]
    chunk_size = part.member.chunk_size  # type: ignore[union-attr]
    size = part.starts[number + 1] - part.starts[number]
    rec = Record(fmt.KIND_FRAME, number, offset, b"", 0, size, container, length)
    where = rec.where
    data = _read_at(f, offset, fmt.RECORD_SIZE + length, None)
    if len(data) < fmt.RECORD_SIZE + length:
        raise TruncatedError(f"truncated: input ends inside {where} "
                             f"({len(data)} of {fmt.RECORD_SIZE + length} bytes present)")
    fmt.check_record_kind(data[0], where, number)
    kind, rec_length, rec_crc = fmt.parse_record(data[:fmt.RECORD_SIZE], chunk_size, where)
    if kind not in (fmt.KIND_FRAME, fmt.KIND_STORED) or rec_length != length or \
            rec_crc != part.crcs[number] or (expected_kind is not None and kind != expected_kind):
        raise Error(f"{where}: the record does not match the index (index or record damaged)")
    payload = data[fmt.RECORD_SIZE:]
    if kind == fmt.KIND_FRAME:
        if fmt.check_frame_header(payload, length, chunk_size, where) != size:
            raise Error(f"{where}: the frame's length does not match the index "
                        f"(index or record damaged)")
    elif length != size:
        raise Error(f"{where}: the record does not match the index (index or record damaged)")
    return rec._replace(kind=kind, payload=payload, crc=rec_crc)
