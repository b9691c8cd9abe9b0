"""Reading front to back checks every container table against the containers
before it: hostile files built at the byte level with every check recomputed
(by the writer's own encoder) fail every reader in order, and honest files,
appended, piped, mixed and concatenated, read back."""

import io

import pytest
from hypothesis import given, settings, strategies as st
from samples import text_like

import ruxfile
from ruxfile import _format as fmt
from ruxfile._incremental import ChunkEncoder, Decompressor, RecordParser, decode_chunk

CHUNK = 64


# --- building files ------------------------------------------------------------


def container(data, table=None, chunk_size=CHUNK, level=1):
    """A container of `data` from the writer's encoder, carrying `table` (an
    fmt.ContainerTable: the container then belongs at `table.offset`)."""
    enc = ChunkEncoder(level, chunk_size, table=table)
    return enc.header() + b"".join(enc.encode(data)) + b"".join(enc.finish())


def append(f, data, **options):
    with ruxfile.RuxFile(fileobj=f, mode="ab", **options) as w:
        w.write(data)


class WritePipe(io.RawIOBase):
    """An output that cannot seek or be read: an append to it carries no table."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def build(steps):
    """A file from steps: ("ab", data) appends through the writer (with a
    table), ("pipe", data) through a pipe, ("cat", blob) concatenates bytes.
    Returns the bytes and the content."""
    f, content = io.BytesIO(), b""
    for how, piece in steps:
        f.seek(0, io.SEEK_END)
        if how == "ab":
            append(f, piece, chunk_size=CHUNK)
            content += piece
        elif how == "pipe":
            append(WritePipe(f), piece, chunk_size=CHUNK)
            content += piece
        else:
            blob, data = piece
            f.write(blob)
            content += data
    return f.getvalue(), content


def appended(n, seed=0):
    return build([("ab", text_like(k * 37 % 200, seed=seed + k)) for k in range(n)])


def directory(blob):
    """(offset, content offset, chunks) of each container of `blob`, and its content length."""
    members, _ = ruxfile.scan(io.BytesIO(blob))
    entries, content = [], 0
    for m in members:
        entries.append((m.offset, content, m.chunks))
        content += m.length
    return entries, content


def binary(entries):
    """The runs a writer makes: the binary representation of their number."""
    runs = []
    while entries:
        size = 1 << (len(entries).bit_length() - 1)
        runs.append(entries[:size])
        entries = entries[size:]
    return runs


def with_table(blob, data, runs=binary, content=0, offset=0):
    """`blob` and then a container of `data` whose table lists the containers
    of `blob` as `runs(entries)` gives them, its own content offset off by
    `content` and its own offset by `offset`; every directory is stored in
    the new table and every check is the encoder's."""
    entries, total = directory(blob)
    table = fmt.ContainerTable(runs(entries), len(blob) + offset, total + content)
    return blob + container(data, table)


def table_record(blob):
    """Where the table record of the last container of `blob` starts, and its end."""
    end = len(blob) - fmt.END_SIZE
    return end - int.from_bytes(blob[end - 4:end], "big"), end


# --- the cases --------------------------------------------------------------------


PUBLIC, SECRET, TAIL = b"public|", b"SECRET|", b"tail"
TWO = container(PUBLIC) + container(SECRET, fmt.ContainerTable(
    [[(0, 0, 1)]], len(container(PUBLIC)), len(PUBLIC)))


def hidden(content_counts):
    """A third container whose table lists the second as 0 chunks (and, when
    not `content_counts`, 0 bytes: the content offset after it leaves it out)."""
    def runs(entries):
        (o1, c1, k1), (o2, c2, _) = entries
        return [[(o1, c1, k1), (o2, c2, 0)]]
    return with_table(TWO, TAIL, runs, content=0 if content_counts else -len(SECRET))


def stale():
    """A container p1 and an 'ab' append that lists it; then p1 replaced by
    another container of the same byte length and more content."""
    first = container(b"x" * 1000, chunk_size=1 << 20)
    f = io.BytesIO(first)
    f.seek(0, io.SEEK_END)
    append(f, b"ABCDEFGH")
    blob = f.getvalue()
    for fill in range(256):
        other = container(bytes([fill]) * 1008, chunk_size=1 << 20)
        if len(other) == len(first):
            return other + blob[len(first):]
    raise AssertionError("no replacement of the same length")


def with_head(blob, runs=None, entries=None):
    """`blob` with its last table's head claiming other counts."""
    start, _ = table_record(blob)
    _, _, r, e = fmt.TABLE_HEAD.unpack_from(blob, start)
    head = fmt.TABLE_HEAD.pack(fmt.KIND_TABLE, 0, r if runs is None else runs,
                               e if entries is None else entries)
    return blob[:start] + head + blob[start + fmt.TABLE_HEAD.size:]


