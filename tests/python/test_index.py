"""The chunk map of a rux file: walked from record headers, or located through an index."""

import io
import struct

import pytest
from samples import CountingFile, text_like as content

import ruxfile
from ruxfile import _format, _index
from ruxfile._incremental import ChunkEncoder


def container(data, level, chunk_size, indexed=True, cuts=()):
    """One container of `data`, with or without an index, chunks also ended at `cuts`."""
    enc = ChunkEncoder(level, chunk_size, indexed=indexed)
    out = [enc.header()]
    done = 0
    for cut in cuts:
        out += enc.encode(data[done:cut]) + enc.end_chunk()
        done = cut
    out += enc.encode(data[done:]) + enc.finish()
    return b"".join(out)


DATA = content(70_000)
PLAIN = container(DATA, 1, 4096, indexed=False)  # 18 chunks, the last one short
INDEXED = container(DATA, 1, 4096)


def decoded(blob, cmap):
    f = io.BytesIO(blob)
    return b"".join(_index.read_chunk(f, cmap, i) for i in range(len(cmap)))


def same_chunks(a, b):
    return (a.offsets, a.lengths, a.crcs, a.starts) == (b.offsets, b.lengths, b.crcs, b.starts)


def encode_index(entries):
    return _format.encode_index(b"".join(_format.INDEX_ENTRY.pack(*e) for e in entries))


@pytest.mark.parametrize("entries", [[], [(8, 9, 0)],
                                     [(1, 1, 0xFFFFFFFF), (4000, 4096, 0x12345678)] * 50])
def test_index_record_round_trip(entries):
    record = encode_index(entries)
    assert len(record) == _format.index_size(len(entries))
    assert int.from_bytes(record[-4:], "big") == len(record)
    assert _index.decode_index(record) == entries


def test_every_damaged_byte_of_an_index_record_is_refused():
    record = encode_index([(100, 120, 7), (200, 230, 8), (300, 300, 9)])
    for i in range(len(record)):
        for flip in (0x01, 0x80):
            bad = bytearray(record)
            bad[i] ^= flip
            with pytest.raises(ruxfile.Error, match="index"):
                _index.decode_index(bytes(bad))
    for cut in (record[:-1], record[1:], record[:12]):
        with pytest.raises(ruxfile.Error):
            _index.decode_index(cut)


def test_an_indexed_container_keeps_its_records_and_ends_with_index_and_end_record():
    head, rest = INDEXED[:16], INDEXED[16:]
    assert head[:4] == ruxfile.MAGIC and head[4] == _format.INDEXED_VERSION
    assert head[5] == _format.FLAG_INDEXED and head[6:12] == PLAIN[6:12]
    assert struct.unpack(">I", head[12:])[0] == ruxfile._format.crc32(head[:12])
    body = PLAIN[16:-13]
    assert rest.startswith(body) and rest.endswith(PLAIN[-13:])
    assert len(rest) == len(body) + _format.index_size(18) + 13


EMPTY = container(b"", 1, 4096, indexed=False)
TINY = container(b"x", 9, 1)
# Short chunks anywhere, as flush() makes them: the index carries each chunk's length.
FLUSHED = container(DATA, 1, 4096, cuts=(1, 5000, 5001, 30_000))


@pytest.mark.parametrize("parts", [
    [(PLAIN, DATA)],
    [(INDEXED, DATA)],
    [(INDEXED, DATA), (PLAIN, DATA), (INDEXED, DATA)],
    [(PLAIN, DATA), (INDEXED, DATA), (INDEXED, DATA)],
    [(EMPTY, b"")],
    [(container(b"", 1, 4096), b""), (INDEXED, DATA)],
    [(TINY, b"x")] * 3,
    [(FLUSHED, DATA), (PLAIN, DATA), (FLUSHED, DATA)],
], ids=["plain", "indexed", "indexed-plain-indexed", "plain-indexed-indexed", "empty",
        "empty-indexed", "one-byte-chunks", "flushed"])
