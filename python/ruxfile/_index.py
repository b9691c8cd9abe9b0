"""Where each chunk of a file of rux containers lies, found without decoding any.

A `ChunkMap` lists the containers of a file and, for each container it has
read, its chunks, in integer arrays (docs/format.md, "Memory"): where each
record starts, its payload length and check, and which uncompressed offsets
it holds. It comes from one of three places:

- `walk` runs the record parser over the file with payloads skipped (`skim`):
  one read of at most 14 bytes per record (its header and, for a frame, the
  frame header that gives the chunk's length), each payload passed over by
  seek. The structure is checked as a reader checks it, with the reader's
  messages, but nothing is decoded.
- `locate` reads the index of the last container from the end of the file
  (docs/format.md, "Finding it from the end"), in slices of at most `SLICE`
  bytes: a few reads, whatever its number of chunks. When that container
  carries a container table that passes the checks made from the end (its
  sums, its bounds, the end record of the container before it), the table
  gives the runs of containers before it, and each run's directory and each
  container are read only when wanted. Otherwise the containers are taken
  from the last one back, each through its index, and one without a usable
  index is walked, with everything before it.
- What a table says is checked when it is used ("Checked on use"): a
  directory against its check and its run, a container against its
  directory entry (its header where the entry says, its own index and end
  record, and the end record of the container before it), and every
  container a reader passes when it reads on, empty ones included.

`read_record` then reads one chunk's record, checked against the map: a
damaged map, index or table makes a reader raise, never hand out other data.
`members` lists the containers from their end records, and `append_table`
makes the table of a container appended to a file.

Nothing here imports the readers above it (`_reader`, `_file`).
"""

from __future__ import annotations

import bisect
import io
import sys
from _operator import add, gt
from array import array
from itertools import accumulate, repeat

import rux

from . import _format as fmt
from ._crc import _mul_mod, _shift_for
from ._format import Error, TruncatedError
from ._incremental import MemberInfo, Record, RecordParser

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import Any, BinaryIO

# How much of a file's end the first read takes: the end record, a container
# table's runs, the index's tail and, for containers of up to 339 chunks, the
# whole index. A longer index, or a table whose runs do not fit, takes more.
TAIL_READ = 4096
# The largest piece of an index or a directory read and decoded at once: a
# claimed length is never read in one piece.
SLICE = 87381 * fmt.INDEX_ENTRY.size  # just under 1 MiB, whole entries
_DIRECTORY_SLICE = 52428 * fmt.DIRECTORY_ENTRY.size
# The smallest chunk record (a stored chunk of one byte): a byte length
# bounds the number of chunks it can hold.
SMALLEST_RECORD = fmt.RECORD_SIZE + 1
# A table with more runs than a count of containers has bits is not one a
# writer makes (one run per bit); a reader does not use it.
MAX_RUNS = 64
# Resolved containers of a run kept at once, so that reading on through a
# file of many containers holds a bounded number of them.
_KEPT = 8

_U32 = "I" if array("I").itemsize == 4 else "L"
_SWAP = sys.byteorder == "little"


# --- reading the file ------------------------------------------------------------


class _Counter:
    """Counts the reads made of the underlying file."""

    __slots__ = ("reads",)

    def __init__(self) -> None:
        self.reads = 0


def _tell(f: Any) -> int:
    pos = f.tell()
    if not isinstance(pos, int) or pos < 0:
        raise Error(f"the input does not say where it stands (tell() gave {pos!r})")
    return pos


def file_size(f: Any) -> int:
    """The length of a seekable file; its position is put back.

    The length is what `tell()` says after seeking to the end: some file
    objects return None from `seek()`.
    """
    here = _tell(f)
    f.seek(0, io.SEEK_END)
    size = _tell(f)
    f.seek(here)
    return size


def _read(fileobj: Any, n: int) -> bytes:
    data = fileobj.read(n)
    if data is None:
        raise Error("input stream is non-blocking and has no data ready")
    return data if type(data) is bytes else bytes(data)


def read_at(f: Any, offset: int, n: int, counter: Any = None) -> bytes:
    """`n` bytes at `offset` (fewer only at the end of the file), counted in `counter`."""
    f.seek(offset)
    if counter is not None:
        counter.reads += 1
    parts = []
    got = 0
    while got < n:
        data = _read(f, n - got)
        if not data:
            break
        parts.append(data)
        got += len(data)
    return parts[0] if len(parts) == 1 else b"".join(parts)


class _Window:
    """A seekable file seen from 0 up to `end` only, counting the reads made of it."""

    def __init__(self, f: Any, end: int, counter: Any) -> None:
        self._f = f
        self._end = end
        self._counter = counter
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
        data = read_at(self._f, self._pos, n, self._counter)
        self._pos += len(data)
        return data


# A walk reads a record header and the frame header after it in one read.
_LOOKAHEAD = 14


def skim(fileobj: Any, parser: RecordParser) -> Iterator[Record]:
    """The records of the containers in `fileobj`, by a parser that skips payloads.

    Payloads are passed over with seek where the file allows, so a record
    costs one read of at most 14 bytes (its header and a frame's header).
    Record offsets count from where the file stood. Ends by `end_of_input`,
    so a container left unfinished raises as it does for a reader.
    """
    end: int | None = None
    try:
        if fileobj.seekable():
            end = file_size(fileobj) - _tell(fileobj)  # offsets count from here
    except (AttributeError, OSError):
        end = None
    while True:
        rec = parser.next()
        if rec is not None:
            yield rec
            continue
        skip = parser.skippable()
        if skip and end is not None:
            step = min(skip, end - parser.offset)
            fileobj.seek(step, io.SEEK_CUR)
            parser.skip(step)
            if step == skip:
                continue
            parser.end_of_input()
        data = _read(fileobj, min(max(parser.wanted(), _LOOKAHEAD), 1 << 20))
        if not data:
            parser.end_of_input()
            return
        parser.feed(data)


# --- the content check, fast ------------------------------------------------------


