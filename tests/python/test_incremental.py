"""ruxfile.Compressor and ruxfile.Decompressor: containers in pieces."""

import bz2
import io
import os
import subprocess
import sys
import tracemalloc
import zlib

import pytest
from hypothesis import given, settings, strategies as st

import ruxfile
from ruxfile import _format as fmt, _incremental
from ruxfile._crc import crc32_combine

DATA = os.urandom(700) + b"".join(b"record %d;" % i for i in range(3000)) + bytes(900)


def pieces(blob, size):
    return [blob[i:i + size] for i in range(0, len(blob), size)]


def compress_in_pieces(data, size, *args):
    c = ruxfile.Compressor(*args)
    out = [c.compress(p) for p in pieces(data, size)]
    return b"".join(out) + c.flush()


@pytest.mark.parametrize("data, level, chunk_size, size", [
    (b"", 1, 1024, 1),
    (b"x", 9, 1, 1),
    (DATA, 1, 4096, 1),
    (DATA, 9, 4096, 4096),
    (DATA, 1, 4096, 4095),
    (DATA, 9, 1000, 3001),
    (DATA, 1, ruxfile.DEFAULT_CHUNK_SIZE, len(DATA)),
    (os.urandom(5000), 1, 1024, 333),  # stored chunks
])
def test_compressor_writes_what_compress_writes(data, level, chunk_size, size):
    out = compress_in_pieces(data, size, level, chunk_size)
    assert out == ruxfile.compress(data, level, chunk_size)


def test_compressor_outputs_records_as_chunks_fill_and_the_rest_at_flush():
    c = ruxfile.Compressor(level=9, chunk_size=1000)
    head = c.compress(b"")
    assert len(head) == 16 and head.startswith(ruxfile.MAGIC)
    assert c.compress(DATA[:999]) == b""
    first = c.compress(memoryview(DATA[999:1500]))  # one full chunk now, 500 bytes held
    assert first and ruxfile.Decompressor().decompress(head + first) == DATA[:1000]
    rest = c.flush()
    assert ruxfile.decompress(head + first + rest) == DATA[:1500]
    with pytest.raises(ValueError):
        c.compress(b"more")
    with pytest.raises(ValueError):
        c.flush()


def test_compressor_refuses_bad_arguments():
    with pytest.raises(ValueError):
        ruxfile.Compressor(level=0)
    with pytest.raises(ValueError):
        ruxfile.Compressor(chunk_size=ruxfile.MAX_CHUNK_SIZE + 1)
    with pytest.raises(TypeError):
        ruxfile.Compressor().compress("text")
    with pytest.raises(TypeError):
        ruxfile.Decompressor().decompress("text")


@settings(max_examples=40, deadline=None)
@given(data=st.binary(max_size=3000), chunk_size=st.integers(1, 700),
       cuts=st.lists(st.integers(0, 3000), max_size=8), level=st.sampled_from([1, 9]))
def test_any_pieces_give_the_same_container_and_content(data, chunk_size, cuts, level):
    bounds = sorted({0, len(data), *(min(c, len(data)) for c in cuts)})
    c = ruxfile.Compressor(level, chunk_size)
    blob = b"".join(c.compress(data[a:b]) for a, b in zip(bounds, bounds[1:])) + c.flush()
    assert blob == ruxfile.compress(data, level, chunk_size)
    d = ruxfile.Decompressor()
    cuts_in = sorted({0, len(blob), *(min(x, len(blob)) for x in cuts)})
    got = b"".join(d.decompress(blob[a:b]) for a, b in zip(cuts_in, cuts_in[1:]))
    assert got == data and d.eof and d.unused_data == b""


