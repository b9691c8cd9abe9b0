"""The rux container: independent compressed chunks behind a small header.

Layout (every integer big-endian; docs/format.md has the full description)::

    header   16 bytes   magic "\\x8aRUX", version 1 and flags 0 (or version 2 and
                        flags 0x01: indexed), level, reserved 0, chunk size
                        (u32), CRC-32 of the 12 bytes before it; in version 3
                        (version 2 made behind a preset dictionary), 20 bytes:
                        the dictionary's identifier (u32) before the CRC-32,
                        which then covers the 16 bytes before it
    chunk    9 bytes    kind 'C' (rux frame) or 'S' (stored raw), payload
                        length (u32), CRC-32 of the chunk's uncompressed bytes
             payload    a frame that rux.decompress reads, or the raw bytes
    ...
    index    13 + 12 N  indexed containers only: kind 'I', chunk count N (u32),
                        per chunk its payload length, uncompressed length and
                        check (u32 each), CRC-32 of the record so far, the
                        record's own length (u32)
    table    46 + ...   containers appended to a file, when flag 0x02 is set:
                        kind 'T', 0, counts, directory entries, runs, this container's
                        offset and content offset, counts and checks, the
                        record's length (u32); see "The container table"
    end      13 bytes   kind 'E', total uncompressed length (u64), CRC-32 of
                        the whole content

A file may hold several containers back to back; it then stands for the
concatenation of their contents.

This module is the format itself and nothing else: the constants of the
frame and container layouts, the errors, the checks of each piece (each
raises `Error` naming where the piece starts), the encoding of a header and
an end record, the running content check, and the checks of the arguments
that set a level or a chunk size. Cutting content into records and parsing
records back are in `_incremental`; files are in `_reader` and `_writer`.

Each record kind has its decoders here, plain functions from bytes to
checked values that raise `Error` naming the piece and its offset: the
header (`parse_header`), a chunk record (`parse_record`,
`check_frame_header`), the index (`decode_index_head`, `check_index_head`,
`check_index_tail`, or `decode_index` for a whole record), the table
(`decode_table_head`, `table_counts`, `decode_table_runs`, or `decode_table`
for a whole record; `decode_directory` for a run's directory) and the end
record (`decode_end`, `check_end`). The reader front to back and the reader
from the end both use them, so a piece means the same to every reader.
"""

from __future__ import annotations

# Struct from the C module: the struct module only re-exports it, and
# importing that too would add to every start-up of the command.
from _struct import Struct

from ._crc import crc32, crc32_combine
from ._tuples import tuple_class

MAGIC = b"\x8aRUX"
FORMAT_VERSION = 1  # a container without an index
INDEXED_VERSION = 2  # a container whose chunks are listed in an index record
# A version 2 container whose frames were made behind a preset dictionary:
# its header is 4 bytes longer, holding the dictionary's identifier.
DICTIONARY_VERSION = 3
FLAG_INDEXED = 0x01  # set in every version 2 header
FLAG_TABLE = 0x02  # version 2 only: a container table follows the index

KIND_FRAME = 0x43  # 'C': the payload is a rux frame
KIND_STORED = 0x53  # 'S': the payload is the chunk itself
KIND_END = 0x45  # 'E': end of the container
KIND_INDEX = 0x49  # 'I': the chunk index, right before the end record or the table
KIND_TABLE = 0x54  # 'T': the container table, between the index and the end record

DEFAULT_CHUNK_SIZE = 1 << 20
MIN_CHUNK_SIZE = 1
# Far below the 2**31 - 1 bytes that one rux call accepts; it also bounds
# what a reader allocates for one record, whatever a header claims.
MAX_CHUNK_SIZE = 1 << 26
MIN_LEVEL, MAX_LEVEL = 1, 9
DEFAULT_LEVEL = 1