class _Folder:
    """Folds chunk checks into a content check, as `fmt.ContentCheck` does, with
    a table per chunk length seen (nearly every chunk has the same length):
    folding in a check is four lookups instead of 32 steps of a multiplication."""

    def __init__(self) -> None:
        self._tables: dict[int, tuple[list[int], ...]] = {}

    def _table(self, size: int) -> tuple[list[int], ...]:
        table = self._tables.get(size)
        if table is None:
            shift = _shift_for(size)
            parts: list[list[int]] = []
            for k in range(4):
                t = [0] * 256
                for bit in range(8):
                    t[1 << bit] = _mul_mod(shift, 1 << (8 * k + bit))
                for v in range(3, 256):
                    low = v & -v
                    if low != v:
                        t[v] = t[low] ^ t[v ^ low]
                parts.append(t)
            if len(self._tables) >= 64:
                self._tables.clear()
            self._tables[size] = table = tuple(parts)
        return table

    def fold(self, crcs: Any, sizes: Any, crc: int = 0) -> int:
        last, table = -1, None
        for c, n in zip(crcs, sizes):
            if n != last:
                last, table = n, self._table(n)
            t0, t1, t2, t3 = table  # type: ignore[misc]
            crc = t0[crc & 255] ^ t1[(crc >> 8) & 255] ^ t2[(crc >> 16) & 255] ^ \
                t3[crc >> 24] ^ c
        return crc


_FOLDER = _Folder()


# --- the chunks of containers, compact ---------------------------------------------


class _Chunks:
    """Consecutive containers, each read through its index or its records.

    Per container (M of them): `offsets` (M + 1: where each starts, then
    where the last ends), `contents` (M + 1: content offsets from the first
    container's), `firsts` (M + 1: the number of its first chunk),
    `chunk_sizes`, `levels`, `indexed` and `dictionaries` (the identifier
    its header names, 0 for none). Per chunk (N): `records` (where its record
    starts), `lengths` (payload length), `crcs` and `starts` (N + 1: content
    offsets from the first container's). That is 24 bytes per chunk and 34
    per container, in arrays. A chunk's kind follows from its
    lengths: a frame is always shorter than its chunk, a stored chunk is its
    own length. `walked`: the chunks come from their records, not an index.
    """

    __slots__ = ("offsets", "contents", "firsts", "chunk_sizes", "levels", "indexed",
                 "dictionaries", "records", "lengths", "crcs", "starts", "walked")

    offsets: array[int]
    contents: array[int]
    firsts: array[int]
    chunk_sizes: array[int]
    levels: array[int]
    indexed: array[int]
    dictionaries: array[int]
    records: array[int]
    lengths: array[int]
    crcs: array[int]
    starts: array[int]
    walked: bool

    @property
    def containers(self) -> int:
        return len(self.chunk_sizes)

    def container_of(self, j: int) -> int:
        """The container (from 0) that holds chunk j."""
        return bisect.bisect_right(self.firsts, j, 0, len(self.chunk_sizes)) - 1

    def member(self, c: int) -> MemberInfo:
        a, b = self.firsts[c], self.firsts[c + 1]
        starts, lengths = self.starts, self.lengths
        stored = sum(lengths[j] == starts[j + 1] - starts[j] for j in range(a, b))
        return MemberInfo(self.offsets[c], self.offsets[c + 1] - self.offsets[c],
                          self.levels[c], self.chunk_sizes[c], b - a, stored,
                          self.contents[c + 1] - self.contents[c], bool(self.indexed[c]))


class _One:
    """One container read through its index: the pieces `_Builder.add` takes."""

    __slots__ = ("offset", "size", "level", "chunk_size", "indexed", "length",
                 "dictionary", "records", "lengths", "sizes", "crcs")

    offset: int
    size: int
    level: int
    chunk_size: int
    indexed: bool
    length: int
    dictionary: int
    records: array[int]
    lengths: array[int]
    sizes: array[int]
    crcs: array[int]


class _Builder:
    """Collects containers into a `_Chunks`, in file order or (`backward`) from
    the last one back: then each is added reversed, and `finish` turns it all."""

    def __init__(self, start: int, backward: bool = False) -> None:
        self._start = start
        self._backward = backward
        self._offsets = array("Q")
        self._ends = array("Q")
        self._totals = array("Q")
        self._counts = array("Q")
        self._chunk_sizes = array(_U32)
        self._levels = array("B")
        self._indexed = array("B")
        self._dictionaries = array(_U32)
        self._records = array("Q")
        self._lengths = array(_U32)
        self._sizes = array(_U32)
        self._crcs = array(_U32)
        self._walked = False

    def add(self, one: _One) -> None:
        self._container(one.offset, one.offset + one.size, one.length, len(one.lengths),
                        one.chunk_size, one.level, one.indexed, one.dictionary)
        if len(self._offsets) == 1:  # the first: its arrays are taken over, not copied
            self._records, self._lengths, self._sizes, self._crcs = \
                one.records, one.lengths, one.sizes, one.crcs
            if self._backward:
                for a in (self._records, self._lengths, self._sizes, self._crcs):
                    a.reverse()
            return
        for mine, theirs in ((self._records, one.records), (self._lengths, one.lengths),
                             (self._sizes, one.sizes), (self._crcs, one.crcs)):
            mine.extend(reversed(theirs) if self._backward else theirs)

    def _container(self, offset: int, end: int, length: int, chunks: int, chunk_size: int,
                   level: int, indexed: bool, dictionary: int) -> None:
        self._offsets.append(offset)
        self._ends.append(end)
        self._totals.append(length)
        self._counts.append(chunks)
        self._chunk_sizes.append(chunk_size)
        self._levels.append(level)
        self._indexed.append(indexed)
        self._dictionaries.append(dictionary)

    def walk(self, f: Any, start: int, end: int, counter: Any) -> None:
        """Add the containers from `start` to `end`, from their records (file order only)."""
        assert not self._backward
        self._walked = True
        window = _Window(f, end, counter)
        window.seek(start)
        parser = RecordParser(skip_payloads=True, keep_members=True)
        records, lengths, sizes, crcs = self._records, self._lengths, self._sizes, self._crcs
        for rec in skim(window, parser):  # offsets count from `start`
            records.append(start + rec.offset)
            lengths.append(rec.length)
            sizes.append(rec.size)
            crcs.append(rec.crc)
        for m, dictionary in zip(parser.members, parser.member_dictionaries):
            self._container(start + m.offset, start + m.offset + m.size, m.length, m.chunks,
                            m.chunk_size, m.level, m.indexed, dictionary)

    def finish(self) -> _Chunks:
        parts = (self._offsets, self._ends, self._totals, self._counts, self._chunk_sizes,
                 self._levels, self._indexed, self._dictionaries, self._records, self._lengths,
                 self._sizes, self._crcs)
        if self._backward:
            for a in parts:
                a.reverse()
        c = _Chunks()
        c.offsets = self._offsets
        c.offsets.append(self._ends[-1] if len(self._ends) else self._start)
        c.contents = array("Q", accumulate(self._totals, initial=0))
        c.firsts = array("Q", accumulate(self._counts, initial=0))
        c.chunk_sizes, c.levels, c.indexed = self._chunk_sizes, self._levels, self._indexed
        c.dictionaries = self._dictionaries
        c.records, c.lengths, c.crcs = self._records, self._lengths, self._crcs
        c.starts = array("Q", accumulate(self._sizes, initial=0))
        self._sizes = array(_U32)
        c.walked = self._walked
        return c


