"""Many threads at once, the interpreter lock, and memory over many calls."""
import gc
import os
import random
import sys
import threading
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import pytest
from samples import progress_during

import rux


def _inputs():
    rng = random.Random(7)
    text = b"".join(b"%d bottles of beer on the wall, " % i for i in range(3000))
    return [b"", b"x", rng.randbytes(30_000), text, bytes(70_000), text[:999] * 40]


CALLS = [
    ("compress1", lambda d: rux.compress(d)),
    ("compress9", lambda d: rux.compress(d, 9)),
    ("decompress", lambda d: rux.decompress(rux.compress(d))),
    ("optimize", lambda d: rux.optimize(rux.compress(d, 9))),
    ("adler32", lambda d: rux.adler32(d)),
    ("crc32", lambda d: rux.crc32(d)),
]


def test_threads_give_the_results_of_one_thread():
    inputs = _inputs()
    expected = {(name, i): fn(d) for name, fn in CALLS for i, d in enumerate(inputs)}
    jobs = [(name, fn, i, d) for name, fn in CALLS for i, d in enumerate(inputs)] * 4
    random.Random(3).shuffle(jobs)
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda job: (job[0], job[2], job[1](job[3])), jobs))
    for name, i, value in results:
        assert value == expected[(name, i)], (name, i)


DATA = random.Random(1).randbytes(1 << 20) + b"abcdefgh" * (1 << 18)


@pytest.mark.parametrize("kind", ["compress9", "decompress", "optimize", "adler32"])
def test_the_lock_is_released_during_the_library_call(kind):
    packed = rux.compress(DATA * 8)
    call = {
        "compress9": lambda: rux.compress(DATA, 9),
        "decompress": lambda: rux.decompress(packed),
        "optimize": lambda: rux.optimize(packed),
        "adler32": lambda: rux.adler32(DATA * 64),
    }[kind]
    assert progress_during(call) > 1000


def test_crc32_keeps_the_lock():
    data = DATA * 64
    assert progress_during(lambda: rux.crc32(data)) == 0


def _failing_calls():
    return [
        lambda: rux.decompress(b"\xf0\x00\x00\x00\x05\x11\x00\x00"),
        lambda: rux.decompress(b"\xf7\x00\x00\x00\x05\x11\x00\x00"),
        lambda: rux.decompress(b"\x12A\x11\x00", 0, 5),
        lambda: rux.decompress(b"\x11\x00\x00", 0),
        lambda: rux.optimize(b"\xf0\x00\x00\x00\x05\x11\x00\x00"),
        lambda: rux.optimize(b"\x15ABCD\x11\x00\x00", 0, 2),
        lambda: rux.optimize(b"\x11\x00\x00", 0),
        lambda: rux.compress(b"x", 1, 1, 1),
        lambda: rux.crc32(b"x", 2**40),
        lambda: rux.adler32(b"x", "y"),
    ]


def _run_all(repeat):
    data = random.Random(2).randbytes(5000) + b"z" * 5000
    packed = rux.compress(data, 9)
    for _ in range(repeat):
        rux.compress(data)
        rux.compress(data, 9, 0)
        rux.decompress(packed)
        rux.decompress(packed[5:], 0, 20000)
        rux.optimize(packed)
        rux.optimize(packed[5:], 0, 20000)
        rux.adler32(data)
        rux.crc32(data, -5)
        for call in _failing_calls():
            try:
                call()
            except (rux.error, TypeError, OverflowError):
                pass


def test_no_memory_growth_over_many_calls():
    _run_all(20)  # warm up caches and free lists
    gc.collect()
    tracemalloc.start()
    try:
        _run_all(10)
        gc.collect()
        before, _ = tracemalloc.get_traced_memory()
        _run_all(300)
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert after - before < 64 * 1024, after - before


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_resident_size_stays_flat():
    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    _run_all(50)
    start = resident()
    _run_all(1000)
    assert resident() - start < 8 * 1024 * 1024


def test_argument_reference_counts_are_unchanged():
    data = b"reference counted " * 100
    packed = rux.compress(data)
    counts = (sys.getrefcount(data), sys.getrefcount(packed))
    for _ in range(100):
        rux.compress(data)
        rux.decompress(packed)
        rux.optimize(packed)
        rux.crc32(data)
        rux.adler32(data)
        with pytest.raises(rux.error):
            rux.decompress(packed[:-1])
    assert (sys.getrefcount(data), sys.getrefcount(packed)) == counts


# --- one ruxfile.RuxFile shared by many threads ------------------------------------------

import collections  # noqa: E402
import io  # noqa: E402

import ruxfile  # noqa: E402


def _line(writer, i):
    return b"writer %d line %06d " % (writer, i) + b"x" * 78 + b"\n"  # 100 bytes


