"""Containers made behind a preset dictionary: every writer and reader of the
package takes `dictionary=`, the header names the dictionary's identifier, and
a reader without that dictionary refuses the container instead of giving
other bytes."""

import io
import random
import struct

import pytest

import ruxfile
from ruxfile import _format as fmt, _index

CHUNK = 256


def records(seed, n):
    rng = random.Random(seed)
    return [b'{"id":%d,"user":"u%02d","event":"%s","ok":%s}\n' % (
        rng.randrange(10 ** 6), rng.randrange(100), rng.choice([b"click", b"view", b"buy"]),
        rng.choice([b"true", b"false"])) for _ in range(n)]


DICT = ruxfile.Dictionary.train(records(1, 400), 4096)
OTHER = ruxfile.Dictionary(b"another dictionary altogether " * 20)
DATA = b"".join(records(2, 300))  # about 15 KB: 60 chunks of 256 bytes


def made_with(data=DATA, dictionary=DICT, **options):
    options.setdefault("chunk_size", CHUNK)
    return ruxfile.compress(data, dictionary=dictionary, **options)


BLOB = made_with()


def test_the_header_names_the_dictionary_and_small_chunks_compress_behind_it():
    assert BLOB[4] == fmt.DICTIONARY_VERSION and BLOB[5] == fmt.FLAG_INDEXED
    assert struct.unpack_from(">I", BLOB, 12)[0] == DICT.id
    assert struct.unpack_from(">I", BLOB, 16)[0] == ruxfile._crc.crc32(BLOB[:16])
    assert fmt.header_size(BLOB) == 20 and fmt.header_dictionary(BLOB) == DICT.id
    plain = ruxfile.compress(DATA, chunk_size=CHUNK)
    assert plain[4] == fmt.INDEXED_VERSION and fmt.header_dictionary(plain) == 0
    # What the dictionary is for: chunks of a few records compress far better.
    assert len(BLOB) < 0.75 * len(plain)
    # A dictionary of None is no dictionary: the same bytes as without the argument.
    assert ruxfile.compress(DATA, chunk_size=CHUNK, dictionary=None) == plain


def read_piecewise(blob, dictionary):
    """Decompressors fed 100 bytes at a time, one per container."""
    d = ruxfile.Decompressor(dictionary=dictionary)
    out = []
    for i in range(0, len(blob), 100):
        if d.eof:  # ended with the last piece
            d = ruxfile.Decompressor(dictionary=dictionary)
        out.append(d.decompress(blob[i:i + 100]))
        while d.eof and d.unused_data:
            rest, d = d.unused_data, ruxfile.Decompressor(dictionary=dictionary)
            out.append(d.decompress(rest))
    assert d.eof
    return b"".join(out)


def read_file(blob, dictionary, threads=1):
    with ruxfile.open(io.BytesIO(blob), dictionary=dictionary, threads=threads) as f:
        return f.read()


def read_map(blob, dictionary):
    f = io.BytesIO(blob)
    cmap = _index.locate(f)
    return b"".join(_index.read_chunk(f, cmap, i, dictionary) for i in range(len(cmap)))


READERS = [
    ("decompress", lambda b, d: ruxfile.decompress(b, dictionary=d)),
    ("decompress, 3 threads", lambda b, d: ruxfile.decompress(b, 3, dictionary=d)),
    ("Decompressor", read_piecewise),
    ("RuxFile", read_file),
    ("RuxFile, 3 threads", lambda b, d: read_file(b, d, 3)),
    ("seeks through the map", lambda b, d: _seek_all(b, d)),
    ("seeks through the map, 3 threads", lambda b, d: _seek_all(b, d, 3)),
    ("the map's chunks", read_map),
]


def _seek_all(blob, dictionary, threads=1):
    """Every 700 bytes from a seek, last piece first: each seek goes through the map."""
    with ruxfile.open(io.BytesIO(blob), dictionary=dictionary, threads=threads) as f:
        size = f.seek(0, io.SEEK_END)
        pieces = []
        for start in reversed(range(0, size, 700)):
            f.seek(start)
            pieces.append(f.read(700))
        return b"".join(reversed(pieces))


