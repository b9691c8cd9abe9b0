"""Binary file objects that read and write rux containers."""

from __future__ import annotations

import builtins
import collections
import io
import os
import tempfile
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, BinaryIO, Callable, Deque, Optional, Protocol, TypeVar, Union, cast

from . import _format as fmt
from ._format import DEFAULT_CHUNK_SIZE, Error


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

T = TypeVar("T")


def cpu_threads() -> int:
    """Number of processors this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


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


class _Pipeline:
    """Runs jobs in order, on a thread pool when there is more than one thread.

    At most `limit` jobs are queued or running at once, so memory stays at a
    few chunks per thread whatever the size of the data. With one thread,
    jobs run at once in the caller's thread.
    """

    def __init__(self, threads: int) -> None:
        self.threads = threads
        self.limit = 2 * threads if threads > 1 else 1
        self._pool = ThreadPoolExecutor(threads) if threads > 1 else None
        self.queue: Deque["Future[Any]"] = collections.deque()

    def submit(self, fn: Callable[..., T], *args: Any) -> None:
        if self._pool is not None:
            self.queue.append(self._pool.submit(fn, *args))
            return
        done: "Future[Any]" = Future()
        try:
            done.set_result(fn(*args))
        except Exception as exc:  # delivered in order, like a pool's failure
            done.set_exception(exc)
        self.queue.append(done)

    def fail(self, exc: Exception) -> None:
        """Queue a failure to be raised once the jobs before it are taken."""
        done: "Future[Any]" = Future()
        done.set_exception(exc)
        self.queue.append(done)

    @property
    def full(self) -> bool:
        return len(self.queue) >= self.limit

    def take(self) -> Any:
        return self.queue.popleft().result()

    def clear(self) -> None:
        for job in self.queue:
            job.cancel()
        self.queue.clear()

    def shutdown(self) -> None:
        self.clear()
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None


class RuxFile(io.BufferedIOBase):
    """A binary file object over a rux container.

    In read mode the content of every container in the underlying file is
    returned in order; each chunk is verified against its checksum before any
    of its bytes are handed out, and each container's end record against the
    chunks before it. In write mode data is cut into chunks of `chunk_size`
    bytes, compressed at `level` and written as one container when the file
    is closed; 'ab' adds a new container after those already in the file.

    `threads` > 1 compresses or decompresses that many chunks at once; 0 uses
    every processor. The bytes written do not depend on it.
    """

    def __init__(self, filename: PathOrFile, mode: str = "rb", level: int = 1,
                 chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1) -> None:
        self._closed = True  # until everything below has succeeded
        if mode not in _MODES:
            raise ValueError(f"invalid mode: {mode!r} (use 'rb', 'wb', 'xb' or 'ab')")
        mode = _MODES[mode]
        self._level = _check_level(level)
        self._chunk_size = _check_chunk_size(chunk_size)
        threads = _check_threads(threads)
        self._owns_file = False
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fileobj: Any = builtins.open(filename, mode)
            self._owns_file = True
            self.name: Any = os.fspath(filename)
        elif hasattr(filename, "read" if mode == "rb" else "write"):
            self._fileobj = filename
            self.name = getattr(filename, "name", "")
        else:
            raise TypeError("filename must be a path or a binary file object")
        self.mode = mode
        self._reading = mode == "rb"
        self._pos = 0
        try:
            self._jobs = _Pipeline(threads)
            if self._reading:
                self._start = self._fileobj.tell() if self._seekable_input() else 0
                self._reset_reader()
            else:
                self._wbuf = bytearray()
                self._check = fmt.ContentCheck()
                self._fileobj.write(fmt.encode_header(self._level, self._chunk_size))
        except BaseException:
            if self._owns_file:
                self._fileobj.close()
            raise
        self._closed = False

    # --- common --------------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._closed

    def readable(self) -> bool:
        self._check_open()
        return self._reading

    def writable(self) -> bool:
        self._check_open()
        return not self._reading

    def seekable(self) -> bool:
        self._check_open()
        return self._reading

    def fileno(self) -> int:
        return int(self._fileobj.fileno())

    def tell(self) -> int:
        self._check_open()
        return self._pos

    def __repr__(self) -> str:
        state = "closed" if self._closed else self.mode
        return f"<ruxfile.RuxFile {self.name!r} {state}>"

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        try:
            if not self._reading:
                self._finish_writing()
        finally:
            try:
                self._jobs.shutdown()
            finally:
                if self._owns_file:
                    self._fileobj.close()

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("I/O operation on closed file")

    def _check_reading(self) -> None:
        self._check_open()
        if not self._reading:
            raise io.UnsupportedOperation("file not open for reading")

    def _check_writing(self) -> None:
        self._check_open()
        if self._reading:
            raise io.UnsupportedOperation("file not open for writing")

    # --- writing -------------------------------------------------------------

    def write(self, data: Any) -> int:
        self._check_writing()
        if isinstance(data, str):
            raise TypeError("write() needs a bytes-like object, not str")
        # Slices of a bytes object are bytes already (and a whole-chunk write is
        # passed on without a copy); anything else is copied out chunk by chunk.
        view: Any = data if type(data) is bytes else memoryview(data).cast("B")
        size = len(view)
        cs = self._chunk_size
        start = 0
        if self._wbuf:
            start = min(size, cs - len(self._wbuf))
            self._wbuf += view[:start]
            if len(self._wbuf) == cs:
                self._submit(bytes(self._wbuf))
                self._wbuf.clear()
        while size - start >= cs:
            self._submit(bytes(view[start:start + cs]))
            start += cs
        if start < size:
            self._wbuf += view[start:]
        self._pos += size
        return size

    def _submit(self, chunk: bytes) -> None:
        self._jobs.submit(fmt.encode_chunk, chunk, self._level)
        while self._jobs.full:
            self._write_encoded(self._jobs.take())

    def _write_encoded(self, enc: fmt.EncodedChunk) -> None:
        self._fileobj.write(enc.record)
        self._fileobj.write(enc.payload)
        self._check.add(enc.crc, enc.size)

    def _drain(self) -> None:
        while self._jobs.queue:
            self._write_encoded(self._jobs.take())

    def flush(self) -> None:
        """Write out the chunks finished so far and flush the underlying file.

        Data short of a full chunk stays buffered: chunks are only cut at
        multiples of the chunk size, so the output does not depend on when
        flush is called.
        """
        self._check_open()
        if not self._reading:
            self._drain()
            self._fileobj.flush()

    def _finish_writing(self) -> None:
        if self._wbuf:
            self._submit(bytes(self._wbuf))
            self._wbuf.clear()
        self._drain()
        self._fileobj.write(fmt.encode_end(self._check))
        if hasattr(self._fileobj, "flush"):
            self._fileobj.flush()

    # --- reading -------------------------------------------------------------

    def _seekable_input(self) -> bool:
        try:
            return bool(self._fileobj.seekable())
        except (AttributeError, OSError, ValueError):
            return False

    def _reset_reader(self) -> None:
        self._parser = fmt.Parser(self._fileobj)
        self._parsed_all = False
        self._error: Optional[Exception] = None
        self._buf = b""
        self._bufpos = 0
        self._pos = 0
        self._jobs.clear()

    def _fill(self) -> None:
        jobs = self._jobs
        while not self._parsed_all and not jobs.full:
            try:
                rec = self._parser.next_record()
            except Error as exc:
                jobs.fail(exc)
                self._parsed_all = True
                break
            if rec is None:
                self._parsed_all = True
                break
            jobs.submit(fmt.decode_chunk, rec)

    def _next_chunk(self) -> bool:
        """Load the next chunk into the buffer; False at the end of the data."""
        if self._error is not None:
            raise self._error
        self._fill()
        if not self._jobs.queue:
            return False
        try:
            data = self._jobs.queue[0].result()
        except Error as exc:
            self._error = exc
            self._jobs.clear()
            raise
        self._jobs.queue.popleft()
        self._buf = data
        self._bufpos = 0
        if self._jobs.threads > 1:
            self._fill()  # keep the workers busy while this chunk is consumed
        return True

    def _available(self) -> int:
        """Bytes ready in the buffer, loading a chunk if it is empty."""
        left = len(self._buf) - self._bufpos
        while not left:
            if not self._next_chunk():
                return 0
            left = len(self._buf)
        return left

    def _take(self, n: int) -> bytes:
        pos = self._bufpos
        if pos == 0 and n == len(self._buf):
            out = self._buf
        else:
            out = self._buf[pos:pos + n]
        self._bufpos = pos + n
        self._pos += n
        return out

    def read(self, size: Optional[int] = -1) -> bytes:
        self._check_reading()
        if size is None or size < 0:
            size = -1
        parts = []
        while size:
            left = self._available()
            if not left:
                break
            n = left if size < 0 else min(size, left)
            parts.append(self._take(n))
            if size > 0:
                size -= n
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def read1(self, size: int = -1) -> bytes:
        self._check_reading()
        if size == 0:
            return b""
        left = self._available()
        n = left if size < 0 else min(size, left)
        return self._take(n)

    def peek(self, size: int = 0) -> bytes:
        """Return buffered bytes without consuming them (at least one unless at the end)."""
        self._check_reading()
        self._available()
        return self._buf[self._bufpos:]

    def readinto(self, b: Any) -> int:
        return self._readinto(b, self.read)

    def readinto1(self, b: Any) -> int:
        return self._readinto(b, self.read1)

    @staticmethod
    def _readinto(b: Any, reader: Callable[[int], bytes]) -> int:
        view = memoryview(b).cast("B")
        data = reader(len(view))
        view[: len(data)] = data
        return len(data)

    def readline(self, size: Optional[int] = -1) -> bytes:
        self._check_reading()
        if size is None or size < 0:
            size = -1
        parts = []
        while size:
            left = self._available()
            if not left:
                break
            span = left if size < 0 else min(left, size)
            end = self._buf.find(b"\n", self._bufpos, self._bufpos + span)
            n = end + 1 - self._bufpos if end >= 0 else span
            parts.append(self._take(n))
            if end >= 0:
                break
            if size > 0:
                size -= n
        return b"".join(parts)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Move to an uncompressed position.

        Forward moves decode and drop the data in between; backward moves
        start again from the beginning of the underlying file, which must then
        be seekable. io.SEEK_END decodes to the end to learn the length.
        """
        self._check_reading()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            while self._available():
                self._take(len(self._buf) - self._bufpos)
            target = self._pos + offset
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        if target < self._pos:
            if not self._seekable_input():
                raise io.UnsupportedOperation("cannot seek backwards: the underlying file "
                                              "is not seekable")
            self._fileobj.seek(self._start)
            self._reset_reader()
        while self._pos < target:
            left = self._available()
            if not left:
                break
            self._take(min(left, target - self._pos))
        return self._pos