@pytest.fixture
def busy_switching():
    """Switch threads as often as the interpreter can, so that races show."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("chunk_size", [ruxfile.DEFAULT_CHUNK_SIZE, 64 << 10])
def test_threads_writing_one_file_lose_and_break_nothing(busy_switching, chunk_size, threads):
    out = io.BytesIO()
    lines = 3000
    with ruxfile.open(out, "wb", chunk_size=chunk_size, threads=threads) as f:
        def writer(w):
            for i in range(lines):
                f.write(_line(w, i))

        workers = [threading.Thread(target=writer, args=(w,)) for w in range(8)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        assert f.tell() == 8 * lines * 100
    got = ruxfile.decompress(out.getvalue()).splitlines(keepends=True)
    assert collections.Counter(got) == collections.Counter(
        _line(w, i) for w in range(8) for i in range(lines))
    for w in range(8):  # each thread's lines in the order it wrote them
        mine = [x for x in got if x.startswith(b"writer %d " % w)]
        assert mine == [_line(w, i) for i in range(lines)]


@pytest.mark.parametrize("threads", [1, 4])
def test_a_close_racing_writers_keeps_every_write_that_returned(busy_switching, threads):
    out = io.BytesIO()
    f = ruxfile.open(out, "wb", chunk_size=4096, threads=threads)
    done = collections.Counter()
    started = threading.Barrier(9)

    def writer(w):
        started.wait()
        for i in range(100000):
            try:
                f.write(_line(w, i))
            except ValueError:  # closed under it
                return
            done[w] += 1

    workers = [threading.Thread(target=writer, args=(w,)) for w in range(8)]
    for t in workers:
        t.start()
    started.wait()
    while sum(done.values()) < 2000 and any(t.is_alive() for t in workers):
        f.flush()  # flushing between other threads' writes ends chunks, nothing else
    f.close()
    for t in workers:
        t.join()
    got = ruxfile.decompress(out.getvalue()).splitlines(keepends=True)
    assert sorted(got) == sorted(_line(w, i) for w in range(8) for i in range(done[w]))


@pytest.mark.parametrize("threads", [1, 4])
def test_threads_reading_one_file_get_whole_consecutive_pieces(busy_switching, threads):
    records = [b"%07d" % i + b"." * 93 for i in range(20000)]  # 100 bytes each, no newline
    blob = ruxfile.compress(b"".join(records), 1, 64 << 10)
    text = ruxfile.compress(b"".join(r[:-1] + b"\n" for r in records), 1, 64 << 10)
    for data, how in [(blob, "read"), (text, "readline"), (blob, "readinto"), (blob, "seek")]:
        with ruxfile.open(io.BytesIO(data), threads=threads) as f:
            pieces = [[] for _ in range(8)]

            def reader(k, f=f, how=how, pieces=pieces):
                buf = bytearray(100)
                rng = random.Random(k)
                for _ in range(60 if how == "seek" else 1 << 30):
                    if how == "seek":  # every move is to a record, so every read is one
                        f.seek(100 * rng.randrange(len(records)))
                        piece = f.read(100)
                    elif how == "readinto":
                        n = f.readinto(buf)
                        piece = bytes(buf[:n])
                    else:
                        piece = f.read(100) if how == "read" else f.readline()
                    if not piece:
                        return
                    pieces[k].append(piece)

            workers = [threading.Thread(target=reader, args=(k,)) for k in range(8)]
            for t in workers:
                t.start()
            for t in workers:
                t.join()
        got = [p[:7] for mine in pieces for p in mine]
        assert all(len(p) == 100 for mine in pieces for p in mine)
        if how == "seek":
            assert all(p == records[int(p[:7])] for mine in pieces for p in mine)
            assert len(got) == 8 * 60
            continue
        assert sorted(got) == [r[:7] for r in records]
        for mine in pieces:  # each thread sees the content in order
            assert [p[:7] for p in mine] == sorted(p[:7] for p in mine)


# --- decoding into reused buffers, and the thread count --------------------------


def _varied_chunks(chunks, chunk_size=64 << 10):
    """Content whose every chunk differs from the others, so a chunk left in a
    reused buffer where another should be shows."""
    rng = random.Random(11)
    return b"".join(b"chunk %05d " % (i // chunk_size) + bytes([65 + rng.randrange(3)]) * 37
                    for i in range(0, chunks * chunk_size, 48))[:chunks * chunk_size - 5]


def _ruxfile_workers():
    return {t for t in threading.enumerate() if t.name.startswith("ruxfile")}


@pytest.mark.parametrize("chunks", [1, 3])
def test_a_thread_count_above_the_chunks_starts_no_more_workers_than_chunks(chunks):
    data = _varied_chunks(chunks)
    blob = ruxfile.compress(data, 1, 64 << 10)
    before = _ruxfile_workers()
    with ruxfile.open(io.BytesIO(blob), threads=64) as f:
        assert f.read() == data
        started = _ruxfile_workers() - before
        assert 0 < len(started) <= min(chunks, ruxfile._pipeline.cpu_threads())
    assert ruxfile.decompress(blob, threads=64) == data


def test_thread_counts_are_capped_at_the_usable_processors():
    from ruxfile._pipeline import Pipeline, check_threads, cpu_threads

    jobs = Pipeline(cpu_threads() + 50)
    try:
        assert jobs.threads == cpu_threads() and jobs.max_jobs <= 2 * cpu_threads()
    finally:
        jobs.shutdown()
    assert check_threads(0) == cpu_threads()


def _read_keeping_everything(f, rng):
    """Read `f` to its end in every way there is, keeping each piece as read."""
    pieces = []
    while True:
        how = rng.randrange(5)
        if how == 0:
            piece = f.read(rng.choice([1, 100, 5000, 64 << 10, 200 << 10]))
        elif how == 1:
            piece = f.read1(rng.choice([-1, 9000, 64 << 10]))
        elif how == 2:
            buf = bytearray(rng.choice([10, 70000]))
            piece = buf[:f.readinto(buf)]
        elif how == 3:
            piece = f.readline()
        else:
            piece = f.peek(1)[:0] + f.read(rng.randrange(1, 3000))
        if not piece:
            return pieces
        pieces.append(piece)


@pytest.mark.parametrize("seed", range(4))
def test_pieces_read_with_threads_keep_their_bytes_while_reading_goes_on(seed):
    """With several threads, chunks are decoded into reused buffers: every piece
    handed out must keep its bytes after later chunks are decoded, whatever
    mix of calls took it."""
    data = _varied_chunks(24)
    blob = ruxfile.compress(data, 1, 64 << 10)
    rng = random.Random(seed)
    with ruxfile.open(io.BytesIO(blob), threads=4) as f:
        if seed % 2:  # part of it through the chunk map, after a seek
            f.seek(len(data) // 3)
            head = data[:len(data) // 3]
        else:
            head = b""
        pieces = _read_keeping_everything(f, rng)
    assert head + b"".join(bytes(p) for p in pieces) == data


def test_the_raw_reader_hands_out_copies_and_views_of_reused_buffers():
    from ruxfile._reader import ChunkReader

    data = _varied_chunks(12)
    blob = ruxfile.compress(data, 1, 64 << 10)
    raw = ChunkReader(io.BytesIO(blob), 4)
    try:
        pos, kept = 0, []
        while True:
            view = raw.readview(50000)  # holds until the next call: checked at once
            if not view:
                break
            assert view.readonly and view == data[pos:pos + len(view)]
            pos += len(view)
            piece = raw.read(64 << 10)  # the rest of the chunk, or the next one
            assert type(piece) is bytes
            kept.append((pos, piece))
            pos += len(piece)
        assert pos == len(data)
        assert all(piece == data[at:at + len(piece)] for at, piece in kept)
    finally:
        raw.close()


@pytest.mark.parametrize("damage", ["method", "length", "stream", "crc"])
def test_a_damaged_chunk_fails_alike_decoded_into_a_buffer_or_not(damage):
    from ruxfile._format import KIND_FRAME, Error
    from ruxfile._incremental import Record, decode_chunk

    data = _varied_chunks(1)
    frame = bytearray(rux.compress(data, 1))
    crc = rux.crc32(data) & 0xFFFFFFFF
    if damage == "method":
        frame[0] = 0xCC
    elif damage == "length":
        frame[4] ^= 1
    elif damage == "stream":
        del frame[len(frame) // 2:]
    else:
        crc ^= 1
    rec = Record(KIND_FRAME, 0, 16, bytes(frame), crc, len(data))
    messages = []
    for out in (None, bytearray(len(data))):
        with pytest.raises(Error) as info:
            decode_chunk(rec, out)
        messages.append(str(info.value))
    assert messages[0] == messages[1]
    good = Record(KIND_FRAME, 0, 16, rux.compress(data, 1), rux.crc32(data) & 0xFFFFFFFF,
                  len(data))
    out = bytearray(len(data))
    assert decode_chunk(good, out) is out and out == data


def test_frame_into_refuses_what_it_cannot_fill_and_keeps_no_references():
    from ruxfile import _codec

    data = _varied_chunks(1)
    frame = rux.compress(data, 9)
    out = bytearray(len(data))
    before = sys.getrefcount(frame), sys.getrefcount(out)
    assert _codec.frame_into(frame, out) == rux.crc32(data) & 0xFFFFFFFF and out == data
    for bad_out, error in [(bytes(len(data)), BufferError), (bytearray(len(data) - 1), ValueError),
                           (bytearray(len(data) + 1), ValueError)]:
        with pytest.raises(error):
            _codec.frame_into(frame, bad_out)
    with pytest.raises(rux.error, match="Header error"):
        _codec.frame_into(frame[:4], out)
    assert (sys.getrefcount(frame), sys.getrefcount(out)) == before
    out.extend(b"x")  # no buffer of it is still held
