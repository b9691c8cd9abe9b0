"""Uses of `rux` and `ruxfile` that the type checker must accept."""

import ctypes
import io
from typing import Any

import rux
import ruxfile

packed: bytes = rux.compress(b"data")
packed = rux.compress("text", 9)
packed = rux.compress(bytes(memoryview(b"data")), 1, 0)
plain: bytes = rux.decompress(packed)
plain = rux.decompress(packed, 0, 100)
plain = rux.optimize(packed, True)
check: int = rux.crc32(plain)
check = rux.crc32(plain, check)
check = rux.adler32("abc", rux.adler32(b"x"))
version: bytes = rux.__version__ + rux.RUX_VERSION_STRING + rux.RUX_VERSION_DATE + rux.__author__
number: int = rux.RUX_VERSION
packed = rux.compress((ctypes.c_char * 4).from_buffer_copy(b"data"), 9)
check = rux.adler32(ctypes.c_uint32(7)) + rux.crc32((ctypes.c_int16 * 2)(1, 2))


class ArrayLike:  # what a type checker sees of a numpy array
    @property
    def __array_interface__(self) -> dict[str, Any]:
        return {}


plain = rux.decompress(ArrayLike(), 0, 10)

try:
    rux.decompress(b"\xf0")
except rux.error as exc:
    message: str = str(exc)

container: bytes = ruxfile.compress(b"data", 9, 1024, 2)
plain = ruxfile.decompress(container, threads=4)
with ruxfile.open(io.BytesIO(container), "rb") as f:
    head: bytes = f.read(10)
    lines = [line.decode() for line in f]
    position: int = f.tell()
with ruxfile.open("/tmp/never-written.rux", mode="wb", level=1, threads=0) as g:
    written: int = g.write(bytearray(b"x"))
size: int = ruxfile.compress_file("a", "b.rux", 1) + ruxfile.decompress_file("b.rux", io.BytesIO())
try:
    ruxfile.decompress(b"")
except ruxfile.Error as bad:
    errno_or_none = bad.errno

compressor = ruxfile.Compressor(9, chunk_size=1 << 16)
pieces: bytes = compressor.compress(b"data") + compressor.flush()
decompressor = ruxfile.Decompressor()
content: bytes = decompressor.decompress(pieces, max_length=10)
finished: bool = decompressor.eof and not decompressor.needs_input
rest: bytes = decompressor.unused_data

with ruxfile.open("/tmp/never-written.rux", "wt", compresslevel=9, encoding="utf-8") as t:
    characters: int = t.write("text")
with ruxfile.open("/tmp/never-written.rux", "rt", errors="replace", newline="") as t:
    first_line: str = t.readline()
