"""ruxfile's objects against the standard library's compressed files and objects.

Each case runs the same call on bz2.BZ2File, lzma.LZMAFile, gzip.GzipFile
and ruxfile.RuxFile (or the incremental objects), and ruxfile must do what
the peers do: return where they return, and raise an exception that each
peer's callers would catch where they raise. Where the peers disagree among
themselves, or ruxfile follows one of them on purpose, the case names the
peers it is not held to.
"""

import bz2
import gzip
import io
import lzma
import pickle

import pytest
from samples import Pipe

import ruxfile

DATA = b"hello\nworld\n" * 50

COMPRESS = {"bz2": bz2.compress, "lzma": lzma.compress, "gzip": gzip.compress,
            "rux": ruxfile.compress}
PEERS = ("bz2", "lzma", "gzip")


def opened(kind, mode, src=None):
    if src is None:
        src = io.BytesIO(COMPRESS[kind](DATA)) if mode == "r" else io.BytesIO()
    if kind == "gzip":
        return gzip.GzipFile(fileobj=src, mode=mode + "b")
    cls = {"bz2": bz2.BZ2File, "lzma": lzma.LZMAFile, "rux": ruxfile.RuxFile}[kind]
    return cls(src, mode + "b")


def outcome(call, *args):
    """('ok', None) or ('raise', the exception's class)."""
    try:
        call(*args)
    except Exception as exc:  # noqa: BLE001 - the class is what is compared
        return "raise", type(exc)
    return "ok", None


def assert_like_peers(ours, theirs):
    for peer, (how, exc) in theirs.items():
        if how == "ok":
            assert ours == ("ok", None), (peer, ours)
        else:
            assert ours[0] == "raise" and issubclass(ours[1], exc), (peer, exc, ours)


OPS = {
    "read": lambda f: f.read(),
    "read1": lambda f: f.read1(),
    "readline": lambda f: f.readline(),
    "readlines": lambda f: f.readlines(),
    "peek": lambda f: f.peek(),
    "readinto": lambda f: f.readinto(bytearray(4)),
    "next": lambda f: next(f),
    "iter": lambda f: iter(f),
    "write": lambda f: f.write(b"x"),
    "write str": lambda f: f.write("x"),
    "writelines": lambda f: f.writelines([b"x", b"y"]),
    "flush": lambda f: f.flush(),
    "seek": lambda f: f.seek(3),
    "seek before the start": lambda f: f.seek(-5),
    "seek from the end": lambda f: f.seek(0, io.SEEK_END),
    "seek bad whence": lambda f: f.seek(0, 7),
    "seek float": lambda f: f.seek(1.5),
    "tell": lambda f: f.tell(),
    "fileno of a BytesIO": lambda f: f.fileno(),
    "readable": lambda f: f.readable(),
    "writable": lambda f: f.writable(),
    "seekable": lambda f: f.seekable(),
    "truncate": lambda f: f.truncate(),
    "detach": lambda f: f.detach(),
    "pickle": lambda f: pickle.dumps(f),
    "close": lambda f: f.close(),
}

# Peers a case is not held to, and why.
NOT_HELD = {
    # GzipFile.peek needs an argument; its readline and iteration in write mode
    # fail on a missing attribute.
    ("r", "peek"): {"gzip"}, ("w", "peek"): {"gzip"}, ("w", "readline"): {"gzip"},
    ("w", "readlines"): {"gzip"}, ("w", "next"): {"gzip"},
    # In write mode seek follows gzip: forward moves write zeros. (Moving back or
    # from the end raises io.UnsupportedOperation, which bz2's callers catch too.)
    ("w", "seek"): {"bz2", "lzma"}, ("w", "seek bad whence"): {"bz2", "lzma"},
    ("w", "seek float"): {"bz2", "lzma"},
    # A writer can only move forward, so it is not seekable, as in bz2 and lzma.
    ("w", "seekable"): {"gzip"},
}
for _mode in ("closed r", "closed w"):
    # A closed file refuses everything with ValueError, as bz2 and lzma do, but
    # also flush and pickling; gzip answers some questions after close.
    NOT_HELD.update({(_mode, op): {"gzip"} for op in (
        "readable", "writable", "seekable", "fileno of a BytesIO", "peek",
        "seek before the start", "seek float")})
    NOT_HELD.update({(_mode, "flush"): {"bz2", "lzma"}, (_mode, "pickle"): {"bz2", "lzma"}})

