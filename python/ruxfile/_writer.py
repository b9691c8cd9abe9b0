"""The writer: content cut into chunks, compressed in order, written as one container.

`ChunkWriter` puts a `ChunkEncoder` in front of a file: it writes the header
at once, then each record, whole, as the encoder hands it back (in order,
whatever the thread count). `flush` ends the current chunk early, so that
everything written so far can be read back. Only `finish` writes the end
record, so a container that was not finished cleanly ends without one and
every reader reports it as truncated; `abandon` drops whatever is still
buffered or being compressed. After a failed write to the file the container
is never finished: `finish` leaves it without its end record and says so.
A container appended to a file may carry a container table (`table`), which
lets readers go to any container of the file without reading the others.

`lock_for_append` takes the exclusive advisory lock an appender holds on
its file, from finding where the file ends until its container is finished
or abandoned; the writer releases it (`release`) when it closes, after
flushing what it wrote, so the next appender finds the whole container.
"""

from __future__ import annotations

import os
from _thread import allocate_lock, get_ident

from ._format import Error
from ._incremental import ChunkEncoder

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from ._format import ContainerTable

# The files this process is appending to: (device, inode) -> [lock, thread
# holding it, appenders holding or waiting]. The in-process lock orders the
# appenders of one process, which flock alone does not where they share an
# open file, and lets a thread that opens a second appender on a file it is
# appending to already get an error instead of waiting for itself forever.
_appending: dict[tuple[int, int], list[Any]] = {}
_appending_guard = allocate_lock()


def lock_for_append(fileobj: Any, name: Any) -> Callable[[], None] | None:
    """Take the exclusive append lock on `fileobj`; return the call that releases it.

    Waits while another appender, in this process or another, holds it.
    Returns None where there is nothing to lock: a file object without a
    descriptor (an `io.BytesIO`), a pipe or terminal, or a platform without
    `fcntl.flock` (Windows: its byte-range locks are mandatory and would stop
    readers too). The lock is advisory: it orders appenders, never readers.
    """
    try:
        fd = fileobj.fileno()
        import fcntl  # where it exists: loaded only by an append

        st = os.fstat(fd)
    except (AttributeError, ImportError, OSError, ValueError):
        return None
    if not (st.st_mode & 0o170000) == 0o100000:  # only regular files
        return None
    key = (st.st_dev, st.st_ino)
    me = get_ident()
    with _appending_guard:
        entry = _appending.get(key)
        if entry is None:
            entry = _appending[key] = [allocate_lock(), None, 0]
        elif entry[1] == me:
            shown = repr(name) if name else "the file object"
            raise Error(f"cannot append to {shown}: this thread is appending to it "
                        f"already (close that file object first)")
        entry[2] += 1

    def forget() -> None:
        with _appending_guard:
            entry[2] -= 1
            if not entry[2]:
                del _appending[key]

    try:
        entry[0].acquire()
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)  # waits; retried after signals (PEP 475)
        except BaseException:
            entry[0].release()
            raise
    except BaseException:
        forget()
        raise
    entry[1] = me

    def release() -> None:
        try:
            fcntl.flock(fd, fcntl.LOCK_UN)
        except (OSError, ValueError):
            pass  # the descriptor was closed already, and its lock with it
        finally:
            entry[1] = None
            entry[0].release()
            forget()

    return release


class ChunkWriter:
    def __init__(self, fileobj: Any, level: int, chunk_size: int, threads: int,
                 table: ContainerTable | None = None,
                 release: Callable[[], None] | None = None, dictionary: Any = None) -> None:
        # `release` (the append lock's) is the writer's from here on: called
        # once, when it closes, whatever the way.
        self._release = release
        self._fp = fileobj
        self.closed = False
        self._failed = False
        try:
            self._encoder = ChunkEncoder(level, chunk_size, threads, table=table,
                                         dictionary=dictionary)
            try:
                fileobj.write(self._encoder.header())
            except BaseException:
                self._encoder.close()
                raise
        except BaseException:
            self.closed = True
            self._unlock()
            raise

    @property
    def position(self) -> int:
        """Uncompressed bytes taken."""
        return self._encoder.position

    def _put(self, records: list[bytes]) -> None:
        try:
            for record in records:
                self._fp.write(record)
        except BaseException:
            self._failed = True
            raise

    def write(self, data: Any) -> int:
        encoder = self._encoder
        size = encoder.position
        records = encoder.encode(data)
        if records:
            self._put(records)
        return encoder.position - size

    def _flush_file(self) -> None:
        flush = getattr(self._fp, "flush", None)
        if flush is not None:
            flush()

    def flush(self) -> None:
        """Write what is held as a short chunk, then flush the file.

        Everything written so far can then be read back; each call that finds
        data held ends a chunk there, so frequent calls cost ratio.
        """
        self._put(self._encoder.end_chunk())
        self._flush_file()

    def finish(self) -> None:
        """Write the rest of the content and the end record; the container is complete."""
        if self.closed:
            return
        try:
            if self._failed:
                raise OSError("the container was left incomplete: an earlier write to "
                              "the underlying file failed")
            self._put(self._encoder.finish())
            self._flush_file()
        finally:
            self._close()

    def abandon(self) -> None:
        """Stop without the end record: readers will report the container as truncated."""
        if not self.closed:
            self._close()

    def _close(self) -> None:
        self.closed = True
        try:
            self._encoder.close()
        finally:
            self._unlock()

    def _unlock(self) -> None:
        """Release the append lock, once what was written has reached the file."""
        release, self._release = self._release, None
        if release is None:
            return
        try:
            # An abandoned container's records may still sit in the file
            # object's buffer: they go out before the next appender starts.
            self._flush_file()
        except (OSError, ValueError):
            pass
        finally:
            release()
