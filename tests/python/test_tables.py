"""Files of many appended containers: the container table that lets a reader go
to any of them in a bounded number of reads, and what happens when it cannot."""

import io
import random
import zlib

import pytest
from hypothesis import given, settings, strategies as st
from samples import CountingFile, text_like

import ruxfile
from ruxfile import _format, _index


def append(f, data, **options):
    with ruxfile.RuxFile(fileobj=f, mode="ab", **options) as w:
        w.write(data)


def appended(count, seed=3):
    """A file of `count` containers appended one by one to a file object, of
    mixed sizes (empty ones too), chunk sizes and levels; and its content."""
    rng = random.Random(seed)
    f = CountingFile()
    pieces = []
    for k in range(count):
        data = text_like(rng.choice([0, 1, 50, 700, 3000]), seed=k)
        append(f, data, chunk_size=rng.choice([64, 256, 1000]), level=rng.choice([1, 9]))
        pieces.append(data)
    return f.getvalue(), b"".join(pieces)


BLOB, DATA = appended(200)


def last_table(blob, end=None):
    """The table record of the container that ends at `end` of `blob`, and
    where it starts."""
    end = (len(blob) if end is None else end) - 13
    start = end - int.from_bytes(blob[end - 4:end], "big")
    assert blob[start] == _format.KIND_TABLE
    return start, blob[start:end]


def test_every_appended_container_lists_the_ones_before_it_in_runs():
    members, _ = ruxfile.scan(io.BytesIO(BLOB))
    assert len(members) == 200
    start, record = last_table(BLOB)
    table = _format.decode_table(record, start, "")
    # 199 containers before the last: runs of 128, 64, 4, 2 and 1, as in binary.
    assert [r.containers for r in table.runs] == [128, 64, 4, 2, 1]
    entries = []
    bounds = [*table.runs, _format.Run(table.offset, table.content, 0, 0, 0, 0)]
    for run, after in zip(bounds, bounds[1:]):
        data = BLOB[run.directory:run.directory + 20 * run.containers]
        entries += _format.decode_directory(data, run, after.offset, after.content, "")
    contents = [sum(m.length for m in members[:k]) for k in range(199)]
    assert entries == [(m.offset, c, m.chunks) for m, c in zip(members, contents)]
    assert table.offset == members[-1].offset and table.content == sum(contents[-1:]) + \
        members[-2].length
    # The first container has nothing before it, so no table.
    assert BLOB[5] == _format.FLAG_INDEXED
    assert ruxfile.decompress(BLOB) == DATA


def test_the_tables_of_n_appends_take_n_log_n_bytes_not_n_squared():
    members, _ = ruxfile.scan(io.BytesIO(BLOB))
    total = 0
    for m in members[1:]:
        start, record = last_table(BLOB, m.offset + m.size)
        total += len(record)
    n, bits = len(members), len(members).bit_length()
    # Each table: its runs (at most one per bit) and the directory of the run
    # its predecessor joined; every container joins a new run once per doubling.
    assert total <= n * (46 + 40 * bits) + 20 * n * bits
    assert total < 20 * n * n / 4  # what listing every earlier container would take