@pytest.mark.parametrize("name, read", READERS, ids=[r[0] for r in READERS])
def test_every_reader_reads_with_the_dictionary_and_refuses_without_it(name, read):
    assert read(BLOB, DICT) == DATA
    assert read(BLOB, bytes(DICT)) == DATA  # bytes-like: taken as Dictionary(data)
    with pytest.raises(ruxfile.Error, match=f"needs the dictionary with id 0x{DICT.id:08X}$"):
        read(BLOB, None)
    with pytest.raises(fmt.DictionaryError,
                       match=f"needs the dictionary with id 0x{DICT.id:08X}, not the one "
                             f"given \\(id 0x{OTHER.id:08X}\\)"):
        read(BLOB, OTHER)
    # A dictionary given for a container made without one is not used.
    plain = ruxfile.compress(DATA, chunk_size=CHUNK)
    assert read(plain, DICT) == DATA


@pytest.mark.parametrize("level", [1, 5, 9])
@pytest.mark.parametrize("threads", [1, 4])
def test_every_writer_makes_the_same_container(level, threads):
    want = made_with(level=level)
    assert made_with(level=level, threads=threads) == want
    c = ruxfile.Compressor(level, CHUNK, dictionary=DICT)
    assert b"".join([c.compress(DATA[i:i + 999]) for i in range(0, len(DATA), 999)] +
                    [c.flush()]) == want
    out = io.BytesIO()
    with ruxfile.RuxFile(out, "wb", level, CHUNK, threads, dictionary=DICT) as f:
        f.write(DATA)
    assert out.getvalue() == want
    assert ruxfile.decompress(want, dictionary=DICT) == DATA


def test_text_modes_files_and_empty_content(tmp_path):
    path = tmp_path / "events.rux"
    text = DATA.decode()
    with ruxfile.open(path, "wt", chunk_size=CHUNK, dictionary=DICT) as f:
        f.write(text)
    with ruxfile.open(path, "rt", dictionary=DICT) as f:
        assert f.read() == text
    with pytest.raises(ruxfile.Error, match="needs the dictionary"):
        with ruxfile.open(path, "rt") as f:
            f.read()
    with ruxfile.open(path, "at", chunk_size=CHUNK, dictionary=DICT) as f:
        f.write("one more line\n")
    with ruxfile.open(path, "rt", dictionary=DICT) as f:
        assert f.read() == text + "one more line\n"
    src, back = tmp_path / "events.json", tmp_path / "back.json"
    src.write_bytes(DATA)
    ruxfile.compress_file(src, tmp_path / "c.rux", chunk_size=CHUNK, dictionary=DICT)
    assert (tmp_path / "c.rux").read_bytes() == BLOB
    assert ruxfile.decompress_file(tmp_path / "c.rux", back, dictionary=DICT) == len(DATA)
    assert back.read_bytes() == DATA
    with pytest.raises(ruxfile.Error, match="needs the dictionary"):
        ruxfile.decompress_file(tmp_path / "c.rux", tmp_path / "none.json")
    assert not (tmp_path / "none.json").exists()
    # No chunk, nothing to decode: an empty container reads with any dictionary.
    empty = made_with(b"")
    assert len(empty) == 20 + fmt.index_size(0) + fmt.END_SIZE
    assert ruxfile.decompress(empty) == b"" == ruxfile.decompress(empty, dictionary=OTHER)


def test_appends_mix_containers_with_a_dictionary_without_one_and_with_another(tmp_path):
    path = tmp_path / "log.rux"
    parts = [(DATA[:5000], DICT), (DATA[5000:9000], None), (DATA[9000:], DICT), (b"x" * 900,
                                                                                 DICT)] * 3
    for data, dictionary in parts:
        with ruxfile.open(path, "ab", chunk_size=CHUNK, dictionary=dictionary) as f:
            f.write(data)
    whole = b"".join(p[0] for p in parts)
    blob = path.read_bytes()
    for _, read in READERS:
        assert read(blob, DICT) == whole
    # The last container carries a table of the others: a seek goes through it.
    with open(path, "rb") as f:
        cmap = _index.locate(f)
        assert not cmap.complete and cmap.containers == len(parts)
    assert [m.length for m in ruxfile.members(io.BytesIO(blob))] == [len(p[0]) for p in parts]
    # `cat a.rux b.rux`: the second file's tables count from elsewhere.
    cat = blob + made_with(b"tail of the concatenation")
    assert ruxfile.decompress(cat, dictionary=DICT) == whole + b"tail of the concatenation"
    assert _seek_all(cat, DICT) == whole + b"tail of the concatenation"
    # Appended behind another dictionary, the file reads up to that container,
    # and there names the dictionary it needs.
    with ruxfile.open(path, "ab", chunk_size=CHUNK, dictionary=OTHER) as f:
        f.write(b"behind another dictionary")
    with ruxfile.open(path, dictionary=DICT) as f:
        assert f.read(len(whole)) == whole
        with pytest.raises(fmt.DictionaryError, match=f"container {len(parts) + 1}, chunk 0 .*"
                                                      f"0x{OTHER.id:08X}"):
            f.read()
    with ruxfile.open(path, dictionary=OTHER) as f:
        f.seek(len(whole))
        assert f.read() == b"behind another dictionary"


