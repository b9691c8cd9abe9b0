"""The command line as users of gzip expect it: -r, -d NAME, -cv, levels, messages,
long names, and platforms without some POSIX calls."""

import errno
import os
import subprocess
import sys
import textwrap

import pytest

import ruxfile

sys.path.insert(0, os.path.dirname(__file__))
from test_cli import ENV, listing, rux_cli  # noqa: E402
from test_ruxfile import make_data  # noqa: E402


@pytest.mark.parametrize("args,level", [
    (["-10"], "-10"), (["-0"], "-0"), (["-19", "f"], "-19"), (["-9c10", "f"], "-10"),
    (["-v", "-00"], "-00"),
])
def test_levels_outside_1_to_9_name_the_levels(tmp_path, args, level):
    r = rux_cli(*args, cwd=tmp_path)
    assert r.returncode == 2
    assert f"invalid level {level}: the levels are 1 (-1".encode() in r.stderr
    assert b"ignored explicit argument" not in r.stderr


def test_numbers_that_are_option_values_are_not_levels(tmp_path):
    data = make_data(3000, seed=3)
    (tmp_path / "f").write_bytes(data)
    for args in (["-T10", "-c"], ["-T", "10", "-c"], ["-cB", "10"], ["--threads", "12", "-c"],
                 ["-c", "-9"]):
        r = rux_cli(*args, "f", cwd=tmp_path)
        assert r.returncode == 0, (args, r.stderr)
        assert ruxfile.decompress(r.stdout) == data


def test_decompress_test_and_list_find_the_name_with_the_suffix(tmp_path):
    data = make_data(5000, seed=4)
    (tmp_path / "b.txt.rux").write_bytes(ruxfile.compress(data))
    r = rux_cli("-t", "-v", "b.txt", cwd=tmp_path)
    assert r.returncode == 0 and r.stderr == b"b.txt.rux: OK\n"
    r = rux_cli("-l", "b.txt", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout.split()[-1] == b"b.txt"  # as gzip -l names it
    assert rux_cli("-d", "b.txt", cwd=tmp_path).returncode == 0
    assert (tmp_path / "b.txt").read_bytes() == data
    # Once NAME exists it is NAME that is meant, suffix or not.
    r = rux_cli("-d", "b.txt", cwd=tmp_path)
    assert r.returncode == 1 and b"rux: b.txt: unknown suffix" in r.stderr


@pytest.mark.parametrize("args,stdin", [(["-cv", "f"], None), (["-v"], "plain"),
                                        (["-dcv", "f.rux"], None), (["-dv"], "packed")])
def test_verbose_with_stdout_reports_the_ratio_on_stderr(tmp_path, args, stdin):
    data = b"abcd" * 10000
    packed = ruxfile.compress(data)
    (tmp_path / "f").write_bytes(data)
    (tmp_path / "f.rux").write_bytes(packed)
    feed = {"plain": data, "packed": packed, None: b""}[stdin]
    r = rux_cli(*args, cwd=tmp_path, stdin=feed)
    assert r.returncode == 0
    assert r.stdout == (data if "d" in args[0] else packed)
    name = "(stdin)" if stdin else args[-1]
    saved = f"{100 * (1 - len(packed) / len(data)):.1f}%"
    assert r.stderr == f"{name}: {len(data)} -> {len(packed)} bytes ({saved} saved)\n".encode()


def _tree(root):
    """Every file and link under `root` (os.walk lists links to folders as folders)."""
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, folders, names in os.walk(root)
                  for n in names + [f for f in folders if os.path.islink(os.path.join(d, f))])


