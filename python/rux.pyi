"""Type information for the `rux` extension module.

Every function takes positional arguments only. Data is a str (used as its
UTF-8 encoding) or a read-only bytes-like object such as bytes or a
memoryview of bytes; a bytearray is refused at run time.
"""

from typing import Union

_Data = Union[str, bytes, memoryview]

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