def test_decompressor_fed_one_byte_at_a_time():
    blob = ruxfile.compress(DATA, 1, 2048)
    d = ruxfile.Decompressor()
    out = []
    for i in range(len(blob)):
        assert not d.eof and d.needs_input
        out.append(d.decompress(blob[i:i + 1]))
    assert b"".join(out) == DATA
    assert d.eof and not d.needs_input and d.unused_data == b""
    # Each chunk comes out whole, at the byte that completes its record.
    assert [len(part) for part in out if part] == [2048] * (len(DATA) // 2048) + [len(DATA) % 2048]
    with pytest.raises(EOFError):
        d.decompress(b"")


@pytest.mark.parametrize("max_length", [0, 1, 100, 2048, 5000])
def test_decompressor_with_max_length(max_length):
    blob = ruxfile.compress(DATA, 9, 2048)
    d = ruxfile.Decompressor()
    out = [d.decompress(blob, max_length)]
    assert not d.needs_input  # everything is here: no more input is wanted
    calls = 0
    while not d.eof:
        assert not d.needs_input
        out.append(d.decompress(b"", max_length if max_length else 4096))
        calls += 1
        assert calls < 10 * len(DATA)
    assert all(len(part) <= max(max_length, 4096 * (i > 0)) for i, part in enumerate(out))
    assert b"".join(out) == DATA


def test_decompressor_loop_that_reads_only_when_asked():
    # The loop of the standard library's documentation: read input only while
    # needs_input, stop at eof; any piece size, any output limit.
    blob = ruxfile.compress(DATA, 1, 1500)
    for piece, limit in [(1, 7), (700, 1500), (5000, 1), (len(blob), 3000)]:
        source = iter(pieces(blob, piece))
        d = ruxfile.Decompressor()
        out = []
        while not d.eof:
            chunk = next(source) if d.needs_input else b""
            out.append(d.decompress(chunk, limit))
            assert len(out[-1]) <= limit
        assert b"".join(out) == DATA and next(source, None) is None


def test_decompressor_stops_at_the_end_of_one_container():
    first, second = ruxfile.compress(DATA[:5000], 1, 512), ruxfile.compress(b"second", 9)
    blob = first + second + b"trailing"
    d = ruxfile.Decompressor()
    assert d.decompress(blob) == DATA[:5000]
    assert d.eof and d.unused_data == second + b"trailing"
    d2, i = ruxfile.Decompressor(), 0
    while not d2.eof:  # the byte that completes the end record ends it
        d2.decompress(d.unused_data[i:i + 1])
        i += 1
    assert d.unused_data[i:] == b"trailing" and d2.unused_data == b""
    with pytest.raises(EOFError):
        d.decompress(b"x")
    # The end record is taken even when max_length stopped short of the data.
    d3 = ruxfile.Decompressor()
    assert d3.decompress(first, 5000) == DATA[:5000] and d3.eof


def damaged(blob, offset):
    out = bytearray(blob)
    out[offset] ^= 0x40
    return bytes(out)


CHUNK = 1024
GOOD = ruxfile.compress(DATA, 1, CHUNK)


def record_offsets(blob):
    """Where each record starts in a container."""
    offsets, pos = [], 16
    while blob[pos] != 0x45:
        offsets.append(pos)
        length = int.from_bytes(blob[pos + 1:pos + 5], "big")
        pos += 13 + 12 * length if blob[pos] == 0x49 else 9 + length  # 'I': a chunk count
    return offsets + [pos]


@pytest.mark.parametrize("where, message", [
    (lambda r: r[3] + 9 + 7, "chunk 3"),  # inside a frame
    (lambda r: r[3] + 6, "chunk 3"),  # the chunk's CRC
    (lambda r: r[3] + 3, "chunk 3"),  # the payload length
    (lambda r: r[3], "chunk 3"),  # the kind
    (lambda r: r[-2] + 5 + 12 * 2 + 3, "index"),  # an entry of the index
    (lambda r: r[-1] + 5, "end record"),  # the total length
    (lambda r: r[-1] + 11, "end record"),  # the content CRC
    (lambda r: 9, "header"),  # the level, caught by the header CRC
    (lambda r: 0, "not a rux container"),
])
def test_damage_raises_before_any_byte_of_the_damaged_chunk(where, message):
    offsets = record_offsets(GOOD)
    bad = damaged(GOOD, where(offsets))
    for max_length in (-1, 100):
        d = ruxfile.Decompressor()
        out = []
        with pytest.raises(ruxfile.Error, match=message):
            for i in range(len(bad)):
                out.append(d.decompress(bad[i:i + 1], max_length))
                while not d.needs_input and not d.eof:
                    out.append(d.decompress(b"", max_length))
        got = b"".join(out)
        assert DATA.startswith(got)
        if message == "chunk 3":
            assert len(got) == 3 * CHUNK  # chunks 0 to 2, nothing of chunk 3
        with pytest.raises(ruxfile.Error):  # the failure stays
            d.decompress(b"")
        assert not d.eof


def test_an_impossible_length_is_refused_without_waiting_for_the_payload():
    head = GOOD[:16]
    record = bytes([0x43]) + (2**32 - 1).to_bytes(4, "big") + bytes(4)
    d = ruxfile.Decompressor()
    d.decompress(head + record[:8])
    with pytest.raises(ruxfile.Error, match="bad payload length"):
        d.decompress(record[8:])


def test_decompressor_memory_stays_near_a_chunk():
    chunk = 64 << 10
    data = b"".join(b"%08d" % (i * 7919 % 10**8) for i in range(1 << 20))  # 8 MiB
    blob = ruxfile.compress(data, 1, chunk)
    tracemalloc.start()
    try:
        d = ruxfile.Decompressor()
        total = 0
        for start in range(0, len(blob), 100_000):
            piece = blob[start:start + 100_000]
            total += len(d.decompress(piece, 32 << 10))
            while not d.needs_input and not d.eof:
                total += len(d.decompress(b"", 32 << 10))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert d.eof and total == len(data)
    assert peak < 6 * chunk + 2 * 100_000, peak


@pytest.mark.parametrize("bad", ["5", 1.5, b"5"])
def test_a_refused_call_consumes_nothing(bad):
    blob = ruxfile.compress(DATA, 1, 1024)
    d = ruxfile.Decompressor()
    first = d.decompress(blob[:3000])
    with pytest.raises(TypeError):
        d.decompress(blob[3000:6000], bad)
    with pytest.raises(TypeError):
        d.decompress("text")
    rest = d.decompress(blob[3000:])  # the refused piece again, as a caller retries
    assert first + rest == DATA and d.eof and d.unused_data == b""


def test_truncation_seen_by_a_decompressor_is_only_missing_input():
    # A Decompressor cannot know that input ended; it says it needs more.
    blob = ruxfile.compress(DATA, 1, 1024)
    d = ruxfile.Decompressor()
    out = d.decompress(blob[:-1])
    assert DATA.startswith(out) and not d.eof and d.needs_input


def test_empty_input_is_truncation_as_for_the_peers():
    # bz2's file object raises EOFError at length 0, as for any truncation.
    with pytest.raises(EOFError):
        bz2.BZ2File(io.BytesIO(b"")).read(1)
    for read in (lambda: ruxfile.RuxFile(io.BytesIO(b"")).read(1),
                 lambda: ruxfile.decompress(b"")):
        with pytest.raises(ruxfile.TruncatedError, match="empty input") as info:
            read()
        assert isinstance(info.value, EOFError)
    # A Decompressor is not told where input ends: it waits for more, as bz2's does.
    d = ruxfile.Decompressor()
    assert d.decompress(b"") == b"" and d.needs_input and not d.eof


def test_the_parser_keeps_members_only_when_asked():
    blob = ruxfile.compress(b"one", 1, 2) + ruxfile.compress(b"", 9) + ruxfile.compress(b"x" * 9)
    for keep in (False, True):
        parser = _incremental.RecordParser(keep_members=keep)
        parser.feed(blob)
        while parser.next() is not None:
            pass
        parser.end_of_input()
        assert parser.containers == 3
        assert [(m.level, m.chunks, m.length) for m in parser.members] == (
            [(1, 2, 3), (9, 0, 0), (1, 1, 9)] if keep else [])
    assert [m.length for m in ruxfile.scan(io.BytesIO(blob))[0]] == [3, 0, 9]


@settings(max_examples=200, deadline=None)
@given(a=st.binary(max_size=64), n=st.sampled_from([1, 20, 4095, 4096, 4097, 70000]),
       seed=st.integers(0, 255))
def test_crc_of_a_concatenation_from_the_parts(a, n, seed):
    b = bytes((seed + 31 * i) & 0xFF for i in range(n))
    assert crc32_combine(zlib.crc32(a), zlib.crc32(b), n) == zlib.crc32(a + b)


@pytest.mark.parametrize("record, decode, message", [
    (fmt.encode_index(fmt.INDEX_ENTRY.pack(10, 20, 30))[:-1], fmt.decode_index,
     "index at 7: damaged .24 bytes for 1 chunks"),
    (b"X" + fmt.encode_index(b"")[1:], fmt.decode_index, "kind 0x58"),
    (fmt.encode_index(b"")[:-5] + b"\x00" * 5, fmt.decode_index, "record length 0"),
    (fmt.TABLE_HEAD.pack(fmt.KIND_TABLE, 1, 0, 0), fmt.decode_table_head, "reserved byte 0x01"),
    (fmt.TABLE_HEAD.pack(fmt.KIND_TABLE, 0, 65, 0), fmt.decode_table_head, "claims 65 runs"),
    (fmt.TABLE_COUNTS.pack(65, 0, 0, 0, fmt.table_size(65, 0)),
     lambda b, w: fmt.table_counts(b, w), "claims 65 runs"),
    (fmt.END.pack(fmt.KIND_INDEX, 0, 0), fmt.decode_end, "kind 0x49"),
])
def test_each_piece_has_one_decoder_that_names_the_piece(record, decode, message):
    with pytest.raises(ruxfile.Error, match=message):
        decode(record, "index at 7" if "index" in message else "piece at 7")


def test_the_decoders_read_what_the_encoders_write():
    entries = fmt.INDEX_ENTRY.pack(10, 20, 30) + fmt.INDEX_ENTRY.pack(1, 1, 7)
    assert fmt.decode_index(fmt.encode_index(entries), "") == [(10, 20, 30), (1, 1, 7)]
    check = fmt.ContentCheck()
    check.add(0x1234, 5)
    assert fmt.decode_end(fmt.encode_end(check), "") == (5, check.crc)
    table = fmt.ContainerTable([[(0, 0, 1), (40, 3, 0)]], 80, 3)
    record = fmt.encode_table(table, 200)
    assert fmt.decode_table_head(record, "") == (1, 2)
    got = fmt.decode_table(record, 200, "")
    assert got.runs == [fmt.Run(0, 0, 2, 1, 210, zlib.crc32(record[10:50]))]
    assert (got.offset, got.content) == (80, 3)


# A child that feeds one parser a million empty containers in pieces that cut
# them (the same two pieces over and over, so the input itself takes no
# memory) and prints its peak memory after the first 20,000 and at the end.
MILLION = """
import sys
from ruxfile import _format as fmt
from ruxfile._incremental import RecordParser

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))

count, keep = int(sys.argv[1]), sys.argv[2] == "keep"
one = fmt.encode_header(1, 1024) + fmt.encode_end(fmt.ContentCheck())
pieces = (one * 1000 + one[:13], one[13:] + one * 999)  # 2000 containers
parser = RecordParser(keep_members=keep)
for k in range(count // 1000):
    parser.feed(pieces[k % 2])
    while parser.next() is not None:
        pass
    if k == 19:
        before = peak()
parser.end_of_input()
print(parser.containers, before, peak())
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads VmHWM")
def test_the_parser_state_does_not_grow_with_the_containers_passed():
    def run(count, keep):
        out = subprocess.run([sys.executable, "-c", MILLION, str(count), keep],
                             capture_output=True, text=True, check=True).stdout.split()
        containers, before, after = map(int, out)
        assert containers == count
        return after - before  # KiB

    assert run(1_000_000, "drop") < 2048  # a byte per container would be 1 MB
    # The measure sees what is kept: a member per container, for a tenth as many.
    assert run(100_000, "keep") > 4096


# --- the record tuples: what namedtuple gives, without importing collections --------

def test_member_info_behaves_as_the_namedtuple_of_its_fields():
    import collections
    import copy
    import pickle

    from ruxfile._tuples import tuple_class

    fields = "offset size level chunk_size chunks stored length indexed"
    reference = collections.namedtuple("MemberInfo", fields, defaults=(False,))
    values = (0, 120, 9, 1 << 16, 3, 1, 70000, True)
    ours, theirs = ruxfile.MemberInfo(*values), reference(*values)
    assert ours == theirs == values and hash(ours) == hash(values)
    assert [getattr(ours, f) for f in ours._fields] == list(values) == list(ours)
    offset, size, *_, indexed = ours
    assert (offset, size, indexed, ours[2], ours[-2], ours[1:3]) == (0, 120, True, 9, 70000, (120, 9))
    assert ours._fields == theirs._fields and ours._field_defaults == theirs._field_defaults
    assert ours.__match_args__ == theirs.__match_args__
    assert repr(ours) == repr(theirs) == ("MemberInfo(offset=0, size=120, level=9, "
                                          "chunk_size=65536, chunks=3, stored=1, length=70000, indexed=True)")
    assert ours._asdict() == theirs._asdict()
    changed = ours._replace(level=1, indexed=False)
    assert type(changed) is ruxfile.MemberInfo and changed == theirs._replace(level=1, indexed=False)
    assert ours == values  # _replace made a new one
    made = ruxfile.MemberInfo._make(iter(values))
    assert type(made) is ruxfile.MemberInfo and made == ours
    by_keyword = ruxfile.MemberInfo(**dict(zip(ours._fields[:-1], values)))
    assert by_keyword == values[:-1] + (False,)  # the default of `indexed`
    assert ruxfile.MemberInfo(0, 120, 9, 1 << 16, 3, 1, length=70000) == by_keyword
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(ours, protocol))
        assert type(back) is ruxfile.MemberInfo and back == ours, protocol
    assert type(copy.deepcopy(ours)) is ruxfile.MemberInfo and copy.copy(ours) == ours
    assert not hasattr(ours, "__dict__")  # as small as the plain tuple
    # Field access and the type's own attributes are read-only.
    with pytest.raises(AttributeError):
        ours.level = 3
    # What the classes built by the helper alone say about themselves.
    Point = tuple_class("Point", "x, y", defaults=(0,))
    assert Point.__module__ == __name__ and Point.__name__ == "Point" and Point(1) == (1, 0)
    match Point(3, 4):
        case Point(x, y=yy):
            assert (x, yy) == (3, 4)


def _error(call):
    try:
        call()
    except Exception as exc:
        return type(exc)
    return None


@pytest.mark.parametrize("call", [
    lambda t: t(1),  # too few
    lambda t: t(1, 2, 3, 4),  # too many
    lambda t: t(1, 2, x=1),  # twice
    lambda t: t(1, 2, w=1),  # unknown
    lambda t: t(y=2),  # missing the first
    lambda t: t._make([1]),
    lambda t: t._make([1, 2, 3, 4]),
    lambda t: t(1, 2)._replace(w=1),
    lambda t: t(1, 2)._replace(x=1, w=1),
])
def test_tuple_classes_refuse_what_namedtuple_refuses(call):
    import collections

    from ruxfile._tuples import tuple_class

    ours, theirs = tuple_class("T", "x y z", defaults=(9,)), collections.namedtuple(
        "T", "x y z", defaults=(9,))
    assert _error(lambda: call(ours)) is _error(lambda: call(theirs)) is not None


@pytest.mark.parametrize("names, defaults", [
    ("x x", ()), ("x _y", ()), ("x 1y", ()), ("x y", (1, 2, 3)),
])
def test_tuple_classes_refuse_bad_definitions(names, defaults):
    from ruxfile._tuples import tuple_class

    with pytest.raises((ValueError, TypeError)):
        tuple_class("T", names, defaults=defaults)


IMPORTED = """if True:
    import sys
    before = set(sys.modules)
    from ruxfile.__main__ import main
    import ruxfile
    ruxfile.decompress(ruxfile.compress(b"x" * 5000, 1, 1000))
    failed = []
    for line in sys.argv[1:]:
        try:
            status = main(line.split())
        except SystemExit as exc:  # -V
            status = exc.code
        if status:
            failed.append(line)
    sys.stdout.flush()
    print(" ".join(sorted(set(sys.modules) - before)), file=sys.stderr)
    sys.exit(f"failed: {failed}" if failed else 0)
"""


@pytest.mark.parametrize("lines, unwanted", [
    (["-V", "-c f", "-kf f", "-t f.rux", "-dc f.rux", "-dkf f.rux"], {"collections", "typing"}),
    # Listing loads the chunk map, whose arrays register with collections.abc.
    (["-l f.rux", "-lv f.rux"], {"typing", "re"}),
])
def test_compressing_and_decompressing_import_neither_collections_nor_typing(
        tmp_path, lines, unwanted):
    (tmp_path / "f").write_bytes(b"data\n" * 1000)
    ruxfile.compress_file(tmp_path / "f", tmp_path / "f.rux")
    r = subprocess.run([sys.executable, "-c", IMPORTED, *lines], cwd=tmp_path,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    loaded = set(r.stderr.splitlines()[-1].split())
    assert "ruxfile._incremental" in loaded, loaded
    assert not unwanted & loaded, unwanted & loaded