def test_located_and_walked_maps_agree_and_read_back_the_content(parts):
    blob = b"".join(p[0] for p in parts)
    expected = b"".join(p[1] for p in parts)
    walked = _index.walk(io.BytesIO(blob))
    located = _index.locate(io.BytesIO(blob))
    assert same_chunks(walked, located)
    assert walked.size == len(expected)
    assert decoded(blob, located) == decoded(blob, walked) == expected
    if all(p[0][4] == _format.INDEXED_VERSION for p in parts):
        # Every container through its index: three reads each, whatever its length.
        assert located.reads <= 3 * len(parts)


def test_locating_an_indexed_file_of_ten_thousand_chunks_takes_three_reads():
    data = content(10_000 * 64)
    blob = container(data, 1, 64)
    f = CountingFile(blob)
    cmap = _index.locate(f)
    assert len(cmap) == 10_000 and cmap.size == len(data)
    # The end of the file (end record and index), then the header the index points at.
    assert cmap.reads == f.reads == 3
    target = cmap.find(len(data) * 9 // 10)
    f.reads = 0
    chunk = _index.read_chunk(f, cmap, target)
    assert chunk == data[cmap.starts[target]:cmap.starts[target + 1]] and f.reads == 1


def test_walking_reads_record_headers_but_no_payload():
    data = content(2000 * 256)
    blob = container(data, 1, 256, indexed=False)
    f = CountingFile(blob)
    cmap = _index.walk(f)
    assert len(cmap) == 2000
    # At most the 14 bytes of a record header and frame header per record.
    assert f.bytes_read <= 16 + 14 * 2001 + 13
    assert f.bytes_read < len(blob) // 3


def hostile_index(entries_edit):
    """INDEXED with its entries changed and the index check made to match again."""
    start = len(INDEXED) - 13 - _format.index_size(18)
    entries = _index.decode_index(INDEXED[start:-13])
    record = encode_index(entries_edit(list(entries)))
    return INDEXED[:start] + record + INDEXED[-13:]


def swap_two(entries):
    entries[3], entries[4] = entries[4], entries[3]
    return entries


def shift_length(entries):
    # The lengths still add up, so the container's start is found where it is.
    entries[3] = (entries[3][0] + 5,) + entries[3][1:]
    entries[4] = (entries[4][0] - 5,) + entries[4][1:]
    return entries


def shift_size(entries):
    # The content still adds up to the total, but chunk 3 is said to end early.
    entries[3] = (entries[3][0], entries[3][1] - 7, entries[3][2])
    entries[4] = (entries[4][0], entries[4][1] + 7, entries[4][2])
    return entries


def damage(blob, offset_from_end, flip=0x20):
    bad = bytearray(blob)
    bad[len(bad) - offset_from_end] ^= flip
    return bytes(bad)


@pytest.mark.parametrize("blob", [
    damage(INDEXED, 13 + 1),  # the index's length
    damage(INDEXED, 13 + 6),  # the index check
    damage(INDEXED, 13 + 30),  # an entry
    damage(INDEXED, 13 + _format.index_size(18)),  # the index's kind byte
    hostile_index(swap_two),  # consistent index check, chunks out of order
    hostile_index(lambda e: e[:-1]),  # a chunk missing from the index
    hostile_index(shift_length),
    hostile_index(shift_size),
], ids=["length", "check", "entry", "kind", "reordered", "short", "lengths", "sizes"])
def test_a_damaged_index_never_yields_wrong_data(blob):
    """The index is refused and the records walked, or locating or reading raises."""
    try:
        cmap = _index.locate(io.BytesIO(blob))
    except ruxfile.Error:
        return
    f = io.BytesIO(blob)
    for i in range(len(cmap)):
        try:
            chunk = _index.read_chunk(f, cmap, i)
        except ruxfile.Error:
            continue
        assert chunk == DATA[cmap.starts[i]:cmap.starts[i + 1]]
    assert cmap.size == len(DATA)


@pytest.mark.parametrize("blob, message", [
    (b"", "empty input"),
    (b"plain text, not a container", "not a rux container"),
    (PLAIN[:-1], "truncated"),
    (PLAIN[:-13], "truncated"),
    (PLAIN[:100], "truncated"),
    (PLAIN[:16], "truncated"),
    (PLAIN + b"junk", "trailing garbage"),
    (PLAIN[:-13] + PLAIN, "truncated"),  # a container without its end record, then another
    (damage(PLAIN, 3), "checksum mismatch"),  # the end record's content check
    (damage(PLAIN, 10), "content length"),
    (damage(PLAIN, len(PLAIN) - 9), "header damaged"),
    (damage(PLAIN, len(PLAIN) - 18, 0x7F), "bad payload length"),  # the first record's length
    (damage(INDEXED, 13 + 6)[:-13], "index at offset 45734: damaged"),
    (INDEXED[:-20], "truncated: input ends inside the index"),
])
def test_walk_and_locate_report_what_is_wrong(blob, message):
    for find in (_index.walk, _index.locate):
        with pytest.raises(ruxfile.Error, match=message):
            find(io.BytesIO(blob))


def test_read_chunk_checks_the_chunk_against_the_map():
    cmap = _index.walk(io.BytesIO(PLAIN))
    second = cmap.offsets[1]
    bad = bytearray(PLAIN)
    bad[second + 9 + 20] ^= 0x01  # inside the second chunk's compressed data
    f = io.BytesIO(bytes(bad))
    assert _index.read_chunk(f, cmap, 0) == DATA[:4096]
    with pytest.raises(ruxfile.Error, match="offset"):
        _index.read_chunk(f, cmap, 1)
    with pytest.raises(ValueError):
        cmap.find(cmap.size)
    assert [cmap.find(p) for p in (0, 4095, 4096, cmap.size - 1)] == [0, 0, 1, len(cmap) - 1]


def test_the_smallest_indexed_container_byte_for_byte():
    blob = container(b"A", 1, 1 << 20)
    assert blob == bytes.fromhex(
        "8a525558 02010100 00100000 7468f775"
        "53 00000001 d3d99e8b 41"
        "49 00000001 00000001 00000001 d3d99e8b 21831116 00000019"
        "45 0000000000000001 d3d99e8b")
    assert decoded(blob, _index.locate(io.BytesIO(blob))) == b"A"


@pytest.mark.parametrize("blob, message", [
    # An indexed header whose index is gone, or is followed by a chunk.
    (INDEXED[:-13 - _format.index_size(18)] + INDEXED[-13:], "index is missing"),
    (INDEXED[:-13] + PLAIN[16:], "not followed by the end record"),
])
def test_walking_an_indexed_container_checks_where_the_index_stands(blob, message):
    with pytest.raises(ruxfile.Error, match=message):
        _index.walk(io.BytesIO(blob))


def alter_check(entries):
    entries[7] = entries[7][:2] + (entries[7][2] ^ 1,)
    return entries


@pytest.mark.parametrize("edit, message", [
    (swap_two, "its entries do not match the chunks"),
    (alter_check, "its entries do not match the chunks"),
    (lambda e: e[:-1], "lists 17 chunks, the container holds 18: chunks missing"),
], ids=["reordered", "check", "short"])
def test_an_index_that_disagrees_with_the_records_is_refused_and_reported(edit, message):
    """Not taken for the chunks: walked instead, and the walk, like a reader, finds
    that the index does not list the records before it."""
    blob = hostile_index(edit)
    for read in (_index.locate, _index.walk, lambda f: ruxfile.decompress(f.read()),
                 lambda f: ruxfile._reader.scan(f)):
        with pytest.raises(ruxfile.Error, match=f"index at offset 45734: damaged .{message}"):
            read(io.BytesIO(blob))