def test_size_and_seeks_cost_a_bounded_number_of_reads_whatever_the_number_of_containers():
    f = CountingFile(BLOB)
    cmap = _index.locate(f)
    assert cmap.size == len(DATA) and cmap.containers == 200
    assert f.reads <= 4 and cmap.containers_read() == 1
    rng = random.Random(1)
    for pos in [0, 1, len(DATA) - 1, len(DATA) // 2] + rng.sample(range(len(DATA)), 40):
        f.reads = 0
        i = cmap.find(pos, f)
        start, end = cmap.span(i, f)
        chunk = _index.read_chunk(f, cmap, i)
        assert chunk == DATA[start:end] and start <= pos < end
        assert f.reads <= 5  # the container's end, its index, its header; the chunk


def test_a_file_object_seeks_anywhere_in_few_reads_and_reads_the_right_bytes():
    f = CountingFile(BLOB)
    with ruxfile.open(f) as r:
        assert r.seek(0, io.SEEK_END) == len(DATA)
        assert f.reads <= 4
        rng = random.Random(2)
        for pos in rng.sample(range(len(DATA)), 60):
            f.reads = 0
            r.seek(pos)
            assert r.read(1) == DATA[pos:pos + 1]
            assert f.reads <= 4  # the container's end and header (its index); the chunk
            assert r.read(500) == DATA[pos + 1:pos + 501]
        r.seek(0)
        assert r.read() == DATA


def test_appending_to_a_file_by_name_writes_the_table_and_reads_it_back(tmp_path):
    path = tmp_path / "log.rux"
    pieces = [text_like(900, seed=k) for k in range(30)]
    for k, piece in enumerate(pieces):
        with ruxfile.open(path, "ab", chunk_size=128) as w:
            w.write(piece)
        last = ruxfile.scan(io.BytesIO(path.read_bytes()))[0][-1].offset
        assert path.read_bytes()[last + 5] == (_format.FLAG_INDEXED if k == 0 else 0x03)
    data = b"".join(pieces)
    with open(path, "rb") as raw:
        cmap = _index.locate(raw)
    assert cmap.reads <= 4 and cmap.size == len(data)
    with ruxfile.open(path, "rt", encoding="ascii") as r:
        r.seek(0)
        assert r.read() == data.decode()
    with ruxfile.open(path) as r:
        r.seek(len(data) - 1000)
        assert r.read() == data[-1000:]


def test_appending_after_a_concatenation_or_an_old_file_tables_it_all():
    # Neither has a usable table: the append walks them once, and lists them all.
    first, _ = appended(5, seed=8)
    old = ruxfile._incremental.ChunkEncoder(1, 64, indexed=False)
    v1 = old.header() + b"".join(old.encode(b"version one " * 20) + old.finish())
    f = CountingFile(first + first + v1)
    f.seek(0, io.SEEK_END)
    append(f, b"tail")
    data = ruxfile.decompress(f.getvalue())
    assert data.endswith(b"version one " * 20 + b"tail")
    f.reads = 0
    cmap = _index.locate(f)
    assert f.reads <= 4 and cmap.containers == 12
    f.seek(0)
    with ruxfile.open(f) as r:
        r.seek(len(data) - 250)
        assert r.read() == data[-250:]


def test_a_concatenation_of_tabled_files_is_read_without_their_tables():
    second, _ = appended(7, seed=9)
    blob = BLOB + second
    data = DATA + ruxfile.decompress(second)
    cmap = _index.locate(io.BytesIO(blob))
    assert cmap.complete and cmap.size == len(data)  # found container by container
    with ruxfile.open(io.BytesIO(blob)) as r:
        for pos in (0, len(DATA) - 3, len(DATA), len(data) - 1):
            r.seek(pos)
            assert r.read(300) == data[pos:pos + 300]


SMALL, SMALL_DATA = appended(8, seed=4)  # runs of 4, 2 and 1 before the last
TABLE_START, TABLE = last_table(SMALL)


def read_everywhere(blob):
    """Every byte of the content of `blob` through a chunk map and seeks; raises
    ruxfile.Error or returns the bytes found, chunk by chunk."""
    f = io.BytesIO(blob)
    cmap = _index.locate(f)
    got = bytearray()
    for i in range(len(cmap)):
        start, end = cmap.span(i, f)
        assert start == len(got)
        got += _index.read_chunk(f, cmap, i)
    return bytes(got)


def check_never_wrong(blob, expected):
    """Reading `blob` gives `expected` or raises ruxfile.Error, however it is read."""
    outcomes = []
    for read in (read_everywhere, ruxfile.decompress):
        try:
            got = read(blob)
        except ruxfile.Error:
            outcomes.append("error")
            continue
        assert got == expected
        outcomes.append("ok")
    with ruxfile.open(io.BytesIO(blob)) as r:
        for pos in (len(expected) - 1, 0, len(expected) // 3):
            try:
                r.seek(pos)
                assert r.read(200) == expected[pos:pos + 200]
            except ruxfile.Error:
                pass
    return outcomes


def test_every_damaged_byte_of_the_table_is_caught():
    for i in range(len(TABLE)):
        for flip in (0x01, 0x80):
            bad = bytearray(SMALL)
            bad[TABLE_START + i] ^= flip
            with pytest.raises(ruxfile.Error):
                _format.decode_table(bytes(bad[TABLE_START:len(SMALL) - 13]), TABLE_START, "")
            outcomes = check_never_wrong(bytes(bad), SMALL_DATA)
            assert outcomes[1] == "error"  # reading in order checks the table's check


def hostile_table(edit, block=None):
    """SMALL with its last table's runs (and the directory stored in it, `block`)
    changed and its checks made to match again."""
    table = edit(_format.decode_table(TABLE, TABLE_START, ""))
    entries = _format.TABLE_HEAD.unpack_from(TABLE)[3]
    head = TABLE[:_format.TABLE_HEAD.size + 20 * entries]  # the directory stored here
    if block is not None:
        head = head[:_format.TABLE_HEAD.size] + block
    tail = b"".join(_format.TABLE_RUN.pack(*run) for run in table.runs) + _format.TABLE_SELF.pack(
        table.offset, table.content, len(table.runs), entries,
        zlib.crc32(head[_format.TABLE_HEAD.size:]))
    record = head + tail + _format.TABLE_TAIL.pack(zlib.crc32(tail), len(TABLE))
    assert len(record) == len(TABLE) and record != TABLE
    return SMALL[:TABLE_START] + record + SMALL[-13:]


def edit_run(k, **changes):
    def edit(table):
        runs = list(table.runs)
        run = runs[k]
        runs[k] = run._replace(**{name: getattr(run, name) + step
                                  for name, step in changes.items()})
        return table._replace(runs=runs)
    return edit


def swap_runs(table):
    runs = list(table.runs)
    runs[1], runs[2] = runs[1]._replace(directory=runs[2].directory, check=runs[2].check), \
        runs[2]._replace(directory=runs[1].directory, check=runs[1].check)
    return table._replace(runs=runs)


@pytest.mark.parametrize("edit", [
    edit_run(1, offset=1),
    edit_run(1, offset=-9),
    edit_run(1, content=300),  # still in order: only the containers tell
    edit_run(2, content=-1),
    edit_run(0, chunks=1),
    edit_run(1, containers=1),
    edit_run(2, directory=20),
    swap_runs,
    lambda t: t._replace(offset=t.offset + 1),
], ids=["offset+1", "offset-9", "content+300", "content-1", "chunks+1", "containers+1",
        "directory+20", "directories-swapped", "own-offset"])
def test_a_table_that_does_not_fit_the_containers_never_gives_other_bytes(edit, request):
    """A table with matching checks but places that the containers contradict:
    refused when it is read, or when a run or container it names turns out
    otherwise; the records decide. (Damage is caught by the checks, as the
    byte-flip test shows; these are tables written wrong.)"""
    blob = hostile_table(edit)
    check_never_wrong(blob, SMALL_DATA)
    # Read in order, the table is checked against the containers before it;
    # one whose own offset is not its container's counts from elsewhere, and
    # no reader believes it.
    if request.node.callspec.id == "own-offset":
        assert ruxfile.decompress(blob) == SMALL_DATA
    else:
        with pytest.raises(ruxfile.Error, match="table at offset"):
            ruxfile.decompress(blob)


def test_a_directory_that_does_not_fit_its_container_is_refused():
    """The directory stored in the last table lists the 7th container with one
    chunk more, and its run agrees: only the container itself can tell."""
    table = _format.decode_table(TABLE, TABLE_START, "")
    run = table.runs[-1]
    assert run.directory == TABLE_START + _format.TABLE_HEAD.size and run.containers == 1
    offset, content, chunks = _format.DIRECTORY_ENTRY.unpack_from(TABLE, 10)
    block = _format.DIRECTORY_ENTRY.pack(offset, content, chunks + 1)

    def edit(t):
        runs = t.runs[:-1] + [run._replace(chunks=chunks + 1, check=zlib.crc32(block))]
        return t._replace(runs=runs)
    blob = hostile_table(edit, block)
    check_never_wrong(blob, SMALL_DATA)
    with pytest.raises(ruxfile.Error, match="container 7 at offset .*table damaged|"
                       "container 8, table at offset .*does not match the containers"):
        read_everywhere(blob)


@pytest.mark.parametrize("blob, message", [
    (SMALL[:TABLE_START] + SMALL[-13:], "the container's table is missing"),
    (SMALL[:-13] + b"S\x00\x00\x00\x01" + zlib.crc32(b"x").to_bytes(4, "big") + b"x",
     "table at offset .*: damaged .not followed by the end record"),
    (SMALL[:TABLE_START + 20], "truncated: input ends inside .*the table"),
])
def test_reading_in_order_checks_where_the_table_stands(blob, message):
    for read in (ruxfile.decompress, lambda b: ruxfile.scan(io.BytesIO(b))):
        with pytest.raises(ruxfile.Error, match=message):
            read(blob)


def test_the_command_lists_an_appended_file_from_its_table(tmp_path, capsys):
    from ruxfile.__main__ import main

    path = tmp_path / "many.rux"
    path.write_bytes(BLOB)
    assert main(["-l", str(path)]) == 0
    line = capsys.readouterr().out.splitlines()[1].split()
    assert int(line[0]) == len(BLOB) and int(line[1]) == len(DATA)
    assert main(["-lv", str(path)]) == 0
    out = capsys.readouterr().out
    assert out.count("    container ") == 200 and "container 199: offset" in out


@settings(max_examples=60, deadline=None)
@given(steps=st.lists(st.tuples(st.sampled_from(["append", "append", "append", "cat"]),
                                st.integers(0, 400), st.sampled_from([16, 100, 512])),
                      min_size=1, max_size=40),
       probes=st.lists(st.floats(0, 1, exclude_max=True), min_size=1, max_size=8))
def test_any_mix_of_appends_and_concatenations_reads_back_at_every_offset(steps, probes):
    """Appends merge runs, a concatenation breaks the tables, the next append
    tables everything again: every seek reads the content written."""
    f = CountingFile()
    data = b""
    for k, (how, size, chunk_size) in enumerate(steps):
        piece = text_like(size, seed=k)
        if how == "cat":
            f.write(ruxfile.compress(piece, 1, chunk_size))
        else:
            append(f, piece, chunk_size=chunk_size)
        data += piece
    blob = f.getvalue()
    assert ruxfile.decompress(blob) == data
    f.seek(0)
    f.reads = 0
    cmap = _index.locate(f)
    assert cmap.size == len(data) and cmap.containers == len(steps)
    if steps[-1][0] == "append" and len(steps) > 1:
        assert f.reads <= 4  # through the last container's table, whatever came before
    if not data:
        return
    with ruxfile.open(io.BytesIO(blob)) as r:
        for p in probes:
            pos = int(p * len(data))
            r.seek(pos)
            assert r.read(300) == data[pos:pos + 300]
