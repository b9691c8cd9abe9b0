"""`RuxFile`, the binary file object over a rux container, and the converters.

As in the standard library's compressed files, reading goes through a raw
chunk reader (`_reader.ChunkReader`) under an `io.BufferedReader`, and
writing through a chunk writer (`_writer.ChunkWriter`); both run their chunks
through the ordered pipeline (`_pipeline`).
"""

from __future__ import annotations

import builtins
import codecs
import io
import locale
import os
from typing import Any, Callable, Literal, Optional, Protocol, Union, cast, overload

from . import _format as fmt
from ._atomic import AtomicOutput
from ._format import DEFAULT_CHUNK_SIZE
from ._pipeline import cpu_threads
from ._reader import ChunkReader
from ._writer import ChunkWriter


class Readable(Protocol):
    """What a reader needs of the file it reads: read(size) returning bytes."""

    def read(self, size: int = ..., /) -> bytes: ...


class Writable(Protocol):
    """What a writer needs of the file it writes to."""

    def write(self, data: bytes, /) -> object: ...


PathOrFile = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", Readable, Writable]

_MODES = {"r": "rb", "rb": "rb", "w": "wb", "wb": "wb", "x": "xb", "xb": "xb",
          "a": "ab", "ab": "ab"}
_COPY_BLOCK = 1 << 20


def _check_threads(threads: int) -> int:
    if not isinstance(threads, int) or isinstance(threads, bool):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"threads must be 0 (all processors) or more, not {threads}")
    return threads or cpu_threads()


def _check_level(level: int) -> int:
    if not isinstance(level, int) or isinstance(level, bool):
        raise TypeError(f"level must be an int, not {type(level).__name__}")
    if not fmt.MIN_LEVEL <= level <= fmt.MAX_LEVEL:
        raise ValueError(f"level must be between {fmt.MIN_LEVEL} and {fmt.MAX_LEVEL}, not {level}")
    return level


def _check_chunk_size(chunk_size: int) -> int:
    if not isinstance(chunk_size, int) or isinstance(chunk_size, bool):
        raise TypeError(f"chunk_size must be an int, not {type(chunk_size).__name__}")
    if not fmt.MIN_CHUNK_SIZE <= chunk_size <= fmt.MAX_CHUNK_SIZE:
        raise ValueError(f"chunk_size must be between {fmt.MIN_CHUNK_SIZE} and "
                         f"{fmt.MAX_CHUNK_SIZE}, not {chunk_size}")
    return chunk_size