def _single(one: _One) -> _Chunks:
    """One container read through its index, its arrays taken over, not copied."""
    c = _Chunks()
    c.offsets = array("Q", (one.offset, one.offset + one.size))
    c.contents = array("Q", (0, one.length))
    c.firsts = array("Q", (0, len(one.lengths)))
    c.chunk_sizes = array(_U32, (one.chunk_size,))
    c.levels = array("B", (one.level,))
    c.indexed = array("B", (one.indexed,))
    c.dictionaries = array(_U32, (one.dictionary,))
    c.records, c.lengths, c.crcs = one.records, one.lengths, one.crcs
    c.starts = array("Q", accumulate(one.sizes, initial=0))
    one.sizes = array(_U32)
    c.walked = False
    return c


def _walked(f: Any, start: int, end: int, counter: Any) -> _Chunks:
    b = _Builder(start)
    b.walk(f, start, end, counter)
    return b.finish()


# --- the map -----------------------------------------------------------------------


class _Directory:
    """A run's containers, from its directory: offsets (m + 1, the last where
    the run ends), content offsets and first chunk numbers (m + 1 each, from
    the run's own), and the containers read so far (at most `_KEPT`)."""

    __slots__ = ("offsets", "contents", "firsts", "kept")

    def __init__(self) -> None:
        self.offsets = array("Q")
        self.contents = array("Q")
        self.firsts = array("Q")
        self.kept: dict[int, _Chunks] = {}