THREE, THREE_DATA = appended(3, seed=40)


def last_index_count(blob, count):
    """`blob` whose last container's index claims `count` chunks (its check recomputed)."""
    start, _ = table_record(blob)
    length = int.from_bytes(blob[start - 4:start], "big")
    at = start - length
    record = bytearray(blob[at:start])
    record[1:5] = count.to_bytes(4, "big")
    body = len(record) - 8
    record[body:body + 4] = fmt.crc32(bytes(record[:body])).to_bytes(4, "big")
    return blob[:at] + bytes(record) + blob[start:]


def misplaced_directory():
    """THREE and a container whose table stores the third container's entry
    and names, for the run of the first two, a place inside its own runs
    (with the right check)."""
    entries, total = directory(THREE)
    start, _ = table_record(with_table(THREE, b"more"))  # the same place: same records
    block = b"".join(fmt.DIRECTORY_ENTRY.pack(*e) for e in entries[:2])
    run = fmt.Run(0, 0, 2, entries[0][2] + entries[1][2],
                  start + fmt.TABLE_HEAD.size + fmt.DIRECTORY_ENTRY.size, fmt.crc32(block))
    return THREE + container(b"more", fmt.ContainerTable([run, entries[2:]], len(THREE), total))


LYING = [
    ("hidden container", hidden(False), "own content offset 7"),
    ("hidden container, content counted", hidden(True), "does not match the containers"),
    ("stale table", stale(), "own content offset 1000, the containers before it hold 1008"),
    ("own content offset past what the chunks hold", with_table(THREE, b"more",
                                                                 content=1 << 58),
     "its runs overlap or are out of order"),
    ("inflated own content offset", with_table(THREE, b"more", content=8),
     "own content offset"),
    ("own content offset short", with_table(THREE, b"more", content=-1), "own content offset"),
    ("a stored directory with a chunk more", with_table(
        THREE, b"more", lambda e: binary([(o, c, k + 1) for o, c, k in e])),
     "does not match the containers"),
    ("a run moved by a byte", with_table(
        THREE, b"more", lambda e: binary([e[0], (e[1][0] + 1, *e[1][1:]), e[2]])),
     "does not match the containers"),
    ("no runs for three containers", with_table(THREE, b"more", lambda e: []),
     "0 runs for 3 containers"),
    ("runs ascending", with_table(THREE, b"more", lambda e: [e[:1], e[1:]]),
     "not those of the containers before it"),
    ("a run of three", with_table(THREE, b"more", lambda e: [e]),
     "not those of the containers before it"),
    ("runs of one", with_table(THREE, b"more", lambda e: [[x] for x in e]),
     "not those of the containers before it"),
    ("runs not from the start", with_table(THREE, b"more", lambda e: binary(e[1:])),
     "not those of the containers before it"),
    ("a directory named where the record stores none", misplaced_directory(),
     "its directory is not where this record stores it"),
    ("huge run count", with_head(THREE, runs=2**32 - 1), "claims 4294967295 runs"),
    ("huge entry count", with_head(THREE, entries=2**32 - 1), "truncated"),
    ("huge index count", last_index_count(THREE, 2**32 - 1), "lists 4294967295 chunks"),
    ("huge content length", THREE[:-13] + fmt.END.pack(fmt.KIND_END, 2**64 - 1, 0),
     "content length 18446744073709551615"),
]


HONEST = [
    *((f"{n} appended", *appended(n, seed=n)) for n in (1, 2, 3, 7, 8)),
    ("two by hand", TWO, PUBLIC + SECRET),
    ("a table storing every directory", with_table(THREE, b"more"), THREE_DATA + b"more"),
    ("appends and pipes mixed", *build([("ab", b"a" * 70), ("pipe", b""), ("ab", b"c" * 3),
                                        ("pipe", b"d" * 200), ("ab", b"e"), ("ab", b"")])),
    ("piped, then appended", *build([("pipe", b"one"), ("pipe", b"two"), ("ab", b"three")])),
    ("two appended files concatenated", *build([("cat", appended(3, seed=7)),
                                               ("cat", appended(4, seed=8))])),
    ("concatenated, then appended to", *build([("cat", appended(5, seed=9)),
                                              ("cat", appended(2, seed=3)),
                                              ("ab", b"after"), ("ab", b"and more")])),
    ("a table counting from elsewhere", with_table(THREE, b"more", offset=-5),
     THREE_DATA + b"more"),
]