def test_wrong_arguments_are_refused_before_anything_is_written(tmp_path):
    path = tmp_path / "x.rux"
    for bad in ("a str", 12):
        with pytest.raises(TypeError):
            ruxfile.open(path, "wt", dictionary=bad)
        with pytest.raises(TypeError):
            ruxfile.compress(b"data", dictionary=bad)
    assert not path.exists()


def header_with_id(blob, value, fix_check=True):
    b = bytearray(blob)
    b[12:16] = value.to_bytes(4, "big")
    if fix_check:
        b[16:20] = ruxfile._crc.crc32(bytes(b[:16])).to_bytes(4, "big")
    return bytes(b)


def as_version_2(blob):
    """The container with its header made version 2, every check recomputed:
    it lies about having no dictionary."""
    head = bytearray(blob[:12])
    head[4] = fmt.INDEXED_VERSION
    return bytes(head) + ruxfile._crc.crc32(bytes(head)).to_bytes(4, "big") + blob[20:]


def reader_outcomes(blob, dictionary):
    got = {}
    for name, read in READERS:
        try:
            got[name] = read(blob, dictionary)
        except ruxfile.Error as exc:
            got[name] = type(exc)
    return got


HOSTILE = [
    # (name, blob, what every reader given DICT must do: the bytes, or the error)
    ("id of another dictionary", header_with_id(BLOB, OTHER.id), fmt.DictionaryError),
    ("id damaged", header_with_id(BLOB, DICT.id ^ 4, fix_check=False), ruxfile.Error),
    ("id 0", header_with_id(BLOB, 0), ruxfile.Error),
    ("no id: a version 2 header on frames made behind it", as_version_2(BLOB), ruxfile.Error),
    ("version 3 header on frames made without one",
     header_with_id(b"\x8aRUX\x03" + made_with(dictionary=None)[5:12] + b"\0" * 8 +
                    made_with(dictionary=None)[16:], DICT.id), DATA),
]


@pytest.mark.parametrize("name, blob, expected", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_a_header_that_lies_about_its_dictionary_never_gives_other_bytes(name, blob, expected):
    got = reader_outcomes(blob, DICT)
    if isinstance(expected, bytes):
        # Frames made without a dictionary never reach into one: the same bytes.
        assert got == {name: expected for name, _ in READERS}
    else:
        wrong = {k: v for k, v in got.items()
                 if not (isinstance(v, type) and issubclass(v, expected))}
        assert not wrong, wrong


def test_a_header_cut_short_is_reported_as_truncation():
    for n in (5, 16, 19):
        with pytest.raises(ruxfile.TruncatedError, match=f"header .*\\({n} of 20 bytes"):
            ruxfile.decompress(BLOB[:n], dictionary=DICT)
    # A version 2 header before it: the next container's header cut short too.
    plain = ruxfile.compress(b"abc")
    with pytest.raises(ruxfile.TruncatedError, match="container 2 .*\\(18 of 20 bytes"):
        ruxfile.decompress(plain + BLOB[:18], dictionary=DICT)


def test_the_map_finds_a_version_3_header_from_the_end_and_walks_where_it_cannot():
    f = io.BytesIO(BLOB)
    cmap = _index.locate(f)
    assert cmap.reads <= 3 and not cmap.kinds[0]  # through the index: no record read
    assert cmap.offsets[0] == 20
    # A damaged header check: the index does not lead to a header, the records
    # are walked, and the walk reports the header as a reader does.
    bad = header_with_id(BLOB, DICT.id ^ 4, fix_check=False)
    with pytest.raises(ruxfile.Error, match="container at offset 0: header damaged"):
        _index.locate(io.BytesIO(bad))
    # Containers of both kinds after one another, found from the end.
    blob = ruxfile.compress(b"plain " * 100, chunk_size=CHUNK) + BLOB + \
        ruxfile.compress(b"plain " * 100, chunk_size=CHUNK) + BLOB
    cmap = _index.locate(io.BytesIO(blob))
    assert cmap.containers == 4 and cmap.complete and not any(cmap.kinds)
    assert _seek_all(blob, DICT) == (b"plain " * 100 + DATA) * 2