class ChunkMap:
    """The containers of a file, and the chunks of those read so far.

    The map is a short list of segments: either one `_Chunks` of every
    container (from their indexes or their records), or the runs a container
    table names followed by the container that carries it. Segment s starts
    at file offset `bases[s]` and ends at `bases[s + 1]`, holds the content
    from `contents[s]` on, the chunks numbered from `firsts[s]` and the
    containers numbered from `counts[s]` (each list has one entry more than
    there are segments: the end, the content's length, the number of chunks
    and of containers). A run is resolved (its directory read) and a
    container of it read when a chunk in it is first asked for, which is why
    the lookups take the file: `find(position, f)`, `span(i, f)`. Chunks and
    containers are numbered across the whole file from 0.
    """

    __slots__ = ("origin", "bases", "contents", "firsts", "counts", "nodes", "runs",
                 "counter", "_folder")

    def __init__(self, start: int = 0) -> None:
        self.origin = start
        self.bases = [start]
        self.contents = [0]
        self.firsts = [0]
        self.counts = [0]
        self.nodes: list[_Chunks | _Directory | None] = []
        self.runs: list[fmt.Run | None] = []
        self.counter = _Counter()

    @property
    def reads(self) -> int:
        """Reads of the underlying file made so far through this map."""
        return self.counter.reads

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
                node: _Chunks | None, run: fmt.Run | None = None) -> None:
        self.bases.append(end)
        self.contents.append(self.contents[-1] + length)
        self.firsts.append(self.firsts[-1] + chunks)
        self.counts.append(self.counts[-1] + containers)
        self.nodes.append(node)
        self.runs.append(run)

    def _add_chunks(self, c: _Chunks) -> None:
        assert c.offsets[0] == self.bases[-1]
        self._append(c.offsets[-1], c.contents[-1], c.firsts[-1], c.containers, c)

    def _directory(self, s: int, f: Any) -> _Directory:
        node = self.nodes[s]
        if node is None:
            if f is None:
                raise ValueError("part of the map is not read yet: give the file")
            node = self.nodes[s] = _read_directory(f, self, s)
        assert isinstance(node, _Directory)
        return node

    def _container(self, s: int, d: _Directory, c: int, f: Any) -> _Chunks:
        """Container c of run segment s, read and checked on first use."""
        got = d.kept.get(c)
        if got is None:
            if f is None:
                raise ValueError("part of the map is not read yet: give the file")
            got = _read_named(f, self, s, d, c)
            if len(d.kept) >= _KEPT:
                # The oldest goes; threads sharing the map may race to drop it.
                try:
                    d.kept.pop(next(iter(d.kept)), None)
                except (StopIteration, RuntimeError):
                    pass
            d.kept[c] = got
        return got

    def _locate_chunk(self, i: int, f: Any) -> tuple[_Chunks, int, int, int]:
        """Chunk i as (the `_Chunks` holding it, its number there, its container's
        number in the file, the content offset where that `_Chunks` starts)."""
        if not 0 <= i < len(self):
            raise IndexError(f"chunk {i} outside 0..{len(self) - 1}")
        s = bisect.bisect_right(self.firsts, i, 0, len(self.nodes)) - 1
        node = self.nodes[s]
        if isinstance(node, _Chunks):
            j = i - self.firsts[s]
            return node, j, self.counts[s] + node.container_of(j), self.contents[s]
        d = self._directory(s, f)
        rest = i - self.firsts[s]
        c = bisect.bisect_right(d.firsts, rest, 0, len(d.firsts) - 1) - 1
        return (self._container(s, d, c, f), rest - d.firsts[c], self.counts[s] + c,
                self.contents[s] + d.contents[c])

    def find(self, position: int, f: Any = None) -> int:
        """The chunk holding uncompressed offset `position` (0 <= position < size)."""
        if not 0 <= position < self.size:
            raise ValueError(f"offset {position} outside the content (0..{self.size})")
        s = bisect.bisect_right(self.contents, position, 0, len(self.nodes)) - 1
        node, rest = self.nodes[s], position - self.contents[s]
        if isinstance(node, _Chunks):
            return self.firsts[s] + bisect.bisect_right(node.starts, rest) - 1
        d = self._directory(s, f)
        c = bisect.bisect_right(d.contents, rest, 0, len(d.contents) - 1) - 1
        one = self._container(s, d, c, f)
        return self.firsts[s] + d.firsts[c] + \
            bisect.bisect_right(one.starts, rest - d.contents[c]) - 1

    def chunk(self, i: int, f: Any = None) -> tuple[_Chunks, int, int, int]:
        """Chunk i as (the `_Chunks` holding it, its number there, its container's
        number in the file from 0, the content offset where the chunk starts)."""
        node, j, k, base = self._locate_chunk(i, f)
        return node, j, k, base + node.starts[j]

    def span(self, i: int, f: Any = None) -> tuple[int, int]:
        """The uncompressed offsets chunk i holds: from the first to past the last."""
        node, j, _, start = self.chunk(i, f)
        return start, start + node.starts[j + 1] - node.starts[j]

    def container_of(self, i: int, f: Any = None) -> int:
        """The number (from 0) of the container holding chunk i."""
        return self._locate_chunk(i, f)[2]

    def from_records(self, i: int, f: Any = None) -> bool:
        """Whether chunk i's record has been read (rather than known from an index)."""
        return self._locate_chunk(i, f)[0].walked

    def check_container(self, k: int, f: Any) -> None:
        """Read container k (from 0) if only a table named it, checking it
        against the table: what a reader does for each container it passes."""
        s = bisect.bisect_right(self.counts, k, 0, len(self.nodes)) - 1
        if not isinstance(self.nodes[s], _Chunks):
            self._container(s, self._directory(s, f), k - self.counts[s], f)

    def bounds(self, k: int, f: Any) -> tuple[int, int, int, int, int]:
        """Container k as the map gives it: (offset, end, content offset, content
        end, chunks); a run's directory is read if need be, not the container."""
        s = bisect.bisect_right(self.counts, k, 0, len(self.nodes)) - 1
        node, c = self.nodes[s], k - self.counts[s]
        if isinstance(node, _Chunks):
            d: Any = node
            base = self.contents[s]
        else:
            d = self._directory(s, f)
            base = self.contents[s]
        return (d.offsets[c], d.offsets[c + 1], base + d.contents[c], base + d.contents[c + 1],
                d.firsts[c + 1] - d.firsts[c])

    def members(self, f: Any = None) -> Iterator[MemberInfo]:
        """Each container, as its index or records describe it (each read if need be)."""
        for s, node in enumerate(self.nodes):
            if isinstance(node, _Chunks):
                for c in range(node.containers):
                    yield node.member(c)
            else:
                d = self._directory(s, f)
                for c in range(len(d.offsets) - 1):
                    yield self._container(s, d, c, f).member(0)

    def entries(self, f: Any = None) -> list[tuple[int, int, int]]:
        """Each container's offset, content offset and chunk count (directories read
        if need be, not the containers)."""
        return [(o, c, n) for o, _, c, _, n in
                (self.bounds(k, f) for k in range(self.containers))]

    @property
    def complete(self) -> bool:
        """Whether every container has been read (the map came from no table)."""
        return all(isinstance(n, _Chunks) for n in self.nodes)

    def containers_read(self) -> int:
        """Containers read and held (of a run, the last few read)."""
        return sum(n.containers if isinstance(n, _Chunks) else len(n.kept) if n else 0
                   for n in self.nodes)

    # Flat views, for tests.

    def _flat(self, f: Any = None) -> Iterator[tuple[_Chunks, int]]:
        for s, node in enumerate(self.nodes):
            if isinstance(node, _Chunks):
                yield node, self.contents[s]
            else:
                d = self._directory(s, f)
                for c in range(len(d.offsets) - 1):
                    yield self._container(s, d, c, f), self.contents[s] + d.contents[c]

    @property
    def offsets(self) -> list[int]:
        return [o for p, _ in self._flat() for o in p.records]

    @property
    def lengths(self) -> list[int]:
        return [n for p, _ in self._flat() for n in p.lengths]

    @property
    def kinds(self) -> list[int | None]:
        """Each chunk's kind where its record was read, None where only its index was."""
        return [(fmt.KIND_STORED if n == p.starts[j + 1] - p.starts[j] else fmt.KIND_FRAME)
                if p.walked else None
                for p, _ in self._flat() for j, n in enumerate(p.lengths)]

    @property
    def crcs(self) -> list[int]:
        return [c for p, _ in self._flat() for c in p.crcs]

    @property
    def starts(self) -> list[int]:
        out = [0]
        for p, base in self._flat():
            out += [base + s for s in p.starts[1:]]
        return out


def walk(f: BinaryIO, start: int = 0) -> ChunkMap:
    """The map of every chunk from `start` to the end of a seekable file, from its records."""
    cmap = ChunkMap(start)
    cmap._add_chunks(_walked(f, start, file_size(f), cmap.counter))
    return cmap


# --- from the end ------------------------------------------------------------------


class _Tail:
    """Pieces of a file near its end, read in few reads: the last `TAIL_READ`
    bytes first, then each piece asked for that they do not hold (with up to
    `margin` bytes before it, when what is asked next is likely there)."""

    def __init__(self, f: Any, end: int, floor: int, counter: Any) -> None:
        self._f, self._floor, self._counter = f, floor, counter
        start = max(floor, end - TAIL_READ)
        data = read_at(f, start, end - start, counter)
        self.whole = len(data) == end - start
        self._pieces = [(start, data)]

    def get(self, a: int, b: int, margin: int = 0) -> bytes | None:
        """Bytes a to b - 1 (None before the floor or where the file is short)."""
        if a < self._floor or b < a:
            return None
        for start, data in self._pieces:
            if start <= a and b <= start + len(data):
                return data[a - start:b - start]
        assert b - a <= SLICE + TAIL_READ
        start = max(self._floor, a - margin)
        data = read_at(self._f, start, b - start, self._counter)
        if len(data) != b - start:
            return None
        if len(data) <= 16 * TAIL_READ:  # slices of a long index are not kept
            self._pieces.append((start, data))
        return data[a - start:]


def _u32s(data: bytes) -> array[int]:
    a = array(_U32)
    a.frombytes(data)
    if _SWAP:
        a.byteswap()
    return a


