"""ruxfile.Dictionary: single records framed behind a preset dictionary."""

import copy
import json
import pickle
import random
import zlib
from concurrent.futures import ThreadPoolExecutor

import pytest

import ruxfile
from ruxfile import _codec


def _events(seed, count):
    rng = random.Random(seed)
    users = ["alice", "bob", "carol", "dave", "erin"]
    kinds = ["login", "logout", "view", "click", "purchase"]
    return [json.dumps({"id": rng.randrange(10**6), "user": rng.choice(users),
                        "event": rng.choice(kinds), "ts": 1700000000 + rng.randrange(10**6),
                        "ok": rng.random() < 0.9, "ms": rng.randrange(500)},
                       separators=(",", ":")).encode() for _ in range(count)]


DICT_BYTES = b"".join(_events(1, 200))[-16384:]
RECORDS = {
    "empty": b"",
    "one byte": b"{",
    "json": _events(2, 1)[0],
    "incompressible": random.Random(3).randbytes(300),
    "longer than the dictionary": b"".join(_events(4, 1000)),
    "zeros": bytes(70000),
}


@pytest.fixture(scope="module")
def dictionary():
    return ruxfile.Dictionary(DICT_BYTES)


@pytest.mark.parametrize("level", [1, 9])
@pytest.mark.parametrize("name", RECORDS)
def test_records_round_trip(dictionary, name, level):
    record = RECORDS[name]
    frame = dictionary.compress(record, level)
    assert dictionary.decompress(frame) == record
    assert dictionary.compress(bytearray(record), level) == frame
    # Equal content is an equal dictionary, and decodes the frame too.
    assert ruxfile.Dictionary(bytearray(DICT_BYTES)).decompress(memoryview(frame)) == record


def test_a_record_that_does_not_shrink_is_stored(dictionary):
    record = RECORDS["incompressible"]
    frame = dictionary.compress(record)
    assert frame[0] == 0xD0 and record in frame
    json_frame = dictionary.compress(RECORDS["json"])
    assert json_frame[0] == 0xD1 and len(json_frame) < len(RECORDS["json"])


def test_the_dictionary_is_used(dictionary):
    # A stream made behind the dictionary does not decode without it.
    record = RECORDS["json"]
    stream = _codec.dict_compress(DICT_BYTES, record, 1)
    assert _codec.dict_decompress(DICT_BYTES, stream, len(record)) == record
    with pytest.raises(ValueError, match="violation"):
        _codec.dict_decompress(b"", stream, len(record))
    with pytest.raises(ValueError, match="violation 0"):
        _codec.dict_decompress(DICT_BYTES, stream, len(record) + 1)


def test_the_identifier_is_the_crc_of_the_bytes(dictionary):
    assert dictionary.id == zlib.crc32(DICT_BYTES)
    assert ruxfile.Dictionary(b"").id == 1  # CRC-32 0 is taken as 1: never 0
    frame = dictionary.compress(b"abc")
    assert frame[1:5] == zlib.crc32(DICT_BYTES).to_bytes(4, "big")
    assert bytes(dictionary) == DICT_BYTES and len(dictionary) == len(DICT_BYTES)


def test_equality_is_by_content(dictionary):
    same = ruxfile.Dictionary(memoryview(DICT_BYTES))
    other = ruxfile.Dictionary(DICT_BYTES[1:])
    assert same == dictionary and hash(same) == hash(dictionary)
    assert other != dictionary and other.id != dictionary.id
    assert dictionary != DICT_BYTES


def test_a_longer_dictionary_keeps_its_last_bytes():
    data = b"".join(_events(5, 1000))
    assert len(data) > 49151
    d = ruxfile.Dictionary(data)
    assert bytes(d) == data[-49151:] and d == ruxfile.Dictionary(data[-49151:])
    record = _events(6, 1)[0]
    assert d.decompress(d.compress(record, 9)) == record


@pytest.mark.parametrize("other", [b"", DICT_BYTES[:-1] + b"!", b"x" * 100])
def test_another_dictionary_is_refused(dictionary, other):
    frame = dictionary.compress(RECORDS["json"])
    with pytest.raises(ruxfile.Error, match="dictionary"):
        ruxfile.Dictionary(other).decompress(frame)


