"""`RuxFile`, the binary file object over a rux container, and the converters.

As in the standard library's compressed files, the file objects sit on top
of the incremental layer (`_incremental`): reading goes through a raw chunk
reader (`_reader.ChunkReader`, which feeds a record parser) under an
`io.BufferedReader`, and writing through a chunk writer (`_writer.ChunkWriter`,
which writes what a chunk encoder hands back); both run their chunks through
the ordered pipeline (`_pipeline`). A lock around every operation makes one
file object safe to share between threads.
"""

from __future__ import annotations

import builtins
import codecs
import io
import os
import stat
from _operator import index  # operator.index, without importing operator
from _thread import RLock  # what threading.RLock is, without importing threading

from . import _format as fmt
from ._format import DEFAULT_CHUNK_SIZE, check_chunk_size, pick_level
from ._incremental import ChunkEncoder, RecordParser, as_dictionary, decode_chunk
from ._pipeline import Pipeline, check_threads
from ._reader import ChunkReader, seek_target
from ._writer import ChunkWriter, lock_for_append

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any, Literal, Protocol, cast, overload

    class Readable(Protocol):
        """What a reader needs of the file it reads: read(size) returning bytes."""

        def read(self, size: int = ..., /) -> bytes: ...

    class Writable(Protocol):
        """What a writer needs of the file it writes to."""

        def write(self, data: bytes, /) -> object: ...

    StrPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]
    PathOrFile = StrPath | Readable | Writable

    from ._recover import Recovery
else:
    def overload(fn):
        return fn

    def cast(kind, value):
        return value

_MODES = {"r": "rb", "rb": "rb", "w": "wb", "wb": "wb", "x": "xb", "xb": "xb",
          "a": "ab", "ab": "ab"}
_COPY_BLOCK = 1 << 20
_ZEROS = bytes(1 << 16)


def _prepare_append(file: Any, target: Any, owns_file: bool, name: Any,
                    existing: Any = None) -> fmt.ContainerTable | None:
    """Check that `file` may grow; return the container table of the container
    appended to it, or None for a container without one.

    Called with the append lock held. The file must be empty or end with a
    complete container, or the append is refused with a `ruxfile.Error`
    before anything is written (`_recover.check_appendable`). That is checked
    wherever the file can be read: a regular file (by its name, when this
    opened it), a readable and seekable file object, or `existing`, a
    readable and seekable file of the same content, as the rux filesystem
    passes for targets it appends to. A pipe, a terminal and a write-only
    file object cannot be read: there the container is appended unchecked
    and without a table. The table lists the containers already in the file,
    so that a reader can go to any of them without reading the others; a
    table that the file's containers contradict refuses the append too.
    """
    from ._index import append_table
    from ._recover import check_appendable

    def checked(f: Any, end: int) -> fmt.ContainerTable | None:
        # Faults reading the file refuse the append too: what cannot be read
        # cannot be shown to end well.
        check_appendable(f, end, name)
        if end <= 0:
            return None
        try:
            return append_table(f, end)
        except fmt.Error as exc:
            shown = repr(name) if name else "the file object"
            raise fmt.Error(f"cannot append to {shown}: {exc}") from None

    if existing is not None:
        # `existing` may be the very object written to (a filesystem that
        # hands out one object per file): its position is put back.
        here = _position(file)
        try:
            return checked(existing, existing.seek(0, io.SEEK_END))
        finally:
            if here is not None:
                file.seek(here)
    end = _append_end(file, owns_file)
    if end is None or end <= 0:
        return None
    if owns_file:
        try:
            f = builtins.open(target, "rb")
        except OSError:
            return None  # write-only for this user: as a write-only file object
        with f:
            return checked(f, end)
    try:
        return checked(file, end)
    finally:
        file.seek(end)


def _position(file: Any) -> int | None:
    try:
        return int(file.tell()) if file.seekable() else None
    except (AttributeError, OSError, ValueError):
        return None


