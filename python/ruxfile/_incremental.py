"""The incremental layer: content to records and records back, with no files.

Everything that reads or writes containers is built on the two objects here,
as the standard library's compressed files are built on their compressor and
decompressor objects:

- `ChunkEncoder` cuts content into chunks, compresses them (on the pipeline's
  threads when there are several) and hands back whole records in order.
  `Compressor` and the file writer (`_writer.ChunkWriter`) both use it.
- `RecordParser` is a push parser: it is fed input in pieces of any size and
  hands back one chunk record at a time, checking headers, record lengths,
  indexes, container tables and end records on the way. `Decompressor`,
  the package's one-shot `decompress`, the file reader
  (`_reader.ChunkReader`) and `scan` all feed one.

`encode_chunk` and `decode_chunk` are the chunk codec the workers run.
`Compressor` and `Decompressor` have the interface of the standard library's
`bz2.BZ2Compressor` and `lzma.LZMADecompressor`.
"""

from __future__ import annotations

import rux

from . import _format as fmt
from ._crc import crc32, crc32_combine
from ._format import DEFAULT_CHUNK_SIZE, Error, TruncatedError
from ._pipeline import Pipeline
from ._tuples import tuple_class

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


# --- the chunk codec ---------------------------------------------------------


class EncodedChunk(tuple_class("EncodedChunk", "record payload crc size")):
    """One chunk as written: the 9-byte record header, the payload, the chunk's
    CRC-32 and its uncompressed length."""

    __slots__ = ()


def as_dictionary(dictionary: Any) -> Any:
    """`dictionary` as a `ruxfile.Dictionary` (bytes-like data is taken as
    `Dictionary(data)`), or None for None."""
    if dictionary is None:
        return None
    from ._dictionary import Dictionary  # loaded only when a dictionary is used

    if isinstance(dictionary, Dictionary):
        return dictionary
    if isinstance(dictionary, str):
        raise TypeError("dictionary must be a ruxfile.Dictionary or bytes-like, not 'str'")
    return Dictionary(dictionary)


def _dictionary_frame(data: bytes, level: int, dictionary: bytes) -> bytes:
    """The frame of `data` behind `dictionary`: the frame header that
    `rux.compress` writes (its method byte names the encoder), then the bare
    stream made behind the dictionary."""
    from . import _codec

    stream = _codec.dict_compress(dictionary, data, level)
    return bytes((_FRAME_METHODS[level != 1],)) + len(data).to_bytes(4, "big") + stream


def encode_chunk(data: bytes, level: int, dictionary: bytes | None = None) -> EncodedChunk:
    """Compress one chunk (behind `dictionary`, the bytes of one, if given);
    store it raw when the frame would not be smaller."""
    frame = rux.compress(data, level) if dictionary is None else \
        _dictionary_frame(data, level, dictionary)
    crc = crc32(data)
    if len(frame) < len(data):
        return EncodedChunk(fmt.RECORD.pack(fmt.KIND_FRAME, len(frame), crc), frame, crc,
                            len(data))
    return EncodedChunk(fmt.RECORD.pack(fmt.KIND_STORED, len(data), crc), data, crc, len(data))


def _encode_record(data: bytes, level: int,
                   dictionary: bytes | None = None) -> tuple[bytes, int, int]:
    """A chunk as one record (header and payload joined, so it is written whole)."""
    enc = encode_chunk(data, level, dictionary)
    return enc.record + enc.payload, enc.crc, enc.size


class Record(tuple_class("Record",
                        "kind number offset payload crc size container length dictionary",
                        defaults=(1, 0, 0))):
    """One chunk as read from a container, not yet decoded: its kind, its number
    within its container (from 0), where its record starts in the input, the
    payload, the chunk's CRC-32, its uncompressed length, the number of its
    container in the input (from 1), its payload length (the payload itself
    is empty when the parser skips payloads) and the identifier of the
    dictionary its container's frames were made behind (0 for none)."""

    __slots__ = ()

    @property
    def where(self) -> str:
        return _place(self.container, f"chunk {self.number}", self.offset)


def _place(container: int, what: str, offset: int) -> str:
    """How a message names a piece: the container only when it is not the first."""
    if container > 1:
        return f"container {container}, {what} at offset {offset}"
    return f"{what} at offset {offset}"


_FRAME_METHODS = (0xF0, 0xF1)  # the first byte of a frame: its encoder


