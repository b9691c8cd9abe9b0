"""Tests of the ruxfile container format and its file objects."""

import hashlib
import io
import os
import random
import re
import struct
import subprocess
import sys
import tracemalloc

import pytest
from samples import Pipe

import rux
import ruxfile
from ruxfile import _format, _index
from ruxfile._incremental import ChunkEncoder

CS = 1024  # small chunks, so that a few kilobytes make many of them
# For child processes: the installed module and package, wherever they are.
CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(
    [os.path.dirname(rux.__file__), os.path.dirname(os.path.dirname(ruxfile.__file__))]))


def make_data(n, seed=0):
    """Text-like runs mixed with random stretches, so that chunks both shrink and do not."""
    rng = random.Random(seed)
    words = [b"lorem", b"ipsum", b"dolor", b"sit", b"amet", b"\n", b"chunk", b"rux"]
    out = bytearray()
    while len(out) < n:
        if rng.random() < 0.3:
            out += rng.randbytes(rng.randrange(1, 2 * CS))
        else:
            out += b" ".join(rng.choice(words) for _ in range(rng.randrange(1, 400)))
    return bytes(out[:n])


def walk(blob, start=0):
    """Independent reading of the documented layout: a list of (kind, offset, size)
    for the header, every record, the index record (if any) and the end record of
    the container at `start`."""
    parts = [("H", start, 16)]
    pos = start + 16
    while blob[pos] != 0x45:
        length = struct.unpack_from(">I", blob, pos + 1)[0]
        size = 13 + 12 * length if blob[pos] == 0x49 else 9 + length  # 'I': a chunk count
        parts.append((chr(blob[pos]), pos, size))
        pos += size
    parts.append(("E", pos, 13))
    return parts


def header_with(blob, **fields):
    """The container with some header fields replaced and its header CRC made right again."""
    names = ["magic", "version", "flags", "level", "reserved", "chunk_size"]
    values = dict(zip(names, struct.unpack_from(">4sBBBBI", blob)))
    values.update(fields)
    head = struct.pack(">4sBBBBI", *(values[n] for n in names))
    return head + struct.pack(">I", rux.crc32(head) & 0xFFFFFFFF) + blob[16:]


def read_all(blob, threads=1, step=None):
    with ruxfile.open(io.BytesIO(blob), "rb", threads=threads) as f:
        if step is None:
            return f.read()
        parts = []
        while True:
            part = f.read(step)
            if not part:
                return b"".join(parts)
            parts.append(part)


# --- round trips and format --------------------------------------------------------------

SIZES = [0, 1, CS - 1, CS, CS + 1, 5 * CS + 7]


@pytest.mark.parametrize("level", [1, 9])
@pytest.mark.parametrize("size", SIZES)
def test_round_trip_same_bytes_for_any_thread_count(size, level):
    data = make_data(size, seed=size)
    blobs = {t: ruxfile.compress(data, level, CS, t) for t in (1, 2, 4)}
    assert blobs[1] == blobs[2] == blobs[4]
    for t in (1, 2, 4):
        assert ruxfile.decompress(blobs[1], t) == data


def test_layout_fields_and_end_record_checksum():
    # The empty container as docs/format.md shows it: an index of no chunks.
    assert ruxfile.compress(b"") == bytes.fromhex("8a525558 02010100 00100000 7468f775"
                                                  "49 00000000 93c1cd25 0000000d 45"
                                                  + "00" * 12)
    data = make_data(6 * CS + 100, seed=3)
    for level in (1, 9):
        blob = ruxfile.compress(data, level, CS)
        magic, version, flags, lvl, reserved, cs = struct.unpack_from(">4sBBBBI", blob)
        assert (magic, version, flags, lvl, reserved, cs) == (ruxfile.MAGIC, 2, 1, level, 0, CS)
        assert struct.unpack_from(">I", blob, 12)[0] == rux.crc32(blob[:12]) & 0xFFFFFFFF
        parts = walk(blob)
        assert parts[-1][1] + 13 == len(blob)
        kind, total, crc = struct.unpack_from(">BQI", blob, parts[-1][1])
        assert (total, crc) == (len(data), rux.crc32(data) & 0xFFFFFFFF)
        content = bytearray()
        entries = []
        for kind, off, size in parts[1:-2]:
            length, chunk_crc = struct.unpack_from(">II", blob, off + 1)
            payload = blob[off + 9: off + size]
            chunk = rux.decompress(payload) if kind == "C" else payload
            assert kind in "CS" and chunk_crc == rux.crc32(chunk) & 0xFFFFFFFF
            if kind == "C":
                assert payload[0] == (0xF0 if level == 1 else 0xF1) and len(payload) < len(chunk)
            entries.append((length, len(chunk), chunk_crc))
            content += chunk
        assert bytes(content) == data
        assert [p[0] for p in parts[1:-1]].count("S") > 0  # random stretches stay raw
        assert [p[0] for p in parts[1:-1]].count("C") > 0
        # The index: kind 'I', the count, an entry per chunk, its check, its length.
        kind, off, size = parts[-2]
        index = blob[off:off + size]
        assert kind == "I" and struct.unpack_from(">I", index, 1)[0] == len(entries)
        assert list(struct.iter_unpack(">III", index[5:-8])) == entries
        assert struct.unpack(">II", index[-8:]) == (rux.crc32(index[:-8]) & 0xFFFFFFFF, size)


