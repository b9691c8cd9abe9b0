"""Appends that never lose data, the append lock, and saving what a damaged file holds."""

import io
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest
from test_ruxfile import CHILD_ENV, make_data

import ruxfile
from ruxfile import _index

fcntl = pytest.importorskip("fcntl")  # the lock is POSIX's flock

CS = 256


def containers(*contents):
    """A file of one container per content, each after the first appended with 'ab'."""
    out = io.BytesIO()
    ends = []
    for i, content in enumerate(contents):
        with ruxfile.RuxFile(out, "ab" if i else "wb", chunk_size=CS) as f:
            f.write(content)
        ends.append(out.tell())
    return out.getvalue(), ends


BLOB, ENDS = containers(make_data(1500, 1), b"", make_data(900, 2))
CONTENT = make_data(1500, 1) + make_data(900, 2)


def lock_is_free(path):
    """Whether another open file of `path` can take the append lock at once."""
    with open(path, "rb") as f:
        try:
            fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f.fileno(), fcntl.LOCK_UN)
        return True


def refused(path, opener, good):
    """`opener()` must refuse to append to `path`, naming it and offset `good`,
    and leave the file as it was."""
    before = open(path, "rb").read()
    with pytest.raises(ruxfile.Error) as info:
        opener()
    message = str(info.value)
    assert str(path) in message or "file object" in message, message
    assert f"offset {good}" in message, message
    assert open(path, "rb").read() == before
    assert lock_is_free(path)
    return message


# --- what an append refuses ------------------------------------------------------------


def test_an_append_after_a_cut_refuses_at_every_point_but_container_ends(tmp_path):
    path = tmp_path / "f.rux"
    for cut in range(1, len(BLOB)):
        good = max([0] + [end for end in ENDS if end <= cut])
        path.write_bytes(BLOB[:cut])
        if cut in ENDS:
            with ruxfile.open(path, "ab") as f:  # a complete container: it may grow
                f.write(b"more")
            assert ruxfile.open(path).read().endswith(b"more")
            continue
        refused(path, lambda: ruxfile.open(path, "ab"), good)


@pytest.mark.parametrize("how", ["ab", "at", "RuxFile", "a+b object", "r+b object"])
def test_every_way_of_appending_refuses_an_unfinished_file(tmp_path, how):
    path = tmp_path / "f.rux"
    path.write_bytes(BLOB[:ENDS[1] + 40])  # inside the third container's first chunk
    held = []

    def opener():
        if how in ("ab", "at"):
            return ruxfile.open(path, how)
        if how == "RuxFile":
            return ruxfile.RuxFile(path, mode="ab")
        f = open(path, how.split()[0])
        held.append(f)
        f.seek(0, os.SEEK_END)
        return ruxfile.RuxFile(fileobj=f, mode="ab")

    refused(path, opener, ENDS[1])
    for f in held:
        f.close()


def test_a_bytes_object_file_is_checked_too():
    f = io.BytesIO(BLOB[:-3])
    f.seek(0, os.SEEK_END)
    with pytest.raises(ruxfile.Error, match=f"the file object: .*offset {ENDS[1]} of"):
        ruxfile.RuxFile(f, "ab")
    assert f.getvalue() == BLOB[:-3]


def flip(blob, at):
    b = bytearray(blob)
    b[at] ^= 0x40
    return bytes(b)


@pytest.mark.parametrize("name, blob, good", [
    ("end record", flip(BLOB, len(BLOB) - 5), ENDS[1]),
    ("index length", flip(BLOB, len(BLOB) - 14), ENDS[1]),
    ("table check", flip(BLOB, len(BLOB) - 20), ENDS[1]),
    ("trailing garbage", BLOB + b"garbage", len(BLOB)),
    ("a short trailing piece", BLOB + b"\x8a", len(BLOB)),
    ("a second header alone", BLOB + BLOB[:16], len(BLOB)),
    ("not a container", b"plain text, not compressed\n" * 3, 0),
])
def test_a_damaged_tail_or_trailing_bytes_refuse(tmp_path, name, blob, good):
    path = tmp_path / "f.rux"
    path.write_bytes(blob)
    refused(path, lambda: ruxfile.open(path, "ab"), good)


def test_what_can_grow_does(tmp_path):
    path = tmp_path / "f.rux"
    path.write_bytes(b"")
    with ruxfile.open(path, "ab") as f:  # an empty file
        f.write(b"one")
    with ruxfile.open(path, "at") as f:  # a complete one
        f.write("two")
    v1 = bytes.fromhex("8A525558 01000100 00100000 5C90FB22 45") + bytes(12)
    path.write_bytes(v1)  # a version 1 container has no index: its records decide
    with ruxfile.open(path, "ab") as f:
        f.write(b"three")
    assert ruxfile.open(path).read() == b"three"