class _IndexSums:
    """What a pass over an index's entries found: the sums of the payload and
    uncompressed lengths, the largest chunk, and the content check folded
    from the entries."""

    __slots__ = ("payload", "content", "largest", "check")

    payload: int
    content: int
    largest: int
    check: int


def _index_pass(tail: _Tail, start: int, count: int, keep: list[array[int]] | None,
                fold: bool = True) -> _IndexSums | None:
    """One pass over the index record of `count` chunks at `start`, in slices:
    the record's own checks and each entry's bounds (1 <= payload length <=
    uncompressed length), summed up; None if damaged. With `keep`, the
    entries go into its three arrays (payload lengths, lengths, checks);
    without `fold`, the content check is not folded (a second pass, over
    bytes whose index check has matched already)."""
    stop = start + fmt.INDEX_HEAD.size + fmt.INDEX_ENTRY.size * count  # where its tail starts
    first = tail.get(start, min(stop + fmt.INDEX_TAIL.size, start + fmt.INDEX_HEAD.size + SLICE))
    if first is None:
        return None
    kind, claimed = fmt.INDEX_HEAD.unpack_from(first)
    if kind != fmt.KIND_INDEX or claimed != count:
        return None
    sums = _IndexSums()
    sums.payload = sums.content = sums.largest = sums.check = 0
    crc = 0
    pos, piece = start, first
    while True:
        body = piece[:max(0, stop - pos)]
        crc = rux.crc32(body, crc)
        values = _u32s(body[fmt.INDEX_HEAD.size:] if pos == start else body)
        if values:
            lengths, sizes, crcs = values[0::3], values[1::3], values[2::3]
            if min(sizes) < 1 or min(lengths) < 1 or any(map(gt, lengths, sizes)):
                return None
            sums.payload += sum(lengths)
            sums.content += sum(sizes)
            sums.largest = max(sums.largest, max(sizes))
            if fold:
                sums.check = _FOLDER.fold(crcs, sizes, sums.check)
            if keep is not None:
                for mine, theirs in zip(keep, (lengths, sizes, crcs)):
                    mine.extend(theirs)
        pos += len(body)
        if pos >= stop:
            break
        got = tail.get(pos, min(stop + fmt.INDEX_TAIL.size, pos + SLICE))
        if got is None:
            return None
        piece = got
    last = piece[len(body):] if len(piece) > len(body) else \
        tail.get(stop, stop + fmt.INDEX_TAIL.size)
    if last is None or len(last) != fmt.INDEX_TAIL.size:
        return None
    stored_crc, length = fmt.INDEX_TAIL.unpack(last)
    if stored_crc != crc & 0xFFFFFFFF or length != fmt.index_size(count):
        return None
    return sums