def test_concatenated_containers_and_append_mode(tmp_path):
    a, b = make_data(3 * CS + 5, seed=1), make_data(2000, seed=2)
    blob = ruxfile.compress(a, 1, CS) + ruxfile.compress(b"", 9) + ruxfile.compress(b, 9, 4096)
    for t in (1, 3):
        assert ruxfile.decompress(blob, t) == a + b
    path = tmp_path / "x.rux"
    with ruxfile.open(path, "wb", chunk_size=CS) as f:
        f.write(a)
    with ruxfile.open(path, "ab", level=9) as f:
        f.write(b)
    assert ruxfile.decompress(path.read_bytes()) == a + b
    with pytest.raises(FileExistsError):
        ruxfile.open(path, "xb")
    members, size = ruxfile.scan(io.BytesIO(path.read_bytes()))
    assert size == path.stat().st_size
    assert [(m.level, m.chunk_size, m.length) for m in members] == [
        (1, CS, len(a)), (9, ruxfile.DEFAULT_CHUNK_SIZE, len(b))]


def test_writes_in_any_pieces_give_the_same_container():
    data = make_data(7 * CS + 3, seed=5)
    expected = ruxfile.compress(data, 1, CS)
    for pieces in ([1] * 50, [7, CS - 7, CS + 3, 2 * CS], [3 * CS + 1]):
        out = io.BytesIO()
        with ruxfile.open(out, "wb", chunk_size=CS, threads=2) as f:
            pos = 0
            kinds = [bytes, bytearray, memoryview]
            for i, n in enumerate(pieces * 100):
                if pos >= len(data):
                    break
                assert f.write(kinds[i % 3](data[pos:pos + n])) == len(data[pos:pos + n])
                pos += n
                assert f.tell() == min(pos, len(data))
            f.write(data[pos:])
        assert out.getvalue() == expected
        assert not out.closed  # a file object passed in stays open


def test_reading_interfaces():
    data = make_data(5 * CS + 333, seed=7)
    blob = ruxfile.compress(data, 1, CS)
    for t in (1, 2):
        for step in (1, 100, CS, 3 * CS + 1):
            assert read_all(blob, t, step) == data
        with ruxfile.open(io.BytesIO(blob), threads=t) as f:
            assert list(f) == io.BytesIO(data).readlines()
        with ruxfile.open(io.BytesIO(blob), threads=t) as f:
            assert f.peek()[:10] == data[:10] and f.tell() == 0
            assert f.readline(3) == data[:3]
            chunk = f.read1()
            assert 0 < len(chunk) <= CS and chunk == data[3:3 + len(chunk)]
            buf = bytearray(2 * CS)
            n = f.readinto(buf)
            start = 3 + len(chunk)
            assert buf[:n] == data[start:start + n] and n == len(buf)
            assert f.read() == data[start + n:] and f.read() == b"" and f.read1() == b""


@pytest.mark.parametrize("moves", [
    [(100, 0), (3 * CS + 5, 0), (10, 0), (-25, 1), (0, 2), (-7, 2), (1 << 30, 0), (5, 0)],
    [(0, 2), (0, 0), (2 * CS, 1), (-2 * CS, 1)],
])
def test_seek_and_tell(moves):
    data = make_data(4 * CS + 11, seed=9)
    blob = ruxfile.compress(data, 9, CS)
    with ruxfile.open(io.BytesIO(blob), threads=2) as f:
        for offset, whence in moves:
            target = min([offset, f.tell() + offset, len(data) + offset][whence], len(data))
            assert f.seek(offset, whence) == target == f.tell()
            assert f.read(20) == data[target:target + 20]
        for offset, whence in [(-1, 0), (-(1 << 40), 1), (-(1 << 40), 2)]:  # before the start
            assert f.seek(offset, whence) == 0 == f.tell() and f.read(7) == data[:7]


def test_backward_seek_needs_a_seekable_input():
    data = make_data(3 * CS, seed=4)
    blob = ruxfile.compress(data, 1, CS)

    class Pipe(io.RawIOBase):
        def __init__(self):
            self.src = io.BytesIO(blob)

        def readable(self):
            return True

        def readinto(self, b):
            return self.src.readinto(b)

    with ruxfile.open(Pipe()) as f:
        assert not f.seekable()  # and yet it moves forward
        assert f.seek(CS + 10) == CS + 10 and f.read(5) == data[CS + 10:CS + 15]
        assert f.seek(3, io.SEEK_CUR) == CS + 18 and f.read(2) == data[CS + 18:CS + 20]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
    with ruxfile.open(Pipe()) as f:
        assert f.seek(0, io.SEEK_END) == len(data) and f.read() == b""
        with pytest.raises(io.UnsupportedOperation):
            f.seek(-10, io.SEEK_END)
    with ruxfile.open(io.BytesIO(blob)) as f:
        assert f.seekable()


# --- seeking through the index -------------------------------------------------------------

def unindexed(data, level=1, chunk_size=CS):
    """A container as writers before the index wrote it (version 1)."""
    enc = ChunkEncoder(level, chunk_size, indexed=False)
    return b"".join([enc.header()] + enc.encode(data) + enc.finish())


def flushed(data, cuts, chunk_size=CS):
    """`data` written through RuxFile with a flush() at each of `cuts`: short chunks inside."""
    out = io.BytesIO()
    with ruxfile.open(out, "wb", chunk_size=chunk_size) as f:
        done = 0
        for cut in cuts:
            f.write(data[done:cut])
            f.flush()
            done = cut
        f.write(data[done:])
    return out.getvalue()


def appended(pieces, tmp_path):
    """One file written by 'wb' then 'ab' for each later piece."""
    path = tmp_path / "appended.rux"
    for i, piece in enumerate(pieces):
        with ruxfile.open(path, "ab" if i else "wb", chunk_size=CS) as f:
            f.write(piece)
    return path.read_bytes()


