"""Tests of the command-line tool, run as `python -m ruxfile` in a child process."""

import os
import pty
import stat
import subprocess
import sys

import pytest

import rux
import ruxfile

sys.path.insert(0, os.path.dirname(__file__))
from test_ruxfile import BLOB, make_data  # noqa: E402

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(
    [os.path.dirname(rux.__file__), os.path.dirname(os.path.dirname(ruxfile.__file__)),
     os.environ.get("PYTHONPATH", "")]))


def rux_cli(*args, cwd, stdin=b"", stdout=subprocess.PIPE):
    return subprocess.run([sys.executable, "-m", "ruxfile", *map(str, args)], cwd=cwd,
                          input=stdin, stdout=stdout, stderr=subprocess.PIPE, env=ENV,
                          timeout=120)


def listing(directory):
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("size,flags,level", [
    (0, ["-1"], 1),
    (1, ["-9", "-T", "2"], 9),
    (20000, ["-B", "1K", "-T", "1"], 1),
    (20000, ["-B", "1K", "-T", "4"], 1),
    (20000, ["-B", "1K", "-T", "0", "--best"], 9),
])
def test_compress_then_decompress_files(tmp_path, size, flags, level):
    data = make_data(size, seed=size)
    src = tmp_path / "f.bin"
    src.write_bytes(data)
    os.chmod(src, 0o640)
    r = rux_cli(*flags, "f.bin", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    packed = (tmp_path / "f.bin.rux").read_bytes()
    chunk = 1024 if "1K" in flags else ruxfile.DEFAULT_CHUNK_SIZE
    assert packed == ruxfile.compress(data, level, chunk)  # same bytes for every -T
    assert stat.S_IMODE((tmp_path / "f.bin.rux").stat().st_mode) == 0o640
    assert src.read_bytes() == data  # kept without --rm
    src.unlink()
    r = rux_cli("-d", *flags, "f.bin.rux", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert src.read_bytes() == data
    assert listing(tmp_path) == ["f.bin", "f.bin.rux"]


def test_streams_stdout_and_remove(tmp_path):
    data = make_data(5000, seed=1)
    for args in ([], ["-"]):
        r = rux_cli("-9", *args, cwd=tmp_path, stdin=data)
        assert r.returncode == 0 and r.stdout == ruxfile.compress(data, 9)
        back = rux_cli("-d", *args, cwd=tmp_path, stdin=r.stdout)
        assert back.returncode == 0 and back.stdout == data
    (tmp_path / "a").write_bytes(data)
    (tmp_path / "b").write_bytes(data[:100])
    r = rux_cli("-c", "a", "b", cwd=tmp_path)  # containers one after the other
    assert r.returncode == 0 and ruxfile.decompress(r.stdout) == data + data[:100]
    assert listing(tmp_path) == ["a", "b"]
    assert rux_cli("--rm", "a", cwd=tmp_path).returncode == 0
    assert listing(tmp_path) == ["a.rux", "b"]
    r = rux_cli("-dc", "a.rux", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout == data and listing(tmp_path) == ["a.rux", "b"]
    assert rux_cli("-d", "--rm", "a.rux", cwd=tmp_path).returncode == 0
    assert listing(tmp_path) == ["a", "b"] and (tmp_path / "a").read_bytes() == data


def test_test_and_list(tmp_path):
    data = make_data(3000, seed=2)
    (tmp_path / "good.rux").write_bytes(ruxfile.compress(data, 1, 1024) + ruxfile.compress(b"xy"))
    r = rux_cli("-tv", "good.rux", cwd=tmp_path)
    assert r.returncode == 0 and b"good.rux: OK" in r.stderr
    r = rux_cli("-l", "good.rux", "good.rux", cwd=tmp_path)
    assert r.returncode == 0
    rows = [line.split() for line in r.stdout.decode().splitlines()[1:]]
    size = (tmp_path / "good.rux").stat().st_size
    assert rows[0][:2] == [str(size), str(len(data) + 2)] and rows[0][3] == "good"
    assert rows[2][:2] == [str(2 * size), str(2 * (len(data) + 2))] and rows[2][3] == "(totals)"
    r = rux_cli("-lv", "good.rux", cwd=tmp_path)
    assert r.stdout.count(b"container") == 2


def test_list_shows_the_space_saved_as_gzip_does(tmp_path):
    blob = ruxfile.compress(b"abcd" * 10000, 9)
    (tmp_path / "quarter.rux").write_bytes(blob)
    (tmp_path / "grown.rux").write_bytes(ruxfile.compress(os.urandom(100)))  # stored: larger
    (tmp_path / "empty.rux").write_bytes(ruxfile.compress(b""))
    r = rux_cli("-l", "quarter.rux", "grown.rux", "empty.rux", cwd=tmp_path)
    lines = r.stdout.decode().splitlines()
    assert lines[0].split() == ["compressed", "uncompressed", "saved", "name"]
    saved = {row.split()[3]: row.split()[2] for row in lines[1:]}
    assert saved["quarter"] == f"{100 * (1 - len(blob) / 40000):.1f}%"
    assert float(saved["quarter"].rstrip("%")) > 99
    assert saved["grown"] == f"{100 * (1 - (100 + 16 + 9 + 25 + 13) / 100):.1f}%"  # one chunk, indexed
    assert saved["empty"] == "-"
    (tmp_path / "f").write_bytes(b"abcd" * 10000)
    r = rux_cli("-v9", "f", cwd=tmp_path)
    assert f"f: 40000 -> {len(blob)} bytes ({saved['quarter']} saved) -> f.rux".encode() in r.stderr


DAMAGED = [
    ("truncated", BLOB[:-5], b"truncated"),
    ("flipped", BLOB[:100] + bytes([BLOB[100] ^ 0x10]) + BLOB[101:], b"chunk "),
    ("garbage", BLOB + b"\0\0", b"trailing garbage"),
    ("plain", b"just some text\n", b"not a rux container"),
]


@pytest.mark.parametrize("name,blob,message", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_input_fails_and_leaves_no_output(tmp_path, name, blob, message):
    (tmp_path / "x.rux").write_bytes(blob)
    for args in (["-d"], ["-t", "-T", "3"]):
        r = rux_cli(*args, "x.rux", cwd=tmp_path)
        assert r.returncode == 1
        assert b"rux: x.rux: " in r.stderr and message in r.stderr
        assert listing(tmp_path) == ["x.rux"]  # neither output nor a temporary file
    if name == "truncated":
        r = rux_cli("-d", cwd=tmp_path, stdin=blob)
        assert r.returncode == 1 and b"rux: (stdin): " in r.stderr and message in r.stderr


def test_refusals_and_exit_statuses(tmp_path):
    (tmp_path / "a").write_bytes(b"new")
    (tmp_path / "a.rux").write_bytes(b"old")
    (tmp_path / "plain").write_bytes(b"data")
    os.mkdir(tmp_path / "dir")
    cases = [
        (["a"], 1, b"a.rux already exists"),
        (["a.rux"], 1, b"already has the .rux suffix"),
        (["-d", "plain"], 1, b"unknown suffix"),
        (["missing"], 1, b"missing: No such file or directory"),
        (["dir"], 1, b"is a directory"),
        (["-t", "-l", "a"], 2, b"cannot be combined"),
        (["-k", "--rm", "a"], 2, b"contradict"),
        (["--threads=-1", "a"], 2, b"thread count"),
        (["-B", "0", "a"], 2, b"chunk size"),
    ]
    for args, status, message in cases:
        r = rux_cli(*args, cwd=tmp_path)
        assert (r.returncode, message in r.stderr) == (status, True), (args, r.stderr)
    assert (tmp_path / "a.rux").read_bytes() == b"old"
    # One failure does not stop the others; the status still reports it.
    r = rux_cli("missing", "plain", cwd=tmp_path)
    assert r.returncode == 1 and (tmp_path / "plain.rux").exists()
    r = rux_cli("-f", "a", cwd=tmp_path)
    assert r.returncode == 0 and ruxfile.decompress((tmp_path / "a.rux").read_bytes()) == b"new"


def test_no_compressed_data_to_a_terminal(tmp_path):
    (tmp_path / "f").write_bytes(b"data")
    leader, follower = pty.openpty()
    try:
        for args in ([], ["-c", "f"]):
            r = rux_cli(*args, cwd=tmp_path, stdout=follower)
            assert r.returncode == 1 and b"not written to a terminal" in r.stderr
        r = rux_cli("-f", cwd=tmp_path, stdin=b"", stdout=follower)
        assert r.returncode == 0
    finally:
        os.close(leader)
        os.close(follower)


def test_recover_saves_what_is_readable_and_reports_the_loss(tmp_path):
    data = make_data(20000, seed=3)
    whole = ruxfile.compress(data, chunk_size=1024)
    (tmp_path / "whole.rux").write_bytes(whole)
    (tmp_path / "cut.rux").write_bytes(whole[:len(whole) // 2])
    os.chmod(tmp_path / "cut.rux", 0o640)

    r = rux_cli("--recover", "-B", "4K", "whole", "cut.rux", cwd=tmp_path)
    assert r.returncode == 1, r.stderr  # something was lost
    assert b"whole.rux: 20000 bytes of content saved in whole.recovered.rux (nothing lost)" \
        in r.stderr
    lost = [line for line in r.stderr.splitlines() if b"cut.rux: lost" in line]
    assert len(lost) == 1 and b"truncated" in lost[0], r.stderr
    size = len(whole) // 2
    offset = int(lost[0].split(b"from offset ")[1].split(b":")[0])
    assert lost[0].startswith(b"rux: cut.rux: lost %d bytes from offset %d" % (size - offset,
                                                                             offset))
    saved = ruxfile.decompress((tmp_path / "cut.recovered.rux").read_bytes())
    assert 0 < len(saved) < len(data) and data.startswith(saved)
    assert ruxfile.decompress((tmp_path / "whole.recovered.rux").read_bytes()) == data
    assert (tmp_path / "cut.rux").read_bytes() == whole[:size]  # the original is kept as it was
    assert stat.S_IMODE(os.stat(tmp_path / "cut.recovered.rux").st_mode) == 0o640
    assert [m.chunk_size for m in ruxfile.scan(open(tmp_path / "cut.recovered.rux", "rb"))[0]] \
        == [4096]

    r = rux_cli("--recover", "cut.rux", cwd=tmp_path)  # the output exists: kept
    assert r.returncode == 1 and b"cut.recovered.rux already exists (use -f" in r.stderr
    r = rux_cli("--recover", "-f", "-q", "cut.rux", cwd=tmp_path)
    assert r.returncode == 1 and b"saved in" not in r.stderr and b"lost" in r.stderr
    r = rux_cli("--recover", "-c", "cut.rux", cwd=tmp_path)
    assert ruxfile.decompress(r.stdout) == saved
    assert sorted(os.listdir(tmp_path)) == ["cut.recovered.rux", "cut.rux",
                                            "whole.recovered.rux", "whole.rux"]


def test_recover_with_a_dictionary_reads_and_writes_behind_it(tmp_path):
    data = make_data(20000, seed=5)
    d = ruxfile.Dictionary(data[:3000])
    (tmp_path / "d.dict").write_bytes(bytes(d))
    whole = ruxfile.compress(data, chunk_size=1024, dictionary=d)
    (tmp_path / "cut.rux").write_bytes(whole[:len(whole) // 2])
    r = rux_cli("--recover", "-D", "d.dict", "cut.rux", cwd=tmp_path)
    assert r.returncode == 1 and b"truncated" in r.stderr, r.stderr
    packed = (tmp_path / "cut.recovered.rux").read_bytes()
    saved = ruxfile.decompress(packed, dictionary=d)
    assert len(saved) > 8192 and data.startswith(saved)
    with pytest.raises(ruxfile.Error, match="dictionary"):
        ruxfile.decompress(packed)
    # Without the dictionary nothing of that container can be read: all of it is lost.
    r = rux_cli("--recover", "-f", "-c", "cut.rux", cwd=tmp_path)
    assert r.returncode == 1 and b"needs the dictionary" in r.stderr
    assert ruxfile.decompress(r.stdout) == b""


@pytest.mark.parametrize("args, status, message", [
    (["--recover", "-d", "f.rux"], 2, b"--recover cannot be combined with -z, -d, -t or -l"),
    (["--recover", "-t", "f.rux"], 2, b"--recover cannot be combined"),
    (["--recover", "--rm", "f.rux"], 2, b"--rm cannot be combined with it"),
    (["--recover"], 1, b"--recover needs a file it can read twice"),
    (["--recover", "missing.rux"], 1, b"missing.rux: No such file or directory"),
])
def test_recover_refusals(tmp_path, args, status, message):
    (tmp_path / "f.rux").write_bytes(BLOB)
    r = rux_cli(*args, cwd=tmp_path)
    assert (r.returncode, message in r.stderr) == (status, True), r.stderr
    assert sorted(os.listdir(tmp_path)) == ["f.rux"]


# --- preset dictionaries: --train, -D ------------------------------------------


def _samples(folder, n=200, seed=3):
    import random

    rng = random.Random(seed)
    folder.mkdir()
    for i in range(n):
        (folder / f"{i:03d}.json").write_bytes(
            b'{"id":%d,"user":"u%02d","event":"%s"}\n' % (
                rng.randrange(10 ** 6), rng.randrange(100), rng.choice([b"click", b"view"])))


def test_train_writes_the_dictionary_the_library_trains(tmp_path):
    _samples(tmp_path / "samples")
    (tmp_path / "samples" / "deeper").mkdir()
    (tmp_path / "samples" / "deeper" / "z.json").write_bytes(b'{"id":1,"user":"u00"}\n')
    r = rux_cli("--train", "samples", "--maxdict", "2K", "-o", "d.dict", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    names = sorted(p for p in (tmp_path / "samples").rglob("*") if p.is_file())
    assert [p.name for p in names][-1] == "z.json"
    want = ruxfile.Dictionary.train([p.read_bytes() for p in sorted(
        names, key=lambda p: (p.parent != tmp_path / "samples", str(p)))], 2048)
    got = (tmp_path / "d.dict").read_bytes()
    assert got == bytes(want) and 0 < len(got) <= 2048
    assert f"dictionary id 0x{want.id:08X}".encode() in r.stderr
    # The same samples named one by one, in the same order: the same dictionary.
    order = [str(p.relative_to(tmp_path)) for p in sorted(
        names, key=lambda p: (p.parent != tmp_path / "samples", str(p)))]
    r = rux_cli("--train", *order, "--maxdict", "2048", "-o", "e.dict", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "e.dict").read_bytes() == got
    # An existing output is kept without -f; a missing sample writes nothing.
    r = rux_cli("--train", "samples", "-o", "d.dict", cwd=tmp_path)
    assert r.returncode == 1 and b"d.dict already exists (use -f" in r.stderr
    r = rux_cli("--train", "samples/000.json", "nosuch", "-o", "f.dict", cwd=tmp_path)
    assert r.returncode == 1 and b"nosuch" in r.stderr and not (tmp_path / "f.dict").exists()


@pytest.mark.parametrize("args, message", [
    (["--train", "s"], "--train needs -o DICT"),
    (["--train", "-o", "d.dict"], "--train needs sample FILEs"),
    (["-o", "d.dict", "f"], "-o is only for --train"),
    (["--train", "-d", "s", "-o", "d.dict"], "--train cannot be combined"),
    (["--train", "s", "-o", "d.dict", "--maxdict", "48K"], "dictionary size must be between"),
    (["--train", "s", "-o", "d.dict", "--maxdict", "0"], "dictionary size must be between"),
])
def test_train_usage_errors(tmp_path, args, message):
    r = rux_cli(*args, cwd=tmp_path)
    assert r.returncode == 2 and message.encode() in r.stderr, r.stderr


def test_compress_decompress_test_and_list_with_a_dictionary(tmp_path):
    _samples(tmp_path / "samples")
    d = ruxfile.Dictionary.train([p.read_bytes() for p in (tmp_path / "samples").iterdir()],
                                 4096)
    (tmp_path / "d.dict").write_bytes(bytes(d))
    (tmp_path / "o.dict").write_bytes(b"some other dictionary" * 10)
    data = b"".join(sorted(p.read_bytes() for p in (tmp_path / "samples").iterdir()))
    (tmp_path / "ev.json").write_bytes(data)
    r = rux_cli("-D", "d.dict", "-B", "512", "ev.json", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    packed = (tmp_path / "ev.json.rux").read_bytes()
    assert packed == ruxfile.compress(data, 1, 512, dictionary=d)
    # Listing needs no dictionary and names it.
    r = rux_cli("-lv", "ev.json.rux", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert f"ev.json (dictionary 0x{d.id:08X})".encode() in r.stdout
    assert f"bytes of content, dictionary 0x{d.id:08X}".encode() in r.stdout
    r = rux_cli("-l", "-", cwd=tmp_path, stdin=packed)
    assert f"(dictionary 0x{d.id:08X})".encode() in r.stdout
    for args in (["-t"], ["-dc"], ["-dc", "-T", "3"]):
        r = rux_cli(*args, "-D", "d.dict", "ev.json.rux", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert r.stdout == (data if "-dc" in args else b"")
        r = rux_cli(*args, "ev.json.rux", cwd=tmp_path)
        assert r.returncode == 1 and r.stdout == b""
        assert r.stderr == (f"rux: ev.json.rux: chunk 0 at offset 20: the container was "
                            f"compressed with a dictionary: it needs the dictionary with id "
                            f"0x{d.id:08X}\n").encode()
        r = rux_cli(*args, "-D", "o.dict", "ev.json.rux", cwd=tmp_path)
        assert r.returncode == 1 and b"not the one given" in r.stderr
    # A file decompressed without its dictionary leaves nothing behind.
    os.unlink(tmp_path / "ev.json")
    r = rux_cli("-d", "ev.json.rux", cwd=tmp_path)
    assert r.returncode == 1 and listing(tmp_path) == ["d.dict", "ev.json.rux", "o.dict",
                                                       "samples"]
    r = rux_cli("-d", "-D", "d.dict", "ev.json.rux", cwd=tmp_path)
    assert r.returncode == 0 and (tmp_path / "ev.json").read_bytes() == data
    # A plain file reads with or without -D.
    (tmp_path / "plain").write_bytes(data)
    assert rux_cli("plain", cwd=tmp_path).returncode == 0
    r = rux_cli("-dc", "-D", "d.dict", "plain.rux", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout == data


@pytest.mark.parametrize("content, message", [
    (None, "d.dict: No such file or directory"),
    (b"", "d.dict: the dictionary file is empty"),
    (b"x" * 49152, "d.dict: not a dictionary: longer than 49151 bytes"),
])
def test_a_dictionary_that_cannot_be_used_stops_the_command(tmp_path, content, message):
    if content is not None:
        (tmp_path / "d.dict").write_bytes(content)
    (tmp_path / "f").write_bytes(b"data")
    r = rux_cli("-D", "d.dict", "f", cwd=tmp_path)
    assert r.returncode == 1 and message.encode() in r.stderr, r.stderr
    assert not (tmp_path / "f.rux").exists()