def _with_crc(data, target):
    """data followed by the 4 bytes that make its CRC-32 target."""
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    by_top = {t >> 24: i for i, t in enumerate(table)}
    # Run the register back over four bytes from the wanted final state; the
    # four bytes are what turns the state after data into that one.
    reg = target ^ 0xFFFFFFFF
    for _ in range(4):
        i = by_top[reg >> 24]
        reg = (((reg ^ table[i]) << 8) | i) & 0xFFFFFFFF
    return data + (reg ^ zlib.crc32(data) ^ 0xFFFFFFFF).to_bytes(4, "little")


def test_a_matching_identifier_does_not_hide_another_dictionary(dictionary):
    # Two dictionaries with one identifier: the check still tells them apart.
    impostor = ruxfile.Dictionary(_with_crc(DICT_BYTES[4:].replace(b"alice", b"alicf"),
                                            dictionary.id))
    assert impostor.id == dictionary.id and impostor != dictionary
    for record in (RECORDS["json"], RECORDS["longer than the dictionary"]):
        with pytest.raises(ruxfile.Error, match="check mismatch"):
            impostor.decompress(dictionary.compress(record))


@pytest.mark.parametrize("name", ["empty", "json", "incompressible", "zeros"])
def test_damaged_frames_are_refused(dictionary, name):
    frame = dictionary.compress(RECORDS[name], 9)
    for i in range(len(frame)):
        for flip in (0x01, 0x80, 0xFF):
            damaged = bytearray(frame)
            damaged[i] ^= flip
            with pytest.raises(ruxfile.Error):
                dictionary.decompress(damaged)
    for cut in range(len(frame)):
        with pytest.raises(ruxfile.Error):
            dictionary.decompress(frame[:cut])
    with pytest.raises(ruxfile.Error):
        dictionary.decompress(frame + b"\0")


@pytest.mark.parametrize("frame", [
    b"",
    b"\xd1",
    b"\xd1" + b"\xff" * 20,  # a length that never ends
    b"\xd1" + b"\0" * 4 + b"\x80\x00" + b"\0" * 4,  # a length not in shortest form
])
def test_malformed_frames_are_refused(frame):
    d = ruxfile.Dictionary(b"")
    if len(frame) > 5:
        frame = frame[:1] + d.id.to_bytes(4, "big") + frame[5:]
    with pytest.raises(ruxfile.Error):
        d.decompress(frame)


def test_a_huge_claimed_length_is_refused_before_it_is_allocated(dictionary):
    frame = dictionary.compress(RECORDS["json"])
    huge = bytearray(frame[:5]) + bytes([0xFF] * 8 + [0x01]) + frame[6:]
    with pytest.raises(ruxfile.Error, match="length"):
        dictionary.decompress(huge)


@pytest.mark.parametrize("level, error", [(0, ValueError), (10, ValueError), ("1", TypeError),
                                          (True, TypeError), (10**100, ValueError),
                                          (-(10**100), ValueError), (1.0, TypeError)])
def test_bad_levels_are_refused(dictionary, level, error):
    with pytest.raises(error):
        dictionary.compress(b"abc", level)


def test_frame_overhead_is_a_few_bytes(dictionary):
    # kind, identifier, length, check (the empty record is stored: its
    # stream, the end marker, is 3 bytes)
    assert len(dictionary.compress(b"")) == 1 + 4 + 1 + 4
    assert len(dictionary.compress(RECORDS["incompressible"])) == 300 + 1 + 4 + 2 + 4


def test_a_trained_dictionary_serves_records_of_its_kind():
    samples = [b'{"id":%d,"user":"u%d","event":"click","ok":true}' % (i, i % 37)
               for i in range(2000)]
    d = ruxfile.Dictionary.train(samples, 4096)
    assert bytes(d) == ruxfile.Dictionary.train(samples, 4096).__bytes__()  # deterministic
    assert 0 < len(d) <= 4096
    record = b'{"id":99999,"user":"u5","event":"click","ok":true}'
    frame = d.compress(record)
    assert d.decompress(frame) == record
    assert len(frame) < len(ruxfile.Dictionary(b"").compress(record))