def decode_chunk(rec: Record, out: Any = None, dictionary: Any = None) -> Any:
    """Decompress and verify one chunk; raises Error naming the chunk.

    `dictionary` (a `ruxfile.Dictionary`, or None) is the one the caller was
    given: a chunk whose container was made behind a dictionary is decoded
    behind it, and refused when it is not the container's.

    The chunk comes back as a fresh bytes object, or, when `out` is given (a
    bytearray of the chunk's length) and the chunk is a frame, decoded into
    `out`, which is returned. A thread that decodes chunk after chunk into the
    same few buffers touches no fresh memory: a fresh 1 MiB result per chunk
    costs a worker thread hundreds of page faults, as the allocator gives a
    thread's freed blocks back to the system. A stored chunk is its payload.
    """
    if rec.dictionary:
        return _decode_behind(rec, dictionary)
    if out is not None and rec.kind == fmt.KIND_FRAME:
        payload = rec.payload
        # Only a frame whose header gives the record's length goes into `out`;
        # anything else takes the path below, which reports it as ever.
        if len(payload) > 5 and payload[0] in _FRAME_METHODS and len(out) == rec.size \
                and int.from_bytes(payload[1:5], "big") == rec.size:
            from . import _codec  # loaded on first use: the command's start-up skips it

            try:
                check = _codec.frame_into(payload, out)
            except rux.error as exc:
                raise Error(f"{rec.where}: compressed data damaged ({exc})") from None
            if check != rec.crc:
                raise Error(f"{rec.where}: checksum mismatch (data or checksum damaged)")
            return out
    if rec.kind == fmt.KIND_FRAME:
        try:
            data = rux.decompress(rec.payload)
        except rux.error as exc:
            raise Error(f"{rec.where}: compressed data damaged ({exc})") from None
    else:
        data = rec.payload
    if crc32(data) != rec.crc:
        raise Error(f"{rec.where}: checksum mismatch (data or checksum damaged)")
    return data


def _decode_behind(rec: Record, dictionary: Any) -> bytes:
    """`decode_chunk` for a chunk of a container made behind a dictionary."""
    fmt.check_dictionary(rec.dictionary, dictionary.id if dictionary is not None else 0,
                         rec.where)
    if rec.kind == fmt.KIND_FRAME:
        from . import _codec

        payload = rec.payload
        # The parsers have checked the frame header against the record.
        size = int.from_bytes(payload[1:fmt.FRAME_HEADER_SIZE], "big")
        try:
            data = _codec.dict_decompress(bytes(dictionary),
                                          payload[fmt.FRAME_HEADER_SIZE:], size)
        except ValueError as exc:
            raise Error(f"{rec.where}: compressed data damaged ({exc})") from None
    else:
        data = rec.payload
    if crc32(data) != rec.crc:
        raise Error(f"{rec.where}: checksum mismatch (data or checksum damaged)")
    return data  # type: ignore[no-any-return]


# --- content to records ------------------------------------------------------