CASES = [(state, op) for state in ("r", "w", "closed r", "closed w") for op in OPS]


@pytest.mark.parametrize("state, op", CASES, ids=[f"{s}-{o}" for s, o in CASES])
def test_file_objects_behave_as_the_peers(state, op):
    def run(kind):
        f = opened(kind, state[-1])
        if state.startswith("closed"):
            f.close()
        return outcome(OPS[op], f)

    skip = NOT_HELD.get((state, op), set())
    theirs = {peer: run(peer) for peer in PEERS if peer not in skip}
    assert_like_peers(run("rux"), theirs)


def truncated_blob(kind):
    blob = COMPRESS[kind](DATA)
    return blob[:len(blob) * 2 // 3]


@pytest.mark.parametrize("kind", PEERS + ("rux",))
def test_truncated_input_raises_eof_error_from_every_file_object(kind):
    with pytest.raises(EOFError):
        opened(kind, "r", io.BytesIO(truncated_blob(kind))).read()


def test_truncation_is_both_error_and_eof_error_everywhere():
    assert issubclass(ruxfile.TruncatedError, ruxfile.Error)
    assert issubclass(ruxfile.TruncatedError, EOFError)
    blob = truncated_blob("rux")
    for call in (ruxfile.decompress, lambda b: ruxfile.scan(io.BytesIO(b)),
                 lambda b: ruxfile.decompress(b, threads=3)):
        with pytest.raises(ruxfile.TruncatedError, match="truncated"):
            call(blob)
    # The one-shot peers raise EOFError (gzip) or ValueError (bz2): both catch ours.
    with pytest.raises(EOFError):
        gzip.decompress(truncated_blob("gzip"))
    with pytest.raises(ValueError):
        bz2.decompress(truncated_blob("bz2"))



@pytest.mark.parametrize("kind", ["bz2", "lzma", "rux"])  # GzipFile answers True
def test_over_a_pipe_a_reader_is_not_seekable(kind):
    f = opened(kind, "r", Pipe(COMPRESS[kind](DATA)))
    assert f.seekable() is False
    assert opened(kind, "r").seekable() is True


@pytest.mark.parametrize("kind", PEERS + ("rux",))
def test_seek_before_the_start_moves_to_the_start(kind):
    f = opened(kind, "r")
    f.read(20)
    assert f.seek(-5) == 0 and f.read(5) == DATA[:5]
    assert f.seek(-100, io.SEEK_CUR) == 0 and f.tell() == 0


def test_forward_seek_in_write_mode_writes_zeros_as_gzip_does():
    results = {}
    for kind in ("gzip", "rux"):
        out = io.BytesIO()
        f = opened(kind, "w", out)
        f.write(b"ab")
        # From 3.12 on, gzip's seek in write mode returns positions that lag
        # behind its write buffer (the content is still right), so only ours
        # are compared with the positions asked for.
        moved = f.seek(10), f.seek(3, io.SEEK_CUR), f.tell()
        assert kind == "gzip" or moved == (10, 13, 13)
        f.write(b"cd")
        assert f.seek(15) == 15  # where it is already: nothing written
        for offset, whence in [(5, io.SEEK_SET), (-1, io.SEEK_CUR)]:
            with pytest.raises(OSError):  # gzip's "negative seek"
                f.seek(offset, whence)
        f.close()
        results[kind] = (gzip.decompress if kind == "gzip" else ruxfile.decompress)(
            out.getvalue())
    assert results["rux"] == results["gzip"] == b"ab" + bytes(11) + b"cd"
    f = ruxfile.RuxFile(io.BytesIO(), "wb")
    for offset, whence in [(0, io.SEEK_END), (-1, io.SEEK_CUR)]:
        with pytest.raises(io.UnsupportedOperation):  # what bz2's callers expect
            f.seek(offset, whence)


def test_file_arguments_of_the_peers():
    data = DATA * 100
    out = io.BytesIO()
    with ruxfile.RuxFile(fileobj=out, mode="wb", compresslevel=9) as f:  # as GzipFile
        f.write(data)
    assert out.getvalue() == ruxfile.compress(data, 9) == ruxfile.compress(data, compresslevel=9)
    with ruxfile.RuxFile("ignored-name.rux", fileobj=io.BytesIO(out.getvalue())) as f:
        assert f.name == "ignored-name.rux" and f.read() == data
    assert bz2.compress(data, compresslevel=9) and gzip.compress(data, compresslevel=9)
    for bad, exc in [(dict(level=1, compresslevel=9), TypeError),
                     (dict(compresslevel=0), ValueError), (dict(compresslevel="9"), TypeError)]:
        with pytest.raises(exc):
            ruxfile.RuxFile(io.BytesIO(), "wb", **bad)
        with pytest.raises(exc):
            ruxfile.compress(b"x", **bad)
        with pytest.raises(exc):
            ruxfile.Compressor(**bad)
    for cls in (bz2.BZ2File, lzma.LZMAFile, ruxfile.RuxFile):
        with pytest.raises(TypeError):
            cls(12.5)
        with pytest.raises(ValueError):
            cls(io.BytesIO(), "rw")
    with pytest.raises(TypeError):
        ruxfile.RuxFile()  # neither a name nor a file


def test_version_is_the_distributions():
    from importlib.metadata import version

    assert ruxfile.__version__ == version("rux-compress")
    assert ruxfile.__version__.count(".") >= 1


INCREMENTAL = {
    "bz2": (bz2.BZ2Compressor, bz2.BZ2Decompressor),
    "lzma": (lzma.LZMACompressor, lzma.LZMADecompressor),
    "rux": (ruxfile.Compressor, ruxfile.Decompressor),
}


def _finished_decompressor(kind):
    c, d = INCREMENTAL[kind][0](), INCREMENTAL[kind][1]()
    d.decompress(c.compress(b"abc") + c.flush())
    return d


def _flushed_compressor(kind):
    c = INCREMENTAL[kind][0]()
    c.flush()
    return c


INCREMENTAL_OPS = {
    "compress str": lambda k: INCREMENTAL[k][0]().compress("text"),
    "compress after flush": lambda k: _flushed_compressor(k).compress(b"x"),
    "flush twice": lambda k: _flushed_compressor(k).flush(),
    "pickle compressor": lambda k: pickle.dumps(INCREMENTAL[k][0]()),
    "decompress str": lambda k: INCREMENTAL[k][1]().decompress("text"),
    "max_length str": lambda k: INCREMENTAL[k][1]().decompress(b"", "5"),
    "max_length float": lambda k: INCREMENTAL[k][1]().decompress(b"", 1.5),
    "decompress after eof": lambda k: _finished_decompressor(k).decompress(b"x"),
    "pickle decompressor": lambda k: pickle.dumps(INCREMENTAL[k][1]()),
    "decompress garbage": lambda k: INCREMENTAL[k][1]().decompress(b"\x00" * 64),
}


@pytest.mark.parametrize("op", INCREMENTAL_OPS)
def test_incremental_objects_behave_as_the_peers(op):
    theirs = {k: outcome(INCREMENTAL_OPS[op], k) for k in ("bz2", "lzma")}
    if op == "decompress garbage":  # each raises its own error: ours is a ValueError
        theirs = {"ours": ("raise", ValueError)}
    assert_like_peers(outcome(INCREMENTAL_OPS[op], "rux"), theirs)


def test_incremental_attributes_of_the_peers():
    c, d = ruxfile.Compressor(), ruxfile.Decompressor()
    for name in ("compress", "flush"):
        assert all(callable(getattr(o, name)) for o in (c, bz2.BZ2Compressor()))
    for name in ("eof", "unused_data", "needs_input"):
        assert type(getattr(d, name)) is type(getattr(bz2.BZ2Decompressor(), name))
