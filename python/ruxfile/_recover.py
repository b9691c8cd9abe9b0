"""What can still be read of a damaged or unfinished file, and whether a file may grow.

`recover` copies the readable content of a file of containers into a new
container beside it and reports what was lost; the original is only read.
Readable content is every chunk whose record and chunk check hold, in file
order, up to the first damage or the end of the file. Reading goes on after
damage at one place only: where an unfinished container is followed by
another (a writer killed or abandoned mid-container, then an append), the
next container's header stands where a record header was due, at a record
boundary the records before it vouch for. Nowhere else is the file searched
for a header: bytes that look like one may lie inside a chunk's data (a
container stored in a container), and content taken from there would not be
the file's.

`check_appendable` is the test an append runs before it writes anything: the
file must end with a complete container. The last container is located from
the end of the file, through its index and end record (or its records, for a
container without an index); where that fails, the records are walked from
the start, payloads skipped, to find where the last complete container ends,
and the append is refused with that offset. The check is of the structure
(headers, record lengths, indexes, tables, end records), not of chunk data,
which only a full read (`rux -t`) checks.
"""

from __future__ import annotations

import io
import os
from collections import namedtuple

from . import _format as fmt
from ._format import DEFAULT_CHUNK_SIZE, Error

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import Any

    StrPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# Failures of a map reader on hostile input besides Error; an append then
# walks the records, which report such input as Error.
_MAP_FAILURES = (Error, ValueError, OverflowError, IndexError, TypeError, MemoryError)


class Loss(namedtuple("Loss", "offset size reason")):
    """Bytes of the file that `recover` could not use: `size` bytes from
    `offset`, and why (the reader's message). A size of 0 marks an unfinished
    container whose chunks were all recovered but whose end was never written."""

    __slots__ = ()


class Recovery(namedtuple("Recovery", "output length size lost")):
    """What `recover` did: the file written (`output`), the bytes of content
    recovered into it (`length`), the size of the file read (`size`), and the
    parts of it lost (a list of `Loss`, empty when the whole file was readable)."""

    __slots__ = ()


class _Bounded:
    """The first `end` bytes of a seekable file, as a file of their own."""

    def __init__(self, f: Any, end: int) -> None:
        self._f = f
        self._end = end
        self._pos = 0

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._pos

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        base = (0, self._pos, self._end)[whence]
        self._pos = max(0, base + offset)
        return self._pos

    def read(self, n: int = -1) -> bytes:
        n = self._end - self._pos if n < 0 else min(n, self._end - self._pos)
        if n <= 0:
            return b""
        self._f.seek(self._pos)
        data = self._f.read(n)
        self._pos += len(data)
        return bytes(data)


def _complete_end(parser: Any, base: int = 0) -> int:
    """Where the last container the parser finished ends (`base` if none)."""
    return base + parser.complete_end


def check_appendable(f: Any, end: int, name: Any) -> None:
    """Raise Error unless the first `end` bytes of `f` (readable, seekable) are
    empty or end with a complete container; the message names the file and
    the offset where its last complete container ends."""
    if end <= 0:
        return
    from ._incremental import RecordParser
    from ._index import locate, skim

    try:
        locate(f, 0, end)
        return
    except _MAP_FAILURES as exc:
        located: BaseException = exc
    parser = RecordParser(skip_payloads=True)
    try:
        for _ in skim(_Bounded(f, end), parser):
            pass
    except Error as exc:
        reason = str(exc)
    else:
        reason = f"its records hold, but locating its containers failed: {located}"
    good = _complete_end(parser)
    where = (f"its last complete container ends at offset {good} of {end}" if parser.containers
             else f"no complete container ends in it (offset 0 of {end})")
    raise Error(f"cannot append to {_shown(name)}: it does not end with a complete "
                f"container; {where} ({reason})")


def _shown(name: Any) -> str:
    return repr(os.fsdecode(name)) if isinstance(name, (str, bytes, os.PathLike)) and name \
        else "the file object"


def _header_at(f: Any, offset: int, size: int) -> int:
    """The size of the valid container header that starts at `offset`; 0 if none does."""
    if offset < 0 or offset + fmt.HEADER_SIZE > size:
        return 0
    f.seek(offset)
    head = f.read(fmt.MAX_HEADER_SIZE)
    if len(head) < fmt.HEADER_SIZE or head[:len(fmt.MAGIC)] != fmt.MAGIC:
        return 0
    try:
        fmt.parse_header(head, "")
    except Error:
        return 0
    return fmt.header_size(head)