class ChunkEncoder:
    """Cuts content into chunks of `chunk_size` bytes and encodes them as records.

    `encode` takes content and returns the records finished so far, in order
    (with one thread, every full chunk at once; with more, those the pipeline
    has done while the rest are compressed). `end_chunk` encodes what is held
    as a short chunk and returns every record still in flight; `finish` does
    the same and adds the end record, after the index record when `indexed`
    and before it the container table `table` when one is given (an
    `fmt.ContainerTable`: where the containers before this one lie in its
    file; the container is then written at `table.offset` of that file).
    The header comes from `header`. With `dictionary` (a `ruxfile.Dictionary`),
    every frame is made behind it and the header names its identifier.

    Chunks are cut only at multiples of the chunk size unless `end_chunk` is
    called, so without it the records depend on nothing but the content, the
    level and the chunk size.
    """

    def __init__(self, level: int, chunk_size: int, threads: int = 1,
                 indexed: bool = True, table: fmt.ContainerTable | None = None,
                 dictionary: Any = None) -> None:
        assert indexed or table is None, "a container table follows an index"
        assert indexed or dictionary is None, "a container with a dictionary is indexed"
        self.level = level
        self.dictionary = dictionary
        self._dict_bytes = bytes(dictionary) if dictionary is not None else None
        self.chunk_size = chunk_size
        self.indexed = indexed
        self.table = table
        self.position = 0  # uncompressed bytes taken
        self._buf = bytearray()
        self._check = fmt.ContentCheck()
        self._entries = bytearray()  # the index entry of every record handed back
        self._written = 0  # bytes of the records handed back
        self._jobs = Pipeline(threads)

    def header(self) -> bytes:
        return fmt.encode_header(self.level, self.chunk_size, self.indexed,
                                 self.table is not None,
                                 self.dictionary.id if self.dictionary is not None else 0)

    def encode(self, data: Any) -> list[bytes]:
        cs = self.chunk_size
        if type(data) is bytes and len(self._buf) + len(data) < cs:
            self._buf += data  # the common small write: nothing to encode yet
            self.position += len(data)
            return []
        # Slices of a bytes object are bytes already (and a whole-chunk write is
        # passed on without a copy); anything else is copied out chunk by chunk.
        view: Any = data if type(data) is bytes else memoryview(data).cast("B")
        size = len(view)
        out: list[bytes] = []
        start = 0
        if self._buf:
            start = min(size, cs - len(self._buf))
            self._buf += view[:start]
            if len(self._buf) == cs:
                self._submit(bytes(self._buf), out)
                self._buf.clear()
        while size - start >= cs:
            self._submit(bytes(view[start:start + cs]), out)
            start += cs
        if start < size:
            self._buf += view[start:]
        self.position += size
        return out

    def _submit(self, chunk: bytes, out: list[bytes]) -> None:
        jobs = self._jobs
        while not jobs.admits(len(chunk)):
            out.append(self._take())
        if self._dict_bytes is None:
            jobs.submit(len(chunk), _encode_record, chunk, self.level)
        else:
            jobs.submit(len(chunk), _encode_record, chunk, self.level, self._dict_bytes)
        if jobs.threads == 1:
            out.append(self._take())

    def _take(self) -> bytes:
        record, crc, size = self._jobs.take()
        self._check.add(crc, size)
        if self.indexed:
            self._entries += fmt.INDEX_ENTRY.pack(len(record) - fmt.RECORD_SIZE, size, crc)
        self._written += len(record)
        return record  # type: ignore[no-any-return]

    def end_chunk(self) -> list[bytes]:
        """Encode the content held as a (short) chunk; return every record left."""
        out: list[bytes] = []
        if self._buf:
            self._submit(bytes(self._buf), out)
            self._buf.clear()
        while len(self._jobs):
            out.append(self._take())
        return out

    def finish(self) -> list[bytes]:
        """The records left, the index and the end record; the encoder cannot be used after.

        The index, the table and the end record come as one piece, so that
        they go out in one write.
        """
        out = self.end_chunk()
        last = [fmt.encode_index(bytes(self._entries))] if self.indexed else []
        if self.table is not None:
            at = self.table.offset + len(self.header()) + self._written + len(last[0])
            last.append(fmt.encode_table(self.table, at))
        last.append(fmt.encode_end(self._check))
        out.append(b"".join(last))
        self.close()
        return out

    def close(self) -> None:
        """Drop what is held and stop the workers (no-op when done already)."""
        self._buf.clear()
        self._entries = bytearray()
        self._jobs.shutdown()


class Compressor:
    """Compresses data fed in pieces into one rux container.

    `compress(data)` returns the part of the container that is complete so
    far (the header, then a record for every full chunk), and `flush()` the
    rest: the last partial chunk and the end record. Joined, they are the
    same bytes as `ruxfile.compress(data, level, chunk_size)` of all the data.
    `compresslevel` is another name for `level`, as for `open`. With
    `dictionary` (a `ruxfile.Dictionary`, or bytes-like data taken as one),
    every chunk is compressed behind it, and only a reader given the same
    dictionary reads the container.
    """

    def __init__(self, level: int | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE, *,
                 compresslevel: int | None = None, dictionary: Any = None) -> None:
        level = fmt.pick_level(level, compresslevel)
        self._encoder: ChunkEncoder | None = ChunkEncoder(
            level, fmt.check_chunk_size(chunk_size), dictionary=as_dictionary(dictionary))
        self._head = self._encoder.header()

    def _with_header(self, records: list[bytes]) -> bytes:
        if self._head:
            records.insert(0, self._head)
            self._head = b""
        return b"".join(records)

    def compress(self, data: Any) -> bytes:
        """Take `data` (a bytes-like object); return the compressed bytes now ready."""
        if self._encoder is None:
            raise ValueError("Compressor has been flushed")
        if isinstance(data, str):
            raise TypeError("a bytes-like object is required, not 'str'")
        return self._with_header(self._encoder.encode(data))

    def flush(self) -> bytes:
        """End the container; return the rest of it. The compressor cannot be used after."""
        if self._encoder is None:
            raise ValueError("Repeated call to flush()")
        encoder, self._encoder = self._encoder, None
        return self._with_header(encoder.finish())

    def __reduce__(self) -> Any:
        raise TypeError(f"cannot pickle {type(self).__name__!r} object")


# --- records from input ------------------------------------------------------

_HEAD, _RECORD, _PAYLOAD, _INDEX, _TABLE, _DONE = range(6)
_PLAIN_KINDS = frozenset((fmt.KIND_FRAME, fmt.KIND_STORED, fmt.KIND_END))
# At most this much of an index or table record is asked for at once.
_INDEX_PIECE = 1 << 20


class MemberInfo(tuple_class("MemberInfo",
                            "offset size level chunk_size chunks stored length indexed",
                            defaults=(False,))):
    """What the headers and records of one container say about it: where it
    starts in the input, its length in bytes, its level and chunk size, its
    number of chunks and of chunks kept raw, its uncompressed length, and
    whether it carries an index."""

    __slots__ = ()