HEADER = Struct(">4sBBBBI")  # magic, version, flags, level, reserved, chunk size
_HEADER_CRC = Struct(">I")
HEADER_SIZE = HEADER.size + _HEADER_CRC.size
# The header of a version 3 container: the 12 bytes above, the dictionary's
# identifier (u32, never 0), then the CRC-32 of the 16 bytes before it.
DICTIONARY_ID = Struct(">I")
DICTIONARY_HEADER_SIZE = HEADER_SIZE + DICTIONARY_ID.size
MAX_HEADER_SIZE = DICTIONARY_HEADER_SIZE
RECORD = Struct(">BII")  # kind, payload length, chunk CRC-32
RECORD_SIZE = RECORD.size
END = Struct(">BQI")  # kind, total length, content CRC-32
END_SIZE = END.size
# The index record: a head, one entry per chunk, a tail. The record's length
# is its last field, so a reader at the end of a file finds where it starts.
INDEX_HEAD = Struct(">BI")  # kind, chunk count
INDEX_ENTRY = Struct(">III")  # payload length, uncompressed length, chunk CRC-32
INDEX_TAIL = Struct(">II")  # CRC-32 of the record before it, record length
INDEX_FIXED_SIZE = INDEX_HEAD.size + INDEX_TAIL.size
# The container table: the containers before this one in the file, as runs
# of consecutive containers, each with a directory (an entry per container)
# stored in this table or an earlier one. A reader at the end of the file
# reads the runs, then one directory, then the container it wants.
TABLE_HEAD = Struct(">BBII")  # kind, reserved 0, R, E; then the directory entries
DIRECTORY_ENTRY = Struct(">QQI")  # container offset, content offset, chunk count
# First container's offset and content offset, containers, chunks, directory
# offset, directory check.
TABLE_RUN = Struct(">QQIQQI")
# After the runs: this container's offset and content offset, the run count
# R, the entry count E, the CRC-32 of the entries; then the CRC-32 of the
# runs and those fields, and the record's length.
TABLE_SELF = Struct(">QQIII")
TABLE_TAIL = Struct(">II")
TABLE_FIXED_SIZE = TABLE_HEAD.size + TABLE_SELF.size + TABLE_TAIL.size
# The smallest container (version 1, no chunks): how densely containers can lie.
SMALLEST_CONTAINER = HEADER_SIZE + END_SIZE
# A table's runs follow the binary representation of the number of containers
# before it (a 64-bit number at most): one run per bit, so never more than 64.
MAX_RUNS = 64

# The frame rux.compress writes: a method byte, the uncompressed length (u32),
# then the stream, which is at least its three-byte end marker.
FRAME_HEADER_SIZE = 5
FRAME_METHODS = (0xF0, 0xF1)  # level 1, the best encoder
FRAME_MIN_SIZE = FRAME_HEADER_SIZE + 3

assert (HEADER_SIZE, DICTIONARY_HEADER_SIZE, RECORD_SIZE, END_SIZE) == (16, 20, 9, 13)
assert (INDEX_FIXED_SIZE, INDEX_ENTRY.size) == (13, 12)
assert (TABLE_FIXED_SIZE, DIRECTORY_ENTRY.size, TABLE_RUN.size) == (46, 20, 40)
# An index's length, 13 + 12 N, is odd and a table's, 46 + 20 E + 40 R, even:
# the low bit of the byte before an end record tells which of the two it follows.
assert INDEX_FIXED_SIZE % 2 and not INDEX_ENTRY.size % 2
assert not (TABLE_FIXED_SIZE % 2 or DIRECTORY_ENTRY.size % 2 or TABLE_RUN.size % 2)


class Error(OSError, ValueError):
    """A container is damaged, truncated, or of a kind this reader does not know."""


class TruncatedError(Error, EOFError):
    """The input ends before the end of a container (a partial download, an
    unfinished file): both a `ruxfile.Error` and an `EOFError`."""


class DictionaryError(Error):
    """A container was made behind a preset dictionary, and the dictionary
    given (or none) is not that one: its data is not damaged, it needs the
    dictionary the message names."""


BadFileError = Error


# --- arguments ---------------------------------------------------------------


def _check_int(name: str, value: object) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return value


