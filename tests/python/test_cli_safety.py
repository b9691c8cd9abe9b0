"""The command line under failure: signals, full disks, races, closed streams, hostile files.

Every case runs a real `rux` process and then looks at what is left in its
folder: a failure may leave the input and complete outputs, never a
temporary file or a container that claims to be complete when it is not.
"""

import os
import resource
import signal
import stat
import subprocess
import sys
import time

import pytest

import ruxfile

sys.path.insert(0, os.path.dirname(__file__))
from test_cli import ENV, listing, rux_cli  # noqa: E402
from test_ruxfile import make_data  # noqa: E402

SLOW = make_data(3 << 20, seed=77)  # about a second at level 9 on one thread


def _default_signals():
    # The test runner may have been started with some of these ignored (nohup).
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


def start(*args, cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec=None):
    def setup():
        _default_signals()
        if preexec is not None:
            preexec()

    return subprocess.Popen([sys.executable, "-m", "ruxfile", *map(str, args)], cwd=cwd,
                            stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=ENV,
                            preexec_fn=setup)


def wait_until(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)


def temporaries(folder):
    return [n for n in os.listdir(folder) if n.endswith(".tmp")]


# --- interrupted and failed writes ------------------------------------------------------

@pytest.mark.parametrize("how,sig", [("-c", signal.SIGINT), ("stdin", signal.SIGTERM)])
def test_interrupted_stream_output_fails_every_check(tmp_path, how, sig):
    (tmp_path / "big").write_bytes(SLOW)
    out_path = tmp_path / "out.rux"
    with open(out_path, "wb") as out, open(tmp_path / "big", "rb") as src:
        if how == "-c":
            proc = start("-9", "-c", "big", cwd=tmp_path, stdout=out)
        else:
            proc = start("-9", cwd=tmp_path, stdin=src, stdout=out)
        wait_until(lambda: out_path.stat().st_size > 100_000)
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=60)
    assert proc.returncode == 128 + sig, err
    assert b"interrupted" in err
    r = rux_cli("-t", "out.rux", cwd=tmp_path)
    assert r.returncode == 1 and b"truncated" in r.stderr
    with pytest.raises(ruxfile.Error, match="truncated"):
        ruxfile.decompress(out_path.read_bytes())


