"""Type information for the `rux` extension module.

Every function takes positional arguments only. Data is a str (used as its
UTF-8 encoding), a bytes object, or another object that exports a
contiguous buffer without asking for it to be released: ctypes objects
(arrays, scalars, structures) and numpy arrays (C-contiguous ones; others
raise numpy's ValueError at run time), described here by their
`__array_interface__`. Objects whose buffer must be released after use
(bytearray, memoryview, mmap, array.array) are refused at run time with
TypeError, so they are not accepted here either: pass bytes(obj). Type
checkers that treat bytearray and memoryview as bytes by default (older mypy
releases) need --strict-bytes to see that.

This file is shipped as the stub-only package `rux-stubs`, where type
checkers look for the stubs of a single-file extension module.
"""

from _ctypes import _CData
from typing import Any, Protocol

class _ArrayInterface(Protocol):
    @property
    def __array_interface__(self) -> dict[str, Any]: ...

_Data = str | bytes | _CData | _ArrayInterface

class error(Exception): ...

__author__: bytes
__version__: bytes
RUX_VERSION: int
RUX_VERSION_STRING: bytes
RUX_VERSION_DATE: bytes

def compress(string: _Data, level: int = 1, header: int = 1, /) -> bytes: ...
def decompress(string: _Data, header: int = 1, buflen: int = -1, /) -> bytes: ...
def optimize(string: _Data, header: int = 1, buflen: int = -1, /) -> bytes: ...
def adler32(string: _Data, value: int = 1, /) -> int: ...
def crc32(string: _Data, value: int = 0, /) -> int: ...