def open(filename: PathOrFile, mode: str = "rb", level: int = 1,
         chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1) -> RuxFile:
    """Open a rux container and return a binary file object.

    `filename` is a path or a binary file object (left open when the
    returned object is closed). `mode` is 'rb', 'wb', 'xb' or 'ab' (the 'b'
    may be left out). `level` (1 fast, 2 to 9 best), `chunk_size` and
    `threads` are described on RuxFile.
    """
    return RuxFile(filename, mode, level, chunk_size, threads)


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


class AtomicOutput:
    """A file written under a temporary name in the target's directory.

    `commit` renames it into place; `discard` (also on leaving a `with` block
    with an exception) removes it, so a failure never leaves partial output.
    Without `overwrite`, commit fails with FileExistsError if the target
    exists by then.
    """

    def __init__(self, path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"],
                 overwrite: bool = True) -> None:
        self.path = os.fsdecode(path)
        self.overwrite = overwrite
        directory, base = os.path.split(os.path.abspath(self.path))
        fd, self.tmp_path = tempfile.mkstemp(prefix=f".{base}.", suffix=".tmp", dir=directory)
        self.file: BinaryIO = cast(BinaryIO, builtins.open(fd, "wb"))
        self._done = False

    def commit(self) -> None:
        self.file.close()
        if self.overwrite:
            os.replace(self.tmp_path, self.path)
        else:
            try:
                os.link(self.tmp_path, self.path)  # fails if the target exists
            except FileExistsError:
                raise
            except OSError:  # no hard links here: check, then rename
                if os.path.lexists(self.path):
                    raise FileExistsError(f"{self.path}: already exists") from None
                os.rename(self.tmp_path, self.path)
            else:
                os.unlink(self.tmp_path)
        self._done = True

    def discard(self) -> None:
        if self._done:
            return
        self._done = True
        self.file.close()
        try:
            os.unlink(self.tmp_path)
        except OSError:
            pass

    def __enter__(self) -> "AtomicOutput":
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is None:
            self.commit()
        else:
            self.discard()


def _copy(src: Any, dst: Any, block: int) -> int:
    total = 0
    while True:
        data = src.read(block)
        if not data:
            return total
        dst.write(data)
        total += len(data)


def _run_file(src: PathOrFile, dst: PathOrFile,
              work: Callable[[Any, Any], int]) -> int:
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
    temporary name and renamed into place only once all went well.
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