def _from_end(f: Any, end: int, floor: int, counter: Any,
              want_table: bool = True) -> tuple[_One, fmt.ContainerTable | None] | None:
    """Read the container that ends at `end` (not before `floor`) through its
    index (and its table).

    Returns it and its container table (None if it has none, or without
    `want_table`, when the table is only passed over), or None when the
    bytes before `end` are not the end of an indexed container whose index
    agrees with its end record and header (the caller then walks instead).
    Every length is bounded by the bytes between `floor` and `end` before
    anything is read or allocated from it.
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
    tabled = not length & 1
    if tabled:
        if want_table:
            table = _table_from_end(tail, record_end, length, floor)
            if table is None:
                return None
        elif length > record_end - floor:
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
    # N chunks need at least N smallest records between the header and the index.
    if count < 0 or extra or record_start - fmt.HEADER_SIZE - SMALLEST_RECORD * count < floor:
        return None
    # A long index is checked in a first pass that keeps nothing, and decoded
    # in a second only once everything it claims holds: what a claim makes a
    # reader allocate is bounded by what is really there.
    small = count * fmt.INDEX_ENTRY.size <= SLICE
    keep = [array(_U32), array(_U32), array(_U32)]
    sums = _index_pass(tail, record_start, count, keep if small else None)
    if sums is None:
        return None
    # The first chunk record follows the header: 16 bytes, or 20 in version 3
    # (a version 2 header 16 bytes before it has its magic there, a version 3
    # one its version, flags, level and reserved byte, never the magic).
    first = record_start - sums.payload - fmt.RECORD_SIZE * count
    start = first - fmt.HEADER_SIZE
    head = tail.get(start, first)
    if head is None or head[:4] != fmt.MAGIC or head[4] == fmt.DICTIONARY_VERSION:
        start = first - fmt.DICTIONARY_HEADER_SIZE
        head = tail.get(start, first)
        if head is None or head[:4] != fmt.MAGIC or head[4] != fmt.DICTIONARY_VERSION:
            return None
    try:
        level, chunk_size, indexed, has_table = fmt.parse_header(head, "")
    except Error:
        return None
    if not indexed or tabled != has_table:
        return None
    # Every chunk holds 1 to chunk size bytes in a payload of 1 to that many
    # (a frame is always shorter than its chunk), and the checks, combined in
    # order, give the end record's.
    if sums.largest > chunk_size or sums.content != total or sums.check != content_crc:
        return None
    if not small:
        again = _index_pass(tail, record_start, count, keep, fold=False)
        if again is None or (again.payload, again.content) != (sums.payload, sums.content):
            return None
    lengths, sizes, crcs = keep
    one = _One()
    one.offset, one.size, one.level, one.chunk_size = start, end - start, level, chunk_size
    one.indexed, one.length = True, total
    one.dictionary = fmt.header_dictionary(head)
    one.records = array("Q", accumulate(map(add, lengths, repeat(fmt.RECORD_SIZE)),
                                        initial=first))
    one.records.pop()  # where the index starts
    one.lengths, one.sizes, one.crcs = lengths, sizes, crcs
    return one, table


def _table_from_end(tail: _Tail, record_end: int, length: int,
                    floor: int) -> fmt.ContainerTable | None:
    """The table record that ends at `record_end` with `length` bytes, checked as
    far as it can be from its own bytes; None if it is not one to use."""
    if length > record_end - floor:
        return None
    counts = tail.get(record_end - fmt.TABLE_COUNTS.size, record_end)
    if counts is None:
        return None
    try:
        _, runs, _, _, _ = fmt.table_counts(counts, "")
        if runs > MAX_RUNS:
            return None
        runs_part = tail.get(record_end - fmt.table_tail_size(runs), record_end)
        if runs_part is None:
            return None
        table = fmt.decode_table_runs(runs_part, record_end - length, "")
    except Error:
        return None
    # A run of c containers of n chunks in L bytes: at least 29 bytes per
    # container and 10 per chunk, and content of 1 to the largest chunk
    # size per chunk.
    bounds = [*table.runs, fmt.Run(table.offset, table.content, 0, 0, 0, 0)]
    for run, after in zip(bounds, bounds[1:]):
        span = after.offset - run.offset
        if SMALLEST_RECORD * run.chunks > span or \
                not run.chunks <= after.content - run.content <= run.chunks * fmt.MAX_CHUNK_SIZE:
            return None
    return table


def _before(f: Any, offset: int, floor: int, counter: Any) -> int | None:
    """The total length in the end record that ends at `offset`; None if there is none."""
    if offset - fmt.END_SIZE < floor:
        return None
    data = read_at(f, offset - fmt.END_SIZE, fmt.END_SIZE, counter)
    if len(data) != fmt.END_SIZE:
        return None
    kind, total, _ = fmt.END.unpack(data)
    return total if kind == fmt.KIND_END else None


def _table_fits(f: Any, table: fmt.ContainerTable, last: _One, origin: int,
                counter: Any) -> bool:
    """Whether the last container's table may be used, checked from the end.

    Its container must be where the table says (in a concatenation, or a
    file cut and written again, it is not), its runs must start at `origin`,
    and the end record of the container before it must hold the content the
    table gives that container (a table left stale by a container replaced
    underneath fails here).
    """
    if table.offset != last.offset or not table.runs or table.runs[0][:2] != (origin, 0):
        return False
    run = table.runs[-1]
    if run.containers == 1:
        content = run.content
    else:
        where = run.directory + fmt.DIRECTORY_ENTRY.size * (run.containers - 1)
        entry = read_at(f, where, fmt.DIRECTORY_ENTRY.size, counter)
        if len(entry) != fmt.DIRECTORY_ENTRY.size:
            return False
        offset, content, _ = fmt.DIRECTORY_ENTRY.unpack(entry)
        if not run.offset < offset <= table.offset - fmt.SMALLEST_CONTAINER:
            return False
    return bool(_before(f, table.offset, origin, counter) == table.content - content)


def _through_table(f: Any, cmap: ChunkMap, table: fmt.ContainerTable, last: _One) -> bool:
    """Fill `cmap` with the runs the last container's table gives, then that container;
    False (and `cmap` untouched) when the table does not pass `_table_fits`."""
    if not _table_fits(f, table, last, cmap.origin, cmap.counter):
        return False
    bounds = [*table.runs, fmt.Run(table.offset, table.content, 0, 0, 0, 0)]
    for run, after in zip(bounds, bounds[1:]):
        cmap._append(after.offset, after.content - run.content, run.chunks, run.containers,
                     None, run)
    cmap._add_chunks(_single(last))
    return True


def _table_damaged(f: Any, cmap: ChunkMap, k: int) -> Error:
    """The error for container k of a map that a table made, when it is not as said.

    Walked from the start, the records show the damage as a reader reports
    it (the walk raises); if they hold, the table is what is wrong.
    """
    _walked(f, cmap.origin, cmap.bases[-1], cmap.counter)
    offset = cmap.bounds(k, f)[0]
    return Error(f"container {k + 1} at offset {offset}: not as the container table "
                 f"at the end of the file describes it (table damaged)")


def _read_named(f: Any, cmap: ChunkMap, s: int, d: _Directory, c: int) -> _Chunks:
    """Read container c of run segment s, checked against its directory entry and
    the end record of the container before it."""
    start, end = d.offsets[c], d.offsets[c + 1]
    length = d.contents[c + 1] - d.contents[c]
    chunks = d.firsts[c + 1] - d.firsts[c]
    k = cmap.counts[s] + c
    got = _from_end(f, end, start, cmap.counter, False)
    if got is not None and got[0].offset == start:
        one: _Chunks | None = _single(got[0])
    else:
        try:
            one = _walked(f, start, end, cmap.counter)
        except Error:
            one = None
    if one is None or one.containers != 1 or one.offsets[0] != start or \
            one.offsets[1] != end or one.contents[1] != length or one.firsts[1] != chunks:
        raise _table_damaged(f, cmap, k)
    if k:
        before = cmap.bounds(k - 1, f)
        if _before(f, start, cmap.origin, cmap.counter) != before[3] - before[2]:
            raise _table_damaged(f, cmap, k)
    return one


def _read_directory(f: Any, cmap: ChunkMap, s: int) -> _Directory:
    """Resolve run segment s into its containers, from its directory, read and
    checked in slices."""
    run = cmap.runs[s]
    assert run is not None
    end, end_content = cmap.bases[s + 1], run.content + cmap.contents[s + 1] - cmap.contents[s]
    d = _Directory()
    crc = 0
    pos, stop = run.directory, run.directory + fmt.DIRECTORY_ENTRY.size * run.containers
    chunks = 0
    ok = True
    while pos < stop and ok:
        piece = read_at(f, pos, min(_DIRECTORY_SLICE, stop - pos), cmap.counter)
        if not piece or len(piece) % fmt.DIRECTORY_ENTRY.size:
            ok = False
            break
        crc = rux.crc32(piece, crc)
        for offset, content, n in fmt.DIRECTORY_ENTRY.iter_unpack(piece):
            # Each entry in order after the one before, checked as it comes:
            # what a directory makes a reader hold is bounded by what holds.
            if d.offsets:
                if offset - d.offsets[-1] < fmt.SMALLEST_CONTAINER or \
                        content - run.content < d.contents[-1]:
                    ok = False
                    break
            elif (offset, content) != run[:2]:
                ok = False
                break
            d.offsets.append(offset)
            d.contents.append(content - run.content)
            d.firsts.append(chunks)
            chunks += n
        pos += len(piece)
    ok = ok and pos == stop and crc & 0xFFFFFFFF == run.check and chunks == run.chunks and \
        len(d.offsets) == run.containers and d.offsets[0] == run.offset and d.contents[0] == 0
    if ok:
        d.offsets.append(end)
        d.contents.append(end_content - run.content)
        d.firsts.append(chunks)
        for c in range(run.containers):
            span = d.offsets[c + 1] - d.offsets[c]
            n = d.firsts[c + 1] - d.firsts[c]
            grows = d.contents[c + 1] - d.contents[c]
            if span < fmt.SMALLEST_CONTAINER or SMALLEST_RECORD * n > span or \
                    not n <= grows <= n * fmt.MAX_CHUNK_SIZE:
                ok = False
                break
    if not ok:
        _walked(f, cmap.origin, cmap.bases[-1], cmap.counter)
        raise Error(f"container table at the end of the file: damaged (the directory of "
                    f"the run at offset {run.offset} does not match it)")
    return d


def _chain(f: Any, start: int, end: int, counter: Any,
           use_table: bool) -> tuple[ChunkMap | None, _Builder, int, fmt.ContainerTable | None]:
    """The containers from the last one back, each through its index.

    Returns a map through the last container's table when `use_table` and
    the table fits (else None), the containers read (collected last first),
    where the ones read start, and the last container's table (None if it
    has none, or it does not hold together).
    """
    found = _Builder(end, backward=True)
    last_table = None
    pos = end
    while pos > start:
        # Only the last container's table is of use; the others are passed over.
        got = _from_end(f, pos, start, counter, pos == end)
        if got is None:
            break
        one, table = got
        if pos == end:
            last_table = table
            if use_table and table is not None:
                cmap = ChunkMap(start)
                cmap.counter = counter
                if _through_table(f, cmap, table, one):
                    return cmap, found, pos, table
        pos = one.offset
        found.add(one)
        del one, got
    return None, found, pos, last_table


def _build(f: Any, start: int, pos: int, found: _Builder, counter: Any) -> _Chunks:
    """The containers from `start` to the end: walked up to `pos`, then `found`."""
    after = found.finish()
    if pos <= start:
        return after
    before = _walked(f, start, pos, counter)
    if after.containers == 0:
        return before
    joined = _Chunks()
    n = before.starts[-1]
    m = before.firsts[-1]
    joined.offsets = before.offsets[:-1] + after.offsets
    joined.contents = before.contents[:-1] + array("Q", (c + before.contents[-1]
                                                         for c in after.contents))
    joined.firsts = before.firsts[:-1] + array("Q", (x + m for x in after.firsts))
    joined.starts = before.starts[:-1] + array("Q", (x + n for x in after.starts))
    for name in ("chunk_sizes", "levels", "indexed", "dictionaries", "records", "lengths",
                 "crcs"):
        setattr(joined, name, getattr(before, name) + getattr(after, name))
    joined.walked = True  # part of it is
    return joined


def _guarded(what: str, work: Any) -> Any:
    """Run `work()`; claims too large for this machine to hold are the file's fault."""
    try:
        return work()
    except (OverflowError, MemoryError) as exc:
        raise Error(f"{what}: the container metadata claims more than can be held "
                    f"({type(exc).__name__})") from None


