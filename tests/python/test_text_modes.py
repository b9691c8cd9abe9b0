"""ruxfile.open with the conventions of gzip.open: text modes and compresslevel."""

import io
import locale

import pytest

import ruxfile

TEXT = "".join(f"ligne {i}: café, naïve, 日本\r\n" if i % 3 else f"line {i}\n" for i in range(3000))


@pytest.mark.parametrize("encoding, errors, newline", [
    ("utf-8", None, None),
    ("utf-8", "strict", ""),
    ("utf-16", None, "\n"),
    ("latin-1", "replace", "\r\n"),
])
def test_text_round_trip_matches_io_text_wrapper(tmp_path, encoding, errors, newline):
    path = tmp_path / "t.rux"
    with ruxfile.open(path, "wt", encoding=encoding, errors=errors, newline=newline,
                      chunk_size=1000) as f:
        assert isinstance(f, io.TextIOWrapper)
        assert f.write(TEXT) == len(TEXT)
    # The same bytes as the standard text layer over a plain buffer gives.
    expected = io.BytesIO()
    with io.TextIOWrapper(expected, encoding=encoding, errors=errors, newline=newline) as w:
        w.write(TEXT)
        w.flush()
        raw = expected.getvalue()
    assert ruxfile.decompress(path.read_bytes()) == raw
    with ruxfile.open(path, "rt", encoding=encoding, errors=errors, newline=newline) as f:
        assert isinstance(f, io.TextIOWrapper)
        got = f.read()
    with io.TextIOWrapper(io.BytesIO(raw), encoding=encoding, errors=errors, newline=newline) as r:
        assert got == r.read()


def test_text_modes_append_exclusive_and_file_objects(tmp_path):
    path = tmp_path / "a.rux"
    with ruxfile.open(path, "xt", encoding="utf-8") as f:
        f.write("first\n")
    with pytest.raises(FileExistsError):
        ruxfile.open(path, "xt", encoding="utf-8")
    with ruxfile.open(path, "at", encoding="utf-8") as f:
        f.write("second\n")
    assert [m.length for m in ruxfile.scan(io.BytesIO(path.read_bytes()))[0]] == [6, 7]
    with ruxfile.open(path, "rt", encoding="utf-8") as f:
        assert list(f) == ["first\n", "second\n"]
    buf = io.BytesIO()
    f = ruxfile.open(buf, "wt", encoding="utf-8", level=9)
    f.write("über\n")
    f.close()  # closes the container, leaves the caller's file open
    assert not buf.closed
    with ruxfile.open(io.BytesIO(buf.getvalue()), "rt", encoding="utf-8") as f:
        assert f.readline() == "über\n"


def test_text_mode_default_encoding_and_bad_text(tmp_path):
    path = tmp_path / "d.rux"
    with ruxfile.open(path, "wt") as f:
        assert f.encoding == locale.getpreferredencoding(False)
        f.write("plain ascii\n")
    path.write_bytes(ruxfile.compress(b"\xff\xfeok\n"))
    with ruxfile.open(path, "rt", encoding="utf-8") as f, pytest.raises(UnicodeDecodeError):
        f.read()
    with ruxfile.open(path, "rt", encoding="utf-8", errors="replace") as f:
        assert f.read() == "\ufffd\ufffdok\n"


@pytest.mark.parametrize("mode, kwargs", [
    ("rb", {"encoding": "utf-8"}),
    ("wb", {"errors": "strict"}),
    ("r", {"newline": ""}),
    ("rbt", {}),
    ("wtt", {}),
    ("rt+", {}),
    ("t", {}),
])
def test_bad_modes_and_text_arguments_in_binary_mode(tmp_path, mode, kwargs):
    with pytest.raises(ValueError):
        ruxfile.open(tmp_path / "x.rux", mode, **kwargs)
    assert not (tmp_path / "x.rux").exists()


def test_compresslevel_is_the_level(tmp_path):
    data = TEXT.encode() * 3
    path = tmp_path / "c.rux"
    with ruxfile.open(path, "wb", compresslevel=9) as f:
        f.write(data)
    blob = path.read_bytes()
    assert blob == ruxfile.compress(data, 9)
    assert ruxfile.scan(io.BytesIO(blob))[0][0].level == 9
    with ruxfile.open(path, "wt", compresslevel=1, encoding="utf-8") as f:
        f.write(TEXT)
    assert ruxfile.scan(io.BytesIO(path.read_bytes()))[0][0].level == 1
    with pytest.raises(TypeError):
        ruxfile.open(path, "wb", level=1, compresslevel=9)
    with pytest.raises(ValueError):
        ruxfile.open(path, "wb", compresslevel=10)


def test_an_exception_in_a_text_with_block_leaves_no_complete_container(tmp_path):
    path = tmp_path / "e.rux"
    with pytest.raises(KeyError):
        with ruxfile.open(path, "wt", encoding="utf-8", chunk_size=100) as f:
            f.write("x" * 1000)
            raise KeyError("stop")
    with pytest.raises(ruxfile.Error, match="truncated"):
        ruxfile.decompress(path.read_bytes())


def test_appended_utf16_text_has_one_byte_order_mark(tmp_path):
    path = tmp_path / "u.rux"
    for part in ("one ", "two"):
        with ruxfile.open(path, "at", encoding="utf-16") as f:
            f.write(part)
    assert ruxfile.decompress(path.read_bytes()) == "one two".encode("utf-16")
    with ruxfile.open(path, "rt", encoding="utf-16") as f:
        assert f.read() == "one two"


def _start(kind, path, plain, encoding):
    """Put the same starting point in the container file and in the plain file."""
    if kind == "empty container":
        path.write_bytes(ruxfile.compress(b""))
    elif kind == "empty file":
        path.write_bytes(b"")
    elif kind == "text":
        with ruxfile.open(path, "wt", encoding=encoding) as f:
            f.write("first\n")
        with open(plain, "w", encoding=encoding) as f:
            f.write("first\n")
        return
    if kind != "no file":
        plain.write_bytes(b"")


@pytest.mark.parametrize("encoding", ["utf-8-sig", "utf-16", "utf-32", "utf-8"])
@pytest.mark.parametrize("start", ["no file", "empty file", "empty container", "text"])
def test_appended_text_has_a_byte_order_mark_where_the_built_in_open_writes_one(
        tmp_path, encoding, start):
    path, plain = tmp_path / "t.rux", tmp_path / "t.txt"
    _start(start, path, plain, encoding)
    for part in ("second\n", "third\n"):
        with ruxfile.open(path, "at", encoding=encoding) as f:
            assert f.encoding == encoding
            f.write(part)
        with open(plain, "a", encoding=encoding) as f:
            f.write(part)
    assert ruxfile.decompress(path.read_bytes()) == plain.read_bytes()
    with ruxfile.open(path, "rt", encoding=encoding) as f, open(plain, encoding=encoding) as g:
        assert f.read() == g.read()


def test_appending_text_to_a_file_object_looks_at_its_content():
    for before, bom in [(ruxfile.compress(b"") * 2, True), (ruxfile.compress(b"x"), False)]:
        buf = io.BytesIO(before)
        buf.seek(0, io.SEEK_END)
        with ruxfile.open(buf, "at", encoding="utf-16") as f:
            f.write("y")
        assert buf.getvalue().startswith(before)
        added = ruxfile.decompress(buf.getvalue()[len(before):])
        assert added == ("y".encode("utf-16") if bom else "y".encode("utf-16")[2:])