def test_a_write_only_file_object_is_appended_to_unchecked(tmp_path):
    # It cannot be read, so it cannot be checked: the container goes on the end
    # as always, and readers report the unfinished one before it.
    path = tmp_path / "f.rux"
    path.write_bytes(BLOB[:-3])
    with open(path, "ab") as raw, ruxfile.RuxFile(fileobj=raw, mode="ab") as f:
        f.write(b"x")
    assert os.path.getsize(path) > len(BLOB)
    with pytest.raises(ruxfile.Error):
        ruxfile.open(path).read()


def test_a_table_that_cannot_be_carried_forward_refuses(tmp_path, monkeypatch):
    path = tmp_path / "f.rux"
    path.write_bytes(BLOB)

    def disagrees(f, end):
        raise ruxfile.Error("the table disagrees with the containers before it")

    monkeypatch.setattr(_index, "append_table", disagrees)
    with pytest.raises(ruxfile.Error, match="cannot append to .*the table disagrees"):
        ruxfile.open(path, "ab")
    assert path.read_bytes() == BLOB and lock_is_free(path)


# --- the lock ------------------------------------------------------------------------


class FailingFile(io.FileIO):
    def __init__(self, path, fail_after):
        super().__init__(path, "a+")
        self.left = fail_after

    def write(self, data):
        self.left -= 1
        if self.left < 0:
            raise OSError(28, "No space left on device")
        return super().write(data)


def test_the_lock_is_held_until_the_container_ends_and_released_on_every_path(tmp_path):
    path = tmp_path / "f.rux"
    path.write_bytes(BLOB)

    f = ruxfile.open(path, "ab", chunk_size=CS)
    f.write(b"x" * 1000)
    assert not lock_is_free(path)
    f.close()
    assert lock_is_free(path)

    f = ruxfile.open(path, "ab")
    f.write(b"abandoned")
    f.abandon()
    assert lock_is_free(path)
    path.write_bytes(BLOB)

    with pytest.raises(KeyError), ruxfile.open(path, "ab") as f:
        f.write(b"left by an exception")
        raise KeyError
    assert lock_is_free(path)
    path.write_bytes(BLOB)

    f = ruxfile.open(path, "ab")
    f.write(b"finalised")
    del f
    assert lock_is_free(path)
    assert ruxfile.open(path).read() == CONTENT + b"finalised"

    raw = FailingFile(path, fail_after=1)
    f = ruxfile.RuxFile(fileobj=raw, mode="ab", chunk_size=CS)
    with pytest.raises(OSError, match="No space"):
        f.write(b"y" * 3 * CS)
    with pytest.raises(OSError):
        f.close()
    assert lock_is_free(path)
    raw.close()


def test_a_second_appender_in_the_same_thread_is_an_error_not_a_wait(tmp_path):
    path = tmp_path / "f.rux"
    path.write_bytes(BLOB)
    link = tmp_path / "other-name.rux"
    os.link(path, link)
    with ruxfile.open(path, "ab") as f:
        f.write(b"first")
        with pytest.raises(ruxfile.Error, match="this thread is appending to it already"):
            ruxfile.open(link, "ab")  # the same file under another name
    with ruxfile.open(link, "ab") as f:
        f.write(b"second")
    assert ruxfile.open(path).read() == CONTENT + b"firstsecond"


CHILD = textwrap.dedent("""
    import sys, time, ruxfile
    path, tag, pieces = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
    with ruxfile.open(path, "ab", chunk_size=64) as f:
        print("appending", flush=True)
        for i in range(pieces):
            f.write(tag * 64)
            f.flush()  # a record per piece: without the lock they would interleave
            time.sleep(0.002)
""")


def test_two_appending_processes_take_turns(tmp_path):
    path = tmp_path / "f.rux"
    path.write_bytes(BLOB)
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(path), tag, "60"],
                                 env=CHILD_ENV, stdout=subprocess.PIPE)
                for tag in ("A", "B")]
    for child in children:
        assert child.stdout.readline() == b"appending\n"
        # The first to hold the lock writes; the other waits in open().
    for child in children:
        child.stdout.close()
        assert child.wait(timeout=60) == 0
    content = ruxfile.open(path).read()
    a, b = b"A" * 64 * 60, b"B" * 64 * 60
    assert content in (CONTENT + a + b, CONTENT + b + a)
    members, _ = ruxfile.scan(open(path, "rb"))
    assert len(members) == 5


