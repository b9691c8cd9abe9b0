"""Hostile files: containers whose index, table and end records pass every check
they carry (each one recomputed), but lie about each other; and the memory a
reader takes on files of a million chunks or 200,000 containers.

Every reader must give the bytes the containers' records hold, or raise
`ruxfile.Error`: reading from the start, seeking and reading, the content's
length, the rux filesystem of fsspec, `ruxfile.members` and `Decompressor`.
"""

import io
import os
import subprocess
import sys
import textwrap

import pytest

import rux
import ruxfile
from ruxfile import _format as fmt
from ruxfile._incremental import ChunkEncoder

CHUNK = 64


def pieces(data, chunk_size=CHUNK):
    """The chunk records, index record and end record of `data` as the writer makes them."""
    enc = ChunkEncoder(1, chunk_size, indexed=True)
    blob = b"".join([enc.header()] + enc.encode(data) + enc.finish())
    index = int.from_bytes(blob[-17:-13], "big")
    return blob[16:-13 - index], blob[-13 - index:-13], blob[-13:]


def container(data, offset=0, table=None, chunk_size=CHUNK):
    """A whole container at file offset `offset`, with `table` (a ContainerTable
    whose runs are lists of directory entries) between its index and end record."""
    records, index, end = pieces(data, chunk_size)
    body = fmt.encode_header(1, chunk_size, indexed=True, tabled=table is not None) + \
        records + index
    if table is not None:
        body += fmt.encode_table(table, offset + len(body))
    return body + end


