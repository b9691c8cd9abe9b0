"""The Zarr format-3 codec "rux": a bytes-to-bytes codec.

Each chunk is stored as one rux frame (`rux.compress(data, level)` with its
5-byte header), the same bytes as the numcodecs codec in
`ruxfile.numcodecs` writes. In array metadata it reads
``{"name": "rux", "configuration": {"level": N}}``. The codec is registered
through zarr's ``zarr.codecs`` entry point, so arrays that use it open
wherever rux is installed, without an import of this module; zarr must be
installed (``pip install "rux[zarr]"``).
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, cast

from zarr.abc.codec import BytesBytesCodec
from zarr.core.common import parse_named_configuration

import rux

from ._file import _check_level

if TYPE_CHECKING:
    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer

NAME = "rux"


@dataclass(frozen=True)
class RuxCodec(BytesBytesCodec):
    """Compresses each chunk into a rux frame at `level` (1 fast, 2 to 9 best)."""

    is_fixed_size = False

    level: int = 1

    def __init__(self, *, level: int = 1) -> None:
        object.__setattr__(self, "level", _check_level(level))

    @classmethod
    def from_dict(cls, data: Dict[str, Any]) -> "RuxCodec":
        _, configuration = parse_named_configuration(data, NAME, require_configuration=False)
        return cls(**cast(Dict[str, Any], configuration or {}))

    def to_dict(self) -> Dict[str, Any]:
        return {"name": NAME, "configuration": {"level": self.level}}

    def _decode_sync(self, chunk_bytes: "Buffer", chunk_spec: "ArraySpec") -> "Buffer":
        data = rux.decompress(chunk_bytes.to_bytes())
        return chunk_spec.prototype.buffer.from_bytes(data)

    async def _decode_single(self, chunk_bytes: "Buffer", chunk_spec: "ArraySpec") -> "Buffer":
        return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)

    def _encode_sync(self, chunk_bytes: "Buffer", chunk_spec: "ArraySpec") -> "Buffer":
        data = rux.compress(chunk_bytes.to_bytes(), self.level)
        return chunk_spec.prototype.buffer.from_bytes(data)

    async def _encode_single(self, chunk_bytes: "Buffer", chunk_spec: "ArraySpec") -> "Buffer":
        return await asyncio.to_thread(self._encode_sync, chunk_bytes, chunk_spec)

    def compute_encoded_size(self, _input_byte_length: int, _chunk_spec: "ArraySpec") -> int:
        raise NotImplementedError("the size of a compressed chunk depends on its content")
