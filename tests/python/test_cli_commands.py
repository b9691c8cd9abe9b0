"""The command's gzip habits beyond its options: asking before overwriting on a
terminal, -l's name column, the unrux and ruxcat commands, and the manual page
and bash completion made from the option table."""

import importlib.metadata
import io
import os
import pty
import select
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

import ruxfile
from ruxfile import __main__ as cli, _manpage

sys.path.insert(0, os.path.dirname(__file__))
from test_cli import ENV, listing, rux_cli  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
QUESTION = b"rux: a.rux already exists; do you want to overwrite (y or n)? "


def installed(command):
    """The installed command beside this interpreter (where pip puts it)."""
    path = shutil.which(command, path=os.path.dirname(sys.executable))
    if path is None:
        pytest.skip(f"no {command} command installed beside {sys.executable}")
    return path


def _on_terminal(args, cwd, answer):
    """Run `rux ARGS` with a pseudo-terminal as standard input; once the question
    is on standard error, type `answer` (None: end of input). Returns the status,
    standard error and whether the question was asked."""
    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-m", "ruxfile", *args], cwd=cwd, env=ENV,
                                stdin=follower, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = b""
        deadline = time.monotonic() + 60
        while not err.endswith(b"? ") and time.monotonic() < deadline:
            if proc.poll() is not None:
                break
            if select.select([proc.stderr], [], [], 0.1)[0]:
                err += os.read(proc.stderr.fileno(), 4096)
        asked = err.endswith(b"? ")
        if asked:
            os.write(leader, b"\x04" if answer is None else answer + b"\n")
        rest, more = proc.communicate(timeout=60)
        return proc.returncode, err + more, asked
    finally:
        os.close(leader)
        os.close(follower)


@pytest.mark.parametrize("args,answer,status,replaced", [
    (["a"], b"y", 0, True),
    (["a"], b"yes", 0, True),
    (["a"], b"n", 1, False),
    (["a"], b"", 1, False),
    (["a"], None, 1, False),  # end of input
    (["-f", "a"], None, 0, True),  # -f: no question
])
def test_an_existing_output_is_replaced_only_when_the_terminal_says_yes(
        tmp_path, args, answer, status, replaced):
    (tmp_path / "a").write_bytes(b"new")
    (tmp_path / "a.rux").write_bytes(b"old")
    code, err, asked = _on_terminal(args, tmp_path, answer)
    assert (code, asked) == (status, "-f" not in args), err
    assert err.startswith(QUESTION) if asked else QUESTION not in err
    if replaced:
        assert ruxfile.decompress((tmp_path / "a.rux").read_bytes()) == b"new"
    else:
        assert (tmp_path / "a.rux").read_bytes() == b"old"
        # After an end of input, the question's line is ended before the message.
        assert err == QUESTION + b"\n" * (answer is None) + b"rux: a.rux: not overwritten\n"
    assert listing(tmp_path) == ["a", "a.rux"]  # no temporary file left


def test_the_question_is_asked_for_each_output_of_every_operation(tmp_path, monkeypatch,
                                                                  capsys):
    (tmp_path / "x").write_bytes(b"plain")
    (tmp_path / "x.rux").write_bytes(ruxfile.compress(b"packed"))
    (tmp_path / "x.recovered.rux").write_bytes(b"old")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(cli, "_isatty", lambda stream: stream is sys.stdin)
    monkeypatch.setattr(sys, "stdin", io.StringIO("n\ny\n"))
    assert cli.main(["-d", "x.rux"]) == 1  # n
    assert (tmp_path / "x").read_bytes() == b"plain"
    assert cli.main(["--recover", "x.rux"]) == 0  # y
    assert ruxfile.decompress((tmp_path / "x.recovered.rux").read_bytes()) == b"packed"
    err = capsys.readouterr().err
    assert err.count("already exists; do you want to overwrite (y or n)? ") == 2, err
    assert "rux: x: not overwritten" in err


def test_without_a_terminal_an_existing_output_is_refused_unasked(tmp_path):
    (tmp_path / "a").write_bytes(b"new")
    (tmp_path / "a.rux").write_bytes(b"old")
    r = rux_cli("a", cwd=tmp_path, stdin=b"y\n")
    assert r.returncode == 1
    assert r.stderr == b"rux: a.rux already exists (use -f to overwrite)\n"
    assert (tmp_path / "a.rux").read_bytes() == b"old"


def test_list_names_the_uncompressed_file(tmp_path):
    blob = ruxfile.compress(b"abc" * 100)
    for name in ("a.txt.rux", "b.z", "c"):
        (tmp_path / name).write_bytes(blob)
    names = lambda r: [line.split()[3] for line in r.stdout.decode().splitlines()[1:]]  # noqa: E731
    assert names(rux_cli("-l", "a.txt.rux", "a.txt", "c", cwd=tmp_path)) == \
        ["a.txt", "a.txt", "c", "(totals)"]
    assert names(rux_cli("-l", "-S", ".z", "b.z", cwd=tmp_path)) == ["b"]
    assert names(rux_cli("-l", "-", cwd=tmp_path, stdin=blob)) == ["(stdin)"]


def test_help_says_what_force_does():
    r = rux_cli("--help", cwd=".")
    assert r.returncode == 0
    text = " ".join(r.stdout.decode().split())
    assert "follow inputs that are symbolic links" in text
    assert "overwrite existing output files without asking" in text