class RecordParser:
    """A push parser of the records of rux containers.

    `feed(data)` gives it input; `next()` returns the next chunk `Record`, or
    None when it needs more input (`wanted()` bytes at most: the rest of the
    piece it is waiting for, so a reader that reads that much never reads past
    a container). Headers, index records, container tables and end records
    are taken on the way and checked: an index must list exactly the chunks
    before it, each end record must match the chunks, and a table must be
    whole, of the form a writer gives it and, when it counts from where the
    input starts (its own offset is where its container is), it must
    describe the containers read before it exactly (see `_check_table`). A
    table that counts from elsewhere (the later part of `cat a.rux b.rux`)
    is never believed by a reader of this input and is checked as a record
    only. Chunk data itself is checked by `decode_chunk`. Kinds and lengths
    are checked as soon as they arrive, before the rest of a record is waited
    for, so damaged input never makes the parser hold more than one record.
    What it keeps about the containers passed is a binary counter of runs,
    a few numbers per bit of their count.

    With `many`, container follows container until `end_of_input()` says the
    input ended (it raises if that is not after an end record); otherwise the
    parser stops at the first end record (`eof`) and keeps the input after it
    as `unused_data()`. With `skip_payloads`, payloads are not kept (records
    come back with an empty payload; only a frame's 5-byte header is read), and
    `skippable()` says how many bytes the caller may jump over with `skip(n)`.

    `containers` counts the containers read to their end and `complete_end`
    is the input offset where the last of them ends (0 before the first);
    with `keep_members`, each is also described in `members` (a list that
    grows with the input, for `scan` and listings; empty otherwise).
    """

    def __init__(self, many: bool = True, skip_payloads: bool = False,
                 keep_members: bool = False) -> None:
        self._many = many
        self._skip = skip_payloads
        self._buf: Any = b""
        self._pos = 0
        self.offset = 0  # input offset of the first byte not consumed
        self._keep = keep_members
        self.members: list[MemberInfo] = []
        self.containers = 0
        self.complete_end = 0
        # The containers read so far as the runs a writer's table gives them
        # (see `_count_container`); None once one cannot be listed in a table.
        self._runs: list[tuple[int, int, int, int, int]] | None = []
        self._content_start = 0  # content offset of the current container
        self.eof = False
        self._state = _HEAD
        self._container = 0  # number of the current container, from 1
        self._start = 0  # where it starts
        self._level = 0
        self._chunk_size = 0
        self._dictionary = 0  # the identifier in the container's header, 0 for none
        # With `keep_members`: the dictionary identifier of each of `members`.
        self.member_dictionaries: list[int] = []
        self._stored = 0
        self._check = fmt.ContentCheck()
        self._indexed = False  # the container ends with an index record
        self._index_start = -1  # where its index record starts, once seen
        self._entries_crc = 0  # CRC-32 (rux's signed form) of the entries its index must hold
        self._got_crc = 0  # the same over the entries arrived
        self._index_crc = 0  # the CRC-32 of the index record's head
        self._tabled = False  # a container table follows the index
        self._table_start = -1  # where the table record starts, once seen
        self._table_counts = (0, 0)  # its runs and directory entries, from its head
        self._entries_left = 0  # directory entries' bytes still to come
        # The record whose payload is awaited.
        self._rec_start = 0
        self._kind = 0
        self._length = 0
        self._crc = 0
        self._size = 0
        self._left = 0  # payload bytes still to come

    # --- input ----------------------------------------------------------------

    def feed(self, data: Any) -> None:
        if self._pos >= len(self._buf):
            self._buf = data if type(data) is bytes else bytes(data)
            self._pos = 0
        else:
            if type(self._buf) is not bytearray:
                self._buf = bytearray(memoryview(self._buf)[self._pos:])
                self._pos = 0
            self._buf += data

    def _available(self) -> int:
        return len(self._buf) - self._pos

    def _take(self, n: int) -> bytes:
        buf, pos = self._buf, self._pos
        if pos == 0 and n == len(buf) and type(buf) is bytes:
            out = buf  # the piece fed was exactly this: no copy
            self._buf = b""
            self._pos = 0
        else:
            out = bytes(buf[pos:pos + n]) if type(buf) is bytearray else buf[pos:pos + n]
            self._pos = pos + n
            if type(buf) is bytearray and self._pos > 1 << 16 and 2 * self._pos > len(buf):
                del buf[:self._pos]  # drop consumed input, in amortised O(1)
                self._pos = 0
        self.offset += n
        return out

    def _drop(self, n: int) -> None:
        self._pos += n
        self.offset += n

    def unused_data(self) -> bytes:
        """The input after the end record (once `eof`), not parsed."""
        return bytes(self._buf[self._pos:])

    def wanted(self) -> int:
        """How many more bytes the piece being waited for needs (at least 1)."""
        have = self._available()
        if self._state == _HEAD:
            need = fmt.HEADER_SIZE if have < 5 else fmt.header_size(
                self._buf[self._pos:self._pos + 5])
        elif self._state == _RECORD:
            end = have and self._buf[self._pos] == fmt.KIND_END
            need = fmt.END_SIZE if end else fmt.RECORD_SIZE
        elif self._state == _PAYLOAD:
            frame_head = self._kind == fmt.KIND_FRAME and self._left == self._length
            need = fmt.FRAME_HEADER_SIZE if self._skip and frame_head else self._left
        elif self._state in (_INDEX, _TABLE):
            need = min(self._left, _INDEX_PIECE)
        else:
            return 1
        return max(1, need - have)

    def skippable(self) -> int:
        """Payload bytes the caller may pass over with `skip` instead of feeding them."""
        if not self._skip or self._state != _PAYLOAD or self._available():
            return 0
        if self._kind == fmt.KIND_FRAME and self._left == self._length:
            return 0  # its frame header is read and checked first
        return self._left

    def skip(self, n: int) -> None:
        """Count `n` bytes (at most `skippable()`) as consumed without seeing them."""
        if not 0 <= n <= self.skippable():
            raise ValueError(f"cannot skip {n} bytes here")
        self._left -= n
        self.offset += n

    # --- places, for messages -------------------------------------------------

    def _where(self, what: str, offset: int) -> str:
        return _place(self._container, what, offset)


    # --- records --------------------------------------------------------------

    def next(self) -> Record | None:
        """The next chunk record, or None until more input is fed (or after the end)."""
        while True:
            have = self._available()
            state = self._state
            if state == _PAYLOAD:
                rec = self._payload(have)
                if rec is not None or self._state == _PAYLOAD:
                    return rec
            elif not have or state == _DONE:
                return None
            elif state == _INDEX:
                if not self._index(have):
                    return None
            elif state == _TABLE:
                if not self._table(have):
                    return None
            elif state == _HEAD:
                if not self._header(have):
                    return None
            elif not self._record(have):
                return None

    def _header(self, have: int) -> bool:
        head = bytes(self._buf[self._pos:self._pos + min(have, fmt.MAX_HEADER_SIZE)])
        if head[:4] != fmt.MAGIC[:len(head)]:
            if self.containers:
                raise Error(f"trailing garbage after the end of the container "
                            f"(offset {self.offset})")
            raise Error("not a rux container (bad magic number)")
        if have < fmt.HEADER_SIZE:
            return False
        size = fmt.header_size(head)
        if have < size:
            return False
        number = self._container + 1
        container = "container" if number == 1 else f"container {number}"
        where = f"{container} at offset {self.offset}"
        self._level, self._chunk_size, self._indexed, self._tabled = fmt.parse_header(
            head, where)
        self._dictionary = fmt.header_dictionary(head)
        self._container += 1
        self._start = self.offset
        self._stored = 0
        self._check = fmt.ContentCheck()
        self._index_start = -1
        self._table_start = -1
        self._entries_crc = 0
        self._drop(size)
        self._state = _RECORD
        return True

    def _record(self, have: int) -> bool:
        start = self.offset
        kind = self._buf[self._pos]
        index = self._check.chunks
        seen_index = self._index_start >= 0
        seen_table = self._table_start >= 0
        table_here = seen_index and self._tabled and not seen_table
        if not (table_here and kind == fmt.KIND_TABLE):
            if kind not in _PLAIN_KINDS:  # a chunk or the end record always may stand here
                fmt.check_record_kind(kind, self._where(f"chunk {index}", start), index,
                                      self._indexed and not seen_index)
            if seen_index and kind != fmt.KIND_END:
                what, at = ("table", self._table_start) if seen_table else (
                    "index", self._index_start)
                follow = "the container table" if table_here else "the end record"
                raise Error(f"{self._where(what, at)}: damaged (not followed by {follow})")
        if kind == fmt.KIND_TABLE:
            if have < fmt.TABLE_HEAD.size:
                return False
            runs, entries = fmt.decode_table_head(self._take(fmt.TABLE_HEAD.size),
                                                  self._where("table", start))
            self._table_start = start
            self._table_counts = (runs, entries)
            self._entries_left = fmt.DIRECTORY_ENTRY.size * entries
            self._got_crc = 0  # the running CRC-32 of the directory entries
            self._left = fmt.table_size(runs, entries) - fmt.TABLE_HEAD.size
            self._state = _TABLE
            return True
        if kind == fmt.KIND_INDEX:
            if have < fmt.INDEX_HEAD.size:
                return False
            head = self._take(fmt.INDEX_HEAD.size)
            fmt.check_index_head(head, index, self._where("index", start))
            self._index_start = start
            self._index_crc = crc32(head)
            self._got_crc = 0
            self._left = fmt.INDEX_ENTRY.size * index + fmt.INDEX_TAIL.size
            self._state = _INDEX
            return True
        if kind == fmt.KIND_END:
            if self._indexed and not seen_index:
                raise Error(f"{self._where('end record', start)}: the container's index "
                            f"is missing")
            if self._tabled and not seen_table:
                raise Error(f"{self._where('end record', start)}: the container's table "
                            f"is missing")
            if have < fmt.END_SIZE:
                return False
            fmt.check_end(self._take(fmt.END_SIZE), self._check,
                          self._where("end record", start))
            check = self._check
            if self._keep:
                self.members.append(MemberInfo(self._start, self.offset - self._start,
                                               self._level, self._chunk_size, check.chunks,
                                               self._stored, check.length, self._indexed))
                self.member_dictionaries.append(self._dictionary)
            self.containers += 1
            self.complete_end = self.offset
            self._count_container(self._start, self._content_start, check.chunks)
            self._content_start += check.length
            if self._many:
                self._state = _HEAD
            else:
                self._state = _DONE
                self.eof = True
            return True
        if have < fmt.RECORD_SIZE:
            return False
        head = self._buf[self._pos:self._pos + fmt.RECORD_SIZE]
        _, length, crc = fmt.parse_record(head, self._chunk_size,
                                          self._where(f"chunk {index}", start))
        self._drop(fmt.RECORD_SIZE)
        self._rec_start = start
        self._kind, self._length, self._crc = kind, length, crc
        self._size = length
        self._left = length
        self._state = _PAYLOAD
        return True

    def _payload(self, have: int) -> Record | None:
        kind, length = self._kind, self._length
        if self._skip:
            if kind == fmt.KIND_FRAME and self._left == length:
                if have < fmt.FRAME_HEADER_SIZE:
                    return None
                frame = self._take(fmt.FRAME_HEADER_SIZE)
                where = self._where(f"chunk {self._check.chunks}", self._rec_start)
                self._size = fmt.check_frame_header(frame, length, self._chunk_size, where)
                self._left -= fmt.FRAME_HEADER_SIZE
                have -= fmt.FRAME_HEADER_SIZE
            step = min(have, self._left)
            self._drop(step)
            self._left -= step
            if self._left:
                return None
            payload = b""
        else:
            if kind == fmt.KIND_FRAME and have >= fmt.FRAME_HEADER_SIZE:
                # Checked as soon as it is here, before the rest is waited for.
                head = self._buf[self._pos:self._pos + fmt.FRAME_HEADER_SIZE]
                where = self._where(f"chunk {self._check.chunks}", self._rec_start)
                self._size = fmt.check_frame_header(head, length, self._chunk_size, where)
            if have < length:
                return None
            payload = self._take(length)
            self._left = 0
        if kind == fmt.KIND_STORED:
            self._stored += 1
        if self._indexed:
            self._entries_crc = rux.crc32(fmt.INDEX_ENTRY.pack(length, self._size, self._crc),
                                          self._entries_crc)
        rec = Record(kind, self._check.chunks, self._rec_start, payload, self._crc, self._size,
                     self._container, length, self._dictionary)
        self._check.add(self._crc, self._size)
        self._state = _RECORD
        return rec

    def _index(self, have: int) -> bool:
        """Take what has arrived of an index record's entries and tail; True once whole.

        The entries are not kept: they must be the entries of the chunks
        read before, which the parser has summed up as a CRC-32 on the way.
        """
        entries_left = self._left - fmt.INDEX_TAIL.size
        if entries_left:
            step = min(have, entries_left)
            piece = self._buf[self._pos:self._pos + step]
            self._got_crc = rux.crc32(piece if type(piece) is bytes else bytes(piece),
                                      self._got_crc)
            self._drop(step)
            self._left -= step
            return self._left == fmt.INDEX_TAIL.size
        if have < fmt.INDEX_TAIL.size:
            return False
        count = self._check.chunks
        where = self._where("index", self._index_start)
        got = self._got_crc & 0xFFFFFFFF
        record_crc = crc32_combine(self._index_crc, got, fmt.INDEX_ENTRY.size * count)
        fmt.check_index_tail(self._take(fmt.INDEX_TAIL.size), count, record_crc, where)
        if got != self._entries_crc & 0xFFFFFFFF:
            raise Error(f"{where}: damaged (its entries do not match the chunks: "
                        f"chunks reordered or index damaged)")
        self._left = 0
        self._state = _RECORD
        return True

    def _table(self, have: int) -> bool:
        """Take what has arrived of a table record; False when it needs more input.

        The directory entries are not kept: the parser sums them up as a
        CRC-32 on the way. The rest (at most `fmt.MAX_RUNS` runs) is taken
        whole and checked by the format's decoders, then against the
        containers before it.
        """
        if self._entries_left:
            if not have:
                return False
            step = min(have, self._entries_left)
            piece = self._buf[self._pos:self._pos + step]
            self._got_crc = rux.crc32(piece if type(piece) is bytes else bytes(piece),
                                      self._got_crc)
            self._drop(step)
            self._left -= step
            self._entries_left -= step
            return True
        if have < self._left:
            return False
        where = self._where("table", self._table_start)
        tail = self._take(self._left)
        runs, entries, entries_crc = fmt.TABLE_COUNTS.unpack_from(
            tail, len(tail) - fmt.TABLE_COUNTS.size)[:3]
        if (runs, entries) != self._table_counts:
            raise Error(f"{where}: damaged (its counts or length disagree)")
        # Its places count from the start of the file its container was
        # appended to: check its structure there, where this record lies at
        # the container's own offset plus the bytes before the record.
        own = fmt.TABLE_SELF.unpack_from(tail, fmt.TABLE_RUN.size * runs)[0]
        table = fmt.decode_table_runs(tail, own + self._table_start - self._start, where)
        if entries_crc != self._got_crc & 0xFFFFFFFF:
            raise Error(f"{where}: damaged (checksum mismatch)")
        self._check_table(table, entries, entries_crc)
        self._left = 0
        self._state = _RECORD
        return True

    def _count_container(self, offset: int, content: int, chunks: int) -> None:
        """Add a container read to its end to the runs of those before.

        The runs are those a writer gives a table: the new container is a
        run of one, merged with the run before it while that has as many
        containers (a binary counter). A run keeps its first container's
        offset and content offset, its containers, its chunks and the CRC-32
        of its directory, combined from those of the runs merged.
        """
        runs = self._runs
        if runs is None:
            return
        if chunks > 0xFFFFFFFF or content > 0xFFFFFFFFFFFFFFFF:
            self._runs = None  # no table can list it: every fully checked table fails
            return
        entry = fmt.DIRECTORY_ENTRY.pack(offset, content, chunks)
        run = (offset, content, 1, chunks, crc32(entry))
        while runs and runs[-1][2] == run[2]:
            first = runs.pop()
            run = (first[0], first[1], 2 * run[2], first[3] + run[3],
                   crc32_combine(first[4], run[4], fmt.DIRECTORY_ENTRY.size * run[2]))
        runs.append(run)

    def _check_table(self, table: fmt.ContainerTable, entries: int, entries_crc: int) -> None:
        """Check a table against the containers read before it, when it counts
        from where the input starts (its own offset is its container's).

        Its own content offset must then be the content before it, its runs
        those of `_count_container` (places, counts, chunks, directory
        checks), and the directories stored in this record exactly those of
        the runs that point into it, in order; the others must lie before it.
        """
        if table.offset != self._start:
            return  # counted from another start: no reader of this input believes it
        problem = ""
        runs = self._runs
        if table.content != self._content_start:
            problem = (f"own content offset {table.content}, the containers before it "
                       f"hold {self._content_start} bytes")
        elif runs is None or len(table.runs) != len(runs):
            problem = (f"{len(table.runs)} runs for {self.containers} containers"
                       if runs is not None else "a container before it has too many chunks")
        else:
            start = self._table_start + fmt.TABLE_HEAD.size
            end = start + fmt.DIRECTORY_ENTRY.size * entries
            here, crc = start, 0
            for k, (run, real) in enumerate(zip(table.runs, runs)):
                size = fmt.DIRECTORY_ENTRY.size * run.containers
                if (run.offset, run.content, run.containers, run.chunks, run.check) != real:
                    problem = (f"run {k}: {run.containers} containers at offset {run.offset} "
                               f"with {run.chunks} chunks, where {real[2]} at offset {real[0]} "
                               f"with {real[3]} chunks are")
                    break
                if run.directory + size <= self._table_start:
                    continue  # in an earlier record; its check is the one above
                if run.directory != here:
                    problem = f"run {k}: its directory is not where this record stores it"
                    break
                crc = crc32_combine(crc, run.check, size)
                here += size
            if not problem and (here != end or crc != entries_crc):
                problem = "the directories stored in it are not those of its runs"
        if problem:
            raise Error(f"{self._where('table', self._table_start)}: container table does not "
                        f"match the containers before it ({problem}; container "
                        f"{self._container} at offset {self._start})")

    def end_of_input(self) -> None:
        """The input has ended: return if that is after a container's end, raise otherwise.

        A truncation is reported at the offset where the piece it cuts short
        starts, with how much of that piece is present, whether the input was
        fed or skipped over.
        """
        have = self._available()
        state = self._state
        if state == _DONE or (state == _HEAD and self.containers and not have):
            return
        if state == _HEAD:
            if not have and not self._container:
                raise TruncatedError("truncated: empty input, no container header")
            number = self._container + 1
            name = f"the header of container {number}" if number > 1 else "the container header"
            where, total = f"{name} at offset {self.offset}", fmt.HEADER_SIZE
            if have >= 5:
                total = fmt.header_size(self._buf[self._pos:self._pos + 5])
        elif state == _INDEX:
            where = self._where("the index", self._index_start)
            have += self.offset - self._index_start
            total = fmt.index_size(self._check.chunks)
        elif state == _TABLE:
            where = self._where("the table", self._table_start)
            have += self.offset - self._table_start
            total = fmt.table_size(*self._table_counts)
        elif state == _RECORD:
            index = self._check.chunks
            if not have:
                of = f" of container {self._container}" if self._container > 1 else ""
                raise TruncatedError(f"truncated: input ends before the end record{of} "
                                     f"(offset {self.offset}, after {index} chunks)")
            if self._buf[self._pos] == fmt.KIND_END:
                where, total = self._where("the end record", self.offset), fmt.END_SIZE
            else:
                where = self._where(f"the record header of chunk {index}", self.offset)
                total = fmt.RECORD_SIZE
        else:
            where = self._where(f"chunk {self._check.chunks}", self._rec_start)
            have += self.offset - self._rec_start
            total = fmt.RECORD_SIZE + self._length
        raise TruncatedError(f"truncated: input ends inside {where} "
                             f"({have} of {total} bytes present)")


