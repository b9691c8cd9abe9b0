"""Files of independently compressed rux chunks.

`open` returns a binary file object that reads or writes a rux container;
`compress` and `decompress` convert bytes in memory, and `Compressor` and
`Decompressor` data that arrives in pieces; `compress_file` and
`decompress_file` convert whole files. The container layout is described in
docs/format.md; `python -m ruxfile` (or the `rux` command) is the command-line
tool.

The package is built as the standard library's compressed files are:
`_format` holds the frame and container constants and the record layout,
`_reader` the raw chunk reader, `_writer` the chunk writer, `_pipeline` the
ordered thread pool with its memory budget, `_atomic` the all-or-nothing
output files, and `_file` the file object and the converters over them.
`_incremental` holds `Compressor` and `Decompressor`, and `_fsspec` the
registration with fsspec. `ruxfile.numcodecs` and `ruxfile.zarr` are the
codecs for numcodecs and Zarr; they import those libraries, so nothing here
imports them, and the libraries find them through entry points.
"""

from ._file import (
    RuxFile,
    compress,
    compress_file,
    decompress,
    decompress_file,
    open,
)
from ._incremental import Compressor, Decompressor
from ._format import (
    DEFAULT_CHUNK_SIZE,
    FORMAT_VERSION,
    MAGIC,
    MAX_CHUNK_SIZE,
    MIN_CHUNK_SIZE,
    BadFileError,
    Error,
    MemberInfo,
    scan,
)

__all__ = [
    "BadFileError",
    "Compressor",
    "DEFAULT_CHUNK_SIZE",
    "Decompressor",
    "Error",
    "FORMAT_VERSION",
    "MAGIC",
    "MAX_CHUNK_SIZE",
    "MIN_CHUNK_SIZE",
    "MemberInfo",
    "RuxFile",
    "compress",
    "compress_file",
    "decompress",
    "decompress_file",
    "open",
    "scan",
]

# Make compression "rux" known to fsspec (when it is installed).
from ._fsspec import register as _register_with_fsspec  # noqa: E402

_register_with_fsspec()