class RuxFile(io.BufferedIOBase):
    """A binary file object over a rux container.

    In read mode the content of every container in the underlying file is
    returned in order; each chunk is verified against its checksum before any
    of its bytes are handed out, and each container's end record against the
    chunks before it. In write mode data is cut into chunks of `chunk_size`
    bytes, compressed at `level` and written as one container; 'ab' adds a
    new container after those already in the file.

    Only a clean close writes the end record that makes the container
    complete. Leaving a `with` block by an exception, or calling `abandon`,
    ends the output without it, so that every reader reports it as truncated.
    A writer that is never closed is finished when it is finalised, at the
    latest when the interpreter exits.

    `threads` > 1 compresses or decompresses that many chunks at once; 0 uses
    every processor. The bytes written do not depend on it, and neither does
    the memory held for chunks in flight (see `_pipeline.MEMORY_BUDGET`).
    """

    def __init__(self, filename: PathOrFile, mode: str = "rb", level: int = 1,
                 chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1) -> None:
        self._fileobj: Any = None
        self._raw: Optional[ChunkReader] = None
        self._writer: Optional[ChunkWriter] = None
        if mode not in _MODES:
            raise ValueError(f"invalid mode: {mode!r} (use 'rb', 'wb', 'xb' or 'ab')")
        mode = _MODES[mode]
        _check_level(level)
        _check_chunk_size(chunk_size)
        threads = _check_threads(threads)
        owns_file = isinstance(filename, (str, bytes, os.PathLike))
        if owns_file:
            fileobj: Any = builtins.open(cast(Any, filename), mode)
            self.name: Any = os.fspath(cast(Any, filename))
        elif hasattr(filename, "read" if mode == "rb" else "write"):
            fileobj = filename
            self.name = getattr(filename, "name", "")
        else:
            raise TypeError("filename must be a path or a binary file object")
        self.mode = mode
        try:
            if mode == "rb":
                self._raw = ChunkReader(fileobj, threads)
                self._buffer = io.BufferedReader(self._raw)
            else:
                self._writer = ChunkWriter(fileobj, level, chunk_size, threads)
        except BaseException:
            if owns_file:
                fileobj.close()
            raise
        self._owns_file = owns_file
        self._fileobj = fileobj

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
        self._check_open()
        return self._raw is not None

    def fileno(self) -> int:
        self._check_open()
        return int(self._fileobj.fileno())

    def tell(self) -> int:
        self._check_open()
        if self._writer is not None:
            return self._writer.position
        return self._buffer.tell()

    def __repr__(self) -> str:
        state = "closed" if self.closed else self.mode
        return f"<ruxfile.RuxFile {self.name!r} {state}>"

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
            raise io.UnsupportedOperation("file not open for writing")
        return self._writer

    def write(self, data: Any) -> int:
        writer = self._check_writing()
        if isinstance(data, str):
            raise TypeError("write() needs a bytes-like object, not str")
        return writer.write(data)

    def flush(self) -> None:
        """Write out the chunks finished so far and flush the underlying file.

        Data short of a full chunk stays buffered: chunks are only cut at
        multiples of the chunk size, so the output does not depend on when
        flush is called.
        """
        self._check_open()
        if self._writer is not None:
            self._writer.flush()

    # --- reading -------------------------------------------------------------

    def _check_reading(self) -> ChunkReader:
        self._check_open()
        if self._raw is None:
            raise io.UnsupportedOperation("file not open for reading")
        return self._raw

    def _unbuffered(self) -> Optional[ChunkReader]:
        """The raw reader when the buffer holds nothing, so reads may go to it directly."""
        raw = self._check_reading()
        return raw if self._buffer.tell() == raw.tell() else None

    def read(self, size: Optional[int] = -1) -> bytes:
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
        raw = self._check_reading()
        if (size < 0 or size >= io.DEFAULT_BUFFER_SIZE) and self._unbuffered() is not None:
            return raw.read(size if size >= 0 else 1 << 62)
        return self._buffer.read1(size)

    def peek(self, size: int = 0) -> bytes:
        """Return buffered bytes without consuming them (at least one unless at the end)."""
        self._check_reading()
        return self._buffer.peek(size)

    def readinto(self, b: Any) -> int:
        self._check_reading()
        return self._buffer.readinto(b)

    def readinto1(self, b: Any) -> int:
        self._check_reading()
        return self._buffer.readinto1(b)

    def readline(self, size: Optional[int] = -1) -> bytes:
        self._check_reading()
        return self._buffer.readline(-1 if size is None else size)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Move to an uncompressed position.

        Forward moves decode and drop the data in between; backward moves
        start again from the beginning of the underlying file, which must then
        be seekable. io.SEEK_END decodes to the end to learn the length.
        """
        self._check_reading()
        # Telling first also brings the buffer's idea of the raw position up
        # to date after reads that went to the raw reader directly.
        here = self._buffer.tell()
        if whence == io.SEEK_CUR:
            offset, whence = here + offset, io.SEEK_SET
        return self._buffer.seek(offset, whence)


class TextFile(io.TextIOWrapper):
    """The text layer over a RuxFile, as `open` returns it in a text mode.

    Leaving a `with` block by an exception abandons the container, as with
    a RuxFile, so that text written until then is never taken for all of it.
    """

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


def _at_start(filename: PathOrFile) -> bool:
    """Whether text appended to `filename` would be the first in it."""
    if isinstance(filename, (str, bytes, os.PathLike)):
        try:
            return os.stat(cast(Any, filename)).st_size == 0
        except FileNotFoundError:
            return True
        except OSError:
            return False  # opening it will say why
    fileobj = cast(Any, filename)
    try:
        return bool(fileobj.seekable()) and fileobj.tell() == 0
    except (AttributeError, OSError, ValueError):
        return False


@overload
def open(filename: PathOrFile,
         mode: Literal["r", "rb", "w", "wb", "x", "xb", "a", "ab"] = "rb",
         level: Optional[int] = None, chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1, *,
         compresslevel: Optional[int] = None, encoding: None = None, errors: None = None,
         newline: None = None) -> RuxFile: ...
@overload
def open(filename: PathOrFile, mode: Literal["rt", "wt", "xt", "at"],
         level: Optional[int] = None, chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1, *,
         compresslevel: Optional[int] = None, encoding: Optional[str] = None,
         errors: Optional[str] = None, newline: Optional[str] = None) -> TextFile: ...
@overload
def open(filename: PathOrFile, mode: str,
         level: Optional[int] = None, chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1, *,
         compresslevel: Optional[int] = None, encoding: Optional[str] = None,
         errors: Optional[str] = None, newline: Optional[str] = None
         ) -> Union[RuxFile, TextFile]: ...


def open(filename: PathOrFile, mode: str = "rb", level: Optional[int] = None,
         chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1, *,
         compresslevel: Optional[int] = None, encoding: Optional[str] = None,
         errors: Optional[str] = None, newline: Optional[str] = None
         ) -> Union[RuxFile, TextFile]:
    """Open a rux container in binary or text mode.

    `filename` is a path or a binary file object (left open when the
    returned object is closed). `mode` is 'rb', 'wb', 'xb' or 'ab' (the 'b'
    may be left out) for a RuxFile, or 'rt', 'wt', 'xt' or 'at' for an
    io.TextIOWrapper over one, with `encoding`, `errors` and `newline` as
    for the built-in open. `level` (1, the default, fast; 2 to 9 best; also
    accepted as `compresslevel`), `chunk_size` and `threads` are described on
    RuxFile.
    """
    if level is not None and compresslevel is not None:
        raise TypeError("give the level once: as level or as compresslevel")
    level = level if level is not None else compresslevel if compresslevel is not None else 1
    binary_mode = _TEXT_MODES.get(mode)
    if binary_mode is None:
        if mode not in _MODES:
            raise ValueError(f"invalid mode: {mode!r} (use 'rb', 'wb', 'xb', 'ab', "
                             f"or 'rt', 'wt', 'xt', 'at' for text)")
        for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError(f"argument {name!r} not supported in binary mode")
        return RuxFile(filename, mode, level, chunk_size, threads)
    # Checked before the file is opened, so that a bad argument never
    # truncates a file or leaves an empty container behind.
    if newline not in _NEWLINES:
        raise ValueError(f"illegal newline value: {newline!r}")
    encoding = _text_encoding(encoding)
    codec = codecs.lookup(locale.getpreferredencoding(False) if encoding == "locale" else encoding)
    if errors is not None and not isinstance(errors, str):
        raise TypeError(f"errors must be a str, not {type(errors).__name__}")
    bom = _BOMS.get(codec.name) if binary_mode != "rb" else None
    if bom is not None and binary_mode == "ab" and not _at_start(filename):
        bom = None
    binary = RuxFile(filename, binary_mode, level, chunk_size, threads)
    try:
        if bom is not None:
            binary.write(bom)
        return TextFile(binary, encoding, errors, newline)
    except BaseException:
        binary.abandon()
        raise


def _text_encoding(encoding: Optional[str]) -> str:
    """The encoding the built-in open would use for `encoding` (the locale's for None)."""
    choose = getattr(io, "text_encoding", None)
    if choose is not None:
        return cast(str, choose(encoding, 3))
    return encoding or locale.getpreferredencoding(False)


def compress(data: Any, level: int = 1, chunk_size: int = DEFAULT_CHUNK_SIZE,
             threads: int = 1) -> bytes:
    """Return `data` (a bytes-like object) as a rux container."""
    out = io.BytesIO()
    with RuxFile(out, "wb", level, chunk_size, threads) as f:
        f.write(data)
    return out.getvalue()


def decompress(data: Any, threads: int = 1) -> bytes:
    """Return the content of the rux container(s) in `data`."""
    with RuxFile(io.BytesIO(data), "rb", threads=threads) as f:
        return f.read()


def _copy(src: Any, dst: Any, block: int) -> int:
    total = 0
    while True:
        data = src.read(block)
        if not data:
            return total
        dst.write(data)
        total += len(data)


def _run_file(src: PathOrFile, dst: PathOrFile, work: Callable[[Any, Any], int]) -> int:
    src_file: Any = src
    own_src = isinstance(src, (str, bytes, os.PathLike))
    if own_src:
        src_file = builtins.open(cast(Any, src), "rb")
    try:
        if isinstance(dst, (str, bytes, os.PathLike)):
            with AtomicOutput(dst) as out:
                return work(src_file, out.file)
        return work(src_file, dst)
    finally:
        if own_src:
            src_file.close()


def compress_file(src: PathOrFile, dst: PathOrFile, level: int = 1,
                  chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1) -> int:
    """Compress the file `src` into a container at `dst`; return the bytes read.

    Each is a path or a binary file object. A `dst` path is written under a
    temporary name in its folder and renamed into place only once all went
    well; it is created as open() would create it, under the umask.
    """
    _check_level(level)
    _check_chunk_size(chunk_size)

    def work(fin: Any, fout: Any) -> int:
        with RuxFile(fout, "wb", level, chunk_size, threads) as f:
            return _copy(fin, f, chunk_size if chunk_size >= 1 << 16 else _COPY_BLOCK)

    return _run_file(src, dst, work)


def decompress_file(src: PathOrFile, dst: PathOrFile, threads: int = 1) -> int:
    """Decompress the container(s) in `src` into `dst`; return the bytes written.

    As compress_file, a `dst` path appears only if the whole input decoded
    and verified.
    """

    def work(fin: Any, fout: Any) -> int:
        with RuxFile(fin, "rb", threads=threads) as f:
            return _copy(f, fout, _COPY_BLOCK)

    return _run_file(src, dst, work)