def locate(f: BinaryIO, start: int = 0, end: int | None = None) -> ChunkMap:
    """The map of the containers from `start` to `end` (the end of the file) of
    a seekable file.

    When the last container carries a container table that passes the checks
    made from the end, the runs it gives are left to be read on demand.
    Otherwise the containers are taken from the last one back, each through
    its index; when one has no usable index, the part of the file before its
    end is walked instead. Faults are reported as a reader reports them.
    """
    def work() -> ChunkMap:
        end_of_file = file_size(f) if end is None else end
        if end_of_file <= start:
            raise TruncatedError("empty input: no container header")
        counter = _Counter()
        cmap, found, pos, _ = _chain(f, start, end_of_file, counter, True)
        if cmap is not None:
            return cmap
        cmap = ChunkMap(start)
        cmap.counter = counter
        cmap._add_chunks(_build(f, start, pos, found, counter))
        return cmap

    return _guarded("locating the chunks", work)  # type: ignore[no-any-return]


def members(fileobj: BinaryIO) -> list[MemberInfo]:
    """One `MemberInfo` per container of a seekable file, from its end records.

    The containers are taken from the last one back, each through its index
    and end record, and walked record by record where a container has no
    usable index; a container table is not believed but checked: where the
    last container's table claims to fit the file but disagrees with the
    containers (their offsets, content offsets and chunk counts), this
    raises `Error`, as for any damage found on the way.
    """
    def work() -> list[MemberInfo]:
        here = _tell(fileobj)
        end = file_size(fileobj)
        if end <= here:
            raise TruncatedError("empty input: no container header")
        counter = _Counter()
        _, found, pos, table = _chain(fileobj, here, end, counter, False)
        chunks = _build(fileobj, here, pos, found, counter)
        result = [chunks.member(c) for c in range(chunks.containers)]
        last = result[-1]
        if table is None:  # or one that a map reader would not use: still compared
            table = _last_table(fileobj, end, last.offset, counter)
        if table is not None and table.offset == last.offset and table.runs and \
                table.runs[0][:2] == (here, 0):
            _check_table(fileobj, table, [(m.offset, c, m.chunks) for m, c in
                                          zip(result, chunks.contents)], counter)
        return result

    return _guarded("listing the containers", work)  # type: ignore[no-any-return]


def _last_table(f: Any, end: int, start: int, counter: Any) -> fmt.ContainerTable | None:
    """The table of the container from `start` to `end`, checked by its own sums
    and rules; None if its header says it has none. Raises Error if it has one
    that does not hold together."""
    head = read_at(f, start, fmt.MAX_HEADER_SIZE, counter)
    if len(head) < fmt.HEADER_SIZE or not fmt.parse_header(head, "")[3]:
        return None
    where = f"container table of the container at offset {start}"
    tail = _Tail(f, end, start, counter)
    record_end = end - fmt.END_SIZE
    counts = tail.get(record_end - fmt.TABLE_COUNTS.size, record_end)
    if counts is None:
        raise Error(f"{where}: damaged (cut short)")
    size, runs, _, _, _ = fmt.table_counts(counts, where)
    if runs > MAX_RUNS or size > record_end - start:
        raise Error(f"{where}: damaged ({runs} runs in {size} bytes)")
    part = tail.get(record_end - fmt.table_tail_size(runs), record_end)
    if part is None:
        raise Error(f"{where}: damaged (cut short)")
    return fmt.decode_table_runs(part, record_end - size, where)