def _append_end(file: Any, owns_file: bool) -> int | None:
    """Where an appended container starts, in a file that can be read back; else None."""
    try:
        if not file.seekable():
            return None
        end = int(file.tell())
        if _appends_at_end(file):
            end = int(file.seek(0, io.SEEK_END))  # what other appenders added meanwhile
        if owns_file:
            if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
                return None
        elif not (hasattr(file, "readable") and file.readable()):
            return None
        return end
    except (AttributeError, OSError, ValueError):
        return None


def _appends_at_end(file: Any) -> bool:
    """Whether every write to `file` goes to the end of the file (O_APPEND)."""
    try:
        import fcntl  # loaded only by an append, where it exists

        return bool(fcntl.fcntl(file.fileno(), fcntl.F_GETFL) & os.O_APPEND)
    except (ImportError, AttributeError, OSError, ValueError):
        mode = getattr(file, "mode", "")
        return isinstance(mode, str) and "a" in mode


class RuxFile(io.BufferedIOBase):
    """A binary file object over a rux container.

    In read mode the content of every container in the underlying file is
    returned in order; each chunk is verified against its checksum before any
    of its bytes are handed out, and each container's end record against the
    chunks before it. Input that ends before the end of a container raises
    `ruxfile.TruncatedError`, which is also an `EOFError`. In write mode data
    is cut into chunks of `chunk_size` bytes, compressed at `level` (also
    accepted as `compresslevel`) and written as one container; 'ab' adds a
    new container after those already in the file, with a table of them
    when the file can be read (a regular file, or a readable and seekable
    file object), so that readers go to any of them in a few reads.
    (`_existing` is for the rux filesystem: the target's content, open for
    reading, when the file object appended to cannot be read.)

    'ab' never adds to a file it cannot read back: a file that does not end
    with a complete container (a writer killed or abandoned mid-container,
    a file cut short, a damaged end, trailing bytes) is refused with a
    `ruxfile.Error` that names the file and the offset where its last
    complete container ends, and nothing is written; `ruxfile.recover`
    saves what such a file holds. An empty file may grow. A pipe, terminal
    or write-only file object cannot be read, so an append to one is not
    checked (and gets no table). While it appends, the writer holds an
    exclusive advisory lock on the file (`flock`, on files with a descriptor,
    where the platform has it; not on Windows), from finding the file's end
    until the container is finished or abandoned, however the RuxFile ends:
    a second appender, in this process or another, waits for it, so their
    records never interleave. Waiting, rather than failing, makes concurrent
    appends to a log simply take turns; a thread that opens a second
    appender on a file it is still appending to gets an Error, since it
    would wait for itself.

    `filename` is a path or a binary file object; a file object may also be
    given as `fileobj` (then `filename`, if given, is only its name), and is
    left open when the RuxFile is closed.

    Only a clean close writes the end record that makes the container
    complete. Leaving a `with` block by an exception, or calling `abandon`,
    ends the output without it, so that every reader reports it as truncated.
    A writer that is never closed is finished when it is finalised, at the
    latest when the interpreter exits. `flush()` ends the current chunk
    early, so that everything written so far can be read back; a container
    written without it depends only on its content, level and chunk size.

    `dictionary` (a `ruxfile.Dictionary`, or bytes-like data taken as one):
    in write modes, every chunk is compressed behind it and the container's
    header names its identifier; in read mode, it is the dictionary that the
    containers made behind one need (one made behind another dictionary, or
    read without one, raises `ruxfile.Error`; containers made without a
    dictionary do not use it, so a file whose appended containers mix both
    reads with it).

    `threads` > 1 compresses or decompresses that many chunks at once; 0 uses
    every processor. The bytes written do not depend on it, and neither does
    the memory held for chunks in flight (see `_pipeline.MEMORY_BUDGET`).

    Every operation holds the file's lock, so threads may share one RuxFile:
    each `write` goes into the container whole, and each read returns bytes
    that follow one another in the content.
    """

    def __init__(self, filename: PathOrFile | None = None, mode: str = "rb",
                 level: int | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE,
                 threads: int = 1, *, compresslevel: int | None = None,
                 fileobj: PathOrFile | None = None, dictionary: Any = None,
                 _existing: Any = None) -> None:
        self._lock = RLock()
        self._fileobj: Any = None
        self._raw: ChunkReader | None = None
        self._writer: ChunkWriter | None = None
        self._owns_file = False
        if not isinstance(mode, str) or mode not in _MODES:
            raise ValueError(f"invalid mode: {mode!r} (use 'rb', 'wb', 'xb' or 'ab')")
        mode = _MODES[mode]
        level = pick_level(level, compresslevel)
        check_chunk_size(chunk_size)
        threads = check_threads(threads)
        dictionary = as_dictionary(dictionary)
        if fileobj is not None:
            target: Any = fileobj
            name: Any = os.fspath(cast("Any", filename)) if isinstance(
                filename, (str, bytes, os.PathLike)) else getattr(fileobj, "name", "")
        else:
            target = filename
        owns_file = fileobj is None and isinstance(target, (str, bytes, os.PathLike))
        if owns_file:
            file: Any = builtins.open(cast("Any", target), mode)
            name = os.fspath(cast("Any", target))
        elif hasattr(target, "read" if mode == "rb" else "write"):
            file = target
            if fileobj is None:
                name = getattr(target, "name", "")
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")
        self.name: Any = name
        self.mode = mode
        try:
            if mode == "rb":
                self._raw = ChunkReader(file, threads, dictionary=dictionary)
                self._buffer = io.BufferedReader(self._raw)
            elif mode == "ab":
                # Held from finding the end until the container is finished.
                release = lock_for_append(file, name)
                try:
                    table = _prepare_append(file, target, owns_file, name, _existing)
                except BaseException:
                    if release is not None:
                        release()
                    raise
                self._writer = ChunkWriter(file, level, chunk_size, threads, table, release,
                                           dictionary)
            else:
                self._writer = ChunkWriter(file, level, chunk_size, threads,
                                           dictionary=dictionary)
        except BaseException:
            if owns_file:
                file.close()
            raise
        self._owns_file = owns_file
        self._fileobj = file

    # --- common --------------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._fileobj is None

    def _check_open(self) -> None:
        if self._fileobj is None:
            raise ValueError("I/O operation on closed file")

    def readable(self) -> bool:
        self._check_open()
        return self._raw is not None

    def writable(self) -> bool:
        self._check_open()
        return self._writer is not None

    def seekable(self) -> bool:
        """Whether `seek` can move anywhere: in read mode, over a seekable file.

        Over a pipe a reader still moves forward; a writer moves only forward
        (by writing zeros), so it is not seekable either.
        """
        with self._lock:
            self._check_open()
            return self._raw is not None and self._raw.seekable()

    def fileno(self) -> int:
        with self._lock:
            self._check_open()
            return int(self._fileobj.fileno())

    def tell(self) -> int:
        """The uncompressed position."""
        with self._lock:
            self._check_open()
            if self._writer is not None:
                return self._writer.position
            return self._buffer.tell()

    def __repr__(self) -> str:
        state = "closed" if self.closed else self.mode
        return f"<ruxfile.RuxFile {self.name!r} {state}>"

    def __reduce_ex__(self, protocol: Any) -> Any:
        raise TypeError(f"cannot pickle {type(self).__name__!r} object")

    def close(self) -> None:
        """Finish the container (writing its end record) and close the file."""
        self._close(finish=True)

    def abandon(self) -> None:
        """Close without completing the container: readers will report it truncated.

        Chunks already written stay in the file; data still buffered or being
        compressed is dropped. On a file opened for reading this is close().
        """
        self._close(finish=False)

    def _close(self, finish: bool) -> None:
        with self._lock:
            fileobj = self._fileobj
            if fileobj is None:
                return
            try:
                if self._writer is not None:
                    if finish:
                        self._writer.finish()
                    else:
                        self._writer.abandon()
                else:
                    self._buffer.close()
            finally:
                self._fileobj = None
                if self._writer is not None:
                    self._writer.abandon()  # a no-op once finished; stops the pool otherwise
                if self._owns_file:
                    fileobj.close()

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        self._close(finish=exc_type is None)

    # --- writing -------------------------------------------------------------

    def _check_writing(self) -> ChunkWriter:
        self._check_open()
        if self._writer is None:
            raise io.UnsupportedOperation("File not open for writing")
        return self._writer

    def write(self, data: Any) -> int:
        """Write a bytes-like object; return its length in bytes."""
        self._lock.acquire()
        try:
            writer = self._writer
            if writer is None or self._fileobj is None:
                writer = self._check_writing()
            if isinstance(data, str):
                raise TypeError("write() needs a bytes-like object, not str")
            return writer.write(data)
        finally:
            self._lock.release()

    def writelines(self, lines: Any) -> None:
        """Write each bytes-like object of `lines`, together (no other thread's in between)."""
        with self._lock:
            self._check_writing()
            for line in lines:
                self.write(line)

    def flush(self) -> None:
        """In write mode, end the current chunk and flush the underlying file.

        Everything written so far is then in the file and can be read back
        (a reader sees it once the container is also finished or, until then,
        reads up to the end of it and reports the missing end record). Each
        flush that finds data not yet in a chunk ends a chunk there, shorter
        than the chunk size: frequent flushing costs compression ratio, and
        the container then depends on where it was flushed.
        """
        with self._lock:
            self._check_open()
            if self._writer is not None:
                self._writer.flush()

    # --- reading -------------------------------------------------------------

    def _check_reading(self) -> ChunkReader:
        self._check_open()
        if self._raw is None:
            raise io.UnsupportedOperation("File not open for reading")
        return self._raw

    def _unbuffered(self) -> ChunkReader | None:
        """The raw reader when the buffer holds nothing, so reads may go to it directly."""
        raw = self._check_reading()
        return raw if self._buffer.tell() == raw.tell() else None

    def read(self, size: int | None = -1) -> bytes:
        self._lock.acquire()
        try:
            return self._read(size)
        finally:
            self._lock.release()

    def _read(self, size: int | None) -> bytes:
        raw = self._check_reading()
        if size is None or size < 0:
            return self._buffer.read()
        if size < io.DEFAULT_BUFFER_SIZE:
            return self._buffer.read(size)
        # Large reads go to the raw reader, so that whole chunks are handed on
        # uncopied; what the buffer holds comes first.
        parts = []
        if self._unbuffered() is None:
            parts.append(self._buffer.read1(size))
            size -= len(parts[0])
        while size:
            part = raw.read(size)
            if not part:
                break
            parts.append(part)
            size -= len(part)
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def read1(self, size: int = -1) -> bytes:
        with self._lock:
            raw = self._check_reading()
            if (size < 0 or size >= io.DEFAULT_BUFFER_SIZE) and self._unbuffered() is not None:
                return raw.read(size if size >= 0 else 1 << 62)
            return self._buffer.read1(size)

    def peek(self, size: int = 0) -> bytes:
        """Return buffered bytes without consuming them (at least one unless at the end)."""
        with self._lock:
            self._check_reading()
            return self._buffer.peek(size)

    def readinto(self, b: Any) -> int:
        with self._lock:
            self._check_reading()
            return self._buffer.readinto(b)

    def readinto1(self, b: Any) -> int:
        with self._lock:
            self._check_reading()
            return self._buffer.readinto1(b)

    # The calls made once per line or per small piece take the lock with
    # acquire and release: a `with` statement costs twice as much.

    def readline(self, size: int | None = -1) -> bytes:
        self._lock.acquire()
        try:
            if self._raw is None or self._fileobj is None:
                self._check_reading()
            return self._buffer.readline(-1 if size is None else size)
        finally:
            self._lock.release()

    def __next__(self) -> bytes:
        # Iteration is line by line; this saves a call per line over IOBase's.
        self._lock.acquire()
        try:
            if self._raw is None or self._fileobj is None:
                self._check_reading()
            line = self._buffer.readline()
        finally:
            self._lock.release()
        if not line:
            raise StopIteration
        return line

    def readlines(self, size: int | None = -1) -> list[bytes]:
        with self._lock:
            self._check_reading()
            return self._buffer.readlines(-1 if size is None else size)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Move to an uncompressed position; return it.

        Reading a seekable file, the chunk that holds the new position is
        found through each container's index (or, in a container without
        one, its record headers), with a few reads of the file whatever its
        number of chunks, and nothing before it is decoded; io.SEEK_END
        decodes nothing. Over a pipe, or a file whose structure is damaged or
        unfinished, forward moves decode and drop the data in between. A
        position before the start is the start.

        Writing, a forward move writes zeros up to the new position; moving
        back, or from the end, raises.
        """
        with self._lock:
            self._check_open()
            if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
                raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
            offset = index(offset)
            if self._writer is not None:
                return self._seek_writing(offset, whence)
            raw = self._check_reading()
            # Telling first also brings the buffer's idea of the raw position up
            # to date after reads that went to the raw reader directly.
            here = self._buffer.tell()
            if raw.seekable():
                # The raw reader works the end out itself (from its map).
                if whence == io.SEEK_END:
                    return self._buffer.seek(offset, whence)
                return self._buffer.seek(seek_target(offset, whence, here, raw._end))
            # Over a pipe: forward by reading, never back.
            def read_to_end() -> int:
                self._drop(-1)
                return int(self._buffer.tell())

            target = seek_target(offset, whence, here, read_to_end)
            here = self._buffer.tell()
            if target < here:
                raise io.UnsupportedOperation("cannot seek backwards: the underlying file "
                                              "is not seekable")
            self._drop(target - here)
            return self._buffer.tell()

    def _drop(self, n: int) -> None:
        """Read and drop n bytes (all that is left for n < 0)."""
        while n:
            step = _COPY_BLOCK if n < 0 else min(n, _COPY_BLOCK)
            got = len(self._read(step))
            if not got:
                return
            if n > 0:
                n -= got

    def _seek_writing(self, offset: int, whence: int) -> int:
        writer = self._writer
        assert writer is not None
        here = writer.position
        # Both refusals are io.UnsupportedOperation, an OSError and a ValueError,
        # so that code written for either kind of peer catches them.
        if whence == io.SEEK_END:
            raise io.UnsupportedOperation("Seek from end not supported")
        target = offset + (here if whence == io.SEEK_CUR else 0)
        if target < here:
            raise io.UnsupportedOperation("Negative seek in write mode")
        while target > writer.position:
            writer.write(_ZEROS[:min(len(_ZEROS), target - writer.position)])
        return writer.position


class TextFile(io.TextIOWrapper):
    """The text layer over a RuxFile, as `open` returns it in a text mode.

    Leaving a `with` block by an exception abandons the container, as with
    a RuxFile, so that text written until then is never taken for all of it.
    """

    _shown_encoding: str | None = None

    @property
    def encoding(self) -> str:  # type: ignore[override]
        return self._shown_encoding or super().encoding

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is not None and not self.closed:
            cast(RuxFile, self.buffer).abandon()
        super().__exit__(exc_type, exc, tb)


_TEXT_MODES = {"rt": "rb", "wt": "wb", "xt": "xb", "at": "ab"}
_NEWLINES = (None, "", "\n", "\r", "\r\n")
# The text layer writes these two encodings in native byte order without a
# byte order mark unless it sees a seekable stream at position 0, which a
# writer is not; the mark is written here, where the text starts.
_BOMS = {"utf-16": codecs.BOM_UTF16, "utf-32": codecs.BOM_UTF32}
# The text layer writes this one's mark at the first write whatever the
# stream: after existing text, the text is written as plain UTF-8 instead.
_SIG = "utf-8-sig"


def _holds_no_text(fileobj: Any) -> bool:
    """Whether the containers in `fileobj`, read from its start, hold no content."""
    try:
        with RuxFile(fileobj, "rb") as f:
            return f.read(1) == b""
    except fmt.Error:
        return False  # damaged or unfinished: text may be in it


def _at_start(filename: PathOrFile) -> bool:
    """Whether text appended to `filename` would be the first in it.

    That is so when the file is missing or empty, and also when it holds
    only empty containers: it is the content that counts, not the size.
    """
    if isinstance(filename, (str, bytes, os.PathLike)):
        try:
            if os.stat(cast("Any", filename)).st_size == 0:
                return True
            with builtins.open(cast("Any", filename), "rb") as f:
                return _holds_no_text(f)
        except FileNotFoundError:
            return True
        except OSError:
            return False  # opening it will say why
    fileobj = cast("Any", filename)
    try:
        if not fileobj.seekable():
            return False
        here = fileobj.tell()
        if here == 0:
            return True
        if not (hasattr(fileobj, "readable") and fileobj.readable()):
            return False
        try:
            fileobj.seek(0)
            return _holds_no_text(fileobj)
        finally:
            fileobj.seek(here)
    except (AttributeError, OSError, ValueError):
        return False


@overload
def open(filename: PathOrFile,
         mode: Literal["r", "rb", "w", "wb", "x", "xb", "a", "ab"] = "rb",
         level: int | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1, *,
         compresslevel: int | None = None, encoding: None = None, errors: None = None,
         newline: None = None, dictionary: Any = None) -> RuxFile: ...
@overload
def open(filename: PathOrFile, mode: Literal["rt", "wt", "xt", "at"],
         level: int | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1, *,
         compresslevel: int | None = None, encoding: str | None = None,
         errors: str | None = None, newline: str | None = None,
         dictionary: Any = None) -> TextFile: ...
@overload
def open(filename: PathOrFile, mode: str,
         level: int | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1, *,
         compresslevel: int | None = None, encoding: str | None = None,
         errors: str | None = None, newline: str | None = None, dictionary: Any = None
         ) -> RuxFile | TextFile: ...


def open(filename: PathOrFile, mode: str = "rb", level: int | None = None,
         chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1, *,
         compresslevel: int | None = None, encoding: str | None = None,
         errors: str | None = None, newline: str | None = None, dictionary: Any = None
         ) -> RuxFile | TextFile:
    """Open a rux container in binary or text mode.

    `filename` is a path or a binary file object (left open when the
    returned object is closed). `mode` is 'rb', 'wb', 'xb' or 'ab' (the 'b'
    may be left out) for a RuxFile, or 'rt', 'wt', 'xt' or 'at' for an
    io.TextIOWrapper over one, with `encoding`, `errors` and `newline` as
    for the built-in open. `level` (1, the default, fast; 2 to 9 best; also
    accepted as `compresslevel`), `chunk_size`, `threads` and `dictionary`
    are described on RuxFile.
    """
    level = pick_level(level, compresslevel)
    binary_mode = _TEXT_MODES.get(mode)
    if binary_mode is None:
        if mode not in _MODES:
            raise ValueError(f"invalid mode: {mode!r} (use 'rb', 'wb', 'xb', 'ab', "
                             f"or 'rt', 'wt', 'xt', 'at' for text)")
        for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError(f"argument {name!r} not supported in binary mode")
        return RuxFile(filename, mode, level, chunk_size, threads, dictionary=dictionary)
    # Checked before the file is opened, so that a bad argument never
    # truncates a file or leaves an empty container behind.
    if newline not in _NEWLINES:
        raise ValueError(f"illegal newline value: {newline!r}")
    encoding = _text_encoding(encoding)
    if encoding == "locale":
        import locale

        encoding = locale.getpreferredencoding(False)
    codec = codecs.lookup(encoding)
    if errors is not None and not isinstance(errors, str):
        raise TypeError(f"errors must be a str, not {type(errors).__name__}")
    bom = _BOMS.get(codec.name) if binary_mode != "rb" else None
    shown = None
    if binary_mode == "ab" and (bom is not None or codec.name == _SIG) and \
            not _at_start(filename):
        bom = None
        if codec.name == _SIG:
            shown, encoding = encoding, "utf-8"
    dictionary = as_dictionary(dictionary)  # checked before the file is opened
    binary = RuxFile(filename, binary_mode, level, chunk_size, threads, dictionary=dictionary)
    try:
        if bom is not None:
            binary.write(bom)
        text = TextFile(binary, encoding, errors, newline)
        text._shown_encoding = shown
        return text
    except BaseException:
        binary.abandon()
        raise


def _text_encoding(encoding: str | None) -> str:
    """The encoding the built-in open would use for `encoding` (the locale's for None)."""
    choose = getattr(io, "text_encoding", None)
    if choose is not None:
        return cast(str, choose(encoding, 3))
    import locale

    return encoding or locale.getpreferredencoding(False)


def compress(data: Any, level: int | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE,
             threads: int = 1, *, compresslevel: int | None = None,
             dictionary: Any = None) -> bytes:
    """Return `data` (a bytes-like object) as a rux container.

    `level` is 1 (the default, fast) or 2 to 9 (best), also accepted as
    `compresslevel`; `chunk_size`, `threads` and `dictionary` (every chunk
    compressed behind it) are described on RuxFile.
    Runs the chunk encoder directly, as `bz2.compress` runs a compressor.
    """
    level = pick_level(level, compresslevel)
    check_chunk_size(chunk_size)
    encoder = ChunkEncoder(level, chunk_size, check_threads(threads),
                           dictionary=as_dictionary(dictionary))
    try:
        if isinstance(data, str):
            raise TypeError("write() needs a bytes-like object, not str")
        records = encoder.encode(data)
        records.insert(0, encoder.header())
        records += encoder.finish()
    finally:
        encoder.close()
    return b"".join(records)


def decompress(data: Any, threads: int = 1, *, dictionary: Any = None) -> bytes:
    """Return the content of the rux container(s) in `data`.

    `dictionary` is the one that containers made behind a dictionary need
    (see RuxFile).

    The input is fed to a record parser whole, as `bz2.decompress` feeds a
    decompressor, and every container in it is decoded, in order; input that
    ends inside a container raises `TruncatedError`, and bytes after an end
    record that do not begin a container raise `Error`.
    """
    threads = check_threads(threads)
    dictionary = as_dictionary(dictionary)
    if type(data) is not bytes:
        try:
            data = memoryview(data).cast("B")
        except TypeError:
            raise TypeError(f"a bytes-like object is required, not "
                            f"{type(data).__name__!r}") from None
    parser = RecordParser()
    parser.feed(data)
    if threads == 1:
        parts: list[bytes] = []
        while True:
            rec = parser.next()
            if rec is None:
                parser.end_of_input()
                return b"".join(parts)
            parts.append(decode_chunk(rec, None, dictionary))
    return _decompress_threaded(parser, threads, dictionary)


def _decompress_threaded(parser: RecordParser, threads: int, dictionary: Any = None) -> bytes:
    """The records of `parser` (fed all its input) decoded on `threads` threads, in order."""
    jobs = Pipeline(threads)
    parts = []
    try:
        while True:
            try:
                rec = parser.next()
                if rec is None:
                    parser.end_of_input()
            except fmt.Error as exc:
                jobs.fail(exc)  # raised once the chunks before it are taken
                rec = None
            if rec is None:
                break
            while not jobs.admits(rec.size):
                parts.append(jobs.take())
            jobs.submit(rec.size, decode_chunk, rec, None, dictionary)
        while len(jobs):
            parts.append(jobs.take())
    finally:
        jobs.shutdown()
    return b"".join(parts)


def recover(name: StrPath, output: StrPath | None = None, *, overwrite: bool = False,
            level: int = 1, chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1,
            dictionary: Any = None) -> Recovery:
    """Save the readable content of the damaged or unfinished file `name`.

    Every chunk that can still be read goes, in order, into a new container
    at `output` (default: NAME with `.rux` replaced by `.recovered.rux`, or
    that added), written under a temporary name and renamed into place when
    complete; an existing file is replaced only with `overwrite` (otherwise
    FileExistsError). Returns a `Recovery`: the output's name, the bytes of
    content saved, the size of the file read and a list of `Loss` (offset,
    size, reason), one per part of the file that could not be used. The
    original is only read. Reading stops at the first damage, except where
    an unfinished container is followed by another, where it goes on with
    that one (see `ruxfile._recover`). With `dictionary` (a
    `ruxfile.Dictionary`, or bytes taken as one), containers made behind it
    are read, and the new container is written behind it.
    """
    from ._recover import recover as run  # loaded only when used

    return run(name, output, overwrite=overwrite, level=level, chunk_size=chunk_size,
               threads=threads, dictionary=dictionary)


def recover_into(src: Any, out: Any, size: int, level: int = 1,
                 chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1,
                 dictionary: Any = None) -> tuple[int, list[Any]]:
    """As `recover`, from the readable, seekable file object `src` (`size`
    bytes) into the writable file object `out`: what the command runs, with
    output files of its own. Returns the content length saved and the list
    of `Loss`."""
    from ._recover import recover_into as run  # loaded only when used

    return run(src, out, size, level, chunk_size, threads, dictionary)


def _copy(src: Any, dst: Any, block: int) -> int:
    total = 0
    while True:
        data = src.read(block)
        if not data:
            return total
        dst.write(data)
        total += len(data)


def _run_file(src: PathOrFile, dst: PathOrFile, work: Callable[[Any, Any], int]) -> int:
    from ._atomic import AtomicOutput

    src_file: Any = src
    own_src = isinstance(src, (str, bytes, os.PathLike))
    if own_src:
        src_file = builtins.open(cast("Any", src), "rb")
    try:
        if isinstance(dst, (str, bytes, os.PathLike)):
            with AtomicOutput(dst) as out:
                return work(src_file, out.file)
        return work(src_file, dst)
    finally:
        if own_src:
            src_file.close()


def compress_file(src: PathOrFile, dst: PathOrFile, level: int = 1,
                  chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1, *,
                  dictionary: Any = None) -> int:
    """Compress the file `src` into a container at `dst`; return the bytes read.

    Each is a path or a binary file object. A `dst` path is written under a
    temporary name in its folder and renamed into place only once all went
    well; it is created as open() would create it, under the umask.
    """
    fmt.check_level(level)
    check_chunk_size(chunk_size)
    dictionary = as_dictionary(dictionary)

    def work(fin: Any, fout: Any) -> int:
        with RuxFile(fout, "wb", level, chunk_size, threads, dictionary=dictionary) as f:
            return _copy(fin, f, chunk_size if chunk_size >= 1 << 16 else _COPY_BLOCK)

    return _run_file(src, dst, work)


def decompress_file(src: PathOrFile, dst: PathOrFile, threads: int = 1, *,
                    dictionary: Any = None) -> int:
    """Decompress the container(s) in `src` into `dst`; return the bytes written.

    As compress_file, a `dst` path appears only if the whole input decoded
    and verified. `dictionary` is as for RuxFile.
    """
    dictionary = as_dictionary(dictionary)

    def work(fin: Any, fout: Any) -> int:
        with RuxFile(fin, "rb", threads=threads, dictionary=dictionary) as f:
            return _copy(f, fout, _COPY_BLOCK)

    return _run_file(src, dst, work)
