"""Type checks of the installed stubs of `rux` and of code that uses rux and
ruxfile, as a user's type checker sees them.

The installed distribution is copied file by file into a new virtual
environment, and mypy checks against that environment only, with no MYPYPATH:
the stubs count only if they are installed where type checkers look.
"""

import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

SAMPLE = Path(__file__).with_name("typing_sample.py")

# Each line marked "# bad" must draw an error, and no other line may.
BAD_SAMPLE = """\
import array
import rux
import ruxfile

data = b"x"
rux.compress(memoryview(data))  # bad
rux.compress(data, level=9)  # bad
rux.crc32(bytearray(data))  # bad
rux.decompress(data, header=0)  # bad
rux.crc32(data, value=1)  # bad
rux.adler32(memoryview(data))  # bad
rux.optimize(bytearray(data))  # bad
rux.compress(array.array("b", data))  # bad
rux.decompress([1, 2])  # bad
rux.compress(12)  # bad
rux.adler32(data, 1, 2)  # bad
version: str = rux.__version__  # bad
number: bytes = rux.RUX_VERSION  # bad
checksum: str = rux.crc32(data)  # bad
rux.missing(data)  # bad
ruxfile.open("x", "rb", 1, 1024, 1, 5)  # bad
text: bytes = ruxfile.open("x", "rt").read()  # bad
"""


def clean_env(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    env["MYPY_CACHE_DIR"] = str(tmp_path / "cache")
    return env


@pytest.fixture(scope="module")
def fresh_python(tmp_path_factory):
    """A new virtual environment holding the installed rux distribution and nothing else."""
    root = tmp_path_factory.mktemp("fresh")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root / "venv")],
                   check=True, timeout=120)
    python = root / "venv" / "bin" / "python"
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          check=True, capture_output=True, text=True).stdout.strip()
    dist = importlib.metadata.distribution("rux-compress")
    copied = []
    for entry in dist.files or []:
        if entry.parts[0] == ".." or "__pycache__" in entry.parts:
            continue  # scripts and byte code
        target = Path(site, entry)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(str(dist.locate_file(entry)), target)
        copied.append(entry.as_posix())
    assert "rux-stubs/__init__.pyi" in copied, copied
    return python


def mypy(tmp_path, python, *files):
    r = subprocess.run([sys.executable, "-m", "mypy", "--python-executable", str(python),
                        "--strict", "--strict-bytes", "--no-error-summary", *map(str, files)],
                       capture_output=True, text=True, cwd=tmp_path, env=clean_env(tmp_path),
                       timeout=300)
    return r, re.findall(r"^(.*?):(\d+): error:", r.stdout, re.M)


def test_installed_stubs_accept_the_good_sample_and_reject_the_bad(tmp_path, fresh_python):
    bad = tmp_path / "bad_sample.py"
    bad.write_text(BAD_SAMPLE)
    r, errors = mypy(tmp_path, fresh_python, SAMPLE, bad)
    assert errors, r.stdout + r.stderr
    assert {Path(path).name for path, _ in errors} == {"bad_sample.py"}, r.stdout
    marked = {i for i, line in enumerate(BAD_SAMPLE.splitlines(), 1) if line.endswith("# bad")}
    assert {int(line) for _, line in errors} == marked, r.stdout


def test_the_check_sees_only_the_fresh_environment(tmp_path):
    # The same check against an environment without rux finds nothing to check
    # against: so the test above did not pick the stubs up from anywhere else.
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(tmp_path / "empty")],
                   check=True, timeout=120)
    r, _ = mypy(tmp_path, tmp_path / "empty" / "bin" / "python", SAMPLE)
    assert r.returncode != 0
    assert 'Cannot find implementation or library stub for module named "rux"' in r.stdout, r.stdout


def test_stub_matches_the_built_module(tmp_path):
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "rux"], capture_output=True,
                       text=True, cwd=tmp_path, env=clean_env(tmp_path), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