def chunks(data, chunk_size=CHUNK):
    return -(-len(data) // chunk_size)


def file_of(parts, lie=None):
    """Containers of `parts` (content, in order), the last with a table of the
    others in the runs a writer makes (a run per bit of their number, largest
    first); `lie(entries, content)` may change the directory entries and the
    table's own content offset before the table is encoded (so every check of
    the table holds)."""
    blob = b""
    entries = []
    content = 0
    for data in parts[:-1]:
        entries.append((len(blob), content, chunks(data)))
        blob += container(data, len(blob))
        content += len(data)
    if lie is not None:
        entries, content = lie(entries, content)
    runs = []
    while entries:
        size = 1 << (len(entries).bit_length() - 1)
        runs.append(entries[:size])
        entries = entries[size:]
    table = fmt.ContainerTable(runs, len(blob), content)
    return blob + container(parts[-1], len(blob), table)


def hidden(entries, content):
    """The middle container listed as holding nothing."""
    (a, b) = entries
    return [a, (b[0], a[1] + 6, 0)], a[1] + 6


def stale():
    """p1 (1000 x) and an 'ab' append that lists it; then p1 replaced by a
    container of the same length holding 1008 bytes. No field edited by hand."""
    f = io.BytesIO()
    f.write(ruxfile.compress(b"x" * 1000))
    with ruxfile.RuxFile(fileobj=f, mode="ab") as w:
        w.write(b"ABCDEFGH" * 5)
    blob = f.getvalue()
    other = ruxfile.compress(b"y" * 1008)
    first = len(ruxfile.compress(b"x" * 1000))
    assert len(other) == first
    return other + blob[first:], b"y" * 1008 + b"ABCDEFGH" * 5


def with_run(run_fields):
    """hello\\n and an empty container whose table's one run is given whole
    (a `fmt.Run` of `run_fields(honest run)`), its checks recomputed."""
    first = container(b"hello\n")
    entries = [(0, 0, 1)]
    directory = b"".join(fmt.DIRECTORY_ENTRY.pack(*e) for e in entries)
    # The run's directory is stored in the earlier container's... nowhere: it
    # lies in the table itself, right after the table's head.
    records, index, end = pieces(b"")
    head = fmt.encode_header(1, CHUNK, indexed=True, tabled=True) + records + index
    table_at = len(first) + len(head)
    honest = fmt.Run(0, 0, 1, 1, table_at + fmt.TABLE_HEAD.size, rux.crc32(directory)
                     & 0xFFFFFFFF)
    run, own_content = run_fields(honest)
    entries_block = directory
    tail = fmt.TABLE_RUN.pack(*run) + fmt.TABLE_SELF.pack(
        len(first), own_content, 1, 1, rux.crc32(entries_block) & 0xFFFFFFFF)
    size = fmt.TABLE_HEAD.size + len(entries_block) + len(tail) + fmt.TABLE_TAIL.size
    record = fmt.TABLE_HEAD.pack(fmt.KIND_TABLE, 0, 1, 1) + entries_block + tail + \
        fmt.TABLE_TAIL.pack(rux.crc32(tail) & 0xFFFFFFFF, size)
    return first + head + record + end


class NoneSeek(io.BytesIO):
    """A file object whose seek() returns None, as some wrappers' do."""

    def seek(self, *args):
        super().seek(*args)


def stale_table():
    blob, _ = stale()
    return blob


# (name, the file, the content its records hold)
CASES = [
    ("hidden container", file_of([b"public", b"|SECRET", b"|tail"], hidden),
     b"public|SECRET|tail"),
    ("stale table", stale_table(), stale()[1]),
    ("inflated size, beyond what the chunks hold",
     file_of([b"hello\n", b""], lambda e, c: (e, (1 << 58) + 6)), b"hello\n"),
    ("inflated size, within what the chunks hold",
     file_of([b"hello\n", b""], lambda e, c: (e, 1006)), b"hello\n"),
    ("inflated run content", with_run(lambda r: (r._replace(content=0), 1 << 40)), b"hello\n"),
    ("2**64 - 1 chunks", with_run(lambda r: (r._replace(chunks=(1 << 64) - 1), 6)), b"hello\n"),
    ("2**32 - 1 containers", with_run(lambda r: (r._replace(containers=(1 << 32) - 1), 6)),
     b"hello\n"),
    ("a directory far past the end",
     with_run(lambda r: (r._replace(directory=(1 << 64) - 100), 6)), b"hello\n"),
    ("honest", file_of([b"public", b"|SECRET", b"|tail"]), b"public|SECRET|tail"),
]


def outcome(work):
    """What a reader gives: its bytes, or "error" for a ruxfile.Error."""
    try:
        return work()
    except ruxfile.Error:
        return "error"


def forward(blob):
    d = ruxfile.Decompressor()
    out = d.decompress(blob)
    if not d.eof:
        raise ruxfile.TruncatedError("ends early")
    while d.unused_data:
        rest = d.unused_data
        d = ruxfile.Decompressor()
        out += d.decompress(rest)
    return out


def seek_read(blob, offset, n=-1, cls=io.BytesIO):
    with ruxfile.RuxFile(fileobj=cls(blob)) as f:
        f.seek(offset)
        return f.read(n)


def size(blob, cls=io.BytesIO):
    with ruxfile.RuxFile(fileobj=cls(blob)) as f:
        return f.seek(0, io.SEEK_END)


def assert_agree(blob, expected, path=None, cls=io.BytesIO):
    """Every reader gives `expected` (or the part of it asked for) or raises Error."""
    got = {"forward": outcome(lambda: forward(blob)),
           "read": outcome(lambda: seek_read(blob, 0, cls=cls)),
           "size": outcome(lambda: size(blob, cls)),
           "members": outcome(lambda: sum(m.length for m in ruxfile.members(cls(blob))))}
    want = {"forward": expected, "read": expected, "size": len(expected),
            "members": len(expected)}
    for offset in sorted({1, 3, 6, 7, len(expected) // 2, len(expected) - 1, 1000, 1004}):
        got[f"seek {offset}"] = outcome(lambda o=offset: seek_read(blob, o, cls=cls))
        want[f"seek {offset}"] = expected[offset:]
        got[f"seek {offset}, 8"] = outcome(lambda o=offset: seek_read(blob, o, 8, cls=cls))
        want[f"seek {offset}, 8"] = expected[offset:offset + 8]
    if path is not None:
        import fsspec

        got["rux::"] = outcome(lambda: fsspec.open(f"rux::file://{path}", "rb").open().read())
        want["rux::"] = expected

        def dask_like():
            # What Dask does with a partition: seek to its start, read to its end.
            with fsspec.open(f"rux::file://{path}", "rb") as f:
                total = f.size
                out = b""
                for start in range(0, total, 5):
                    f.seek(start)
                    out += f.read(min(5, total - start))
                return out
        got["partitions"] = outcome(dask_like)
        want["partitions"] = expected
    # The check `rux -t` makes: where it accepts the file, no reader may differ
    # from it, by other bytes or by an error.
    checked = outcome(lambda: ruxfile.decompress(blob))
    if checked != "error":
        assert checked == expected
        refused = sorted(k for k, v in got.items() if v == "error")
        assert not refused, f"accepted by the check of every record, refused by {refused}"
    wrong = {k: (v, want[k]) for k, v in got.items() if v != "error" and v != want[k]}
    assert not wrong, wrong
    return got


@pytest.mark.parametrize("name, blob, expected", CASES, ids=[c[0] for c in CASES])
def test_every_reader_gives_the_records_content_or_an_error(tmp_path, name, blob, expected):
    path = tmp_path / "hostile.rux"
    path.write_bytes(blob)
    got = assert_agree(blob, expected, path)
    if name == "honest":
        assert "error" not in got.values(), got
    # A file object whose seek() returns None reads the same.
    assert_agree(blob, expected, cls=NoneSeek)


@pytest.mark.parametrize("name, blob, expected", CASES[:2], ids=[c[0] for c in CASES[:2]])
def test_the_length_and_a_seek_past_a_lying_table_are_the_records(name, blob, expected):
    """Where the end record before the last container disagrees with the table,
    the map takes the containers from their indexes instead."""
    assert size(blob) == len(expected)
    assert seek_read(blob, 1) == expected[1:]
    assert seek_read(blob, 1000, 8) == expected[1000:1008]


@pytest.mark.parametrize("name, blob, expected", CASES[:4], ids=[c[0] for c in CASES[:4]])
def test_members_and_appends_refuse_a_lying_table(name, blob, expected):
    with pytest.raises(ruxfile.Error, match="table"):
        ruxfile.members(io.BytesIO(blob))
    # Refused where the table is found lying from the end, or else by the
    # walk that every append makes of a file it cannot locate; nothing written.
    f = io.BytesIO(blob)
    f.seek(0, io.SEEK_END)  # a file object is appended to where it stands
    with pytest.raises(ruxfile.Error, match=r"offset \d+"):
        ruxfile.RuxFile(f, "ab").close()
    assert f.getvalue() == blob
    honest = file_of([b"public", b"|SECRET", b"|tail"])
    assert [m.length for m in ruxfile.members(io.BytesIO(honest))] == [6, 7, 5]


def test_a_table_found_lying_on_the_way_raises():
    """The table fits from the end, but a container it names is not as its
    directory says: reading on through it raises, never skips it."""
    parts = [b"aaaa", b"bbbb", b"cccc", b"dddd"]

    def lie(entries, content):
        # The second container listed as empty; the content after it moved up,
        # so the end record before the last still agrees.
        a, b, c = entries
        return [a, (b[0], 4, 0), (c[0], 4, c[2])], 8
    blob = file_of(parts, lie)
    assert size(blob) == 12  # what the table says: its sums and the last end record hold
    assert outcome(lambda: seek_read(blob, 1)) == "error"  # reading on passes the second
    assert outcome(lambda: seek_read(blob, 5)) == "error"  # the third: its content is wrong
    assert forward(blob) == b"".join(parts)


def test_what_a_seek_trusts_is_checked_where_it_reads():
    """A table whose directory gives the first container no content (every check
    of the table recomputed, the end record before the last in agreement): the
    length and a seek past it trust the directory (docs/format.md, "Checked on
    use"), but a read of that container, or one that passes it, raises."""
    blob = file_of([b"one", b"two", b"three"],
                   lambda e, c: ([(0, 0, 0), (e[1][0], 0, e[1][2] + 1)], 3))
    assert outcome(lambda: seek_read(blob, 1)) == "error"
    assert outcome(lambda: seek_read(blob, 1, 1)) == "error"
    assert outcome(lambda: ruxfile.members(io.BytesIO(blob))) == "error"
    assert forward(blob) == b"onetwothree"


def sparse(path, claim):
    """hello\n, then a hole, then an end record after a ~4 GiB index or table
    claim: one the file's size cannot hold, or (`index that fits`) one it
    can, whose head is an index record's."""
    first = ruxfile.compress(b"hello\n")
    count = (1 << 32) // 12 - 2
    with open(path, "wb") as f:
        f.write(first)
        if claim == "table":
            length = fmt.table_size(1, ((1 << 32) - 200) // 20)  # even: a table
            end = 9 << 29
        else:
            length = fmt.index_size(count)  # odd: an index
            end = (5 << 30) if claim == "index" else (9 << 30)
        if claim == "index that fits":
            f.seek(end - fmt.END_SIZE - length)
            f.write(fmt.INDEX_HEAD.pack(fmt.KIND_INDEX, count))
        f.seek(end - fmt.END_SIZE - fmt.TABLE_COUNTS.size)
        counts = fmt.TABLE_COUNTS.pack(1, (length - 86) // 20, 0, 0, length)
        f.write(counts[:-4] + length.to_bytes(4, "big") + fmt.END.pack(fmt.KIND_END, 0, 0))
    return first


@pytest.mark.parametrize("claim", ["index", "index that fits", "table"])
def test_a_sparse_file_claiming_gigabytes_costs_little(tmp_path, claim):
    """The claim is bounded by the file's size and the smallest record before
    anything is read from it, an index is read in slices and checked before
    anything is kept of it."""
    path = tmp_path / "sparse.rux"
    sparse(path, claim)
    if os.stat(path).st_blocks * 512 > 1 << 20:
        pytest.skip("no sparse files here")
    got = run_child(PEAK + textwrap.dedent(f"""
        import io, ruxfile

        def attempt(work):
            with open({str(path)!r}, "rb") as raw:
                try:
                    return repr(work(raw))
                except ruxfile.Error:
                    return "error"

        print(attempt(lambda raw: ruxfile.RuxFile(fileobj=raw).seek(0, io.SEEK_END)),
              attempt(lambda raw: (lambda f: (f.seek(3), f.read(3))[1])(ruxfile.RuxFile(raw))),
              attempt(ruxfile.members), peak())
    """)).split()
    assert got[0] == "error" and got[1] in ("error", repr(b"lo\n")) and got[2] == "error", got
    assert int(got[3]) < 200 << 20, f"peak {int(got[3]) >> 20} MiB"


# --- memory -----------------------------------------------------------------------


def run_child(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(os.path.dirname(ruxfile.__file__), ".."),
                                         env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


PEAK = textwrap.dedent("""
    def peak():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) << 10
""")


def baseline():
    """The peak of a child that imports ruxfile and reads a small file."""
    return int(run_child(PEAK + textwrap.dedent("""
        import io, ruxfile
        f = ruxfile.RuxFile(fileobj=io.BytesIO(ruxfile.compress(b"x" * 1000)))
        f.seek(5), f.read(1), f.seek(0, 2)
        print(peak())
    """)))


def test_a_million_chunks_cost_a_few_bytes_each(tmp_path):
    """size() and a seek on a container of 1,000,000 one-byte chunks: the map
    holds 24 bytes per chunk (docs/format.md, "Memory") and the index is read
    in slices, so the peak stays under 40 bytes per chunk over the interpreter's."""
    path = tmp_path / "million.rux"
    data = bytes(range(256)) * 3907
    data = data[:1_000_000]
    with ruxfile.open(path, "wb", chunk_size=1) as f:
        f.write(data)
    got = run_child(PEAK + textwrap.dedent(f"""
        import ruxfile
        with ruxfile.open({str(path)!r}) as f:
            size = f.seek(0, 2)
            f.seek(765_432)
            piece = f.read(4)
        print(size, piece.hex(), peak())
    """)).split()
    assert got[:2] == ["1000000", data[765_432:765_436].hex()]
    peak, base = int(got[2]), baseline()
    assert peak - base < 40 * 1_000_000, f"{(peak - base) / 1e6:.1f} bytes per chunk"


_PIECES = {}


def many_containers(count):
    """`count` one-byte containers, each appended with a table of those before
    it, built at the byte level as `append_table` makes them: the runs follow
    the binary representation of the count, the previous container joining
    as a run of one and equal runs merging into a directory in the new table."""
    out = bytearray()
    runs = []  # (Run, its entries), oldest first
    prev = None
    for k in range(count):
        data = bytes([65 + k % 26])
        if data not in _PIECES:
            _PIECES[data] = pieces(data)
        records, index, end = _PIECES[data]
        start = len(out)
        if k == 0:
            out += fmt.encode_header(1, CHUNK, indexed=True) + records + index + end
        else:
            merged = [prev]
            while runs and runs[-1][0].containers == len(merged):
                merged = runs.pop()[1] + merged
            table = fmt.ContainerTable([r for r, _ in runs] + [merged], start, k)
            head = fmt.encode_header(1, CHUNK, indexed=True, tabled=True) + records + index
            table_at = start + len(head)
            out += head + fmt.encode_table(table, table_at) + end
            directory = b"".join(fmt.DIRECTORY_ENTRY.pack(*e) for e in merged)
            runs.append((fmt.Run(merged[0][0], merged[0][1], len(merged), len(merged),
                                 table_at + fmt.TABLE_HEAD.size, rux.crc32(directory)
                                 & 0xFFFFFFFF), merged))
        prev = (start, k, 1)
    return bytes(out)


def test_many_appended_containers_are_found_in_few_reads_and_little_memory(tmp_path):
    """200,000 containers appended one by one: size() and a seek read a few
    containers' worth of the file; the map holds the runs' directories it
    reads (24 bytes per container) and at most a few containers."""
    count = 200_000
    path = tmp_path / "many.rux"
    path.write_bytes(many_containers(count))
    got = run_child(PEAK + textwrap.dedent(f"""
        import ruxfile
        with ruxfile.open({str(path)!r}) as f:
            size = f.seek(0, 2)
            f.seek(123_456)
            piece = f.read(4)
        print(size, piece.decode(), peak())
    """)).split()
    expected = bytes(65 + k % 26 for k in range(123_456, 123_460)).decode()
    assert got[:2] == [str(count), expected]
    peak, base = int(got[2]), baseline()
    assert peak - base < 40 * count, f"{(peak - base) / count:.1f} bytes per container"


def test_appends_to_a_file_with_a_lying_table_do_not_carry_it_forward(tmp_path):
    """An 'ab' append builds on the containers, not on the lying table: it either
    refuses (writing nothing) or appends, and the file then reads the same everywhere."""
    blob, expected = CASES[0][1], CASES[0][2]
    path = tmp_path / "hidden.rux"
    path.write_bytes(blob)
    appended = 0
    for piece in (b"1", b"22", b"333"):
        before = path.read_bytes()
        try:
            with ruxfile.open(path, "ab") as w:
                w.write(piece)
        except ruxfile.Error:
            assert path.read_bytes() == before
        else:
            expected += piece
            appended += 1
    got = assert_agree(path.read_bytes(), expected, path)
    if appended:  # an append that went ahead made a table every reader can trust
        assert got["size"] == len(expected) and got["rux::"] == expected
    else:  # all refused: the file is as it was, and the forward read still refuses it
        assert path.read_bytes() == blob
        assert outcome(lambda: ruxfile.decompress(blob)) == "error"


@pytest.mark.parametrize("name, blob, expected", CASES[:2] + CASES[-1:],
                         ids=[c[0] for c in CASES[:2] + CASES[-1:]])
def test_rux_l_reports_the_end_records_or_the_disagreement(tmp_path, name, blob, expected):
    path = tmp_path / "listed.rux"
    path.write_bytes(blob)
    proc = subprocess.run([sys.executable, "-m", "ruxfile", "-l", str(path)],
                          capture_output=True, text=True, env=dict(
                              os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(
                                  ruxfile.__file__))))
    if name == "honest":
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split()[4:6] == [str(len(blob)), str(len(expected))]
    else:
        assert proc.returncode != 0 and "table" in proc.stderr, (proc.stdout, proc.stderr)


def retabled(blob, field, value):
    """`blob` with one field of its last container's table set to `value`, and
    every check of the table computed again (the directory's, the entries',
    the table's). `field` is ("entry", i, k), ("run", i, k) or ("own", k)."""
    blob = bytearray(blob)
    end = len(blob) - fmt.END_SIZE
    start = end - int.from_bytes(blob[end - 4:end], "big")
    _, _, runs, entries = fmt.TABLE_HEAD.unpack_from(blob, start)
    at_entries = start + fmt.TABLE_HEAD.size
    at_runs = at_entries + fmt.DIRECTORY_ENTRY.size * entries
    at_own = at_runs + fmt.TABLE_RUN.size * runs
    dirs = [list(e) for e in fmt.DIRECTORY_ENTRY.iter_unpack(blob[at_entries:at_runs])]
    rs = [list(r) for r in fmt.TABLE_RUN.iter_unpack(blob[at_runs:at_own])]
    own = list(fmt.TABLE_SELF.unpack_from(blob, at_own))
    {"entry": lambda: dirs, "run": lambda: rs, "own": lambda: [own]}[field[0]]()[
        field[1] if len(field) == 3 else 0][field[-1]] = value
    packed = b"".join(fmt.DIRECTORY_ENTRY.pack(*e) for e in dirs)
    for r in rs:
        first, n = r[4] - at_entries, fmt.DIRECTORY_ENTRY.size * r[2]
        if field[:3:2] != ("run", 5) and 0 <= first and first + n <= len(packed):
            r[5] = rux.crc32(packed[first:first + n]) & 0xFFFFFFFF
    own[4] = rux.crc32(packed) & 0xFFFFFFFF
    tail = b"".join(fmt.TABLE_RUN.pack(*r) for r in rs) + fmt.TABLE_SELF.pack(*own)
    blob[at_entries:end] = packed + tail + fmt.TABLE_TAIL.pack(rux.crc32(tail) & 0xFFFFFFFF,
                                                                end - start)
    return bytes(blob)


def hello_appended():
    f = io.BytesIO(ruxfile.compress(b"hello\n"))
    f.seek(0, io.SEEK_END)
    with ruxfile.RuxFile(fileobj=f, mode="ab") as w:
        w.write(b"")
    return f.getvalue()


HELLO = hello_appended()
FIELDS = [("entry", 0, k) for k in range(3)] + [("run", 0, k) for k in range(6)] + \
    [("own", k) for k in range(2)]
VALUES = [0, 1, 5, 6, 7, 42, 69, 70, 1 << 31, (1 << 32) - 1, 1 << 40, (1 << 58) + 6,
          (1 << 63) - 1, (1 << 64) - 1]


def test_single_field_mutants_of_a_table_give_the_content_or_an_error():
    """The 217-byte file of hello\\n and an empty container appended after it:
    every field of its table set to values near and far from the truth, the
    checks recomputed. The length, a seek and members give hello\\n's or raise."""
    assert len(HELLO) == 217
    seen = 0
    for field in FIELDS:
        bits = 32 if (field[0] == "run" and field[2] in (2, 5)) or \
            (field[0] == "entry" and field[2] == 2) else 64
        for value in VALUES:
            if value >= 1 << bits:
                continue
            blob = retabled(HELLO, field, value)
            seen += blob != HELLO
            got = (outcome(lambda b=blob: size(b)), outcome(lambda b=blob: seek_read(b, 3)),
                   outcome(lambda b=blob: [m.length for m in ruxfile.members(io.BytesIO(b))]))
            assert got[0] in (6, "error") and got[1] in (b"lo\n", "error") and \
                got[2] in ([6, 0], "error"), (field, value, got)
    assert seen > 100


@pytest.mark.parametrize("name, blob, expected", CASES[:2] + CASES[-1:],
                         ids=[c[0] for c in CASES[:2] + CASES[-1:]])
def test_dask_reads_the_records_content_in_partitions(tmp_path, name, blob, expected):
    bag = pytest.importorskip("dask.bag")
    path = tmp_path / "hostile.rux"
    path.write_bytes(blob)
    lines = bag.read_text(f"rux::file://{path}", blocksize=7, linedelimiter="|",
                          compression=None)
    assert "".join(lines.compute(scheduler="sync")).encode() == expected