class Decompressor:
    """Decompresses one rux container fed in pieces.

    Its records are checked as every reader front to back checks them. A
    container table in it lists containers that came before, which another
    Decompressor read if any did, so it is checked as a record only; the
    package's `decompress` reads a whole input of several containers with one
    parser and checks every table against them.

    `decompress(data, max_length=-1)` returns the content decoded so far, at
    most `max_length` bytes when that is not negative. A chunk is handed out
    only once all of it has arrived and matched its checksum: damaged data
    raises `ruxfile.Error` before any byte of the damaged chunk is returned.
    A call refused for its arguments consumes nothing.

    Attributes, as in `lzma.LZMADecompressor`:

    - `eof`: the end record has been read and matched the chunks before it;
    - `unused_data`: the bytes that followed the end record (another
      container, say), which are not decoded;
    - `needs_input`: False while `decompress` can return more data without
      more input, so `decompress(b"", max_length)` should be called again.

    `dictionary` (a `ruxfile.Dictionary`, or bytes-like data taken as one) is
    the dictionary a container made behind one needs; a container made
    without one does not use it.
    """

    def __init__(self, *, dictionary: Any = None) -> None:
        self._dictionary = as_dictionary(dictionary)
        self._parser = RecordParser(many=False)
        self._pending: Record | None = None  # parsed, not yet decoded
        self._out = b""  # the decoded chunk being handed out
        self._out_pos = 0
        self._error: Error | None = None
        self.eof = False
        self.unused_data = b""
        self.needs_input = True

    def decompress(self, data: Any, max_length: int = -1) -> bytes:
        view = memoryview(data).cast("B")  # TypeError for what is not bytes-like
        if max_length is None:
            max_length = -1
        elif not isinstance(max_length, int):
            raise TypeError(f"max_length must be an int, not {type(max_length).__name__}")
        if self.eof:
            raise EOFError("Already at end of stream")
        if self._error is not None:
            raise self._error
        parser = self._parser
        if len(view):
            # bytes are kept as they are; anything else is copied once by the parser
            parser.feed(data if type(data) is bytes else view)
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
                if self._pending is None:
                    # Taken even when no more output is wanted, so that `eof`
                    # turns True as soon as the end record is here.
                    self._pending = parser.next()
                    if self._pending is None:
                        break
                if room == 0:
                    break
                rec, self._pending = self._pending, None
                self._out = decode_chunk(rec, None, self._dictionary)
                self._out_pos = 0
        except Error as exc:
            self._error = exc
            raise
        if parser.eof and not self.eof and self._pending is None and \
                self._out_pos == len(self._out):
            self.eof = True
            self.unused_data = parser.unused_data()
            self._parser = RecordParser(many=False)  # let go of the input
        self.needs_input = not self.eof and self._pending is None and \
            self._out_pos == len(self._out)
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def __reduce__(self) -> Any:
        raise TypeError(f"cannot pickle {type(self).__name__!r} object")