def through_a_pipe(data):
    """The container written to a pipe, read back from the other end."""
    r, w = os.pipe()
    got = []
    with open(r, "rb") as reader:
        import threading
        drain = threading.Thread(target=lambda: got.append(reader.read()))
        drain.start()
        with open(w, "wb") as out, ruxfile.open(out, "wb", chunk_size=CS) as f:
            assert not out.seekable()
            f.write(data)
        drain.join()
    return got[0]


SEEK_DATA = make_data(40 * CS + 333, seed=41)
V1_12 = os.path.join(os.path.dirname(__file__), "data", "written_by_1.12.rux")


def seek_files(tmp_path):
    d = SEEK_DATA
    half = len(d) // 2
    old = open(V1_12, "rb").read()
    return {
        "indexed": (ruxfile.compress(d, 1, CS), d),
        "unindexed": (unindexed(d), d),
        "flushed": (flushed(d, [1, 2, CS + 7, 5 * CS, 5 * CS + 1, half]), d),
        "appended": (appended([d[:half], b"", d[half:]], tmp_path), d),
        "mixed": (unindexed(d[:100], 9, 64) + ruxfile.compress(b"") + ruxfile.compress(d[100:], 9, CS), d),
        "pipe": (through_a_pipe(d), d),
        "written by 1.12": (old, ruxfile.decompress(old)),
    }


SEEKS = [  # (offset, whence, bytes to read)
    (0, 2, 10), (-1, 2, 10), (-4096, 2, 4096), (100, 0, 50), (CS - 1, 0, 2), (CS, 0, CS),
    (17 * CS + 5, 0, 3 * CS), (-5 * CS, 1, 10), (0, 1, 7), (3, 1, 1), (-3, 1, -1),
    (1 << 40, 0, 5), (-(1 << 40), 1, 5), (0, 0, -1), (10 * CS, 0, 1),
]


@pytest.mark.parametrize("threads", [1, 3])
def test_seek_tell_and_read_match_plain_bytes_on_every_kind_of_file(tmp_path, threads):
    for name, (blob, data) in seek_files(tmp_path).items():
        plain = io.BytesIO(data)
        with ruxfile.open(io.BytesIO(blob), threads=threads) as f:
            for offset, whence, n in SEEKS:
                want = plain.seek(max(0, [0, plain.tell(), len(data)][whence] + offset))
                want = min(want, len(data))
                plain.seek(want)
                assert (name, f.seek(offset, whence)) == (name, want)
                assert (name, f.read(n)) == (name, plain.read(n))
                assert f.tell() == plain.tell()


def test_the_writers_all_index_their_containers(tmp_path):
    d = SEEK_DATA
    files = seek_files(tmp_path)
    assert files["pipe"][0] == files["indexed"][0] == ruxfile.compress(d, 1, CS)
    c = ruxfile.Compressor(1, CS)
    assert c.compress(d) + c.flush() == files["indexed"][0]
    src, dst = tmp_path / "plain", tmp_path / "plain.rux"
    src.write_bytes(d)
    ruxfile.compress_file(src, dst, 1, CS)
    assert dst.read_bytes() == files["indexed"][0]
    for name in ("indexed", "flushed", "appended", "pipe"):
        members, _ = ruxfile.scan(io.BytesIO(files[name][0]))
        assert all(m.indexed for m in members), name
    # Flushing ends chunks where it was called; the index lists their lengths.
    cmap = _index.locate(io.BytesIO(files["flushed"][0]))
    assert cmap.starts[:7] == [0, 1, 2, 2 + CS, CS + 7, 2 * CS + 7, 3 * CS + 7]
    assert cmap.kinds[0] is None  # taken from the index, not from the records


class CountingFile(io.BytesIO):
    """A file that counts the reads made of it and the bytes they return."""

    reads = bytes_read = 0

    def read(self, n=-1):
        data = super().read(n)
        self.reads += 1
        self.bytes_read += len(data)
        return data

    readinto = None  # every read goes through read()