def check_level(level: int) -> int:
    """`level` if it is a level a container may have; TypeError or ValueError otherwise."""
    _check_int("level", level)
    if not MIN_LEVEL <= level <= MAX_LEVEL:
        raise ValueError(f"level must be between {MIN_LEVEL} and {MAX_LEVEL}, not {level}")
    return level


def check_chunk_size(chunk_size: int) -> int:
    """`chunk_size` if a container may have it; TypeError or ValueError otherwise."""
    _check_int("chunk_size", chunk_size)
    if not MIN_CHUNK_SIZE <= chunk_size <= MAX_CHUNK_SIZE:
        raise ValueError(f"chunk_size must be between {MIN_CHUNK_SIZE} and "
                         f"{MAX_CHUNK_SIZE}, not {chunk_size}")
    return chunk_size


def pick_level(level: object, compresslevel: object) -> int:
    """The level given as `level` or as its other name `compresslevel` (None: not given)."""
    if level is not None and compresslevel is not None:
        raise TypeError("give the level once: as level or as compresslevel")
    chosen = level if level is not None else compresslevel
    return DEFAULT_LEVEL if chosen is None else check_level(chosen)  # type: ignore[arg-type]


# --- the pieces of a container -----------------------------------------------


def frame_limit(chunk_size: int) -> int:
    """Largest 'C' payload in a container of chunks of at most `chunk_size` bytes.

    A writer keeps a frame only when it is shorter than the chunk it holds and
    stores the chunk raw otherwise, so a frame is at most chunk_size - 1 bytes
    (and shorter than the length in its own frame header, checked once that
    header is read). A record that claims more cannot be valid and is refused
    before its payload is read.
    """
    return chunk_size - 1


class ContentCheck:
    """Running length and CRC-32 of a container's content, chunk by chunk."""

    __slots__ = ("length", "crc", "chunks")

    def __init__(self) -> None:
        self.length = 0
        self.crc = 0
        self.chunks = 0

    def add(self, crc: int, size: int) -> None:
        self.crc = crc32_combine(self.crc, crc, size)
        self.length += size
        self.chunks += 1


def encode_header(level: int, chunk_size: int, indexed: bool = False,
                  tabled: bool = False, dictionary: int = 0) -> bytes:
    """A container header; `indexed` (version 2) promises an index record at the
    end, and `tabled` (indexed containers only) a container table after it.
    A nonzero `dictionary` (indexed containers only) is the identifier of the
    dictionary every frame was made behind: version 3, 20 bytes."""
    if indexed:
        flags = FLAG_INDEXED | (FLAG_TABLE if tabled else 0)
        if dictionary:
            head = HEADER.pack(MAGIC, DICTIONARY_VERSION, flags, level, 0,
                               chunk_size) + DICTIONARY_ID.pack(dictionary)
        else:
            head = HEADER.pack(MAGIC, INDEXED_VERSION, flags, level, 0, chunk_size)
    else:
        assert not dictionary, "a container with a dictionary is indexed"
        assert not tabled, "a container table follows an index"
        head = HEADER.pack(MAGIC, FORMAT_VERSION, 0, level, 0, chunk_size)
    return head + _HEADER_CRC.pack(crc32(head))


def index_size(chunks: int) -> int:
    """Bytes of the index record of a container of `chunks` chunks."""
    return INDEX_FIXED_SIZE + INDEX_ENTRY.size * chunks


