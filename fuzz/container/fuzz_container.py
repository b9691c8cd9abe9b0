"""Fuzz target for the file layer's readers of rux containers (atheris;
fuzz/run.sh runs this file against the module built with the sanitizers).

The input describes a file: a few containers, each appended the way
`ruxfile` appends (with a container table), appended behind a preset
dictionary, written whole by `ruxfile.compress` (as a concatenation makes
them) or written without an index, of content and chunk sizes taken from the
input, and now and then the
whole file so far again (a concatenation of tabled files); then damage to it:
bytes flipped or overwritten, a piece cut out or the file cut short, or lies
told with every check recomputed (flipping bits alone is caught by the
checks): a field of a container table (a directory entry, a run, the table's
own offsets) or of an index entry changed, and the table's checks, or the
index check and the end record after it, computed again over the new
values, or the dictionary identifier in a header changed and the header
check computed again (every reader must then refuse that container). Every
reader is given the dictionary, which the containers made without one do
not use. Every reader must then either raise `ruxfile.Error` or give back
content, and invariants hold:
  - the readers agree: reading front to back (`ruxfile.decompress`), reading
    every chunk through the chunk map (`_index.locate`, which goes through
    the tables), and seeking to offsets taken from the input through
    `ruxfile.open`, give the same bytes wherever each succeeds;
  - with damage that keeps the file's length (flips, overwrites), whatever
    a reader gives back is the content written;
  - the map's length is the content's when the front-to-back read succeeds;
  - where the checks that `rux -t` and `rux -l` make accept the file (the
    front-to-back read, and `ruxfile.members`, which compares the last
    table with the end records), a reader through the map (a seek into the
    content, then reading on to the end) gives the same bytes, or raises.
"""

import io
import os
import sys

import atheris

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(1, os.path.join(REPO, "python"))  # the module itself comes first

# Coverage from the format's checks and the chunk map, which the damage exercises.
with atheris.instrument_imports(include=["ruxfile._format", "ruxfile._index"]):
    import rux
    import ruxfile
    from ruxfile import _format, _incremental, _index

# The package's compiled helper (ruxfile._codec) is built beside the module.
ruxfile.__path__.append(os.path.join(os.path.dirname(rux.__file__), "ruxfile"))

CHUNK_SIZES = (5, 16, 64, 256, 1000)
WORDS = [b"alpha ", b"beta ", b"gamma\n", b"delta ", b"\x00\x01\x02", b"rux "]
DICTIONARY = ruxfile.Dictionary(b"".join(WORDS) * 4 + b"epsilon zeta eta theta\n")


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
        how = fdp.ConsumeIntInRange(0, 7)
        if how == 6 and f.tell() < 4096:
            # The file so far once more, as `cat a a` makes it: the copy's
            # tables count from the start of the copy.
            f.write(f.getvalue())
            pieces.append(b"".join(pieces))
            continue
        if how <= 3 or how == 7:
            with ruxfile.RuxFile(fileobj=f, mode="ab", chunk_size=chunk_size,
                                 level=9 if how == 3 else 1,
                                 dictionary=DICTIONARY if how == 7 else None) as w:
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


# --- lies with every check recomputed ---------------------------------------------


def _crc(data):
    return ruxfile._crc.crc32(bytes(data))


def containers_of(blob):
    """(offset, size, flags) of each container, from an honest file."""
    members, _ = ruxfile.scan(io.BytesIO(bytes(blob)))
    return [(m.offset, m.size, blob[m.offset + 5]) for m in members]


def new_value(fdp, value, bits):
    kind = fdp.ConsumeIntInRange(0, 5)
    if kind == 0:
        return 0
    if kind == 1:
        return (1 << bits) - 1
    if kind == 2:
        return fdp.ConsumeIntInRange(0, (1 << bits) - 1)
    delta = fdp.ConsumeIntInRange(1, 64)
    return (value + (delta if kind == 3 else -delta)) % (1 << bits)