@pytest.mark.parametrize("command,args,stdout,left", [
    ("unrux", ["f.rux"], b"", ["f", "f.rux"]),
    ("unrux", ["-c", "f.rux"], b"content", ["f.rux"]),
    ("unrux", ["--rm", "f"], b"", ["f"]),  # the name without the suffix, as rux -d takes it
    ("ruxcat", ["f.rux", "f"], b"contentcontent", ["f.rux"]),
    ("ruxcat", ["-t", "f.rux"], b"", ["f.rux"]),
    ("rux", ["-dc", "f.rux"], b"content", ["f.rux"]),
])
def test_unrux_and_ruxcat_are_rux_d_and_rux_dc(tmp_path, command, args, stdout, left):
    (tmp_path / "f.rux").write_bytes(ruxfile.compress(b"content"))
    r = subprocess.run([installed(command), *args], cwd=tmp_path, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    assert (r.returncode, r.stdout) == (0, stdout), r.stderr
    assert listing(tmp_path) == left
    if "f" in left:
        assert (tmp_path / "f").read_bytes() == b"content"


def test_ruxcat_reads_standard_input_and_refuses_what_is_not_compressed(tmp_path):
    blob = ruxfile.compress(b"from stdin")
    r = subprocess.run([installed("ruxcat")], input=blob, capture_output=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, b"from stdin")
    (tmp_path / "plain").write_bytes(b"text")
    r = subprocess.run([installed("unrux"), "plain"], cwd=tmp_path, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    assert r.returncode == 1 and b"rux: plain: unknown suffix" in r.stderr
    r = subprocess.run([installed("ruxcat"), "-z"], capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    assert r.returncode == 2 and b"-z cannot be combined with -d" in r.stderr


SHARE = ROOT / "docs" / "share"
COMPLETIONS = SHARE / "bash-completion" / "completions"


@pytest.mark.parametrize("name", sorted(_manpage.FILES))
def test_the_committed_manual_and_completion_are_made_from_the_option_table(name):
    committed = (SHARE / name).read_text(encoding="utf-8")
    assert committed == _manpage.FILES[name](), \
        f"docs/share/{name} is stale: run PYTHONPATH=python python -m ruxfile._manpage"
    made = {str(p.relative_to(SHARE)).replace(os.sep, "/") for p in SHARE.rglob("*")
            if p.is_file()}
    assert made == set(_manpage.FILES)  # nothing left over from an older table


def test_the_manual_names_every_option_shown_in_help():
    page = _manpage.manpage()
    for opt in cli.OPTIONS:
        for name in opt.names:
            assert (f"\\fB{name.replace('-', chr(92) + '-')}\\fR" in page) != opt.hidden, name


def test_the_check_mode_reports_a_stale_file(tmp_path):
    assert _manpage.main([str(tmp_path)]) == 0
    assert _manpage.main(["--check", str(tmp_path)]) == 0
    (tmp_path / "bash-completion" / "completions" / "rux").write_text("# edited by hand\n")
    assert _manpage.main(["--check", str(tmp_path)]) == 1


def test_the_manual_and_completion_are_installed_with_the_package():
    try:
        files = importlib.metadata.files("rux-compress") or []
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("rux-compress is not installed")
    installed = {}
    for f in files:
        path = str(f).replace(os.sep, "/")
        if "share/" in path:
            installed[path.split("share/", 1)[1]] = f
    assert set(installed) >= set(_manpage.FILES), sorted(installed)
    for name, make in _manpage.FILES.items():
        assert Path(installed[name].locate()).read_text(encoding="utf-8") == make()


COMPLETE = """
source "$1"
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_rux
printf '%s\\n' "${COMPREPLY[@]}" | sort
"""


@pytest.mark.parametrize("words,offered", [
    (["rux", ""], ["a.rux", "d", "t.txt"]),
    (["rux", "-d", ""], ["a.rux", "d"]),
    (["rux", "-9v", "--list", ""], ["a.rux", "d"]),
    (["rux", "-Sd", ""], ["a.rux", "d", "t.txt"]),  # d is -S's value, not -d
    (["unrux", ""], ["a.rux", "d"]),
    (["ruxcat", "t"], []),
    (["rux", "-B", ""], []),  # a value
    (["rux", "-d", "-D", ""], ["a.rux", "d", "t.txt"]),  # a dictionary: any file
    (["rux", "--train", "d", "-o", "t"], ["t.txt"]),
    (["rux", "--rec"], ["--recover", "--recursive"]),
    (["rux", "--", "-"], []),  # after --, only files
])
def test_bash_completion_offers_options_and_the_files_of_the_operation(tmp_path, words,
                                                                       offered):
    if shutil.which("bash") is None:
        pytest.skip("no bash")
    (tmp_path / "a.rux").write_bytes(b"")
    (tmp_path / "t.txt").write_bytes(b"")
    (tmp_path / "d").mkdir()
    # unrux's and ruxcat's files, which bash-completion loads by the command's
    # name, bring rux's.
    script = COMPLETIONS / ("rux" if words[0] == "rux" else words[0])
    r = subprocess.run(["bash", "-c", COMPLETE, "complete", str(script), *words],
                       cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == offered
