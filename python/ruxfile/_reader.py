"""The raw reader: the content of the containers in a file, one chunk at a time.

`ChunkReader` is the raw stream under the `io.BufferedReader` of a `RuxFile`
opened for reading, as the standard library's `DecompressReader` is under
its compressed files. It reads the underlying file in the pieces a
`RecordParser` asks for (so it never reads past what the next record needs),
and decodes the records on the pipeline's workers; each chunk is verified
against its checksum before any of its bytes are handed out. With one
thread, `read` hands out a whole chunk as the bytes object the decoder
made, without a copy, when the caller asks for at least what is left of
it. With several, the workers decode into buffers of a `BufferPool` that
serve chunk after chunk, for callers that take the content into buffers of
their own (`readinto`, and the io.BufferedReader above) or as views
(`readview`, which the command writes from): no fresh pages per chunk. What
`read` hands out is copied from them, so no bytes handed out ever change; a
buffer goes back to the pool only once its chunk is used up and its job has
finished. A caller that takes whole chunks with `read` gets them uncopied
again: from its first such read on, chunks are decoded into bytes objects
of their own, as with one thread.

On a seekable file a `seek` goes through the file's chunk map instead
(`_index.locate`: each container's index, read from the end of the file, or
its record headers where there is no usable index), and reading then goes on
chunk by chunk through the map, each chunk read with one read of the file
and checked against the map and its own checksum, and each container passed
on the way (empty ones too) checked against the table that named it. Nothing
before the target is decoded, and `io.SEEK_END` costs no decoding at all.
It is the one raw reader: `RuxFile`, the rux filesystem of fsspec (and so
Dask) and the command all read through it. `seek_target` is the one place
where a seek's whence and clamping are worked out.

`scan` walks the same parser over a file without decoding, for listings.
"""

from __future__ import annotations

import io

from ._format import KIND_FRAME, Error
from ._incremental import MemberInfo, Record, RecordParser, decode_chunk
from ._pipeline import BufferPool, Pipeline, check_threads

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any, BinaryIO

    from ._index import ChunkMap


def seek_target(offset: int, whence: int, here: int, end: Callable[[], int]) -> int:
    """Where a seek by `offset` from `whence` goes, standing at `here`; `end()`
    gives the content's length and is asked for io.SEEK_END only. A position
    before the start is the start."""
    if whence == io.SEEK_SET:
        base = 0
    elif whence == io.SEEK_CUR:
        base = here
    elif whence == io.SEEK_END:
        base = end()
    else:
        raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
    return max(0, base + offset)


def _read(fileobj: Any, n: int) -> bytes:
    data = fileobj.read(n)
    if data is None:
        raise Error("input stream is non-blocking and has no data ready")
    return data if type(data) is bytes else bytes(data)


def next_record(parser: RecordParser, fileobj: Any) -> Record | None:
    """The next record of the containers in `fileobj`, or None after the last one."""
    while True:
        rec = parser.next()
        if rec is not None:
            return rec
        data = _read(fileobj, parser.wanted())
        if not data:
            parser.end_of_input()
            return None
        parser.feed(data)