# Frames written by the first release of the record frame, whose frames were
# put together in Python: they must decode, and the same records must still
# give the same frames, but for the streams of level 1, which the bucket
# search behind a dictionary now makes shorter or as short. (name, level,
# record length, frame)
OLD_FRAMES = [
    ("empty", 1, 0, "d06d2d92e3001bc2b522"),
    ("one byte", 9, 1, "d06d2d92e3017b57be6aa0"),
    ("json", 1, 78, "d16d2d92e34e127b9709393035230459d509612de4092e3801222c312244242c3b0138367d"
                    "1100008dce0465"),
    ("json", 9, 78, "d16d2d92e34e127babd8303530200b6632383831105621346c1100003be061ce"),
    ("three records", 1, 236,
     "d16d2d92e3ec01127b9609363524fc48d4092e70022e8f0d33333830fa2a3433e880013737353829f04a3e6f"
     "0238313122a0502d6c0227cc09013236313129dd4f612d540c2f5807013131383730b013013434347d1100"
     "00422206e4"),
    ("three records", 9, 236,
     "d16d2d92e3ec01127bb19d3524fc4820068c0d21b04631a4a929bcc4013538333920086c022131a7363"
     "9ce093236412b30200af8d0504030b1133401007d1100005b31efd0"),
    ("random", 1, 24, "d06d2d92e318fe5518cbe8dfe59296946bd26935a014be3a2b7c73a420c32e969d80"),
    ("zeros", 1, 200, "d16d2d92e3c80113000020a500001100005830ce9d"),
    ("zeros", 9, 200, "d16d2d92e3c801120020a600001100005180d309"),
]
OLD_RECORDS = {
    "empty": b"",
    "one byte": b"{",
    "json": _events(2, 1)[0],
    "three records": b"".join(_events(5, 3)),
    "random": random.Random(6).randbytes(24),
    "zeros": bytes(200),
}


@pytest.mark.parametrize("name, level, length, frame", OLD_FRAMES)
def test_frames_written_before_still_read_and_are_written_the_same(dictionary, name, level,
                                                                   length, frame):
    record = OLD_RECORDS[name]
    assert len(record) == length
    old = bytes.fromhex(frame)
    assert dictionary.decompress(old) == record
    frame = dictionary.compress(record, level)
    if level == 1 and old[0] == 0xD1:
        assert dictionary.decompress(frame) == record and len(frame) <= len(old)
    else:
        assert frame == old


def test_keywords_copies_and_subclasses(dictionary):
    record = RECORDS["json"]
    frame = dictionary.compress(record, 1)
    assert dictionary.compress(record=record, level=1) == frame
    assert dictionary.compress(record) == frame
    assert dictionary.compress(record, level=9) == dictionary.compress(record, 9)
    for call in (lambda: dictionary.compress(), lambda: dictionary.compress(record, 1, 2),
                 lambda: dictionary.compress(record, 1, level=1),
                 lambda: dictionary.compress(record, speed=1),
                 lambda: dictionary.compress("text"),
                 lambda: dictionary.decompress("text")):
        with pytest.raises(TypeError):
            call()
    copied = copy.copy(dictionary)
    assert copied == dictionary and copied.decompress(frame) == record
    restored = pickle.loads(pickle.dumps(dictionary))
    assert type(restored) is ruxfile.Dictionary and restored.decompress(frame) == record
    # The compiled base alone raises ValueError where ruxfile.Error is raised.
    bare = _codec.PreparedDictionary(DICT_BYTES)
    assert bare.compress(record) == frame and bare._id == dictionary.id
    with pytest.raises(ValueError, match="check mismatch"):
        bare.decompress(frame[:-1] + bytes([frame[-1] ^ 1]))


def test_threads_share_one_dictionary(dictionary):
    # Records long enough that the calls release the interpreter lock.
    records = [b"".join(_events(seed, 400)) for seed in range(8)]
    assert all(len(r) >= 16384 for r in records)
    want = [(dictionary.compress(r, 1), dictionary.compress(r, 9)) for r in records]

    def work(i):
        r = records[i % len(records)]
        frames = (dictionary.compress(r, 1), dictionary.compress(r, 9))
        return frames, [dictionary.decompress(f) for f in frames]

    with ThreadPoolExecutor(4) as pool:
        for i, (frames, back) in enumerate(pool.map(work, range(32))):
            assert frames == want[i % len(records)]
            assert back == [records[i % len(records)]] * 2