def test_exception_inside_with_leaves_a_container_that_fails_rux_t(tmp_path):
    with pytest.raises(RuntimeError):
        with ruxfile.open(tmp_path / "part.rux", "wb", chunk_size=1024, threads=3) as f:
            f.write(make_data(10_000, seed=5))
            raise RuntimeError("stop")
    r = rux_cli("-t", "part.rux", cwd=tmp_path)
    assert r.returncode == 1 and b"truncated" in r.stderr


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_signals_remove_the_temporary_file(tmp_path, sig):
    (tmp_path / "big").write_bytes(SLOW)
    proc = start("-9", "big", cwd=tmp_path)
    wait_until(lambda: temporaries(tmp_path))
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 128 + sig, err
    assert listing(tmp_path) == ["big"]


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs, where the machine allows mounting one."""
    folder = tmp_path / "small"
    folder.mkdir()
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(folder)],
                       check=True, capture_output=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as exc:
        pytest.skip(f"cannot mount a small tmpfs here: {exc}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], capture_output=True, timeout=30)


@pytest.mark.parametrize("args,name,content", [
    (["-1"], "noise", os.urandom(1_500_000)),  # 1.5 MB in, 1.5 MB out: no room
    (["-d"], "zeros.rux", ruxfile.compress(bytes(3 << 20))),  # 3 KB in, 3 MB out
])
def test_full_disk_leaves_no_temporary_file(small_disk, args, name, content):
    (small_disk / name).write_bytes(content)
    r = rux_cli(*args, name, cwd=small_disk)
    assert r.returncode == 1
    assert b"No space left on device" in r.stderr and b".tmp" not in r.stderr
    assert listing(small_disk) == [name]
    # The message names the file being written, once.
    target = name[:-4] if args == ["-d"] else name + ".rux"
    assert r.stderr == f"rux: {target}: No space left on device\n".encode()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [["-c", "f"], ["-dc", "f.rux"]])
def test_full_standard_output_is_named(tmp_path, args):
    (tmp_path / "f").write_bytes(SLOW[:300_000])
    (tmp_path / "f.rux").write_bytes(ruxfile.compress(SLOW[:300_000]))
    with open("/dev/full", "wb") as full:
        r = rux_cli(*args, cwd=tmp_path, stdout=full)
    assert r.returncode == 1 and r.stderr == b"rux: (stdout): No space left on device\n"


def test_failed_rename_removes_the_temporary_and_names_the_target(tmp_path):
    (tmp_path / "f").write_bytes(b"data" * 1000)
    (tmp_path / "f.rux").mkdir()
    r = rux_cli("-f", "f", cwd=tmp_path)
    assert r.returncode == 1 and b"f.rux" in r.stderr and b".tmp" not in r.stderr
    assert listing(tmp_path) == ["f", "f.rux"] and listing(tmp_path / "f.rux") == []


@pytest.mark.parametrize("force", [False, True])
def test_concurrent_runs_on_one_target(tmp_path, force):
    (tmp_path / "big").write_bytes(SLOW[: 1 << 20])
    flags = ["-9", "-f"] if force else ["-9"]
    procs = [start(*flags, "big", cwd=tmp_path) for _ in range(2)]
    results = [(p.wait(timeout=120), p.stderr.read()) for p in procs]
    statuses = sorted(status for status, _ in results)
    assert statuses == ([0, 0] if force else [0, 1]), results
    for _, err in results:
        assert b".tmp" not in err
        assert not err or b"big.rux already exists" in err
    assert listing(tmp_path) == ["big", "big.rux"]
    assert ruxfile.decompress((tmp_path / "big.rux").read_bytes()) == SLOW[: 1 << 20]


def test_the_loser_of_a_race_removes_its_temporary_file(tmp_path):
    from ruxfile._atomic import AtomicOutput

    first, second = AtomicOutput(tmp_path / "t", overwrite=False), \
        AtomicOutput(tmp_path / "t", overwrite=False)
    first.file.write(b"one")
    second.file.write(b"two")
    first.commit()
    with pytest.raises(FileExistsError) as info:
        second.commit()
    assert info.value.filename == str(tmp_path / "t")
    assert listing(tmp_path) == ["t"] and (tmp_path / "t").read_bytes() == b"one"


def test_rm_keeps_an_input_that_grows_while_it_is_read(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(SLOW)
    proc = start("--rm", "-9", "log", cwd=tmp_path)
    wait_until(lambda: temporaries(tmp_path))
    with open(log, "ab") as f:
        f.write(b"appended line\n" * 1000)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 1 and b"log: changed while it was read -- not removed" in err
    assert log.read_bytes() == SLOW + b"appended line\n" * 1000
    assert listing(tmp_path) == ["log", "log.rux"]
    content = ruxfile.decompress((tmp_path / "log.rux").read_bytes())
    assert len(content) >= len(SLOW) and log.read_bytes().startswith(content)


def _after_a_ctime_tick(path):
    """Return once a change made now gets a later change time than `path` has.

    Change times come from a coarse clock; this makes a rewrite in a test
    visible to a comparison of them whatever the clock's grain."""
    probe = path.parent / ".probe"
    while True:
        probe.write_bytes(b"")
        if probe.stat().st_ctime_ns > path.stat().st_ctime_ns:
            probe.unlink()
            return
        time.sleep(0.001)


def _replace_by_rename(path):
    (path.parent / "editor-save").write_bytes(b"the new version\n")
    os.replace(path.parent / "editor-save", path)


def _rewrite_same_size_old_mtime(path):
    old = path.stat()
    _after_a_ctime_tick(path)
    with open(path, "r+b") as f:
        flipped = bytes(b ^ 0xFF for b in f.read())
        f.seek(0)
        f.write(flipped)
    assert path.stat().st_size == old.st_size
    os.utime(path, ns=(old.st_atime_ns, old.st_mtime_ns))


@pytest.mark.parametrize("decompress", [False, True], ids=["compress", "decompress"])
@pytest.mark.parametrize("meddle,message", [
    (None, None),
    (_replace_by_rename, b"was replaced by another file while it was read -- not removed"),
    (_rewrite_same_size_old_mtime, b"changed while it was read -- not removed"),
    (os.unlink, b"is gone from its folder -- nothing removed"),
])
def test_rm_removes_only_the_file_that_was_read(tmp_path, monkeypatch, capsys, decompress,
                                                 meddle, message):
    """Between reading the input and removing it, its name is given to another file
    (a rename over it), or the file is rewritten in place with its size and
    modification time put back: the input is kept, the status is 1."""
    from ruxfile import __main__ as cli
    from ruxfile._atomic import AtomicOutput

    data = make_data(20_000, seed=9)
    name = tmp_path / ("f.rux" if decompress else "f")
    name.write_bytes(ruxfile.compress(data) if decompress else data)
    before = name.read_bytes()
    commit = AtomicOutput.commit

    def commit_then_meddle(self, sync=False):
        first = not self._done  # leaving the `with` commits again, doing nothing
        commit(self, sync)
        if first and meddle is not None:
            meddle(name)

    monkeypatch.setattr(AtomicOutput, "commit", commit_then_meddle)
    status = cli.main(["--rm", *(["-d"] if decompress else []), str(name)])
    err = capsys.readouterr().err.encode()
    output = (tmp_path / "f").read_bytes() if decompress else \
        ruxfile.decompress((tmp_path / "f.rux").read_bytes())
    assert output == data  # the output is complete in every case
    if meddle is None:
        assert (status, err) == (0, b"") and not name.exists()
        return
    assert status == 1 and err.startswith(b"rux: " + bytes(name) + b": " + message)
    assert err.count(b"\n") == 1 and err.count(bytes(name)) == 1
    if meddle is not os.unlink:
        assert name.exists() and name.read_bytes() != before  # the newcomer is kept