def parse_in_pieces(blob, size):
    """The content of `blob` through one record parser fed `size` bytes at a time."""
    parser, out = RecordParser(), []
    for i in range(0, len(blob), size):
        parser.feed(blob[i:i + size])
        while (rec := parser.next()) is not None:
            out.append(decode_chunk(rec))
    parser.end_of_input()
    return b"".join(out)


def through_decompressors(blob, size):
    """The content of `blob` through Decompressors fed `size` bytes at a time,
    a new one for the bytes after each container's end."""
    out, d = [], Decompressor()
    for i in range(0, len(blob), size):
        piece = blob[i:i + size]
        while piece:
            out.append(d.decompress(piece))
            piece = b""
            if d.eof:
                piece, d = d.unused_data, Decompressor()
    assert d.needs_input and not d.eof
    return b"".join(out)


def read_file(blob, threads=1):
    with ruxfile.open(io.BytesIO(blob), threads=threads) as f:
        return f.read()


READERS = {
    "decompress": ruxfile.decompress,
    "open().read()": read_file,
    "open().read(), 3 threads": lambda b: read_file(b, threads=3),
    **{f"parser, pieces of {n}": (lambda b, n=n: parse_in_pieces(b, n)) for n in (1, 7, 100, 4096)},
}


def command(blob, tmp_path, *options):
    from ruxfile.__main__ import main

    path = tmp_path / "file.rux"
    path.write_bytes(blob)
    return main([*options, str(path)]), tmp_path / "file"


@pytest.mark.parametrize("name, blob, message", LYING, ids=[c[0] for c in LYING])
def test_a_lying_table_fails_every_reader_in_order(name, blob, message, tmp_path, capsys):
    for how, read in READERS.items():
        with pytest.raises(ruxfile.Error, match=message):
            read(blob)
            pytest.fail(f"{how} read the file")
    assert command(blob, tmp_path, "-t")[0] != 0
    status, out = command(blob, tmp_path, "-d")
    assert status != 0 and not out.exists()
    assert "file.rux: " in capsys.readouterr().err


@pytest.mark.parametrize("name, blob, data", HONEST, ids=[c[0] for c in HONEST])
def test_an_honest_file_reads_back_through_every_reader(name, blob, data, tmp_path):
    for how, read in READERS.items():
        assert read(blob) == data, how
    for size in (1, 13, 500, len(blob)):
        assert through_decompressors(blob, size) == data
    assert command(blob, tmp_path, "-t")[0] == 0


def test_a_reader_that_starts_at_a_later_container_reads_past_the_tables():
    # The tables count from the file's start, the reader from its own: it
    # believes none of them and checks them as records.
    blob, _ = appended(7, seed=5)
    members, _ = ruxfile.scan(io.BytesIO(blob))
    f = io.BytesIO(blob)
    f.seek(members[2].offset)
    with ruxfile.open(f) as r:
        assert r.read() == ruxfile.decompress(blob[members[2].offset:])


def test_a_decompressor_checks_the_table_of_its_one_container_as_a_record():
    # Alone, a container's table lists containers this input does not hold:
    # a Decompressor reads it as a record, and refuses a damaged one.
    second = TWO[len(container(PUBLIC)):]
    assert through_decompressors(second, 5) == SECRET
    start, end = table_record(TWO)
    bad = bytearray(second)
    bad[start - len(container(PUBLIC)) + 12] ^= 1  # a directory entry's byte
    with pytest.raises(ruxfile.Error, match="table at offset .*checksum mismatch"):
        through_decompressors(bytes(bad), 5)


@settings(max_examples=300, deadline=None)
@given(case=st.sampled_from(HONEST + [(n, b, b"") for n, b, _ in LYING]),
       edits=st.lists(st.tuples(st.floats(0, 1, exclude_max=True), st.integers(0, 255)),
                      max_size=4),
       cut=st.floats(0, 1), size=st.sampled_from([1, 9, 64, 1 << 20]))
def test_any_damage_gives_the_package_errors_only(case, edits, cut, size):
    """Whatever the bytes, reading in order gives content or ruxfile.Error:
    never OverflowError, MemoryError, IndexError, struct.error or another."""
    blob = bytearray(case[1])
    for where, value in edits:
        blob[int(where * len(blob))] = value
    blob = bytes(blob[:max(1, int(cut * len(blob)) if cut < 1 else len(blob))])
    for read in (lambda b: parse_in_pieces(b, size), lambda b: through_decompressors(b, size),
                 read_file):
        try:
            read(blob)
        except ruxfile.Error:
            pass
