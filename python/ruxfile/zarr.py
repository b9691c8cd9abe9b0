"""The Zarr format-3 codec "rux": a bytes-to-bytes codec.

Each chunk is stored in the checked layout of `ruxfile.numcodecs` (a
6-byte header with the item size of the byte shuffle, one rux frame, and a
CRC-32 of all that), the same bytes as the numcodecs codec writes for an
array of the same data type. In array metadata it reads
``{"name": "rux", "configuration": {"level": N, "shuffle": B}}``: level 1
(the default) is the fast encoder, 2 to 9 the best encoder; with shuffle true
(the default, also for configurations written without it) the bytes of each
chunk are grouped by their position in the item of the chunk's data type
before compression wherever a trial on pieces of the chunk finds that this
compresses better (see `ruxfile.numcodecs.Rux`). The item size is recorded in
every chunk, so reading needs neither the configuration nor the data type; a
damaged checked chunk raises `rux.error`. Chunks written by earlier versions
(bare rux frames, with no check) are still read.

``"shuffle": "bit"`` lets the trial take the bit shuffle too, and
``"dictionary": "<base64>"`` (`dictionary=` a `ruxfile.Dictionary` or its
bytes) compresses every chunk behind that preset dictionary; such chunks
name the dictionary's identifier, and decoding them with another dictionary
or none raises `rux.error`. Both are written only when configured, in a
chunk layout that earlier releases cannot read and a configuration that
they refuse.

The codec is registered through zarr's ``zarr.codecs`` entry point, so
arrays that use it open wherever rux is installed, without an import of this
module; zarr must be installed (``pip install "rux-compress[zarr]"``).
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, ClassVar, cast

from zarr.abc.codec import BytesBytesCodec
from zarr.core.common import parse_named_configuration

from .numcodecs import (
    BIT,
    MAX_BUFFER_SIZE,
    bit_shuffles,
    check_dictionary,
    check_level,
    check_shuffle,
    decode_chunk,
    dictionary_config,
    encode_chunk,
    shuffle_size,
)

if TYPE_CHECKING:
    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer

    from ._dictionary import Dictionary

NAME = "rux"


def _native_dtype(chunk_spec: ArraySpec) -> Any:
    dtype: Any = chunk_spec.dtype
    if hasattr(dtype, "to_native_dtype"):  # zarr 3.1 wraps the numpy data type
        dtype = dtype.to_native_dtype()
    return dtype


@dataclass(frozen=True)
class RuxCodec(BytesBytesCodec):
    """Compresses each chunk into a checked rux chunk at `level` (1 fast, 2 to
    9 best), byte-shuffled by the item size of its data type when `shuffle` is
    true (or bit-shuffled, with "bit", where a trial finds that this is
    smaller), behind `dictionary` if one is given."""

    is_fixed_size = False
    # The most bytes a chunk may hold, as numcodecs' codecs say it.
    max_buffer_size: ClassVar[int] = MAX_BUFFER_SIZE

    level: int = 1
    shuffle: bool | str = True
    dictionary: Dictionary | None = None

    def __init__(self, *, level: int = 1, shuffle: bool | str = True,
                 dictionary: Any = None) -> None:
        object.__setattr__(self, "level", check_level(level))
        object.__setattr__(self, "shuffle", check_shuffle(shuffle))
        object.__setattr__(self, "dictionary", check_dictionary(dictionary))

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> RuxCodec:
        _, configuration = parse_named_configuration(data, NAME, require_configuration=False)
        return cls(**cast(dict[str, Any], configuration or {}))

    def to_dict(self) -> dict[str, Any]:
        configuration: dict[str, Any] = {"level": self.level, "shuffle": self.shuffle}
        if self.dictionary is not None:
            configuration["dictionary"] = dictionary_config(self.dictionary)
        return {"name": NAME, "configuration": configuration}

    def __repr__(self) -> str:
        extra = "" if self.dictionary is None else f", dictionary={self.dictionary!r}"
        return f"RuxCodec(level={self.level}, shuffle={self.shuffle!r}{extra})"

    def _checked_size(self, chunk_bytes: Buffer) -> Any:
        data = chunk_bytes.as_numpy_array()
        if data.nbytes > self.max_buffer_size:
            raise ValueError(f"Codec does not support buffers of > {self.max_buffer_size} bytes")
        return data

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> Buffer:
        data = decode_chunk(self._checked_size(chunk_bytes), dictionary=self.dictionary)
        return chunk_spec.prototype.buffer.from_bytes(data)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> Buffer:
        return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)

    def _encode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> Buffer:
        itemsize, bits = 1, False
        if self.shuffle:
            dtype = _native_dtype(chunk_spec)
            itemsize = shuffle_size(dtype)
            bits = self.shuffle == BIT and bit_shuffles(dtype)
        data = encode_chunk(self._checked_size(chunk_bytes), self.level, itemsize, choose=True,
                            bits=bits, dictionary=self.dictionary)
        return chunk_spec.prototype.buffer.from_bytes(data)

    async def _encode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> Buffer:
        return await asyncio.to_thread(self._encode_sync, chunk_bytes, chunk_spec)

    def compute_encoded_size(self, _input_byte_length: int, _chunk_spec: ArraySpec) -> int:
        raise NotImplementedError("the size of a compressed chunk depends on its content")