def readable_chunks(f: Any, size: int, lost: list[Loss],
                    dictionary: Any = None) -> Iterator[bytes]:
    """The verified chunks of the containers in `f` (`size` bytes), in order.

    Stops at the first damage, or goes on at a container header that stands
    where a record header was due (see the module's docstring); each part of
    the file left out is added to `lost`. Containers made behind a dictionary
    are read with `dictionary` (a `ruxfile.Dictionary`); without the right
    one, such a container is damage like any other.
    """
    from ._incremental import RecordParser, decode_chunk
    from ._reader import next_record

    start = 0
    while True:
        f.seek(start)
        parser = RecordParser()
        window = _Bounded(f, size)
        window.seek(start)
        good = start  # the end of the last piece read whole: a record boundary
        starts = start  # where the container being read starts
        try:
            while True:
                rec = next_record(parser, window)
                if rec is None:
                    return
                data = decode_chunk(rec, dictionary=dictionary)
                yield data
                good = start + rec.offset + fmt.RECORD_SIZE + len(rec.payload)
        except Error as exc:
            finished = _complete_end(parser, start)
            if finished >= good:
                good = starts = finished
            elif parser.containers:
                starts = finished
            reason = str(exc)
        # A header where a record header was due: the container before it was
        # never finished, and the next one starts here.
        resume = good
        if resume == starts:
            resume += _header_at(f, resume, size)  # the container's own header: past it
        if resume > start and _header_at(f, resume, size):
            lost.append(Loss(resume, 0, reason))
            start = resume
            continue
        lost.append(Loss(good, size - good, reason))
        return


def _default_output(name: str) -> str:
    stem = name[:-len(".rux")] if name.endswith(".rux") and len(name) > 4 else name
    return stem + ".recovered.rux"


def recover_into(src: Any, out: Any, size: int, level: int = 1,
                 chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1,
                 dictionary: Any = None) -> tuple[int, list[Loss]]:
    """Write the readable content of `src` (`size` bytes, seekable) to `out` as one
    container; return the content length written and what was lost. With
    `dictionary`, the containers made behind it are read and the new one is
    written behind it too."""
    from ._writer import ChunkWriter

    lost: list[Loss] = []
    writer = ChunkWriter(out, level, chunk_size, threads, dictionary=dictionary)
    try:
        for data in readable_chunks(src, size, lost, dictionary):
            writer.write(data)
        writer.finish()
    finally:
        writer.abandon()
    return writer.position, lost


def recover(name: StrPath, output: StrPath | None = None, *, overwrite: bool = False,
            level: int = 1, chunk_size: int = DEFAULT_CHUNK_SIZE,
            threads: int = 1, dictionary: Any = None) -> Recovery:
    """Save the readable content of the damaged or unfinished file `name`.

    Writes every chunk that can still be read, in order (see the module's
    docstring for how far that goes), to a new container at `output`
    (default: NAME with `.rux` replaced by `.recovered.rux`, or with that
    added), and returns a `Recovery` that lists what was lost: each part of
    the file that could not be used, by offset and size, with the reason.
    The original is only read. The output is written under a temporary name
    and renamed into place when complete; an existing file is replaced only
    with `overwrite` (else FileExistsError). `level`, `chunk_size` and
    `threads` are those of the new container, as for `ruxfile.open`; with
    `dictionary` (a `ruxfile.Dictionary`, or bytes taken as one) the
    containers made behind it are read and the new one is written behind it.
    """
    from ._atomic import AtomicOutput
    from ._incremental import as_dictionary
    from ._pipeline import check_threads

    fmt.check_level(level)
    fmt.check_chunk_size(chunk_size)
    threads = check_threads(threads)
    path = os.fsdecode(name)
    target = _default_output(path) if output is None else os.fsdecode(output)
    with open(path, "rb") as src:
        size = os.fstat(src.fileno()).st_size
        if not overwrite and os.path.lexists(target):
            raise FileExistsError(17, "File exists", target)
        with AtomicOutput(target, overwrite=overwrite) as out:
            length, lost = recover_into(src, out.file, size, level, chunk_size, threads,
                                        as_dictionary(dictionary))
    return Recovery(target, length, size, lost)