def lie_in_table(fdp, blob, offset, size):
    """Change a field of the table of the container at `offset`, and recompute
    the table's checks (and, now and then, the run sums) over the new values."""
    end = offset + size - 13
    start = end - int.from_bytes(blob[end - 4:end], "big")
    fmt = _format
    _, _, runs, entries = fmt.TABLE_HEAD.unpack_from(blob, start)
    at_entries = start + fmt.TABLE_HEAD.size
    at_runs = at_entries + fmt.DIRECTORY_ENTRY.size * entries
    at_self = at_runs + fmt.TABLE_RUN.size * runs
    dirs = [list(e) for e in fmt.DIRECTORY_ENTRY.iter_unpack(blob[at_entries:at_runs])]
    rs = [list(r) for r in fmt.TABLE_RUN.iter_unpack(blob[at_runs:at_self])]
    own = list(fmt.TABLE_SELF.unpack_from(blob, at_self))
    where = fdp.ConsumeIntInRange(0, 2)
    if where == 0 and dirs:
        e = dirs[fdp.ConsumeIntInRange(0, len(dirs) - 1)]
        k = fdp.ConsumeIntInRange(0, 2)
        e[k] = new_value(fdp, e[k], 32 if k == 2 else 64)
    elif where == 1 and rs:
        r = rs[fdp.ConsumeIntInRange(0, len(rs) - 1)]
        k = fdp.ConsumeIntInRange(0, 4)
        r[k] = new_value(fdp, r[k], 32 if k == 2 else 64)
    else:
        k = fdp.ConsumeIntInRange(0, 1)
        own[k] = new_value(fdp, own[k], 64)
    packed = b"".join(fmt.DIRECTORY_ENTRY.pack(*e) for e in dirs)
    resum = fdp.ConsumeBool()
    for r in rs:
        first = r[4] - at_entries
        if 0 <= first and first + fmt.DIRECTORY_ENTRY.size * r[2] <= len(packed):
            piece = packed[first:first + fmt.DIRECTORY_ENTRY.size * r[2]]
            r[5] = _crc(piece)
            if resum and r[2]:  # the run agrees with its directory too
                mine = list(fmt.DIRECTORY_ENTRY.iter_unpack(piece))
                r[0], r[1], r[3] = mine[0][0], mine[0][1], sum(m[2] for m in mine)
    own[4] = _crc(packed)
    tail = b"".join(fmt.TABLE_RUN.pack(*r) for r in rs) + fmt.TABLE_SELF.pack(*own)
    blob[at_entries:at_runs] = packed
    blob[at_runs:end - fmt.TABLE_TAIL.size] = tail
    blob[end - fmt.TABLE_TAIL.size:end] = fmt.TABLE_TAIL.pack(_crc(tail), end - start)


def lie_in_index(fdp, blob, offset, size, tabled):
    """Change an entry of the index of the container at `offset`, and recompute
    the index check and the end record from the entries."""
    fmt = _format
    end = offset + size - 13
    if tabled:
        end -= int.from_bytes(blob[end - 4:end], "big")
    start = end - int.from_bytes(blob[end - 4:end], "big")
    count = int.from_bytes(blob[start + 1:start + 5], "big")
    if not count:
        return
    entries = [list(e) for e in fmt.INDEX_ENTRY.iter_unpack(blob[start + 5:end - 8])]
    e = entries[fdp.ConsumeIntInRange(0, count - 1)]
    k = fdp.ConsumeIntInRange(0, 2)
    e[k] = new_value(fdp, e[k], 32)
    record = fmt.encode_index(b"".join(fmt.INDEX_ENTRY.pack(*x) for x in entries))
    blob[start:end] = record
    check = fmt.ContentCheck()
    for _, n, c in entries:
        check.add(c, n)
    blob[offset + size - 13:offset + size] = fmt.encode_end(check)


def lie_in_header(fdp, blob, offset):
    """Change the dictionary identifier in the version 3 header at `offset`
    (never to 0, which the header check itself refuses), and recompute the
    header check."""
    fmt = _format
    at = offset + fmt.HEADER.size
    old = int.from_bytes(blob[at:at + 4], "big")
    blob[at:at + 4] = (new_value(fdp, old, 32) or 1).to_bytes(4, "big")
    blob[at + 4:at + 8] = _crc(blob[offset:at + 4]).to_bytes(4, "big")


