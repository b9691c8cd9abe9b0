"""pandas reads and writes rux containers through "rux::<url>" and "rux://<local path>"."""

import subprocess
import sys
import textwrap

import pytest

import ruxfile

pd = pytest.importorskip("pandas")
fsspec = pytest.importorskip("fsspec")

if int(pd.__version__.split(".")[0]) < 3:
    # pandas 2 takes "rux::file://..." for a local path (it knows no chained
    # URLs); docs/integrations.md shows the file-object way for it.
    pytest.skip("chained URLs need pandas 3 or later", allow_module_level=True)

FRAME = pd.DataFrame({"id": range(5000), "word": [f"w{i % 37}" for i in range(5000)],
                      "x": [i / 8 for i in range(5000)]})


@pytest.mark.parametrize("where", ["file", "memory"])
def test_to_csv_and_read_csv_round_trip(tmp_path, where):
    url = (f"rux::file://{tmp_path}/t.csv.rux" if where == "file"
           else "rux::memory://pandas-test/t.csv.rux")
    FRAME.to_csv(url, index=False)
    inner = url.split("::", 1)[1]
    with fsspec.open(inner, "rb") as f:
        raw = f.read()
    assert raw[:4] == ruxfile.MAGIC  # a container, not plain CSV under a .rux name
    assert ruxfile.decompress(raw) == FRAME.to_csv(index=False).encode()
    pd.testing.assert_frame_equal(pd.read_csv(url), FRAME)
    # Writer options go to the filesystem "rux"; readers need none.
    FRAME.to_csv(url, index=False, storage_options={"rux": {"level": 9, "chunk_size": 4096}})
    with fsspec.open(inner, "rb") as f:
        assert f.read(8)[6] == 9
    pd.testing.assert_frame_equal(pd.read_csv(url, nrows=10), FRAME.head(10))


def test_pandas_alone_in_a_fresh_interpreter(tmp_path):
    code = f"""
        import sys
        import pandas as pd
        df = pd.DataFrame({{"a": [1, 2, 3], "b": ["x", "y", "z"]}})
        url = "rux::file://{tmp_path}/y.csv.rux"
        df.to_csv(url, index=False)
        assert open("{tmp_path}/y.csv.rux", "rb").read(4) == b"\\x8aRUX"
        pd.testing.assert_frame_equal(pd.read_csv(url), df)
    """
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr


def test_a_damaged_container_raises_in_read_csv(tmp_path):
    blob = bytearray(ruxfile.compress(FRAME.to_csv(index=False).encode(), 1, 4096))
    blob[len(blob) // 2] ^= 0x10
    (tmp_path / "bad.csv.rux").write_bytes(bytes(blob))
    with pytest.raises(ruxfile.Error):
        pd.read_csv(f"rux::file://{tmp_path}/bad.csv.rux")


@pytest.mark.parametrize("form", ["rux://{abs}", "rux::file://{abs}", "rux://{rel}",
                                  "rux://./{rel}"])
def test_local_paths_absolute_and_relative(tmp_path, monkeypatch, form):
    """pandas takes a string for a URL only if it holds "://": these forms do."""
    monkeypatch.chdir(tmp_path)
    url = form.format(abs=tmp_path / "sub" / "t.csv.rux", rel="sub/t.csv.rux")
    FRAME.to_csv(url, index=False)  # the folder is made, as for any fsspec URL
    raw = (tmp_path / "sub" / "t.csv.rux").read_bytes()
    assert ruxfile.decompress(raw) == FRAME.to_csv(index=False).encode()
    pd.testing.assert_frame_equal(pd.read_csv(url), FRAME)


def test_what_pandas_takes_for_a_plain_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    FRAME.to_csv("rux://t.csv.rux", index=False)
    # "rux::/abs" and "rux::./rel" have no "://": pandas opens them as local
    # names of its own (fsspec itself takes them). docs/integrations.md says so.
    for name in (f"rux::{tmp_path}/t.csv.rux", "rux::./t.csv.rux"):
        with pytest.raises(FileNotFoundError):
            pd.read_csv(name)
        with fsspec.open(name, "rb") as f:
            pd.testing.assert_frame_equal(pd.read_csv(f), FRAME)
    # A plain path: pandas knows compressions by its own list only, so the
    # file object of ruxfile.open is what to hand it.
    with pytest.raises(ValueError, match="compression"):
        pd.read_csv("t.csv.rux", compression="rux")
    with ruxfile.open("t.csv.rux") as f:
        pd.testing.assert_frame_equal(pd.read_csv(f), FRAME)
    with ruxfile.open("w.csv.rux", "wt") as f:
        FRAME.to_csv(f, index=False)
    assert ruxfile.decompress((tmp_path / "w.csv.rux").read_bytes()) == \
        FRAME.to_csv(index=False).encode()