def encode_index(entries: bytes) -> bytes:
    """The index record around `entries`, the packed INDEX_ENTRY of each chunk in order."""
    body = INDEX_HEAD.pack(KIND_INDEX, len(entries) // INDEX_ENTRY.size) + entries
    return body + INDEX_TAIL.pack(crc32(body), len(body) + INDEX_TAIL.size)


class Run(tuple_class("Run", "offset content containers chunks directory check")):
    """A run of consecutive containers in a table: where the first starts in
    the file and in the content, how many containers and chunks it holds,
    and where its directory (one `DIRECTORY_ENTRY` per container) lies in
    the file, with its CRC-32."""

    __slots__ = ()


class ContainerTable(tuple_class("ContainerTable", "runs offset content")):
    """A container table: the runs that cover the containers before its
    container, in order, and that container's own offset and content offset.

    A writer gives runs whose directory is stored in this table as lists of
    (offset, content offset, chunks) entries instead of `Run`s: `encode_table`
    places them and fills in their directory offset and check.
    """

    __slots__ = ()


def encode_table(table: ContainerTable, record_offset: int) -> bytes:
    """The table record, to be written at file offset `record_offset`."""
    entries = bytearray()
    runs = []
    for run in table.runs:
        if isinstance(run, Run):
            runs.append(run)
            continue
        directory = b"".join(DIRECTORY_ENTRY.pack(*e) for e in run)
        runs.append(Run(run[0][0], run[0][1], len(run), sum(e[2] for e in run),
                        record_offset + TABLE_HEAD.size + len(entries), crc32(directory)))
        entries += directory
    tail = b"".join(TABLE_RUN.pack(*run) for run in runs) + TABLE_SELF.pack(
        table.offset, table.content, len(runs), len(entries) // DIRECTORY_ENTRY.size,
        crc32(bytes(entries)))
    size = TABLE_HEAD.size + len(entries) + len(tail) + TABLE_TAIL.size
    head = TABLE_HEAD.pack(KIND_TABLE, 0, len(runs), len(entries) // DIRECTORY_ENTRY.size)
    return b"".join([head, entries, tail,
                     TABLE_TAIL.pack(crc32(tail), size)])


def table_size(runs: int, entries: int) -> int:
    """Bytes of a table record of `runs` runs and `entries` directory entries."""
    return TABLE_FIXED_SIZE + DIRECTORY_ENTRY.size * entries + TABLE_RUN.size * runs


def table_tail_size(runs: int) -> int:
    """Bytes at the end of a table record from its first run on."""
    return TABLE_RUN.size * runs + TABLE_SELF.size + TABLE_TAIL.size


# The last bytes of a table record: the counts, the checks and the length.
TABLE_COUNTS = Struct(">IIIII")  # R, E, entries check, tail check, length


def decode_table_head(head: bytes, where: str) -> tuple[int, int]:
    """Check the 10-byte head of a table record; return (R, E), the run and
    directory entry counts, R bounded before anything is read on its word."""
    kind, reserved, runs, entries = TABLE_HEAD.unpack_from(head)
    if kind != KIND_TABLE or reserved:
        raise Error(f"{where}: damaged (kind 0x{kind:02x}, reserved byte 0x{reserved:02x})")
    if runs > MAX_RUNS:
        raise Error(f"{where}: damaged (claims {runs} runs, at most {MAX_RUNS})")
    return runs, entries


def table_counts(last: bytes, where: str) -> tuple[int, int, int, int, int]:
    """From the last 20 bytes of a table record: (length, R, E, entries check,
    tail check), the length checked against the counts and R bounded."""
    runs, entries, entries_check, tail_check, length = TABLE_COUNTS.unpack(last)
    if length != table_size(runs, entries):
        raise Error(f"{where}: damaged (record length {length}, "
                    f"{table_size(runs, entries)} for {runs} runs and {entries} entries)")
    if runs > MAX_RUNS:
        raise Error(f"{where}: damaged (claims {runs} runs, at most {MAX_RUNS})")
    return length, runs, entries, entries_check, tail_check


def decode_table_runs(tail: bytes, record_offset: int, where: str) -> ContainerTable:
    """Check the end of a table record from its first run on (`table_tail_size(R)`
    bytes) for a record at file offset `record_offset`; return the table.

    Besides the check, the runs must describe containers in file order from
    the start of the file, each run at least as long as its containers are
    when empty and holding no more content than its chunks can, ending where
    the table's own container starts, with directories that lie before the
    end of this record; and they must be the runs a writer makes: their
    container counts distinct powers of two, largest first (the binary
    representation of the number of containers). Whether the containers
    really lie there is for the reader to check when it reads them.
    """
    length, count, _, _, tail_check = table_counts(tail[-TABLE_COUNTS.size:], where)
    if len(tail) != table_tail_size(count):
        raise Error(f"{where}: damaged (runs cut short)")
    if crc32(tail[:-TABLE_TAIL.size]) != tail_check:
        raise Error(f"{where}: damaged (checksum mismatch)")
    runs = [Run(*r) for r in TABLE_RUN.iter_unpack(tail[:TABLE_RUN.size * count])]
    offset, content = TABLE_SELF.unpack_from(tail, TABLE_RUN.size * count)[:2]
    end = record_offset + length
    bounds = [*runs, Run(offset, content, 0, 0, 0, 0)]
    for run, after in zip(bounds, bounds[1:]):
        if run.containers < 1 or after.offset - run.offset < SMALLEST_CONTAINER * run.containers \
                or not 0 <= after.content - run.content <= run.chunks * MAX_CHUNK_SIZE \
                or run.directory + DIRECTORY_ENTRY.size * run.containers > end:
            raise Error(f"{where}: damaged (its runs overlap or are out of order)")
    sizes = [run.containers for run in runs]
    if (runs and runs[0][:2] != (0, 0)) or any(n & (n - 1) for n in sizes) or \
            any(a <= b for a, b in zip(sizes, sizes[1:])):
        raise Error(f"{where}: damaged (its runs are not those of the containers before it: "
                    f"{sizes} containers)")
    if offset + HEADER_SIZE > record_offset:
        raise Error(f"{where}: damaged (its container starts after it)")
    return ContainerTable(runs, offset, content)


def decode_table(record: bytes, record_offset: int, where: str) -> ContainerTable:
    """Check a whole table record at file offset `record_offset` with the
    decoders of its pieces, as a reader front to back checks it; return the
    table."""
    if len(record) < TABLE_FIXED_SIZE:
        raise Error(f"{where}: damaged (only {len(record)} bytes)")
    runs, entries = decode_table_head(record, where)
    if len(record) != table_size(runs, entries):
        raise Error(f"{where}: damaged ({len(record)} bytes for {runs} runs and "
                    f"{entries} entries)")
    tail_runs, tail_entries, entries_check, _, _ = TABLE_COUNTS.unpack_from(
        record, len(record) - TABLE_COUNTS.size)
    if (tail_runs, tail_entries) != (runs, entries):
        raise Error(f"{where}: damaged (its counts disagree)")
    block = record[TABLE_HEAD.size:TABLE_HEAD.size + DIRECTORY_ENTRY.size * entries]
    if crc32(block) != entries_check:
        raise Error(f"{where}: damaged (checksum mismatch)")
    return decode_table_runs(record[len(record) - table_tail_size(runs):], record_offset, where)


def decode_directory(data: bytes, run: Run, end: int, end_content: int,
                     where: str) -> list[tuple[int, int, int]]:
    """Check the directory of `run`, whose containers end at file offset `end`
    and content offset `end_content`; return its entries (offset, content
    offset, chunks), or raise Error."""
    if len(data) != DIRECTORY_ENTRY.size * run.containers or crc32(data) != run.check:
        raise Error(f"{where}: damaged (a directory does not match its check)")
    entries = list(DIRECTORY_ENTRY.iter_unpack(data))
    bounds = [*entries, (end, end_content, 0)]
    if entries[0][:2] != run[:2] or sum(e[2] for e in entries) != run.chunks:
        raise Error(f"{where}: damaged (a directory does not match its run)")
    for (offset, content, chunks), (after, after_content, _) in zip(bounds, bounds[1:]):
        if after - offset < SMALLEST_CONTAINER or \
                not 0 <= after_content - content <= chunks * MAX_CHUNK_SIZE:
            raise Error(f"{where}: damaged (a directory's containers overlap or are "
                        f"out of order)")
    return entries


def encode_end(check: ContentCheck) -> bytes:
    return END.pack(KIND_END, check.length, check.crc)


# Each check is given `where`, the name and offset of the piece for messages
# ("container at offset 0", "chunk 3 at offset 4120", "container 2, chunk 0
# at offset 9000"): the containers of a file are counted from 1, the chunks
# of a container from 0.


def header_size(head: bytes) -> int:
    """The size of the header that starts `head` (at least its first 5 bytes):
    20 bytes for version 3, 16 otherwise (a version it does not know is
    refused by `parse_header`, which reads 16 bytes for it)."""
    return DICTIONARY_HEADER_SIZE if head[4] == DICTIONARY_VERSION else HEADER_SIZE


def parse_header(head: bytes, where: str) -> tuple[int, int, bool, bool]:
    """Check a whole container header (magic already matched; `header_size`
    bytes of it, which `head` may exceed).

    Returns (level, chunk size, indexed, tabled): whether the container ends
    with an index record before its end record, and whether a container
    table stands between the two. `header_dictionary` gives the identifier
    of the dictionary of a version 3 header.
    """
    magic, version, flags, level, reserved, chunk_size = HEADER.unpack_from(head)
    if version not in (FORMAT_VERSION, INDEXED_VERSION, DICTIONARY_VERSION):
        raise Error(f"{where}: unsupported container format version {version} "
                    f"(this reader knows versions {FORMAT_VERSION} to {DICTIONARY_VERSION})")
    body = HEADER.size
    if version == DICTIONARY_VERSION:
        body += DICTIONARY_ID.size
        if len(head) < body + _HEADER_CRC.size:
            raise Error(f"{where}: header cut short")
    (stored_crc,) = _HEADER_CRC.unpack_from(head, body)
    if crc32(head[:body]) != stored_crc:
        raise Error(f"{where}: header damaged (checksum mismatch)")
    if version == DICTIONARY_VERSION and not DICTIONARY_ID.unpack_from(head, HEADER.size)[0]:
        raise Error(f"{where}: header damaged (dictionary identifier 0)")
    indexed = version != FORMAT_VERSION
    allowed = (FLAG_INDEXED, FLAG_INDEXED | FLAG_TABLE) if indexed else (0,)
    if flags not in allowed or reserved:
        raise Error(f"{where}: unsupported container flags 0x{flags:02x}/0x{reserved:02x}")
    if not MIN_LEVEL <= level <= MAX_LEVEL:
        raise Error(f"{where}: bad level {level} in the header")
    if not MIN_CHUNK_SIZE <= chunk_size <= MAX_CHUNK_SIZE:
        raise Error(f"{where}: chunk size {chunk_size} in the header is "
                    f"outside {MIN_CHUNK_SIZE}..{MAX_CHUNK_SIZE}")
    return level, chunk_size, indexed, bool(flags & FLAG_TABLE)


def header_dictionary(head: bytes) -> int:
    """The dictionary identifier of a header `parse_header` accepted; 0 for none."""
    if head[4] != DICTIONARY_VERSION:
        return 0
    return int(DICTIONARY_ID.unpack_from(head, HEADER.size)[0])


def check_dictionary(container: int, given: int, where: str) -> None:
    """Refuse to decode a container made behind the dictionary `container`
    (an identifier, 0 for none) with the dictionary `given` (0: none given).
    A dictionary given for a container made without one is not used."""
    if container and container != given:
        if not given:
            raise DictionaryError(f"{where}: the container was compressed with a dictionary: "
                        f"it needs the dictionary with id 0x{container:08X}")
        raise DictionaryError(f"{where}: the container needs the dictionary with id "
                    f"0x{container:08X}, not the one given (id 0x{given:08X})")


def check_record_kind(kind: int, where: str, chunks: int, index_allowed: bool = False) -> None:
    """Refuse a record kind that is neither a chunk nor the end record (nor,
    where `index_allowed`, the index record). The table record is taken by
    the parser before this is asked, where it may stand."""
    if kind == MAGIC[0]:
        raise TruncatedError(f"truncated: the container ends without its end record and "
                             f"another begins ({where}, after {chunks} chunks)")
    if kind not in (KIND_FRAME, KIND_STORED, KIND_END) and not (
            index_allowed and kind == KIND_INDEX):
        raise Error(f"{where}: unknown record kind 0x{kind:02x}")


def decode_index_head(head: bytes, where: str) -> int:
    """Check the 5-byte head of an index record; return its chunk count."""
    kind, count = INDEX_HEAD.unpack_from(head)
    if kind != KIND_INDEX:
        raise Error(f"{where}: damaged (kind 0x{kind:02x})")
    return int(count)


def check_index_head(head: bytes, chunks: int, where: str) -> int:
    """Check the 5-byte head of an index record against the chunks before it;
    return the number of entries."""
    count = decode_index_head(head, where)
    if count != chunks:
        raise Error(f"{where}: damaged (lists {count} chunks, the container holds {chunks}: "
                    f"chunks missing or index damaged)")
    return count


def check_index_tail(tail: bytes, count: int, record_crc: int, where: str) -> None:
    """Check the 8-byte tail of an index record of `count` entries whose
    bytes before the tail have the CRC-32 `record_crc`."""
    stored_crc, length = INDEX_TAIL.unpack_from(tail)
    if length != index_size(count):
        raise Error(f"{where}: damaged (record length {length}, "
                    f"{index_size(count)} for {count} chunks)")
    if stored_crc != record_crc:
        raise Error(f"{where}: damaged (checksum mismatch)")


def decode_index(record: bytes, where: str) -> list[tuple[int, int, int]]:
    """Check a whole index record with the decoders of its pieces; return its
    entries (payload length, uncompressed length, chunk check)."""
    if len(record) < INDEX_FIXED_SIZE:
        raise Error(f"{where}: damaged (only {len(record)} bytes)")
    count = decode_index_head(record, where)
    if len(record) != index_size(count):
        raise Error(f"{where}: damaged ({len(record)} bytes for {count} chunks)")
    body = len(record) - INDEX_TAIL.size
    check_index_tail(record[body:], count, crc32(record[:body]), where)
    return list(INDEX_ENTRY.iter_unpack(record[INDEX_HEAD.size:body]))


def parse_record(record: bytes, chunk_size: int, where: str) -> tuple[int, int, int]:
    """Check a 9-byte chunk record header; return (kind, payload length, CRC).

    The length is checked before the payload is read, so a damaged one never
    makes a reader wait for or hold more than a chunk.
    """
    kind, length, crc = RECORD.unpack_from(record)
    limit = chunk_size if kind == KIND_STORED else frame_limit(chunk_size)
    floor = 1 if kind == KIND_STORED else FRAME_MIN_SIZE
    if not floor <= length <= limit:
        allowed = f"{floor}..{limit}" if floor <= limit else "none"
        raise Error(f"{where}: bad payload length {length} "
                    f"(allowed {allowed} for chunk size {chunk_size})")
    return kind, length, crc


def check_frame_header(frame: bytes, length: int, chunk_size: int, where: str) -> int:
    """Check the 5-byte header that starts a 'C' payload; return the chunk's size."""
    size = int.from_bytes(frame[1:FRAME_HEADER_SIZE], "big")
    if frame[0] not in FRAME_METHODS or not 1 <= size <= chunk_size:
        raise Error(f"{where}: bad frame header (claims {size} bytes, "
                    f"chunk size {chunk_size})")
    if length >= size:
        raise Error(f"{where}: bad payload length {length} "
                    f"(a frame is shorter than the {size} bytes it holds)")
    return size


def decode_end(end: bytes, where: str) -> tuple[int, int]:
    """Check a 13-byte end record's kind; return (total length, content check)."""
    kind, total, crc = END.unpack(end)
    if kind != KIND_END:
        raise Error(f"{where}: damaged (kind 0x{kind:02x})")
    return total, crc


def check_end(end: bytes, check: ContentCheck, where: str) -> None:
    """Check a 13-byte end record against the chunks read before it."""
    total, crc = decode_end(end, where)
    if total != check.length:
        raise Error(f"{where}: content length {total} but the chunks hold "
                    f"{check.length} bytes (chunks missing or record damaged)")
    if crc != check.crc:
        raise Error(f"{where}: content checksum mismatch (chunks reordered or record damaged)")