def lie(fdp, blob):
    """Tell a lie or two in the tables, indexes or headers of an honest `blob`, in place."""
    try:
        found = containers_of(blob)
    except ruxfile.Error:
        return
    tabled = [c for c in found if c[2] & 2]
    behind = [c for c in found if blob[c[0] + 4] == _format.DICTIONARY_VERSION]
    if behind and fdp.ConsumeIntInRange(0, 4) == 4:
        lie_in_header(fdp, blob, behind[fdp.ConsumeIntInRange(0, len(behind) - 1)][0])
    elif tabled and fdp.ConsumeIntInRange(0, 3) != 3:  # mostly the tables, which the front-
        for _ in range(fdp.ConsumeIntInRange(1, 3)):  # to-back read takes on trust
            offset, size, _ = tabled[fdp.ConsumeIntInRange(0, len(tabled) - 1)]
            lie_in_table(fdp, blob, offset, size)
    else:
        offset, size, flags = found[fdp.ConsumeIntInRange(0, len(found) - 1)]
        if flags & 1:
            lie_in_index(fdp, blob, offset, size, flags & 2)


def accepted(blob):
    """The content, where the checks of `rux -t` and `rux -l` accept the file; else None."""
    content = attempt(decompress, blob)
    if content is None or attempt(ruxfile.members, io.BytesIO(blob)) is None:
        return None
    return content


def read_on(blob, pos):
    """A seek into the content through the map, then reading on to the end."""
    with ruxfile.open(io.BytesIO(blob), dictionary=DICTIONARY) as r:
        r.seek(pos)
        return r.read()


def through_map(blob):
    f = io.BytesIO(blob)
    cmap = _index.locate(f)
    out = bytearray()
    for i in range(len(cmap)):
        start, end = cmap.span(i, f)
        if start != len(out):
            raise AssertionError(f"chunk {i} starts at {start}, after {len(out)} bytes")
        chunk = _index.read_chunk(f, cmap, i, DICTIONARY)
        if len(chunk) != end - start:
            raise AssertionError(f"chunk {i} holds {len(chunk)} bytes, the map says "
                                 f"{end - start}")
        out += chunk
    if len(out) != cmap.size:
        raise AssertionError(f"the map says {cmap.size} bytes, its chunks hold {len(out)}")
    return bytes(out)


def through_seeks(blob, fractions):
    got = {}
    with ruxfile.open(io.BytesIO(blob), dictionary=DICTIONARY) as r:
        size = r.seek(0, io.SEEK_END)
        for q in fractions:
            pos = size * q // 256
            r.seek(pos)
            got[pos] = r.read(97)
    return size, got


def decompress(blob):
    return ruxfile.decompress(blob, dictionary=DICTIONARY)


def attempt(fn, *args):
    try:
        return fn(*args)
    except ruxfile.Error:
        return None


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    lying = fdp.ConsumeIntInRange(0, 3) == 0
    # The lie is drawn from bytes of its own, so that it does not depend on
    # how much of the input building the file took.
    lies = atheris.FuzzedDataProvider(fdp.ConsumeBytes(24)) if lying else None
    blob, written = build(fdp)
    if lies is not None:
        lie(lies, blob)
    else:
        same_length = damage(fdp, blob)
    fractions = [fdp.ConsumeIntInRange(0, 255) for _ in range(4)]
    blob = bytes(blob)
    if lying:
        # The records hold what was written, but an index or table that lies
        # consistently is trusted for what is not read (docs/format.md,
        # "Checked on use"): only a file the checks accept must read the same.
        in_order = attempt(decompress, blob)
        if in_order is not None and in_order != written:
            raise AssertionError("the front-to-back read gave other bytes than were written")
        agree_where_accepted(blob, fractions)
        return

    in_order = attempt(decompress, blob)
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
    agree_where_accepted(blob, fractions)


def agree_where_accepted(blob, fractions):
    checked = accepted(blob)
    if checked is not None:
        for q in fractions[:2]:
            pos = 1 + len(checked) * q // 256
            got = attempt(read_on, blob, pos)
            if got is not None and got != checked[pos:]:
                raise AssertionError(f"reading on from {pos} through the map gave other "
                                     f"bytes than the checked file holds")


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