@pytest.mark.parametrize("indexed", [True, False], ids=["indexed", "unindexed"])
def test_a_seek_into_ten_thousand_chunks_reads_little_and_decodes_one_chunk(indexed, monkeypatch):
    data = make_data(10_000 * 64, seed=7)
    blob = ruxfile.compress(data, 1, 64) if indexed else unindexed(data, 1, 64)
    decoded = []
    real = rux.decompress
    monkeypatch.setattr(rux, "decompress", lambda *a: decoded.append(1) or real(*a))
    target = len(data) * 9 // 10
    f = CountingFile(blob)
    with ruxfile.open(f) as r:
        assert r.seek(0, io.SEEK_END) == len(data)
        seek_reads = f.reads
        assert r.seek(target) == target and r.read(100) == data[target:target + 100]
    chunks_read = len(range(target // 64, (target + 99) // 64 + 1))
    assert len(decoded) <= chunks_read  # stored chunks are not decoded at all
    if indexed:
        # The file's end, the rest of the index, the header; then one read per chunk.
        assert seek_reads <= 3
        assert f.reads <= 3 + chunks_read
        assert f.bytes_read < 4096 + 12 * 10_000 + 16 + 2 * chunks_read * (9 + 64)
    else:
        # The file's end, then every record header, 14 bytes at most, and no payload.
        assert seek_reads <= 1 + 10_000 + 2
        assert f.bytes_read <= 4096 + 16 + 14 * 10_001 + chunks_read * (9 + 64)


def test_seek_through_the_indexes_of_appended_containers_reads_each_once(tmp_path):
    pieces = [make_data(100 * 64, seed=s) for s in range(4)]
    path = tmp_path / "four.rux"
    for i, piece in enumerate(pieces):
        with ruxfile.open(path, "ab" if i else "wb", chunk_size=64) as f:
            f.write(piece)
    f = CountingFile(path.read_bytes())
    with ruxfile.open(f) as r:
        assert r.seek(-10, io.SEEK_END) == 4 * 6400 - 10 and r.read() == pieces[3][-10:]
        assert f.reads <= 3 * 4 + 1  # per container: its end, its index, its header
        assert r.seek(6400 + 5) and r.read(3) == pieces[1][5:8]


def index_region(blob):
    """Offsets of the index record and end record at the end of a one-container blob."""
    count = int.from_bytes(blob[-17:-13], "big")
    return range(len(blob) - 13 - count, len(blob))


def test_no_flipped_byte_makes_a_seek_return_wrong_data():
    """Every byte of a small indexed file flipped in turn (the index and end record
    with every bit): a seek and read either give the written bytes or raise."""
    data = make_data(6 * CS + 50, seed=5)
    blob = ruxfile.compress(data, 1, CS)
    targets = [(0, 2, 1), (-1, 2, 1), (3 * CS + 9, 0, CS), (0, 0, -1), (5 * CS, 0, -1)]
    cases = [(i, 0x01) for i in range(len(blob))]
    cases += [(i, 1 << bit) for i in index_region(blob) for bit in range(1, 8)]
    refused = 0
    for i, mask in cases:
        bad = bytearray(blob)
        bad[i] ^= mask
        for offset, whence, n in targets:
            try:
                with ruxfile.open(io.BytesIO(bytes(bad))) as f:
                    pos = f.seek(offset, whence)
                    got = f.read(n)
            except ruxfile.Error:
                refused += 1
                continue
            assert pos == max(0, [0, 0, len(data)][whence] + offset), (i, mask)
            assert got == data[pos:pos + n if n >= 0 else None], (i, mask, offset)
    assert refused  # the damage is found, not only stepped around


def test_a_record_that_disagrees_with_a_consistent_index_sends_the_reader_to_the_records():
    data = make_data(6 * CS, seed=6)
    blob = ruxfile.compress(data, 1, CS)
    # Swap the entries' payload lengths of two chunks and make the index check right
    # again: the index still adds up, but chunk 2 is not where it says.
    count = 6
    start = len(blob) - 13 - _format.index_size(count)
    entries = list(struct.iter_unpack(">III", blob[start + 5:start + 5 + 12 * count]))
    (p1, s1, c1), (p2, s2, c2) = entries[1], entries[2]
    entries[1], entries[2] = (p2, s1, c1), (p1, s2, c2)
    index = _format.encode_index(b"".join(struct.pack(">III", *e) for e in entries))
    bad = blob[:start] + index + blob[-13:]
    assert p1 != p2 and len(bad) == len(blob)
    with ruxfile.open(io.BytesIO(bad)) as f:
        f.seek(2 * CS + 3)
        with pytest.raises(ruxfile.Error, match="index at offset .*: damaged"):
            f.read(10)


def test_an_unfinished_file_still_seeks_forward_and_reports_the_missing_end():
    data = make_data(8 * CS, seed=8)
    blob = ruxfile.compress(data, 1, CS)
    for cut in (blob[:-13], blob[:-40], blob[:len(blob) // 2]):
        with ruxfile.open(io.BytesIO(cut)) as f:
            f.seek(CS + 1)
            assert f.read(5) == data[CS + 1:CS + 6]
            with pytest.raises(ruxfile.TruncatedError):
                f.seek(0, io.SEEK_END)


@pytest.mark.parametrize("threads", [1, 4])
def test_memory_stays_within_a_few_chunks(threads):
    """Neither the writer nor the reader runs ahead by more than its queue of chunks."""
    data = make_data(60 * CS, seed=11)

    class Sink(io.RawIOBase):
        def __init__(self):
            self.out = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.out += b
            return len(b)

    sink = Sink()
    with ruxfile.open(sink, "wb", chunk_size=CS, threads=threads) as f:
        for i in range(0, len(data), CS):
            f.write(data[i:i + CS])
            records = len(walk(bytes(sink.out) + b"\x45" * 13)) - 2
            assert (i // CS + 1) - records <= 2 * threads
    blob = bytes(sink.out)

    class Source(io.BytesIO):
        def read(self, n=-1):
            assert n >= 0  # the reader never asks for "everything"
            return super().read(n)

    src = Source(blob)
    with ruxfile.open(src, threads=threads) as f:
        f.read(1)
        assert src.tell() <= 16 + (2 * threads + 2) * (9 + 5 + CS + CS // 64 + 19)


def test_bad_arguments():
    cases = [
        (dict(mode="rbt"), ValueError), (dict(mode="r+b"), ValueError),
        (dict(level=0), ValueError), (dict(level=10), ValueError), (dict(level="9"), TypeError),
        (dict(chunk_size=0), ValueError), (dict(chunk_size=ruxfile.MAX_CHUNK_SIZE + 1), ValueError),
        (dict(threads=-1), ValueError),
    ]
    for kwargs, exc in cases:
        with pytest.raises(exc):
            ruxfile.open(io.BytesIO(), **{"mode": "wb", **kwargs})
    with pytest.raises(TypeError):
        ruxfile.open(12.5, "rb")
    f = ruxfile.open(io.BytesIO(), "wb")
    with pytest.raises(io.UnsupportedOperation):
        f.read()
    f.close()
    with pytest.raises(ValueError):
        f.write(b"x")
    assert issubclass(ruxfile.Error, OSError) and issubclass(ruxfile.Error, ValueError)


# --- damage ------------------------------------------------------------------------------

BASE = make_data(5 * CS + 200, seed=21)
BLOB = ruxfile.compress(BASE, 1, CS)
PARTS = walk(BLOB)
FRAMES = [p for p in PARTS if p[0] == "C"]
STORED = [p for p in PARTS if p[0] == "S"]
END = PARTS[-1][1]


def flip(blob, pos, mask=0x01):
    b = bytearray(blob)
    b[pos] ^= mask
    return bytes(b)


def put(blob, pos, fmt, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, pos, value)
    return bytes(b)


def swap_records(blob, i, j):
    (_, a, la), (_, b, lb) = PARTS[i], PARTS[j]
    return blob[:a] + blob[b:b + lb] + blob[a + la:b] + blob[a:a + la] + blob[b + lb:]


_F0 = FRAMES[0][1]
_FI = PARTS.index(FRAMES[0]) - 1  # its chunk number
DAMAGE = [
    ("bad magic", flip(BLOB, 0), r"bad magic"),
    ("unknown version", header_with(BLOB, version=4),
     r"unsupported container format version 4 \(this reader knows versions 1 to 3\)"),
    ("version 2 without its flag", header_with(BLOB, flags=0), r"unsupported container flags"),
    ("version 1 with the flag", header_with(BLOB, version=1), r"unsupported container flags"),
    ("header checksum", flip(BLOB, 9), r"header damaged"),
    ("unknown flags", header_with(BLOB, flags=5), r"unsupported container flags"),
    ("table flag without a table", header_with(BLOB, flags=3), r"container's table is missing"),
    ("bad level", header_with(BLOB, level=0), r"bad level 0"),
    ("hostile chunk size", header_with(BLOB, chunk_size=1 << 31), r"chunk size 2147483648"),
    ("byte in a frame", flip(BLOB, _F0 + 9 + FRAMES[0][2] // 2 - 4, 0x40),
     rf"chunk {_FI} at offset {_F0}: (compressed data damaged|checksum mismatch)"),
    ("frame method byte", flip(BLOB, _F0 + 9, 0x04), rf"chunk {_FI} .*bad frame header"),
    ("frame claims too much", put(BLOB, _F0 + 10, ">I", CS + 1),
     rf"chunk {_FI} .*bad frame header"),
    ("byte in a stored chunk", flip(BLOB, STORED[0][1] + 9 + 100),
     rf"chunk {PARTS.index(STORED[0]) - 1} .*checksum mismatch"),
    ("chunk checksum", flip(BLOB, _F0 + 5), rf"chunk {_FI} .*checksum mismatch"),
    ("length too large", put(BLOB, _F0 + 1, ">I", (5 + CS + CS // 64 + 19) + 1),
     rf"chunk {_FI} .*bad payload length"),
    ("length 2**32-1", put(BLOB, _F0 + 1, ">I", 0xFFFFFFFF), rf"chunk {_FI} .*bad payload length"),
    ("stored length above chunk size", put(BLOB, STORED[0][1] + 1, ">I", CS + 1),
     r"bad payload length"),
    ("length one short", put(BLOB, _F0 + 1, ">I", FRAMES[0][2] - 10), rf"chunk {_FI} "),
    # A writer stores a chunk raw unless its frame is shorter: no 'C' payload reaches CS.
    ("frame as long as a chunk", put(BLOB, _F0 + 1, ">I", CS), rf"chunk {_FI} .*bad payload length"),
    ("record kind", put(BLOB, PARTS[2][1], ">B", 0x00), r"chunk 1 .*unknown record kind 0x00"),
    ("end total", flip(BLOB, END + 8), r"end record .*content length"),
    ("end checksum", flip(BLOB, END + 12), r"end record .*content checksum mismatch"),
    ("reordered chunks", swap_records(BLOB, 1, 3), r"index at offset \d+: .*chunks reordered"),
    ("dropped chunk", BLOB[:PARTS[2][1]] + BLOB[PARTS[3][1]:],
     r"index at offset \d+: .*chunks missing"),
    ("index entry", flip(BLOB, PARTS[-2][1] + 5 + 12 + 2), r"index at offset \d+: damaged"),
    ("index check", flip(BLOB, END - 5), r"index at offset \d+: damaged \(checksum"),
    ("index length", flip(BLOB, END - 1), r"index at offset \d+: damaged \(record length"),
    ("index missing", BLOB[:PARTS[-2][1]] + BLOB[END:], r"end record .*index is missing"),
    ("trailing garbage", BLOB + b"garbage!" * 3, rf"trailing garbage .*offset {len(BLOB)}"),
    ("trailing zero byte", BLOB + b"\0", r"trailing garbage"),
    ("damaged second container", BLOB + flip(BLOB, _F0 + 5),
     rf"^container 2, chunk {_FI} at offset {len(BLOB) + _F0}: checksum mismatch"),
    ("damaged third end record", BLOB + BLOB + flip(BLOB, END + 12),
     rf"^container 3, end record at offset {2 * len(BLOB) + END}: content checksum"),
    ("damaged second header", BLOB + flip(BLOB, 9), rf"^container 2 at offset {len(BLOB)}: "
     r"header damaged"),
    ("not a container", b"hello world, this is plain text", r"not a rux container"),
]

BOUNDARIES = sorted({0, 2, 4, 15} | {
    off + d for kind, off, size in PARTS[1:] for d in (0, 1, 5, 9, size // 2, size - 1)
    if 0 < off + d < len(BLOB)})
DAMAGE += [(f"truncated at {n}", BLOB[:n], r"truncated|empty input") for n in BOUNDARIES]
DAMAGE += [("truncated second container", BLOB + BLOB[:20], r"truncated")]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("name,blob,message", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damage_is_reported(name, blob, message, threads):
    assert blob != BLOB
    got = bytearray()
    with pytest.raises(ruxfile.Error, match=message):
        with ruxfile.open(io.BytesIO(blob), threads=threads) as f:
            while True:
                part = f.read(CS // 3)
                if not part:
                    break
                got += part
    if name not in ("reordered chunks", "dropped chunk"):
        # Whatever came out before the error is true content: each chunk is checked
        # before it is handed out. (A missing or moved chunk shows only at the end.)
        assert bytes(got) == (BASE * 3)[:len(got)]
    with pytest.raises(ruxfile.Error, match=message):
        ruxfile.decompress(blob, threads)


def truncations():
    """Every prefix of two containers that ends inside a piece worth telling apart."""
    blob = BLOB + ruxfile.compress(BASE[:3000], 9, CS)
    parts = walk(blob) + walk(blob, len(BLOB))
    cuts = {0, 7, len(BLOB) + 3} | {off + d for _, off, size in parts
                                    for d in (1, 4, 5, 8, 9, 10, 14, size - 1) if d < size}
    return [blob[:n] for n in sorted(cuts) if n < len(blob)]


@pytest.mark.parametrize("skip_by_seek", [True, False])
def test_reader_and_scan_report_a_truncation_alike(skip_by_seek):
    """One fault, one message: the reader (rux -t) and scan (rux -l) name the same
    piece at the same offset, whether scan seeks over payloads or reads them."""
    for blob in truncations():
        with pytest.raises(ruxfile.Error) as by_reader:
            ruxfile.decompress(blob)
        src = io.BytesIO(blob) if skip_by_seek else Pipe(blob)
        with pytest.raises(ruxfile.Error) as by_scan:
            ruxfile.scan(src)
        assert str(by_scan.value) == str(by_reader.value), len(blob)
        if blob:
            assert isinstance(by_reader.value, (ruxfile.TruncatedError, EOFError))
        if len(blob) > len(BLOB) + 16:
            assert "container 2" in str(by_reader.value)
    # The same for every damage to the structure. (Damaged chunk data, which
    # only decoding finds, shows to scan later or not at all.)
    seen = 0
    for name, blob, _ in DAMAGE:
        try:
            ruxfile.scan(io.BytesIO(blob) if skip_by_seek else Pipe(blob))
        except ruxfile.Error as exc:
            with pytest.raises(ruxfile.Error) as by_reader:
                ruxfile.decompress(blob)
            if re.search(r"compressed data damaged|checksum mismatch \(data", str(by_reader.value)):
                continue
            seen += 1
            assert str(by_reader.value) == str(exc), name
    assert seen > 20



def test_scan_checks_structure_without_decoding():
    members, size = ruxfile.scan(io.BytesIO(BLOB))
    assert size == len(BLOB) and members[0].chunks == len(PARTS) - 3  # header, index, end
    assert members[0].stored == len(STORED) and members[0].length == len(BASE)
    for blob, message in [(BLOB[:-1], "truncated"), (flip(BLOB, END + 12), "checksum"),
                          (BLOB + b"x", "trailing garbage")]:
        with pytest.raises(ruxfile.Error, match=message):
            ruxfile.scan(io.BytesIO(blob))


def test_hostile_length_is_refused_before_allocating(tmp_path):
    path = tmp_path / "hostile.rux"
    path.write_bytes(header_with(BLOB, chunk_size=ruxfile.MAX_CHUNK_SIZE)[:_F0 + 1]
                     + struct.pack(">I", 0x7FFFFFFF) + BLOB[_F0 + 5:])
    tracemalloc.start()
    try:
        with pytest.raises(ruxfile.Error, match="bad payload length 2147483647"):
            ruxfile.decompress_file(path, tmp_path / "out")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 16 << 20


# --- flush --------------------------------------------------------------------------------

@pytest.mark.parametrize("threads", [1, 3])
def test_flush_makes_everything_written_so_far_readable(tmp_path, threads):
    path = tmp_path / "f.rux"
    data = make_data(5 * CS, seed=41)
    with ruxfile.open(path, "wb", chunk_size=CS, threads=threads) as f:
        f.write(b"hello\n")
        f.flush()
        # Another reader of the file, while it is open, sees what was written.
        d = ruxfile.Decompressor()
        assert d.decompress(path.read_bytes()) == b"hello\n" and not d.eof
        with pytest.raises(ruxfile.TruncatedError):  # no end record yet
            ruxfile.decompress(path.read_bytes())
        f.flush()  # nothing held: no empty chunk
        f.write(data[:2 * CS + 5])
        f.flush()
        assert ruxfile.Decompressor().decompress(path.read_bytes()) == b"hello\n" + data[:2 * CS + 5]
        f.write(data[2 * CS + 5:])
    assert ruxfile.decompress(path.read_bytes()) == b"hello\n" + data
    (member,), _ = ruxfile.scan(io.BytesIO(path.read_bytes()))
    # Chunks: "hello\n", then 2 full and 5 bytes, then the rest cut afresh.
    assert member.chunks == 1 + 3 + 3 and member.length == len(data) + 6
    # Without flush, the container is what compress writes.
    with ruxfile.open(path, "wb", chunk_size=CS, threads=threads) as f:
        f.write(b"hello\n")
        f.write(data)
    assert path.read_bytes() == ruxfile.compress(b"hello\n" + data, 1, CS)


def test_flush_reaches_the_underlying_file():
    raw = io.BytesIO()
    buffered = io.BufferedWriter(raw, buffer_size=1 << 20)
    with ruxfile.open(buffered, "wb") as f:
        f.write(b"abc")
        f.flush()
        assert ruxfile.Decompressor().decompress(raw.getvalue()) == b"abc"


# --- writers that do not finish cleanly --------------------------------------------------

@pytest.mark.parametrize("threads", [1, 4])
def test_only_a_clean_close_completes_the_container(threads):
    data = make_data(10 * CS + 5, seed=13)
    out = io.BytesIO()
    with pytest.raises(KeyboardInterrupt):
        with ruxfile.open(out, "wb", chunk_size=CS, threads=threads) as f:
            f.write(data)
            raise KeyboardInterrupt
    for blob in (out.getvalue(), out.getvalue() + ruxfile.compress(b"more")):
        with pytest.raises(ruxfile.Error, match="truncated"):
            ruxfile.decompress(blob)
    out = io.BytesIO()
    f = ruxfile.open(out, "wb", chunk_size=CS, threads=threads)
    f.write(data)
    f.abandon()
    assert f.closed and not out.closed
    with pytest.raises(ruxfile.Error, match="truncated"):
        ruxfile.decompress(out.getvalue())
    f.close()  # closing after abandoning adds nothing
    with pytest.raises(ruxfile.Error, match="truncated"):
        ruxfile.scan(io.BytesIO(out.getvalue()))
    # Neither index nor end record: the output ends with the last whole chunk record.
    blob, pos = out.getvalue(), 16
    while pos < len(blob):
        assert blob[pos] in b"CS"
        pos += 9 + int.from_bytes(blob[pos + 1:pos + 5], "big")
    assert pos == len(blob)


@pytest.mark.parametrize("threads", [1, 4])
def test_unclosed_writer_is_finished_at_exit(tmp_path, threads):
    program = (f"import ruxfile\n"
               f"f = ruxfile.open('u.rux', 'wb', chunk_size={CS}, threads={threads})\n"
               f"f.write(open('data', 'rb').read())\n")
    data = make_data(40 * CS + 3, seed=17)
    (tmp_path / "data").write_bytes(data)
    r = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, capture_output=True,
                       timeout=120, env=CHILD_ENV)
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    assert (tmp_path / "u.rux").read_bytes() == ruxfile.compress(data, 1, CS)


# --- memory in flight --------------------------------------------------------------------

def hostile_zeros(chunks):
    """A valid container of `chunks` chunks of 64 MiB of zeros: small on disk, huge decoded."""
    zeros = bytes(ruxfile.MAX_CHUNK_SIZE)
    one = ruxfile.compress(zeros, 1, ruxfile.MAX_CHUNK_SIZE)
    record = one[16:-13 - _format.index_size(1)]
    check, crc = _format.ContentCheck(), rux.crc32(zeros) & 0xFFFFFFFF
    for _ in range(chunks):
        check.add(crc, len(zeros))
    entries = one[-13 - _format.index_size(1) + 5:-13 - 8] * chunks
    return one[:16] + record * chunks + _format.encode_index(entries) + _format.encode_end(check)


def test_chunks_in_flight_do_not_grow_with_threads(tmp_path):
    """16 chunks of 64 MiB at 16 threads: the budget keeps about four in flight, not all."""
    (tmp_path / "zeros.rux").write_bytes(hostile_zeros(16))
    # The child reads its own peak (VmHWM): a child's ru_maxrss on Linux can
    # carry the parent's size from before the exec.
    code = ("import sys\nfrom ruxfile.__main__ import main\n"
            "code = main(['-t', '-T16', 'zeros.rux'])\n"
            "print([l for l in open('/proc/self/status') if l.startswith('VmHWM:')][0])\n"
            "sys.exit(code)")
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=CHILD_ENV,
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    peak = int(proc.stdout.split()[1]) << 10
    # About 256 MiB in flight, a chunk being handed on and the interpreter; with a
    # queue of two chunks per thread it would be well above a gigabyte.
    assert peak < 700 << 20, f"peak RSS {peak >> 20} MiB"


# --- files written before ----------------------------------------------------------------

def test_files_written_by_version_1_12_read_the_same():
    """Written by the first released writer: level 1 with 1 KiB chunks, an empty
    container at level 9, then level 9 with 700-byte chunks."""
    blob = open(os.path.join(os.path.dirname(__file__), "data", "written_by_1.12.rux"),
                "rb").read()
    content = ruxfile.decompress(blob)
    assert hashlib.sha256(content).hexdigest() == \
        "38f1f768ece453d73ec356f7c6d7686b27a2d00d2442253972e257c00d803454"
    members, size = ruxfile.scan(io.BytesIO(blob))
    assert size == len(blob) and [(m.level, m.chunk_size, m.length) for m in members] == [
        (1, 1024, 5000), (9, ruxfile.DEFAULT_CHUNK_SIZE, 0), (9, 700, 3000)]
    # The writer of today makes the same chunk records; without its index it
    # writes the same bytes.
    pieces = [(content[:5000], 1, 1024), (b"", 9, ruxfile.DEFAULT_CHUNK_SIZE),
              (content[5000:], 9, 700)]

    def unindexed(data, level, chunk_size):
        enc = ChunkEncoder(level, chunk_size, indexed=False)
        return b"".join([enc.header()] + enc.encode(data) + enc.finish())

    assert b"".join(unindexed(*p) for p in pieces) == blob
    for (data, level, chunk_size), member in zip(pieces, members):
        old = blob[member.offset:member.offset + member.size]
        new = ruxfile.compress(data, level, chunk_size)
        index = _format.index_size(member.chunks)
        assert new[16:-13 - index] == old[16:-13] and new[-13:] == old[-13:]


# --- one-shot file helpers ---------------------------------------------------------------

def test_file_helpers_round_trip_and_leave_nothing_on_failure(tmp_path):
    data = make_data(4 * CS + 1, seed=31)
    src = tmp_path / "data.bin"
    src.write_bytes(data)
    assert ruxfile.compress_file(src, tmp_path / "data.rux", 9, CS, 2) == len(data)
    assert (tmp_path / "data.rux").read_bytes() == ruxfile.compress(data, 9, CS)
    assert ruxfile.decompress_file(str(tmp_path / "data.rux"), tmp_path / "back", 2) == len(data)
    assert (tmp_path / "back").read_bytes() == data
    out = io.BytesIO()
    with open(src, "rb") as fin:
        ruxfile.compress_file(fin, out)
    assert ruxfile.decompress(out.getvalue()) == data

    before = sorted(os.listdir(tmp_path))
    (tmp_path / "bad.rux").write_bytes(BLOB[:-3])
    with pytest.raises(ruxfile.Error, match="truncated"):
        ruxfile.decompress_file(tmp_path / "bad.rux", tmp_path / "bad")
    assert sorted(os.listdir(tmp_path)) == sorted(before + ["bad.rux"])  # no temporary left


# --- import cost -------------------------------------------------------------------------

def test_importing_the_package_loads_nothing_heavy():
    """The rux command starts often: the package must not pull in the thread pool,
    the locale machinery, fsspec's hooks, typing or tqdm until they are used."""
    program = """if True:
        import sys
        before = set(sys.modules)
        import ruxfile
        print(" ".join(sorted(set(sys.modules) - before)))
        ruxfile.decompress(ruxfile.compress(b"x" * 5000, 1, 1000))
        with ruxfile.open(sys.argv[1], "wb") as f:
            f.write(b"one thread")
        print(" ".join(sorted(set(sys.modules) - before)))
        ruxfile.decompress(ruxfile.compress(b"x" * 5000, 1, 1000, threads=2), threads=2)
        print(" ".join(sorted(set(sys.modules) - before)))
    """
    r = subprocess.run([sys.executable, "-c", program, os.devnull], capture_output=True,
                       text=True, timeout=120, env=CHILD_ENV)
    assert r.returncode == 0, r.stderr
    at_import, one_thread, threads = (set(line.split()) for line in r.stdout.splitlines())
    heavy = {"locale", "concurrent.futures", "threading", "typing", "importlib.abc",
             "importlib.resources", "importlib.metadata", "fsspec", "tqdm", "signal", "enum"}
    assert not heavy & one_thread, heavy & one_thread
    assert at_import <= one_thread and "ruxfile._atomic" not in one_thread
    assert "concurrent.futures" in threads  # loaded once a pool is really needed


# --- the one-shot converters against the file object they used to go through ---------


def _outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # the type and the message must be the same
        return (type(exc), str(exc))


def _through_file_object(data, threads):
    with ruxfile.RuxFile(io.BytesIO(data), "rb", threads=threads) as f:
        return f.read()


ONE_SHOT = [(name, blob) for name, blob, _ in DAMAGE] + [
    ("whole", BLOB), ("three containers", BLOB + ruxfile.compress(b"") + BLOB),
    ("empty", b""), ("version 1", bytes.fromhex("8A525558 01000100 00100000 5C90FB22 45")
                     + bytes(12)),
    ("bytearray", bytearray(BLOB)), ("memoryview", memoryview(BLOB)),
    ("array", __import__("array").array("B", BLOB)),
    ("str", "text"), ("int", 12), ("list", [1, 2]),
]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("name,blob", ONE_SHOT, ids=[c[0] for c in ONE_SHOT])
def test_decompress_gives_what_the_file_object_gives(name, blob, threads):
    assert _outcome(lambda: ruxfile.decompress(blob, threads)) == \
        _outcome(lambda: _through_file_object(blob, threads))


def test_decompress_of_truncated_input_raises_truncated_error():
    for n in (1, 15, 17, len(BLOB) // 2, len(BLOB) - 1):
        with pytest.raises(ruxfile.TruncatedError):
            ruxfile.decompress(BLOB[:n])


@pytest.mark.parametrize("data", [b"", b"a", make_data(5 * CS + 7), bytearray(b"xyz" * 500),
                                  memoryview(make_data(3 * CS)), "text", 12, None])
@pytest.mark.parametrize("args", [{}, {"level": 9, "chunk_size": CS}, {"chunk_size": CS,
                                                                         "threads": 3},
                                  {"level": 0}, {"chunk_size": 0}, {"threads": -1}])
def test_compress_gives_what_the_file_object_gives(data, args):
    def through_file_object():
        out = io.BytesIO()
        level = args.get("level")
        with ruxfile.RuxFile(out, "wb", level, args.get("chunk_size", ruxfile.DEFAULT_CHUNK_SIZE),
                             args.get("threads", 1)) as f:
            f.write(data)
        return out.getvalue()

    assert _outcome(lambda: ruxfile.compress(data, **args)) == _outcome(through_file_object)
