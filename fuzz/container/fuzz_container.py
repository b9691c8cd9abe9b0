"""Fuzz target for the file layer's readers of rux containers (atheris;
fuzz/run.sh runs this file against the module built with the sanitizers).

The input describes a file: a few containers, each appended the way
`ruxfile` appends (with a container table), written whole by
`ruxfile.compress` (as a concatenation makes them) or written without an
index, of content and chunk sizes taken from the input, and now and then the
whole file so far again (a concatenation of tabled files); then damage to it:
bytes flipped or overwritten, a piece cut out or the file cut short. Every
reader must then either raise `ruxfile.Error` or give back content, and
invariants hold:
  - the readers agree: reading front to back (`ruxfile.decompress`), reading
    every chunk through the chunk map (`_index.locate`, which goes through
    the tables), and seeking to offsets taken from the input through
    `ruxfile.open`, give the same bytes wherever each succeeds;
  - with damage that keeps the file's length (flips, overwrites), whatever
    a reader gives back is the content written;
  - the map's length is the content's when the front-to-back read succeeds.
"""

import io
import os
import sys

import atheris

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(1, os.path.join(REPO, "python"))  # the module itself comes first

# Coverage from the format's checks and the chunk map, which the damage exercises.
with atheris.instrument_imports(include=["ruxfile._format", "ruxfile._index"]):
    import ruxfile
    from ruxfile import _incremental, _index

CHUNK_SIZES = (5, 16, 64, 256, 1000)
WORDS = [b"alpha ", b"beta ", b"gamma\n", b"delta ", b"\x00\x01\x02", b"rux "]


def content(fdp, n):
    """Text-like bytes that compress, or raw bytes that do not."""
    if fdp.ConsumeBool():
        return fdp.ConsumeBytes(n)
    out = bytearray()
    while len(out) < n:
        out += WORDS[fdp.ConsumeIntInRange(0, len(WORDS) - 1)]
    return bytes(out[:n])


def unindexed(data, chunk_size):
    enc = _incremental.ChunkEncoder(1, chunk_size, indexed=False)
    return enc.header() + b"".join(enc.encode(data) + enc.finish())


def build(fdp):
    f = io.BytesIO()
    pieces = []
    for _ in range(fdp.ConsumeIntInRange(1, 8)):
        data = content(fdp, fdp.ConsumeIntInRange(0, 300))
        chunk_size = CHUNK_SIZES[fdp.ConsumeIntInRange(0, len(CHUNK_SIZES) - 1)]
        how = fdp.ConsumeIntInRange(0, 6)
        if how == 6 and f.tell() < 4096:
            # The file so far once more, as `cat a a` makes it: the copy's
            # tables count from the start of the copy.
            f.write(f.getvalue())
            pieces.append(b"".join(pieces))
            continue
        if how <= 3:
            with ruxfile.RuxFile(fileobj=f, mode="ab", chunk_size=chunk_size,
                                 level=9 if how == 3 else 1) as w:
                w.write(data)
        elif how == 4:
            f.write(ruxfile.compress(data, 1, chunk_size))
        else:
            f.write(unindexed(data, chunk_size))
        pieces.append(data)
    return bytearray(f.getvalue()), b"".join(pieces)


def damage(fdp, blob):
    """Damage `blob` in place; True if its length stayed the same."""
    same_length = True
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        if not blob:
            break
        at = fdp.ConsumeIntInRange(0, len(blob) - 1)
        kind = fdp.ConsumeIntInRange(0, 9)
        if kind <= 5:
            blob[at] ^= 1 << fdp.ConsumeIntInRange(0, 7)
        elif kind <= 7:
            blob[at] = fdp.ConsumeIntInRange(0, 255)
        elif kind == 8:
            del blob[at:at + fdp.ConsumeIntInRange(1, 64)]
            same_length = False
        else:
            del blob[at:]
            same_length = False
    return same_length


def through_map(blob):
    f = io.BytesIO(blob)
    cmap = _index.locate(f)
    out = bytearray()
    for i in range(len(cmap)):
        start, end = cmap.span(i, f)
        if start != len(out):
            raise AssertionError(f"chunk {i} starts at {start}, after {len(out)} bytes")
        chunk = _index.read_chunk(f, cmap, i)
        if len(chunk) != end - start:
            raise AssertionError(f"chunk {i} holds {len(chunk)} bytes, the map says "
                                 f"{end - start}")
        out += chunk
    if len(out) != cmap.size:
        raise AssertionError(f"the map says {cmap.size} bytes, its chunks hold {len(out)}")
    return bytes(out)


def through_seeks(blob, fractions):
    got = {}
    with ruxfile.open(io.BytesIO(blob)) as r:
        size = r.seek(0, io.SEEK_END)
        for q in fractions:
            pos = size * q // 256
            r.seek(pos)
            got[pos] = r.read(97)
    return size, got


def attempt(fn, *args):
    try:
        return fn(*args)
    except ruxfile.Error:
        return None


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    blob, written = build(fdp)
    same_length = damage(fdp, blob)
    fractions = [fdp.ConsumeIntInRange(0, 255) for _ in range(4)]
    blob = bytes(blob)

    in_order = attempt(ruxfile.decompress, blob)
    mapped = attempt(through_map, blob)
    seeks = attempt(through_seeks, blob, fractions)
    results = [r for r in (in_order, mapped) if r is not None]
    if same_length:
        for r in results:
            if r != written:
                raise AssertionError("a reader gave back other bytes than were written")
    if in_order is not None and mapped is not None and in_order != mapped:
        raise AssertionError("the front-to-back read and the map disagree")
    reference = in_order if in_order is not None else mapped
    if seeks is not None and reference is not None:
        size, got = seeks
        if size != len(reference):
            raise AssertionError(f"SEEK_END says {size}, the content is {len(reference)}")
        for pos, piece in got.items():
            if piece != reference[pos:pos + 97]:
                raise AssertionError(f"a seek to {pos} read other bytes")
    elif seeks is not None and same_length:
        size, got = seeks
        for pos, piece in got.items():
            if piece != written[pos:pos + 97]:
                raise AssertionError(f"a seek to {pos} read other bytes than were written")


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
