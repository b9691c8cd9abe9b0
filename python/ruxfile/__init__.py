"""Files of independently compressed rux chunks.

`open` returns a binary file object that reads or writes a rux container;
`compress` and `decompress` convert bytes in memory, and `Compressor` and
`Decompressor` data that arrives in pieces; `compress_file` and
`decompress_file` convert whole files. The container layout is described in
docs/format.md; `python -m ruxfile` (or the `rux` command) is the command-line
tool.

The package is built as the standard library's compressed files are, in
layers (docs/design.md shows them): `_format` is the container format
itself (layout, checks, errors) and `_crc` the CRC-32 algebra its end record
needs; `_incremental` holds the chunk encoder and the record parser, and
`Compressor` and `Decompressor` over them; `_reader` and `_writer` put those
in front of files, `_pipeline` runs chunks on threads within a memory
budget, and `_file` holds the file object and the converters on top.
`_atomic` makes the all-or-nothing output files and `_fsspec` the
registration with fsspec. `ruxfile.numcodecs` and `ruxfile.zarr` are the
codecs for numcodecs and Zarr; they import those libraries, so nothing here
imports them, and the libraries find them through entry points.

Importing the package loads nothing but the standard library's basics and
the format's constants and errors: the file layer (the file object, the
converters, the incremental classes and what they import) is loaded when
one of its names is first used, so that a program that needs only the
constants (`rux --version`) does not pay for it; the thread pool, the text
and locale machinery, the output files and fsspec are imported when first
used as well.
"""

import sys as _sys

from ._format import (
    DEFAULT_CHUNK_SIZE,
    FORMAT_VERSION,
    MAGIC,
    MAX_CHUNK_SIZE,
    MIN_CHUNK_SIZE,
    BadFileError,
    Error,
    TruncatedError,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._dictionary import Dictionary
    from ._file import (
        RuxFile,
        compress,
        compress_file,
        decompress,
        decompress_file,
        open,
        recover,
    )
    from ._incremental import Compressor, Decompressor, MemberInfo
    from ._reader import members, scan

    __version__: str

# The names loaded on first use, and the module of each.
_LAZY = {
    "RuxFile": "_file",
    "compress": "_file",
    "compress_file": "_file",
    "decompress": "_file",
    "decompress_file": "_file",
    "open": "_file",
    "recover": "_file",
    "Compressor": "_incremental",
    "Decompressor": "_incremental",
    "Dictionary": "_dictionary",
    "MemberInfo": "_incremental",
    "members": "_reader",
    "scan": "_reader",
}

__all__ = [
    "BadFileError",
    "Compressor",
    "DEFAULT_CHUNK_SIZE",
    "Decompressor",
    "Dictionary",
    "Error",
    "FORMAT_VERSION",
    "MAGIC",
    "MAX_CHUNK_SIZE",
    "MIN_CHUNK_SIZE",
    "MemberInfo",
    "RuxFile",
    "TruncatedError",
    "compress",
    "compress_file",
    "decompress",
    "decompress_file",
    "members",
    "open",
    "recover",
    "scan",
]


def __getattr__(name: str) -> object:
    where = _LAZY.get(name)
    if where is not None:
        module = f"{__name__}.{where}"
        __import__(module)
        value = getattr(_sys.modules[module], name)
        globals()[name] = value  # found directly from now on
        return value
    # The version is the installed distribution's, read when first asked for:
    # importlib.metadata is slow to import and most programs never ask.
    if name == "__version__":
        from importlib.metadata import version

        value = version("rux-compress")
        globals()["__version__"] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))


# Make compression "rux" known to fsspec (when it is installed).
from ._fsspec import register as _register_with_fsspec  # noqa: E402

_register_with_fsspec()
