"""Type checks of python/rux.pyi and of code that uses rux and ruxfile."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

import rux  # noqa: E402

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"
SAMPLE = Path(__file__).with_name("typing_sample.py")

# Each line marked "# bad" must draw an error, and no other line may.
BAD_SAMPLE = """\
import rux
import ruxfile

rux.compress(b"x", level=9)  # bad
rux.decompress(b"x", header=0)  # bad
rux.crc32(b"x", value=1)  # bad
rux.compress(12)  # bad
rux.adler32(b"x", 1, 2)  # bad
version: str = rux.__version__  # bad
number: bytes = rux.RUX_VERSION  # bad
checksum: str = rux.crc32(b"x")  # bad
rux.missing(b"x")  # bad
ruxfile.open("x", "rb", 1, 1024, 1, 5)  # bad
"""


def run(args, cwd, **env):
    env = dict(os.environ, MYPY_CACHE_DIR=str(cwd / "cache"), **env)
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=300)


def test_samples_type_check_as_expected(tmp_path):
    bad = tmp_path / "bad_sample.py"
    bad.write_text(BAD_SAMPLE)
    r = run(["mypy", "--strict", "--no-error-summary", str(SAMPLE), str(bad)], tmp_path,
            MYPYPATH=str(PYTHON_DIR))
    errors = re.findall(r"^(.*?):(\d+): error:", r.stdout, re.M)
    assert errors, r.stdout + r.stderr
    assert {Path(path).name for path, _ in errors} == {"bad_sample.py"}, r.stdout
    marked = {i for i, line in enumerate(BAD_SAMPLE.splitlines(), 1) if line.endswith("# bad")}
    assert {int(line) for _, line in errors} == marked, r.stdout


def test_stub_matches_the_built_module(tmp_path):
    r = run(["mypy.stubtest", "rux"], tmp_path, MYPYPATH=str(PYTHON_DIR),
            PYTHONPATH=os.pathsep.join([os.path.dirname(rux.__file__),
                                        os.environ.get("PYTHONPATH", "")]))
    assert r.returncode == 0, r.stdout + r.stderr
