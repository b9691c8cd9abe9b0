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
"""

from __future__ import annotations

from ._incremental import ChunkEncoder

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from ._format import ContainerTable


class ChunkWriter:
    def __init__(self, fileobj: Any, level: int, chunk_size: int, threads: int,
                 table: ContainerTable | None = None) -> None:
        self._fp = fileobj
        self._encoder = ChunkEncoder(level, chunk_size, threads, table=table)
        self.closed = False
        self._failed = False
        try:
            fileobj.write(self._encoder.header())
        except BaseException:
            self._encoder.close()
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
        self._encoder.close()