class ChunkReader(io.RawIOBase):
    def __init__(self, fileobj: Any, threads: int, chunk_map: ChunkMap | None = None,
                 dictionary: Any = None) -> None:
        """`chunk_map`: where the chunks of `fileobj` lie from its current
        position, if already known (the rux filesystem keeps it per file).
        `dictionary`: a `ruxfile.Dictionary` for containers made behind one.
        `threads` as `RuxFile` takes it (0: every processor)."""
        super().__init__()
        self._fp = fileobj
        self._dictionary = dictionary
        self._jobs = Pipeline(check_threads(threads))
        # Buffers for the workers to decode into; with one thread each chunk is
        # decoded as it is read, into the bytes object handed out.
        self._pool = BufferPool(self._jobs.most_jobs + 1) if self._jobs.threads > 1 else None
        self._pooled = self._pool is not None  # decode into the pool (else into bytes)
        self._start = 0
        if self._input_seekable():
            self._start = fileobj.tell()
            if not isinstance(self._start, int):
                raise Error(f"the input does not say where it stands "
                            f"(tell() gave {self._start!r})")
        self._size = -1  # the content length, once the end was reached
        self._map = chunk_map  # where the chunks lie, once a seek needed it
        self._map_failed = False  # the map could not be made: seek by reading
        self._chunk: bytes | bytearray = b""  # the chunk being handed out
        self._reset()

    def _reset(self) -> None:
        self._mapped = False  # reading through the map rather than the parser
        self._next = 0  # with the map: the chunk to hand out next
        self._queued = 0  # with the map: the chunk to read and queue next
        self._seek_chunk = 0  # with the map: the chunk the last seek went into
        self._passed = 0  # with the map: the last container checked on the way
        self._parser = RecordParser()
        self._parsed_all = False
        self._pending: Record | None = None  # parsed, waiting for room
        self._error: Exception | None = None
        self._release()
        self._chunk_pos = 0
        self._pos = 0
        # The buffers of jobs still queued are not given back: a worker may
        # still be writing into them.
        self._jobs.clear()

    def _input_seekable(self) -> bool:
        try:
            return bool(self._fp.seekable())
        except (AttributeError, OSError, ValueError):
            return False

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        # What the underlying file can do: over a pipe, `seek` still moves
        # forward (by reading), but never back.
        return self._input_seekable()

    def tell(self) -> int:
        return self._pos

    def close(self) -> None:
        try:
            self._jobs.shutdown()
        finally:
            self._chunk = b""
            if self._pool is not None:
                self._pool.clear()
            super().close()

    # --- the pipeline ------------------------------------------------------------

    def _submit(self, size: int, rec: Record) -> None:
        """Queue the decoding of `rec`, into a pooled buffer when there is a pool."""
        if rec.dictionary:  # decoded behind a dictionary, into a fresh bytes object
            self._jobs.submit(size, decode_chunk, rec, None, self._dictionary)
        elif self._pooled and rec.kind == KIND_FRAME:
            assert self._pool is not None
            self._jobs.submit(size, decode_chunk, rec, self._pool.take(rec.size))
        else:
            self._jobs.submit(size, decode_chunk, rec)

    def _release(self) -> None:
        """Drop the current chunk, giving its buffer back to the pool: it was
        decoded (its job is over) and only copies of it were handed out."""
        chunk = self._chunk
        self._chunk = b""
        if type(chunk) is bytearray and self._pool is not None:
            self._pool.give(chunk)

    def _fill(self) -> None:
        """Parse records and queue their decoding while the budget allows."""
        jobs = self._jobs
        while not self._parsed_all:
            rec = self._pending
            if rec is None:
                if len(jobs) >= jobs.max_jobs:
                    return  # no room whatever its size: do not read it yet
                try:
                    rec = next_record(self._parser, self._fp)
                except Error as exc:
                    jobs.fail(exc)
                    self._parsed_all = True
                    return
                if rec is None:
                    self._parsed_all = True
                    return
            if not jobs.admits(rec.size):
                self._pending = rec
                return
            self._pending = None
            self._submit(rec.size, rec)

    def _next_chunk(self) -> bool:
        """Make the next chunk current; False at the end of the content."""
        if self._error is not None:
            raise self._error
        self._release()
        self._chunk_pos = 0
        if self._mapped:
            return self._next_mapped()
        self._fill()
        if not len(self._jobs):
            if self._size < 0:
                self._size = self._pos
            return False
        data = self._next_decoded()
        self._chunk = data
        self._chunk_pos = 0
        if self._jobs.threads > 1:
            self._fill()  # keep the workers busy while this chunk is consumed
        return True

    # --- through the map -----------------------------------------------------------

    def _chunk_map(self) -> ChunkMap | None:
        """The map of the file's chunks, made on first use; None if the file has none.

        A file whose structure is damaged or unfinished has no map: seeking
        then reads forward as over a pipe, and the damage is reported where
        reading reaches it.
        """
        if self._map is None and not self._map_failed:
            from . import _index

            here = self._fp.tell()
            try:
                self._map = _index.locate(self._fp, self._start)
            except Error:
                self._map_failed = True
            finally:
                self._fp.seek(here)
        return self._map

    def _go_to(self, cmap: ChunkMap, target: int) -> None:
        """Make the chunk holding `target` the next to read, and `target` the position."""
        self._reset()
        self._mapped = True
        target = min(target, cmap.size)
        self._next = self._queued = cmap.find(target, self._fp) if target < cmap.size \
            else len(cmap)
        self._seek_chunk = self._next
        self._passed = cmap.container_of(self._next, self._fp) if target < cmap.size \
            else cmap.containers
        self._pos = target

    def _mapped_record(self, cmap: ChunkMap, i: int) -> Record:
        from . import _index

        try:
            return _index.read_record(self._fp, cmap, i)
        except Error:
            if cmap.from_records(i, self._fp):
                raise
            # The map came from an index that the record does not match. The
            # records decide: walked, they show the damage as a reader reports
            # it (an index that does not list them is damage too).
            _index.walk(self._fp, self._start)
            raise

    def _pass(self, cmap: ChunkMap, k: int) -> None:
        """Check the containers after the last one checked, up to before container k:
        reading on passes them, empty or not, and each must be as the map says."""
        while self._passed + 1 < k:
            self._passed += 1
            cmap.check_container(self._passed, self._fp)
        self._passed = max(self._passed, k)

    def _fill_mapped(self, most: int) -> None:
        """Read the next records through the map and queue their decoding, at most `most`."""
        cmap, jobs = self._map, self._jobs
        assert cmap is not None
        end = min(len(cmap), self._queued + most)
        try:
            while self._queued < end and len(jobs) < jobs.max_jobs:
                i = self._queued
                first, last = cmap.span(i, self._fp)
                if not jobs.admits(last - first):
                    return
                self._pass(cmap, cmap.container_of(i, self._fp))
                rec = self._mapped_record(cmap, i)
                self._submit(last - first, rec)
                self._queued = i + 1
            if self._queued == len(cmap) and self._passed < cmap.containers:
                self._pass(cmap, cmap.containers)  # the containers after the last chunk
        except Error as exc:
            jobs.fail(exc)
            self._queued = len(cmap)
            self._passed = cmap.containers

    def _next_decoded(self) -> bytes | bytearray:
        """The oldest job's chunk; a failure is kept, and every later read raises it."""
        try:
            return self._jobs.take()
        except Error as exc:
            self._error = exc
            self._jobs.clear()
            raise

    def _next_mapped(self) -> bool:
        cmap = self._map
        assert cmap is not None
        i = self._next
        # Right after a seek only the chunk wanted is read; once reading goes
        # on past it, the workers are kept busy with the chunks after it.
        first = i == self._seek_chunk
        self._fill_mapped(1 if first else len(cmap))
        if not len(self._jobs):
            self._size = cmap.size
            return False
        data = self._next_decoded()
        self._next = i + 1
        self._chunk = data
        self._chunk_pos = self._pos - cmap.span(i)[0]  # after a seek, inside the chunk
        if self._jobs.threads > 1 and not first:
            self._fill_mapped(len(cmap))
        return True

    def _left(self) -> int:
        """Bytes left in the current chunk, loading the next one if it is used up."""
        left = len(self._chunk) - self._chunk_pos
        while not left:
            if not self._next_chunk():
                return 0
            left = len(self._chunk) - self._chunk_pos  # not 0 only after a seek
        return left

    def _take(self, n: int) -> bytes:
        pos, chunk = self._chunk_pos, self._chunk
        if isinstance(chunk, bytearray):  # a pooled buffer: hand out a copy
            if pos == 0 and n == len(chunk):
                out = bytes(chunk)
                self._pooled = False  # whole chunks wanted as bytes: make them so
            else:
                out = bytes(memoryview(chunk)[pos:pos + n])
        elif pos == 0 and n == len(chunk):
            out = chunk
        else:
            out = chunk[pos:pos + n]
        self._chunk_pos = pos + n
        self._pos += n
        return out

    # --- reading -----------------------------------------------------------------

    def read(self, size: int | None = -1) -> bytes:
        """At most `size` bytes, from one chunk; b"" only at the end."""
        if size is None or size < 0:
            return self.readall()
        if not size:
            return b""
        left = self._left()
        return self._take(min(size, left)) if left else b""

    def readview(self, size: int) -> memoryview:
        """At most `size` bytes (size > 0), from one chunk, as a read-only view
        that holds only until the next call on this reader: its buffer is
        reused for a later chunk. Empty only at the end."""
        left = self._left()
        n = min(size, left)
        pos = self._chunk_pos
        self._chunk_pos = pos + n
        self._pos += n
        with memoryview(self._chunk) as chunk:
            return chunk[pos:pos + n].toreadonly()

    def readall(self) -> bytes:
        parts = []
        while True:
            left = self._left()
            if not left:
                break
            parts.append(self._take(left))
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def readinto(self, b: Any) -> int:
        with memoryview(b) as view, view.cast("B") as out:
            n = min(len(out), self._left()) if len(out) else 0
            if n:
                pos = self._chunk_pos
                with memoryview(self._chunk) as chunk:
                    out[:n] = chunk[pos:pos + n]
                self._chunk_pos = pos + n
                self._pos += n
        return n

    def skip(self, n: int) -> int:
        """Drop up to n bytes of content; returns how many were dropped."""
        done = 0
        while done < n:
            left = self._left()
            if not left:
                break
            step = min(left, n - done)
            self._chunk_pos += step
            self._pos += step
            done += step
        return done

    def _end(self) -> int:
        """The content's length: from the map, or by reading to the end."""
        cmap = self._chunk_map() if self._input_seekable() else None
        if cmap is not None:
            return cmap.size
        if self._size < 0:
            self.skip(1 << 62)
        return self._size

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Move to an uncompressed position.

        Over a seekable file, through the chunk map: no chunk is decoded but
        the one read next, and io.SEEK_END needs no decoding. Position 0
        starts again from the beginning with the parser (so that a whole read
        runs on the pipeline). A file with no map (damaged, unfinished) and a
        pipe move forward by decoding and dropping the data in between;
        backward moves then start again from the beginning of the underlying
        file, which must be seekable.
        """
        if whence == io.SEEK_CUR and offset == 0:
            return self._pos  # tell(), as io.BufferedReader asks it
        target = seek_target(offset, whence, self._pos, self._end)
        cmap = self._chunk_map() if target > 0 and self._input_seekable() else None
        if cmap is not None:
            left = len(self._chunk) - self._chunk_pos
            target = min(target, cmap.size)
            if self._pos - self._chunk_pos <= target <= self._pos + left:
                self._chunk_pos += target - self._pos  # within the chunk held
                self._pos = target
            elif target != self._pos:
                self._go_to(cmap, target)
            return self._pos
        if target < self._pos:
            if not self._input_seekable():
                raise io.UnsupportedOperation("cannot seek backwards: the underlying file "
                                              "is not seekable")
            self._fp.seek(self._start)
            self._reset()
        self.skip(target - self._pos)
        return self._pos


def members(fileobj: BinaryIO) -> list[MemberInfo]:
    """One `MemberInfo` per container of a seekable file, from its end records.

    The containers are taken from the last one back through each one's
    index and end record (their records are walked where a container has no
    index), from where the file stands. A container table is checked, not
    believed: where the last container's table disagrees with the end
    records, this raises `ruxfile.Error`, as it does for any damage found.
    """
    from ._index import members as from_the_end

    return from_the_end(fileobj)


def scan(fileobj: BinaryIO) -> tuple[list[MemberInfo], int]:
    """Describe every container in `fileobj` without decoding chunk data.

    Returns the containers and the total number of bytes read. The structure
    is checked (headers, record lengths, indexes, end records against the
    chunk CRCs) but not the compressed data itself; payloads are skipped with
    seek where the file allows. A fault is reported as a reader reports it,
    at the same offset.
    """
    members, size, _ = scan_dictionaries(fileobj)
    return members, size


def scan_dictionaries(fileobj: BinaryIO) -> tuple[list[MemberInfo], int, list[int]]:
    """`scan`, with the dictionary identifier of each container (0 for none)."""
    from ._index import skim

    parser = RecordParser(skip_payloads=True, keep_members=True)
    for _ in skim(fileobj, parser):
        pass
    return parser.members, parser.offset, parser.member_dictionaries
