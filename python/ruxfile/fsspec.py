"""The filesystem "rux" of fsspec: the content of a rux file, in chained URLs.

``fsspec.open("rux::s3://bucket/logs.txt.rux", "rb")`` opens the content of
the container at the inner URL, on any filesystem fsspec knows. The
filesystem holds one file, its root (path ""), whose size is the content's
uncompressed length; reading it decodes only the chunks that hold the bytes
read, so `seek` costs no decoding and Dask can split one large container
into many partitions. Mode "wb" writes a container (options ``level``,
``chunk_size`` and ``threads`` go to `ruxfile.open`).

fsspec imports this module through its entry point group ``fsspec.specs``;
nothing needs to import it by hand.
"""

from __future__ import annotations

import io
from typing import Any

from fsspec.core import url_to_fs
from fsspec.registry import filesystem
from fsspec.spec import AbstractFileSystem

from . import _index
from ._format import DEFAULT_CHUNK_SIZE
from ._reader import ChunkReader


class RuxContentFile(io.BufferedReader):
    """A readable, seekable file of a rux file's content; `size` is its length."""

    def __init__(self, fs: RuxFileSystem, path: str, inner: Any,
                 chunk_map: _index.ChunkMap, buffer_size: int = io.DEFAULT_BUFFER_SIZE) -> None:
        # The raw reader of every rux file object: read from the start, it
        # parses the records as any reader does; a seek goes through the map.
        inner.seek(0)
        super().__init__(ChunkReader(inner, 1, chunk_map), buffer_size)
        self._inner = inner
        self.fs = fs
        self.path = path
        self.size = chunk_map.size

    def close(self) -> None:
        if not self.closed:
            try:
                super().close()
            finally:
                self._inner.close()


def _existing(fs: RuxFileSystem, inner: Any) -> Any:
    """What the target of an append holds, open for reading, for the container
    table; None if there is nothing, or it cannot be read (the container is
    then appended without a table).

    An append handle may not be readable, or not say where it writes (a local
    one says 0). A filesystem may hand out the same object again for reading
    (the memory filesystem does), so the handle's position is put back.
    """
    try:
        if not fs.target.exists(fs.target_path):
            return None
        here = inner.tell() if inner.seekable() else None
        existing = fs.target.open(fs.target_path, "rb")
        if here is not None:
            inner.seek(here)
        return existing
    except (OSError, ValueError):
        return None


class RuxContainerWriter(io.BufferedIOBase):
    """Writes a rux container to a file of another filesystem, and closes that file after.

    Closing finishes the container (end record included). Leaving a `with`
    block by an exception, or `abandon()`, ends it without the end record, so
    that every reader reports it as truncated.
    """

    def __init__(self, fs: RuxFileSystem, path: str, inner: Any, mode: str,
                 level: int | None, chunk_size: int, threads: int) -> None:
        import ruxfile

        super().__init__()
        self.fs = fs
        self.path = path
        self._inner = inner
        try:
            existing = _existing(fs, inner) if mode == "ab" else None
            try:
                self._file = ruxfile.RuxFile(inner, mode, level, chunk_size, threads,
                                             _existing=existing)
            finally:
                if existing is not None:
                    existing.close()
        except BaseException:
            inner.close()
            raise

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        return self._file.write(data)

    def flush(self) -> None:
        if not self._file.closed:
            self._file.flush()

    def _end(self, abandon: bool) -> None:
        if self.closed:
            return
        try:
            if abandon:
                self._file.abandon()
            else:
                self._file.close()
        finally:
            try:
                self._inner.close()
            finally:
                self.fs._forget()
                super().close()

    def close(self) -> None:
        self._end(abandon=False)

    def abandon(self) -> None:
        """End the container without its end record and close the target file."""
        self._end(abandon=True)

    def __exit__(self, kind: Any, value: Any, tb: Any) -> None:
        self._end(abandon=kind is not None)


class RuxFileSystem(AbstractFileSystem):  # type: ignore[misc]
    """The content of the rux file at `fo` on another filesystem, as one file.

    Used through chained URLs (``"rux::<url>"``): fsspec passes the inner URL's
    path as `fo`, its protocol as `target_protocol` and its options as
    `target_options`. Given alone, `fo` may be a whole URL.
    """

    protocol = "rux"
    root_marker = ""

    def __init__(self, fo: str = "", target_protocol: str | None = None,
                 target_options: dict[str, Any] | None = None, level: int | None = None,
                 chunk_size: int = DEFAULT_CHUNK_SIZE, threads: int = 1,
                 **kwargs: Any) -> None:
        super().__init__(**kwargs)
        options = dict(target_options or {})
        if target_protocol is None:
            self.target, self.target_path = url_to_fs(fo, **options)
        else:
            self.target = filesystem(target_protocol, **options)
            self.target_path = self.target._strip_protocol(fo)
        self.level = level
        self.chunk_size = chunk_size
        self.threads = threads
        # (target's ukey, its chunk map), replaced as one so threads see a matching pair.
        self._known: tuple[str, _index.ChunkMap] | None = None

    @classmethod
    def _strip_protocol(cls, path: Any) -> str:
        path = super()._strip_protocol(path)
        return "" if path in ("", "/") else str(path)

    def _check(self, path: str) -> str:
        path = self._strip_protocol(path)
        if path:
            raise FileNotFoundError(f"{path!r}: a rux filesystem holds one file, its root \"\"")
        return path

    def _forget(self) -> None:
        self._known = None

    def chunk_map(self, inner: Any = None) -> _index.ChunkMap:
        """Where the chunks of the target lie; kept while the target is unchanged."""
        key = self.target.ukey(self.target_path)
        known = self._known
        if known is not None and known[0] == key:
            return known[1]
        if inner is None:
            with self.target.open(self.target_path, "rb") as f:
                found = _index.locate(f)
        else:
            found = _index.locate(inner)
        self._known = (key, found)
        return found

    def info(self, path: str, **kwargs: Any) -> dict[str, Any]:
        path = self._check(path)
        return {"name": path, "size": self.chunk_map().size, "type": "file"}

    def ls(self, path: str = "", detail: bool = True, **kwargs: Any) -> list[Any]:
        entry = self.info(path)
        return [entry] if detail else [entry["name"]]

    def makedirs(self, path: str, exist_ok: bool = False) -> None:
        parent = self.target._parent(self.target_path)
        if parent:
            self.target.makedirs(parent, exist_ok=True)

    def ukey(self, path: str) -> str:
        self._check(path)
        return str(self.target.ukey(self.target_path))

    def _open(self, path: str, mode: str = "rb", block_size: int | None = None,
              autocommit: bool = True, cache_options: dict[str, Any] | None = None,
              **kwargs: Any) -> Any:
        path = self._check(path)
        if mode == "rb":
            inner = self.target.open(self.target_path, "rb")
            try:
                chunk_map = self.chunk_map(inner)
            except BaseException:
                inner.close()
                raise
            return RuxContentFile(self, path, inner, chunk_map,
                                  block_size or io.DEFAULT_BUFFER_SIZE)
        if mode in ("wb", "xb", "ab"):
            self._forget()
            inner = self.target.open(self.target_path, mode)
            return RuxContainerWriter(self, path, inner, mode,
                                      kwargs.get("level", self.level),
                                      kwargs.get("chunk_size", self.chunk_size),
                                      kwargs.get("threads", self.threads))
        raise ValueError(f"rux filesystem: unsupported mode {mode!r} (rb, wb, xb or ab)")