# --- standard streams, modes, links, owners ----------------------------------------------

@pytest.mark.parametrize("args,fd,message", [
    (["-c", "f"], 1, b"rux: standard output is closed"),
    (["-d"], 0, b"rux: standard input is closed"),
    ([], 0, b"rux: standard input is closed"),
    (["-l", "f.rux"], 1, b"rux: standard output is closed"),
])
def test_closed_standard_streams(tmp_path, args, fd, message):
    (tmp_path / "f").write_bytes(b"data")
    (tmp_path / "f.rux").write_bytes(ruxfile.compress(b"data"))
    proc = start(*args, cwd=tmp_path, stdin=subprocess.DEVNULL,
                 stdout=subprocess.DEVNULL, preexec=lambda: os.close(fd))
    err = proc.communicate(timeout=60)[1]
    assert proc.returncode == 1 and message in err and b"Traceback" not in err, err


def test_a_reader_that_goes_away_ends_the_run_quietly(tmp_path):
    (tmp_path / "f.rux").write_bytes(ruxfile.compress(SLOW))
    proc = start("-dc", "f.rux", cwd=tmp_path)
    assert proc.stdout.read(1000) == SLOW[:1000]
    proc.stdout.close()
    err = proc.communicate(timeout=60)[1]
    assert err == b"" and proc.returncode == 128 + signal.SIGPIPE


def test_out_of_memory_is_a_message(tmp_path):
    with open(tmp_path / "big", "wb") as f:
        f.truncate(256 << 20)
    limit = 100 << 20  # enough to start, not for a 64 MiB chunk and its frame
    proc = start("-B", "64M", "big", cwd=tmp_path,
                 preexec=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    err = proc.communicate(timeout=120)[1]
    assert proc.returncode == 1 and err == b"rux: big: out of memory\n", err
    assert listing(tmp_path) == ["big"]


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_library_output_is_created_as_open_would(tmp_path, umask):
    (tmp_path / "f").write_bytes(b"data")
    old = os.umask(umask)
    try:
        ruxfile.compress_file(tmp_path / "f", tmp_path / "f.rux")
        ruxfile.decompress_file(tmp_path / "f.rux", tmp_path / "g")
        with open(tmp_path / "h", "wb"):
            pass
    finally:
        os.umask(old)
    modes = {n: stat.S_IMODE((tmp_path / n).stat().st_mode) for n in ("f.rux", "g", "h")}
    assert modes == dict.fromkeys(modes, 0o666 & ~umask)


def test_symbolic_links_are_followed_only_with_force(tmp_path):
    (tmp_path / "real").write_bytes(b"data" * 100)
    (tmp_path / "real.rux").write_bytes(ruxfile.compress(b"data" * 100))
    os.symlink("real", tmp_path / "link")
    os.symlink("real.rux", tmp_path / "link2.rux")
    for args in (["link"], ["-d", "link2.rux"], ["-t", "link2.rux"], ["-c", "link"]):
        r = rux_cli(*args, cwd=tmp_path)
        assert r.returncode == 1 and b"is a symbolic link -- ignored" in r.stderr, args
    assert listing(tmp_path) == ["link", "link2.rux", "real", "real.rux"]
    assert rux_cli("-f", "link", cwd=tmp_path).returncode == 0
    assert rux_cli("-f", "-d", "link2.rux", cwd=tmp_path).returncode == 0
    assert (tmp_path / "link2").read_bytes() == b"data" * 100
    assert ruxfile.decompress((tmp_path / "link.rux").read_bytes()) == b"data" * 100


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give files to other users")
def test_root_keeps_the_owner_and_group(tmp_path):
    src = tmp_path / "f"
    src.write_bytes(b"data" * 100)
    os.chown(src, 1234, 5678)
    os.chmod(src, 0o4751)  # a set-user-ID bit survives the change of owner
    assert rux_cli("f", cwd=tmp_path).returncode == 0
    st = (tmp_path / "f.rux").stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (1234, 5678, 0o4751)