def test_recursive_over_folders(tmp_path):
    top = tmp_path / "top"
    (top / "sub" / "deeper").mkdir(parents=True)
    content = {"a": make_data(2000, seed=1), "sub/b": b"bee\n" * 50,
               "sub/deeper/c": b"", "sub/old.rux": ruxfile.compress(b"already packed")}
    for rel, data in content.items():
        (top / rel).write_bytes(data)
    os.symlink("a", top / "link")  # links in the tree are left alone
    os.symlink(str(top / "sub"), top / "sub-link")  # and not walked into
    r = rux_cli("-r", "top", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert _tree(top) == sorted(["a", "a.rux", "link", "sub-link", "sub/b", "sub/b.rux",
                                 "sub/deeper/c", "sub/deeper/c.rux", "sub/old.rux"])
    for rel in ("a", "sub/b", "sub/deeper/c"):
        assert ruxfile.decompress((top / (rel + ".rux")).read_bytes()) == content[rel]
    r = rux_cli("-rtv", "top", cwd=tmp_path)
    assert r.returncode == 0 and r.stderr.count(b": OK\n") == 4
    r = rux_cli("-rl", "top", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout.count(b"  top/") == 4
    # -d -r takes every .rux file: with --rm, the compressed tree becomes the plain one.
    for rel in ("a", "sub/b", "sub/deeper/c"):
        (top / rel).unlink()
    r = rux_cli("-dr", "--rm", "top", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert _tree(top) == sorted(["a", "link", "sub-link", "sub/b", "sub/deeper/c", "sub/old"])
    assert (top / "sub/old").read_bytes() == b"already packed"
    assert all((top / rel).read_bytes() == content[rel] for rel in ("a", "sub/b"))
    # Without -r a folder is refused; a file operand with -r is processed as usual.
    r = rux_cli("top", "top/a", "-r", "-c", cwd=tmp_path, stdout=subprocess.DEVNULL)
    assert r.returncode == 0
    r = rux_cli("top", cwd=tmp_path)
    assert r.returncode == 1 and r.stderr == b"rux: top: is a directory -- ignored\n"


def test_recursive_reports_an_unreadable_folder_and_goes_on(tmp_path, monkeypatch, capsys):
    from ruxfile import __main__ as cli

    (tmp_path / "ok").mkdir()
    (tmp_path / "ok" / "f").write_bytes(b"data")
    (tmp_path / "shut").mkdir()
    real_scandir = os.scandir

    def scandir(path="."):
        if os.fspath(path).endswith("shut"):
            raise PermissionError(errno.EACCES, "Permission denied", os.fspath(path))
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    status = cli.main(["-r", str(tmp_path / "shut"), str(tmp_path / "ok")])
    assert status == 1
    assert capsys.readouterr().err == f"rux: {tmp_path / 'shut'}: Permission denied\n"
    assert (tmp_path / "ok" / "f.rux").exists()


@pytest.mark.parametrize("fault,args,about", [
    ("open", ["f"], "f"),
    ("open", ["-d", "f.rux"], "f.rux"),
    ("read", ["f"], "f"),
    ("read", ["-t", "f.rux"], "f.rux"),
])
def test_messages_name_the_file_once(tmp_path, monkeypatch, capsys, fault, args, about):
    """A fault opening or reading the input names it, once, as gzip does
    ("rux: unread.txt: Permission denied")."""
    from ruxfile import __main__ as cli

    monkeypatch.chdir(tmp_path)
    (tmp_path / "f").write_bytes(b"data" * 1000)
    if about == "f.rux":
        (tmp_path / "f.rux").write_bytes(ruxfile.compress(b"data" * 1000))
    if fault == "open":
        real_open = os.open

        def refuse(path, *a, **k):
            if path == about:
                raise PermissionError(errno.EACCES, "Permission denied", path)
            return real_open(path, *a, **k)

        monkeypatch.setattr(os, "open", refuse)
        text = "Permission denied"
    else:
        real = cli._Cli._open_input

        class Failing:
            """The opened input, whose reads fail as on a bad disk."""

            def __init__(self, f):
                self._f = f

            def read(self, n=-1):
                raise OSError(errno.EIO, "Input/output error")

            def fileno(self):
                return self._f.fileno()

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                self._f.close()

        monkeypatch.setattr(cli._Cli, "_open_input", lambda self, name: Failing(real(self, name)))
        text = "Input/output error"
    assert cli.main(args) == 1
    assert capsys.readouterr().err == f"rux: {about}: {text}\n"
    assert sorted(os.listdir(tmp_path)) == sorted({"f", about})


DAMAGED_FILE = None


def _two_containers_second_damaged():
    first = ruxfile.compress(make_data(4000, seed=1), 1, 1024)
    second = bytearray(ruxfile.compress(make_data(4000, seed=2), 1, 1024))
    second[-30] ^= 0x40  # inside the last chunk's payload
    return first + bytes(second), first + bytes(second[:len(second) // 2])


@pytest.mark.parametrize("which", ["damaged", "truncated"])
def test_test_and_list_pass_the_readers_message_through(tmp_path, which):
    damaged, truncated = _two_containers_second_damaged()
    blob = damaged if which == "damaged" else truncated
    (tmp_path / "x.rux").write_bytes(blob)
    with pytest.raises(ruxfile.Error) as read_error:
        ruxfile.decompress(blob)
    r = rux_cli("-t", "x.rux", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == f"rux: x.rux: damaged or not a rux file: {read_error.value}\n".encode()
    if which == "truncated":
        import io
        with pytest.raises(ruxfile.Error) as scan_error:
            ruxfile.scan(io.BytesIO(blob))
        r = rux_cli("-l", "x.rux", cwd=tmp_path)
        assert r.returncode == 1 and r.stdout == b""
        assert r.stderr == f"rux: x.rux: damaged or not a rux file: {scan_error.value}\n".encode()


def test_test_and_list_give_one_offset_for_one_truncation(tmp_path):
    blob = ruxfile.compress(os.urandom(3000) + b"a" * 50000, 1, 1024)
    (tmp_path / "x.rux").write_bytes(blob[:3500])  # inside a compressed chunk's payload
    t = rux_cli("-t", "x.rux", cwd=tmp_path).stderr
    listed = rux_cli("-l", "x.rux", cwd=tmp_path).stderr
    assert t.startswith(b"rux: x.rux: damaged or not a rux file: truncated") and t == listed


# --- long names ------------------------------------------------------------------------

NAME_MAX = 255


@pytest.mark.parametrize("letter", ["a", "\u00e9", "\u20ac", os.fsdecode(b"\xff")],
                         ids=["ascii", "2-byte", "3-byte", "undecodable"])
def test_temporary_names_fit_for_every_legal_target(tmp_path, letter):
    from ruxfile._atomic import AtomicOutput

    size = len(os.fsencode(letter))
    for nbytes in range(200, NAME_MAX + 1):
        base = "x" * (nbytes % size) + letter * (nbytes // size)
        assert len(os.fsencode(base)) == nbytes
        out = AtomicOutput(tmp_path / base)
        temp = os.fsencode(os.path.basename(out.tmp_path))
        assert len(temp) <= NAME_MAX and temp.startswith(b"." + os.fsencode(base)[:100])
        if size > 1:
            temp.decode("utf-8")  # cut at a character boundary
        out.file.write(b"content")
        out.commit()
        assert (tmp_path / base).read_bytes() == b"content"
        (tmp_path / base).unlink()
    assert listing(tmp_path) == []


def test_a_target_name_too_long_is_refused_before_any_work(tmp_path):
    from ruxfile._atomic import AtomicOutput

    target = tmp_path / ("\u00e9" * 128)  # 256 bytes
    with pytest.raises(OSError) as info:
        AtomicOutput(target)
    assert (info.value.errno, info.value.filename) == (errno.ENAMETOOLONG, str(target))
    assert listing(tmp_path) == []


@pytest.mark.parametrize("letter", ["a", "\u00e9"], ids=["ascii", "2-byte"])
@pytest.mark.parametrize("nbytes", [234, 240, 251, 252, 255])
def test_long_input_names_compress_as_gzip_does(tmp_path, letter, nbytes):
    """Up to 251 bytes the name with .rux is legal and compresses; beyond, the output's
    name is too long, which is said of the output, and nothing is left behind."""
    size = len(letter.encode())
    name = "y" * (nbytes % size) + letter * (nbytes // size)
    data = make_data(3000, seed=nbytes)
    (tmp_path / name).write_bytes(data)
    r = rux_cli(name, cwd=tmp_path)
    if nbytes + len(".rux") <= NAME_MAX:
        assert r.returncode == 0, r.stderr
        assert listing(tmp_path) == sorted([name, name + ".rux"])
        (tmp_path / name).unlink()
        assert rux_cli("-d", name + ".rux", cwd=tmp_path).returncode == 0
        assert (tmp_path / name).read_bytes() == data
    else:
        assert r.returncode == 1
        assert r.stderr == f"rux: {name}.rux: File name too long\n".encode()
        assert listing(tmp_path) == [name]


# --- platforms without some POSIX calls -------------------------------------------------

WITHOUT_POSIX = textwrap.dedent("""
    import _signal, os, signal, stat, sys
    for name in ("O_CLOEXEC", "O_NOFOLLOW", "O_NONBLOCK", "fchown", "fchmod", "geteuid"):
        delattr(os, name)
    for module in (signal, _signal):  # the command uses the C module behind signal
        for name in ("SIGPIPE", "SIGHUP", "pthread_sigmask"):
            delattr(module, name)
    os.supports_fd.discard(os.utime)

    import ruxfile
    from ruxfile.__main__ import main

    data = b"some text to pack, " * 5000
    open("src", "wb").write(data)
    os.chmod("src", 0o600)
    assert ruxfile.compress_file("src", "lib.rux", threads=2) == len(data)
    assert ruxfile.decompress_file("lib.rux", "lib.out") == len(data)
    assert open("lib.out", "rb").read() == data
    assert main(["-9", "src"]) == 0
    st = os.stat("src.rux")
    # No permission copy: created as open() creates a file; times are still copied.
    assert stat.S_IMODE(st.st_mode) == 0o666 & ~0o022, oct(st.st_mode)
    assert st.st_mtime_ns == os.stat("src").st_mtime_ns
    assert main(["-t", "src.rux"]) == 0
    os.rename("src", "orig")
    assert main(["-d", "--rm", "src.rux"]) == 0
    assert open("src", "rb").read() == data and not os.path.exists("src.rux")
    os.symlink("src", "link")
    assert main(["link"]) == 1  # refused without -f all the same
    assert main(["-f", "link"]) == 0
    # A reader of standard output that went away: a quiet stop, status 1 without SIGPIPE.
    saved = os.dup(1)
    read_end, write_end = os.pipe()
    os.close(read_end)
    os.dup2(write_end, 1)
    os.close(write_end)
    status = main(["-dc", "lib.rux"])
    try:
        sys.stdout.flush()
    except OSError:
        pass
    os.dup2(saved, 1)
    assert status == 1, status
    print("ok")
""")


def test_file_layer_and_command_without_posix_only_calls(tmp_path):
    r = subprocess.run([sys.executable, "-c", WITHOUT_POSIX], cwd=tmp_path, env=ENV,
                       capture_output=True, timeout=120, preexec_fn=lambda: os.umask(0o022))
    assert r.returncode == 0 and r.stdout == b"ok\n", r.stderr.decode()
    assert b"is a symbolic link -- ignored" in r.stderr
    assert sorted(os.listdir(tmp_path)) == ["lib.out", "lib.rux", "link", "link.rux", "orig", "src"]


# --- reading the command line without building the argparse parser ---------------------

from hypothesis import given, settings, strategies as st  # noqa: E402

WORDS = ["a", "b.rux", "-", "--", "-d", "-z", "-t", "-l", "-r", "-c", "-k", "--rm", "-f", "-S",
         ".gz", "-S.x", "--suffix=.y", "--suffix", "--suffix=", "-T", "3", "-T0", "-T-1",
         "--threads=2", "--threads", "-B", "1K", "-B64K", "-B0", "--chunk-size=2M", "-9", "-1",
         "-5c", "-dcv", "-cf9", "--fast", "--best", "-v", "-vv", "-q", "--no-progress",
         "--verbose", "--quiet", "--decompress", "--uncompress", "--stdout", "--to-stdout",
         "--keep", "--force", "--test", "--list", "--recursive", "--compress", "-Tx", "--thr",
         "--recover", "--recover=x", "--reco",
         "-x", "-h", "-V", "--version", "-vV", "-10", "-Sv", "-T 2"]


def _argparse_reading(argv):
    """What the argparse parser makes of argv: ('ok', vars), ('exit', status, stdout)."""
    import contextlib
    import io

    from ruxfile.__main__ import argparse_reading, build_parser

    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            return ("ok", vars(argparse_reading(build_parser(), argv)))
    except SystemExit as exc:
        return ("exit", exc.code, out.getvalue())


@settings(max_examples=400, deadline=None)
@given(st.lists(st.sampled_from(WORDS), max_size=7))
def test_the_quick_reading_agrees_with_argparse(argv):
    from ruxfile.__main__ import _VERSION, _quick_parse, _version

    quick = _quick_parse(argv)
    if quick is None:
        return  # argparse reads it, and gives the message
    reading = _argparse_reading(argv)
    if quick is _VERSION:
        assert reading == ("exit", 0, _version() + "\n")
    else:
        assert reading == ("ok", vars(quick))


@pytest.mark.parametrize("line", [
    "big.log", "-d big.log.rux", "-9 -T0 -c big.log", "-t a.rux b.rux", "-l -v x.rux",
    "--rm -r logs", "-dc f.rux", "-B 64K -T 4 --best f", "-qf --suffix=.r a -", "-V",
    "a -v b",
])
def test_ordinary_lines_are_read_without_argparse(line):
    from ruxfile.__main__ import _quick_parse

    assert _quick_parse(line.split()) is not None


def _modules_left_after(tmp_path, args, names):
    probe = textwrap.dedent("""
        import sys
        from ruxfile.__main__ import main
        try:
            status = main(sys.argv[2:])
        except SystemExit as exc:  # -V
            status = exc.code
        sys.stdout.flush()
        print(sorted(m for m in sys.argv[1].split() if m in sys.modules), file=sys.stderr)
        sys.exit(status)
    """)
    r = subprocess.run([sys.executable, "-c", probe, " ".join(names), *args], cwd=tmp_path,
                       env=ENV, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stderr.splitlines()[-1].decode()


RUNS = [["-c", "f"], ["f"], ["-t", "f.rux"], ["-l", "f.rux"], ["-V"]]


def test_a_run_imports_neither_argparse_nor_the_integrations(tmp_path):
    (tmp_path / "f").write_bytes(b"data\n" * 100)
    for args in RUNS:
        left = _modules_left_after(tmp_path, args, ["argparse", "tqdm", "fsspec", "numcodecs",
                                                     "zarr"])
        assert left == "[]", args


def test_a_single_threaded_run_imports_no_thread_pool_and_no_locale(tmp_path):
    (tmp_path / "f").write_bytes(b"data\n" * 100)
    for args in RUNS:
        assert _modules_left_after(tmp_path, args, ["concurrent.futures", "locale"]) == "[]"


def test_tqdm_is_imported_only_when_the_bar_is_shown():
    pytest.importorskip("tqdm")
    probe = textwrap.dedent("""
        import io, sys
        from ruxfile import __main__ as cli
        sys.stderr = io.StringIO()
        now = [0.0]
        bar = cli._Progress(True, 1000, "f")
        bar._clock, bar._start = (lambda: now[0]), 0.0
        bar.update(100)
        quick = "tqdm" in sys.modules
        now[0] = 1.5  # the work has taken more than a second
        bar.update(100)
        bar.update(100)
        shown = bar._bar.n if bar._bar is not None else None
        bar.close()
        print(quick, shown, file=sys.__stdout__)
    """)
    r = subprocess.run([sys.executable, "-c", probe], env=ENV, capture_output=True, timeout=60)
    assert r.stdout == b"False 300\n", r.stderr