def test_a_writer_killed_mid_container_leaves_a_file_that_refuses_to_grow(tmp_path):
    path = tmp_path / "f.rux"
    path.write_bytes(BLOB)
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path), "K", "100000"],
                             env=CHILD_ENV, stdout=subprocess.PIPE)
    assert child.stdout.readline() == b"appending\n"
    while os.path.getsize(path) < len(BLOB) + 2000:
        pass  # let it write some records
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=60)
    child.stdout.close()
    assert lock_is_free(path)  # the kernel dropped it with the process
    message = refused(path, lambda: ruxfile.open(path, "ab"), len(BLOB))
    assert re.search(r"truncated|ends inside|before the end record", message), message
    # What the killed writer wrote before it died can still be saved.
    report = ruxfile.recover(path)
    saved = ruxfile.open(report.output).read()
    assert saved.startswith(CONTENT) and set(saved[len(CONTENT):]) <= {ord("K")}
    assert len(saved) - len(CONTENT) >= 1000
    assert [x.offset for x in report.lost] and report.lost[-1].offset >= len(BLOB)


# --- recover ---------------------------------------------------------------------------


def test_recover_a_whole_file_copies_it_and_loses_nothing(tmp_path):
    path = tmp_path / "f.rux"
    path.write_bytes(BLOB)
    report = ruxfile.recover(path, level=3)
    assert report.output == str(tmp_path / "f.recovered.rux")
    assert (report.length, report.size, report.lost) == (len(CONTENT), len(BLOB), [])
    assert ruxfile.open(report.output).read() == CONTENT
    assert path.read_bytes() == BLOB
    with pytest.raises(FileExistsError):
        ruxfile.recover(path)
    assert ruxfile.recover(path, overwrite=True).lost == []


def test_recover_a_truncated_file_saves_every_whole_chunk_before_the_cut(tmp_path):
    path = tmp_path / "f.rux"
    for cut in range(0, len(BLOB), 7):
        path.write_bytes(BLOB[:cut])
        report = ruxfile.recover(path, tmp_path / "out.rux", overwrite=True)
        saved = ruxfile.open(report.output).read()
        # A chunk whose record is whole counts: ask a reader of the cut file.
        expected = b""
        with ruxfile.open(io.BytesIO(BLOB[:cut])) as f:
            try:
                while True:
                    part = f.read1(CS)
                    if not part:
                        break
                    expected += part
            except ruxfile.Error:
                pass
        assert saved == expected, cut
        assert path.read_bytes() == BLOB[:cut]
        if cut in ENDS:
            assert report.lost == []
        else:
            (loss,) = report.lost
            assert loss.offset + loss.size == cut and loss.offset <= cut
            assert loss.reason


def test_recover_stops_at_damaged_data_and_says_where(tmp_path):
    path = tmp_path / "f.rux"
    at = ENDS[1] + 200  # inside the third container's chunks
    path.write_bytes(flip(BLOB, at))
    report = ruxfile.recover(path)
    saved = ruxfile.open(report.output).read()
    (loss,) = report.lost
    assert loss.offset <= at < loss.offset + loss.size == len(BLOB)
    assert "checksum" in loss.reason or "damaged" in loss.reason
    assert CONTENT.startswith(saved) and len(make_data(1500, 1)) <= len(saved) < len(CONTENT)


def test_recover_reads_on_past_an_unfinished_container_into_the_next(tmp_path):
    # A writer abandoned mid-container, and then (as earlier versions allowed)
    # another container appended: the next header stands where a record was due.
    first, _ = containers(b"before ")
    out = io.BytesIO(first)
    out.seek(0, os.SEEK_END)
    w = ruxfile.RuxFile(out, "wb", chunk_size=CS)
    w.write(b"u" * (3 * CS))
    w.flush()
    w.abandon()
    unfinished_end = out.tell()
    empty_start = out.tell()
    out.write(ruxfile.compress(b"")[:16])  # a header alone: abandoned at once
    out.write(ruxfile.compress(b"after"))
    path = tmp_path / "f.rux"
    path.write_bytes(out.getvalue())
    report = ruxfile.recover(path)
    assert ruxfile.open(report.output).read() == b"before " + b"u" * (3 * CS) + b"after"
    assert [(x.offset, x.size) for x in report.lost] == [(unfinished_end, 0),
                                                         (empty_start + 16, 0)]


def test_a_fault_reading_the_file_back_refuses_the_append(tmp_path):
    class Unreadable(io.FileIO):
        def read(self, n=-1):
            raise OSError(5, "Input/output error")

    path = tmp_path / "f.rux"
    path.write_bytes(BLOB)
    with Unreadable(path, "r+") as raw:
        raw.seek(0, os.SEEK_END)
        with pytest.raises(OSError, match="Input/output error"):
            ruxfile.RuxFile(fileobj=raw, mode="ab")
    assert path.read_bytes() == BLOB and lock_is_free(path)
