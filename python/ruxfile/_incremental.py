"""Incremental compression and decompression, for data that arrives in pieces.

`Compressor` and `Decompressor` have the interface of the standard library's
`bz2.BZ2Compressor` and `lzma.LZMADecompressor`. The compressor writes one
container, byte for byte what `ruxfile.compress` writes for the whole data
with the same settings. The decompressor reads one container: it holds at most
the input of one incomplete record plus the decoded chunk being handed out,
whatever the size of the pieces it is fed (beyond the pieces themselves).
"""

from __future__ import annotations

import io
from typing import Any, Optional

from . import _format as fmt
from ._file import _check_chunk_size, _check_level
from ._format import DEFAULT_CHUNK_SIZE, Error
from ._writer import ChunkWriter


class Compressor:
    """Compresses data fed in pieces into one rux container.

    `compress(data)` returns the part of the container that is complete so
    far (the header, then a record for every full chunk), and `flush()` the
    rest: the last partial chunk and the end record. Joined, they are the
    same bytes as `ruxfile.compress(data, level, chunk_size)` of all the data.
    """

    def __init__(self, level: int = 1, chunk_size: int = DEFAULT_CHUNK_SIZE) -> None:
        self._out = io.BytesIO()
        self._writer: Optional[ChunkWriter] = ChunkWriter(
            self._out, _check_level(level), _check_chunk_size(chunk_size), threads=1)

    def _take_output(self) -> bytes:
        data = self._out.getvalue()
        self._out.seek(0)
        self._out.truncate()
        return data

    def compress(self, data: Any) -> bytes:
        """Take `data` (a bytes-like object); return the compressed bytes now ready."""
        if self._writer is None:
            raise ValueError("Compressor has been flushed")
        self._writer.write(data)
        return self._take_output()

    def flush(self) -> bytes:
        """End the container; return the rest of it. The compressor cannot be used after."""
        if self._writer is None:
            raise ValueError("Repeated call to flush()")
        writer, self._writer = self._writer, None
        writer.finish()
        return self._take_output()


class Decompressor:
    """Decompresses one rux container fed in pieces.

    `decompress(data, max_length=-1)` returns the content decoded so far, at
    most `max_length` bytes when that is not negative. A chunk is handed out
    only once all of it has arrived and matched its checksum: damaged data
    raises `ruxfile.Error` before any byte of the damaged chunk is returned.

    Attributes, as in `lzma.LZMADecompressor`:

    - `eof`: the end record has been read and matched the chunks before it;
    - `unused_data`: the bytes that followed the end record (another
      container, say), which are not decoded;
    - `needs_input`: False while `decompress` can return more data without
      more input, so `decompress(b"", max_length)` should be called again.
    """

    def __init__(self) -> None:
        # Input not yet consumed is _buf[_pos:]; it starts at input offset _offset.
        self._buf = bytearray()
        self._pos = 0
        self._offset = 0
        self._chunk_size = 0  # from the header, once it is read
        self._check = fmt.ContentCheck()
        self._out = b""  # the decoded chunk being handed out
        self._out_pos = 0
        self._error: Optional[Error] = None
        self.eof = False
        self.unused_data = b""
        self.needs_input = True

    def decompress(self, data: Any, max_length: int = -1) -> bytes:
        if self.eof:
            raise EOFError("Already at end of stream")
        if self._error is not None:
            raise self._error
        self._buf += memoryview(data).cast("B")
        if max_length is None:
            max_length = -1
        parts = []
        room = max_length if max_length >= 0 else -1
        try:
            while True:
                left = len(self._out) - self._out_pos
                if left:
                    if room == 0:
                        break
                    n = left if room < 0 else min(room, left)
                    start = self._out_pos
                    parts.append(self._out[start:start + n] if n < len(self._out) else self._out)
                    self._out_pos += n
                    if room > 0:
                        room -= n
                    continue
                if not self._step(decode=room != 0):
                    break
        except Error as exc:
            self._error = exc
            raise
        if self._pos > len(self._buf) // 2:  # drop consumed input, in amortised O(1)
            del self._buf[:self._pos]
            self._pos = 0
        self.needs_input = not self.eof and self._out_pos == len(self._out) and \
            not self._record_ready()
        return parts[0] if len(parts) == 1 else b"".join(parts)

    # --- the input, one record at a time -------------------------------------

    def _available(self) -> int:
        return len(self._buf) - self._pos

    def _peek_length(self) -> int:
        """The payload length in the record header at the front of the input."""
        return int.from_bytes(self._buf[self._pos + 1:self._pos + 5], "big")

    def _consume(self, n: int) -> bytes:
        data = bytes(self._buf[self._pos:self._pos + n])
        self._pos += n
        self._offset += n
        return data

    def _record_ready(self) -> bool:
        """Whether the buffered input holds the whole of the next item."""
        have = self._available()
        if not self._chunk_size or not have:
            return not self._chunk_size and have >= fmt.HEADER_SIZE
        if self._buf[self._pos] == fmt.KIND_END:
            return have >= fmt.END_SIZE
        return have >= fmt.RECORD_SIZE and have >= fmt.RECORD_SIZE + self._peek_length()

    def _step(self, decode: bool) -> bool:
        """Handle the next item if all of it is here; False if it needs more input.

        With `decode` False, chunks are left alone but a header or the end
        record (which yield no data) are still read, so that `eof` turns True
        as soon as it can. Lengths and kinds are checked as soon as they are
        here, before the rest of a record is waited for: damaged input cannot
        make the decompressor hold more than one record.
        """
        have = self._available()
        if not self._chunk_size:
            self._check_magic()
            if have < fmt.HEADER_SIZE:
                return False
            self._read_header()
            return True
        if not have:
            return False
        kind = self._buf[self._pos]
        fmt.check_record_kind(kind, self._check.chunks, self._offset)
        if kind == fmt.KIND_END:
            if have >= fmt.END_SIZE:
                self._read_end()
            return False
        if have < fmt.RECORD_SIZE:
            return False
        record = bytes(self._buf[self._pos:self._pos + fmt.RECORD_SIZE])
        _, length, crc = fmt.parse_record(record, self._chunk_size, self._check.chunks,
                                          self._offset)
        if have < fmt.RECORD_SIZE + length or not decode:
            return False
        self._read_chunk(kind, length, crc)
        return True

    def _check_magic(self) -> None:
        head = bytes(self._buf[self._pos:self._pos + len(fmt.MAGIC)])
        if head != fmt.MAGIC[:len(head)]:
            raise Error("not a rux container (bad magic number)")

    def _read_header(self) -> None:
        start = self._offset
        _, self._chunk_size = fmt.parse_header(self._consume(fmt.HEADER_SIZE), start)

    def _read_chunk(self, kind: int, length: int, crc: int) -> None:
        index, start = self._check.chunks, self._offset
        payload = self._consume(fmt.RECORD_SIZE + length)[fmt.RECORD_SIZE:]
        size = length
        if kind == fmt.KIND_FRAME:
            size = fmt.check_frame_header(payload, length, self._chunk_size, index, start)
        data = fmt.decode_chunk(fmt.Record(kind, index, start, payload, crc, size))
        self._check.add(crc, size)
        self._out = data
        self._out_pos = 0

    def _read_end(self) -> None:
        start = self._offset
        fmt.check_end(self._consume(fmt.END_SIZE), self._check, start)
        self.eof = True
        self.unused_data = bytes(self._buf[self._pos:])
        self._buf = bytearray()
        self._pos = 0
