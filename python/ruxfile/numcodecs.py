"""The numcodecs codec "rux", for Zarr format-2 arrays and anything else
that takes a numcodecs codec.

An encoded chunk is one rux frame: `rux.compress(data, level)` with its
5-byte header, so `rux.decompress` alone reads it back. The configuration is
``{"id": "rux", "level": N}``. The codec is registered through the
``numcodecs.codecs`` entry point, so ``numcodecs.get_codec({"id": "rux"})``
finds it without an import of this module; numcodecs must be installed
(``pip install "rux[zarr]"``).
"""

from __future__ import annotations

from typing import Any, Optional

import numcodecs.abc  # type: ignore[import-untyped]
from numcodecs.compat import ensure_bytes, ndarray_copy  # type: ignore[import-untyped]

import rux

from ._file import _check_level as check_level


class Rux(numcodecs.abc.Codec):  # type: ignore[misc]
    """Compresses each chunk into a rux frame at `level` (1 fast, 2 to 9 best)."""

    codec_id = "rux"

    def __init__(self, level: int = 1) -> None:
        self.level = check_level(level)

    def encode(self, buf: Any) -> bytes:
        return rux.compress(ensure_bytes(buf), self.level)

    def decode(self, buf: Any, out: Optional[Any] = None) -> Any:
        return ndarray_copy(rux.decompress(ensure_bytes(buf)), out)

    def __repr__(self) -> str:
        return f"Rux(level={self.level})"