def _check_table(f: Any, table: fmt.ContainerTable, entries: list[tuple[int, int, int]],
                 counter: Any) -> None:
    """Raise Error unless `table` lists the containers before its own exactly as
    `entries` (offset, content offset, chunks of each, from their end records
    and indexes) give them."""
    where = f"container table of the container at offset {table.offset}"
    n = len(entries) - 1
    if table.content != entries[n][1]:
        raise Error(f"{where}: gives content offset {table.content}, the end records "
                    f"{entries[n][1]} (table damaged)")
    k = 0
    for run in table.runs:
        if k + run.containers > n:
            raise Error(f"{where}: lists more containers than the file holds (table damaged)")
        mine = entries[k:k + run.containers]
        if (run.offset, run.content, run.containers, run.chunks) != \
                (*mine[0][:2], len(mine), sum(e[2] for e in mine)):
            raise Error(f"{where}: the run at offset {run.offset} disagrees with the "
                        f"containers' end records (table damaged)")
        data = read_at(f, run.directory, fmt.DIRECTORY_ENTRY.size * run.containers, counter)
        if len(data) != fmt.DIRECTORY_ENTRY.size * run.containers or \
                rux.crc32(data) & 0xFFFFFFFF != run.check:
            raise Error(f"{where}: the directory of the run at offset {run.offset} does "
                        f"not match its check (table damaged)")
        for c, entry in enumerate(fmt.DIRECTORY_ENTRY.iter_unpack(data), k):
            if entry != entries[c]:
                raise Error(f"{where}: lists container {c + 1} as {entry}, its end record "
                            f"and index disagree (table damaged)")
        k += run.containers
    if k != n:
        raise Error(f"{where}: lists {k} containers, {n} precede it (table damaged)")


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

    A table is copied forward only after the checks a reader makes from the
    end (its sums and bounds, its container's header, index and end record,
    the end record of the container before it, and each directory merged
    against its check): where the last container's table claims to fit the
    file but fails them, this raises Error naming its offset, and nothing
    should be appended on top of it.
    """
    if end <= 0:
        return None
    counter = _Counter()
    try:
        got = _from_end(f, end, 0, counter)
    except (OSError, ValueError, OverflowError):
        return None
    if got is not None and got[1] is not None:
        one, table = got[0], got[1]
        if table.offset == one.offset and table.runs and table.runs[0][:2] == (0, 0):
            where = (f"the container table of the container at offset {one.offset} "
                     f"disagrees with the containers before it")
            if not _table_fits(f, table, one, 0, counter):
                raise Error(f"{where} (table damaged): not appending on top of it")
            runs: list[Any] = list(table.runs)
            merged = [(one.offset, table.content, len(one.lengths))]
            while runs and runs[-1].containers == len(merged):
                run = runs.pop()
                data = read_at(f, run.directory, fmt.DIRECTORY_ENTRY.size * run.containers,
                               counter)
                try:
                    merged = fmt.decode_directory(data, run, *merged[0][:2], "") + merged
                except Error:
                    raise Error(f"{where} (a directory is damaged): not appending on "
                                f"top of it") from None
            runs.append(merged)
            return fmt.ContainerTable(runs, end, table.content + one.length)
    try:
        cmap = locate(f, 0, end)
        entries = cmap.entries(f)
    except (Error, OSError, ValueError):
        return None
    # A table the last container carries but a reader would not use is still
    # not to be built upon where it disagrees with the containers.
    carried = _last_table(f, end, entries[-1][0], counter)
    if carried is not None and carried.offset == entries[-1][0] and carried.runs and \
            carried.runs[0][:2] == (0, 0):
        try:
            _check_table(f, carried, entries, counter)
        except Error as exc:
            raise Error(f"{exc}: not appending on top of it") from None
    runs = []
    while entries:
        size = 1 << (len(entries).bit_length() - 1)
        runs.append(entries[:size])
        entries = entries[size:]
    return fmt.ContainerTable(runs, end, cmap.size)


def read_record(f: Any, cmap: ChunkMap, i: int) -> Record:
    """Read chunk `i`'s record, checked against the map, for `decode_chunk`.

    One read of the underlying file: the record header and payload at once.
    """
    node, j, k, _ = cmap.chunk(i, f)
    c = node.container_of(j)
    number = j - node.firsts[c]
    offset, length, crc = node.records[j], node.lengths[j], node.crcs[j]
    chunk_size = node.chunk_sizes[c]
    size = node.starts[j + 1] - node.starts[j]
    rec = Record(fmt.KIND_FRAME, number, offset, b"", crc, size, k + 1, length,
                 node.dictionaries[c])
    where = rec.where
    data = read_at(f, offset, fmt.RECORD_SIZE + length)
    if len(data) < fmt.RECORD_SIZE + length:
        raise TruncatedError(f"truncated: input ends inside {where} "
                             f"({len(data)} of {fmt.RECORD_SIZE + length} bytes present)")
    fmt.check_record_kind(data[0], where, number)
    kind, rec_length, rec_crc = fmt.parse_record(data[:fmt.RECORD_SIZE], chunk_size, where)
    # A frame is always shorter than its chunk, a stored chunk as long.
    expected_kind = fmt.KIND_STORED if length == size else fmt.KIND_FRAME
    if kind != expected_kind or rec_length != length or rec_crc != crc:
        raise Error(f"{where}: the record does not match the index (index or record damaged)")
    payload = data[fmt.RECORD_SIZE:]
    if kind == fmt.KIND_FRAME and \
            fmt.check_frame_header(payload, length, chunk_size, where) != size:
        raise Error(f"{where}: the frame's length does not match the index "
                    f"(index or record damaged)")
    return rec._replace(kind=kind, payload=payload)


def read_chunk(f: Any, cmap: ChunkMap, i: int, dictionary: Any = None) -> bytes:
    """Read, decode and check chunk `i` of the map; raises Error when anything disagrees."""
    from ._incremental import as_dictionary, decode_chunk

    return decode_chunk(read_record(f, cmap, i), None, as_dictionary(dictionary))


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
    fmt.check_index_tail(record[body_end:], count, rux.crc32(record[:body_end]) & 0xFFFFFFFF,
                         place)
    if len(record) != fmt.index_size(count):
        raise Error(f"{place}: damaged ({len(record)} bytes for {count} chunks)")
    return list(fmt.INDEX_ENTRY.iter_unpack(record[fmt.INDEX_HEAD.size:body_end]))
