"""The writer: content cut into chunks, compressed in order, written as one container.

`ChunkWriter` writes the header at once, then a record for every full chunk
as its compression finishes (in order, whatever the thread count). Only
`finish` writes what is left and the end record, so a container that was not
finished cleanly ends without one and every reader reports it as truncated;
`abandon` drops whatever is still buffered or being compressed.
"""

from __future__ import annotations

from typing import Any

from . import _format as fmt
from ._pipeline import Pipeline


class ChunkWriter:
    def __init__(self, fileobj: Any, level: int, chunk_size: int, threads: int) -> None:
        self._fp = fileobj
        self._level = level
        self._chunk_size = chunk_size
        self._buf = bytearray()
        self._check = fmt.ContentCheck()
        self._jobs = Pipeline(threads)
        self.closed = False
        self.position = 0  # uncompressed bytes taken
        try:
            fileobj.write(fmt.encode_header(level, chunk_size))
        except BaseException:
            self._jobs.shutdown()
            raise

    def write(self, data: Any) -> int:
        # Slices of a bytes object are bytes already (and a whole-chunk write is
        # passed on without a copy); anything else is copied out chunk by chunk.
        view: Any = data if type(data) is bytes else memoryview(data).cast("B")
        size = len(view)
        cs = self._chunk_size
        start = 0
        if self._buf:
            start = min(size, cs - len(self._buf))
            self._buf += view[:start]
            if len(self._buf) == cs:
                self._submit(bytes(self._buf))
                self._buf.clear()
        while size - start >= cs:
            self._submit(bytes(view[start:start + cs]))
            start += cs
        if start < size:
            self._buf += view[start:]
        self.position += size
        return size

    def _submit(self, chunk: bytes) -> None:
        jobs = self._jobs
        while not jobs.admits(len(chunk)):
            self._write_record(jobs.take())
        jobs.submit(len(chunk), fmt.encode_chunk, chunk, self._level)
        if jobs.threads == 1:
            self._write_record(jobs.take())

    def _write_record(self, enc: fmt.EncodedChunk) -> None:
        self._fp.write(enc.record)
        self._fp.write(enc.payload)
        self._check.add(enc.crc, enc.size)

    def flush(self) -> None:
        """Write the records of the chunks compressed so far (never a partial chunk)."""
        while len(self._jobs):
            self._write_record(self._jobs.take())
        if hasattr(self._fp, "flush"):
            self._fp.flush()

    def finish(self) -> None:
        """Write the rest of the content and the end record; the container is complete."""
        if self.closed:
            return
        try:
            if self._buf:
                self._submit(bytes(self._buf))
                self._buf.clear()
            while len(self._jobs):
                self._write_record(self._jobs.take())
            self._fp.write(fmt.encode_end(self._check))
            if hasattr(self._fp, "flush"):
                self._fp.flush()
        finally:
            self._close()

    def abandon(self) -> None:
        """Stop without the end record: readers will report the container as truncated."""
        if not self.closed:
            self._buf.clear()
            self._close()

    def _close(self) -> None:
        self.closed = True
        self._jobs.shutdown()
