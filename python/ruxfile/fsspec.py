"""The filesystem "rux" of fsspec: the content of the rux files on another filesystem.

``fsspec.open("rux::s3://bucket/logs.txt.rux", "rb")`` opens the content of
the container at the inner URL, on any filesystem fsspec knows. Like fsspec's
caching filesystems, "rux" wraps a target filesystem and maps every path on
it to the content of the container at that path: lists and globs of chained
URLs, `ls`, `glob`, `find`, `info` (whose size is the uncompressed length),
`exists`, `rm` and `open` act per path, and one instance serves every file of
its target. Reading decodes only the chunks that hold the bytes read, so a
`seek` costs no decoding and Dask can split one large container into many
partitions. Modes "wb", "xb" and "ab" write a container (options ``level``,
``chunk_size`` and ``threads`` go to `ruxfile.RuxFile`). With the option
``dictionary`` (a `ruxfile.Dictionary`, or its bytes) the files are written
behind that preset dictionary and read with it.

fsspec imports this module through its entry point group ``fsspec.specs``;
nothing needs to import it by hand.
"""

from __future__ import annotations

import io
import threading
from typing import Any

from fsspec.core import split_protocol
from fsspec.implementations.chained import ChainedFileSystem
from fsspec.registry import filesystem
from fsspec.spec import AbstractBufferedFile

import ruxfile
from ruxfile import DEFAULT_CHUNK_SIZE

# How many content sizes a filesystem keeps; past that it forgets them all.
_KNOWN_SIZES = 4096


class RuxContentFile(AbstractBufferedFile):  # type: ignore[misc]
    """The content of one container, readable and seekable; `size` is its length.

    Reads go to a `ruxfile.RuxFile` over the target's file, which finds the
    chunks through the container's index and decodes only those it reads.
    The file is also an fsspec buffered file (`blocksize`, `_fetch_range`,
    `cache`), so that fsspec's block cache can be put in front of it; with
    any cache type but "none" (the default), reads go through that cache.
    """

    rux_content = True  # the content of a container: compression "rux" leaves it as it is

    def __init__(self, fs: RuxFileSystem, path: str, inner: Any,
                 block_size: int | None = None, cache_type: str = "none",
                 cache_options: dict[str, Any] | None = None, size: int | None = None,
                 **kwargs: Any) -> None:
        self._inner = inner
        self._content = ruxfile.RuxFile(inner, "rb", dictionary=fs.dictionary)
        try:
            if size is None:
                # Through the chunk map (the index, or the record headers): no decoding.
                size = self._content.seek(0, io.SEEK_END)
                self._content.seek(0)
        except BaseException:
            self._content.close()
            raise
        super().__init__(fs, path, "rb", block_size, autocommit=True, cache_type=cache_type,
                         cache_options=cache_options, size=size, **kwargs)
        self._direct = self.cache if cache_type == "none" else None

    def _fetch_range(self, start: int, end: int) -> bytes:
        content = self._content
        if content.tell() != start:
            content.seek(start)
        return content.read(max(0, end - start))

    def _reading(self) -> ruxfile.RuxFile | None:
        """The content file positioned at `loc`, when reads go to it directly."""
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        if self.cache is not self._direct:
            return None
        content = self._content
        if content.tell() != self.loc:
            content.seek(self.loc)
        return content

    def read(self, length: int | None = -1) -> bytes:
        content = self._reading()
        if content is None:
            return bytes(super().read(length))
        data = content.read(-1 if length is None or length < 0 else length)
        self.loc += len(data)
        return data

    def readline(self, size: int | None = -1) -> bytes:
        content = self._reading()
        if content is None:
            line = bytes(super().readline())
            if size is not None and 0 <= size < len(line):
                self.seek(size - len(line), io.SEEK_CUR)  # give back what is over
                line = line[:size]
            return line
        line = content.readline(size)
        self.loc += len(line)
        return line

    def close(self) -> None:
        if self.closed:
            return
        try:
            super().close()
        finally:
            try:
                self._content.close()
            finally:
                self._inner.close()


def _existing(target: Any, path: str, inner: Any) -> Any:
    """What the target of an append holds, open for reading, for the container
    table; None if there is nothing, or it cannot be read (the container is
    then appended without a table).

    An append handle may not be readable, or not say where it writes (a local
    one says 0). A filesystem may hand out the same object again for reading
    (the memory filesystem does), so the handle's position is put back.
    """
    try:
        if not target.exists(path):
            return None
        here = inner.tell() if inner.seekable() else None
        existing = target.open(path, "rb")
        if here is not None:
            inner.seek(here)
        return existing
    except (OSError, ValueError):
        return None


class RuxContainerWriter(io.BufferedIOBase):
    """Writes a rux container to a file of the target filesystem, and closes that file after.

    Closing finishes the container (end record included). Leaving a `with`
    block by an exception, or `abandon()`, ends it without the end record, so
    that every reader reports it as truncated.
    """

    rux_content = True  # takes content: compression "rux" leaves it as it is

    def __init__(self, fs: RuxFileSystem, path: str, inner: Any, mode: str,
                 level: int | None, chunk_size: int, threads: int) -> None:
        super().__init__()
        self.fs = fs
        self.path = path
        self._inner = inner
        try:
            existing = _existing(fs.target, path, inner) if mode == "ab" else None
            try:
                self._file = ruxfile.RuxFile(inner, mode, level, chunk_size, threads,
                                             dictionary=fs.dictionary, _existing=existing)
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

    def tell(self) -> int:
        return self._file.tell()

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
                self.fs._forget(self.path)
                super().close()

    def close(self) -> None:
        self._end(abandon=False)

    def abandon(self) -> None:
        """End the container without its end record and close the target file."""
        self._end(abandon=True)

    def commit(self) -> None:
        """Move the target's file into place (for writes in an fsspec transaction)."""
        self._inner.commit()

    def discard(self) -> None:
        """Drop the target's file (for writes in an fsspec transaction)."""
        self._inner.discard()

    def __exit__(self, kind: Any, value: Any, tb: Any) -> None:
        self._end(abandon=kind is not None)


class RuxFileSystem(ChainedFileSystem):  # type: ignore[misc]
    """The content of every rux file on a target filesystem.

    Used through chained URLs (``"rux::<url>"``): fsspec passes the inner
    URL's protocol as `target_protocol` and its options as `target_options`,
    and the paths are the target's. A target may also be given as an
    instance (`fs`); without either, the target is the local filesystem, so
    that ``rux:///abs/path.rux`` and ``rux://relative/path.rux`` name local
    files. `level`, `chunk_size` and `threads` are the defaults for writing;
    `dictionary` (a `ruxfile.Dictionary`, or bytes taken as one) is the preset
    dictionary files are written behind and read with.

    As with fsspec's caching filesystems, `fo` (the path of a chained URL) is
    no part of the instance: one instance serves every path of its target.
    """

    protocol = "rux"
    root_marker = ""
    _strip_tokenize_options = ("fo",)

    def __init__(self, target_protocol: str | None = None,
                 target_options: dict[str, Any] | None = None, fs: Any = None,
                 level: int | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE,
                 threads: int = 1, fo: str | None = None, dictionary: Any = None,
                 **kwargs: Any) -> None:
        super().__init__(**kwargs)
        if fs is not None and target_protocol is not None:
            raise ValueError("rux: give the target as target_protocol or as fs, not both")
        if fs is None:
            fs = filesystem(target_protocol or "file", **dict(target_options or {}))
        if fo:
            given = split_protocol(str(fo))[0]
            protocols = (fs.protocol,) if isinstance(fs.protocol, str) else tuple(fs.protocol)
            if given is not None and given not in protocols:
                raise ValueError(f"rux: {fo!r} is not on the target filesystem "
                                 f"({protocols[0]}); give its protocol as target_protocol")
        self.target = fs
        self.level = level
        self.chunk_size = chunk_size
        self.threads = threads
        if dictionary is not None and not isinstance(dictionary, ruxfile.Dictionary):
            dictionary = ruxfile.Dictionary(dictionary)
        self.dictionary = dictionary
        # (path, what the target says of it) -> content size, for listings.
        self._sizes: dict[tuple[str, str], int] = {}
        self._sizes_lock = threading.Lock()

        def _strip_protocol(path: Any) -> Any:
            # Each instance strips its own target's protocol too, as in the
            # caching filesystems.
            if isinstance(path, list):
                return [_strip_protocol(p) for p in path]
            own = type(self)._strip_protocol(path)  # type: ignore[misc]  # the class's
            return fs._strip_protocol(own)

        self._strip_protocol = _strip_protocol

    # --- paths and listings: the target's, with content sizes ------------------------

    def _parent(self, path: str) -> str:
        return str(self.target._parent(path))

    def unstrip_protocol(self, name: str) -> str:
        return "rux::" + str(self.target.unstrip_protocol(name))

    def _forget(self, path: str | None = None) -> None:
        with self._sizes_lock:
            if path is None:
                self._sizes.clear()
            else:
                for key in [k for k in self._sizes if k[0] == path]:
                    del self._sizes[key]

    def _content_size(self, entry: dict[str, Any]) -> int:
        """The uncompressed length of the container the target's `entry` describes.

        Found through the container's index (no chunk is decoded), and kept
        while the target describes the file the same way: its listing entry
        (size, times, tags) stands for the file's version, as in `ukey`.
        """
        path = entry["name"]
        key = (path, repr(sorted((k, repr(v)) for k, v in entry.items())))
        size = self._sizes.get(key)
        if size is None:
            with self.target.open(path, "rb") as inner, \
                    ruxfile.RuxFile(inner, "rb", dictionary=self.dictionary) as f:
                size = f.seek(0, io.SEEK_END)
            with self._sizes_lock:
                if len(self._sizes) >= _KNOWN_SIZES:
                    self._sizes.clear()
                self._sizes[key] = size
        return size

    def _described(self, entry: dict[str, Any]) -> dict[str, Any]:
        if entry.get("type") != "file":
            return entry
        return {**entry, "size": self._content_size(entry)}

    def info(self, path: str, **kwargs: Any) -> dict[str, Any]:
        return self._described(self.target.info(self._strip_protocol(path), **kwargs))

    def ls(self, path: str, detail: bool = True, **kwargs: Any) -> list[Any]:
        entries = self.target.ls(self._strip_protocol(path), detail=detail, **kwargs)
        return [self._described(e) for e in entries] if detail else list(entries)

    def find(self, path: str, maxdepth: int | None = None, withdirs: bool = False,
             detail: bool = False, **kwargs: Any) -> Any:
        found = self.target.find(self._strip_protocol(path), maxdepth=maxdepth,
                                 withdirs=withdirs, detail=detail, **kwargs)
        return {name: self._described(e) for name, e in found.items()} if detail else found

    def glob(self, path: str, maxdepth: int | None = None, **kwargs: Any) -> Any:
        found = self.target.glob(self._strip_protocol(path), maxdepth=maxdepth, **kwargs)
        if kwargs.get("detail"):
            return {name: self._described(e) for name, e in found.items()}
        return found

    def exists(self, path: str, **kwargs: Any) -> bool:
        return bool(self.target.exists(self._strip_protocol(path), **kwargs))

    def isdir(self, path: str) -> bool:
        return bool(self.target.isdir(self._strip_protocol(path)))

    def isfile(self, path: str) -> bool:
        return bool(self.target.isfile(self._strip_protocol(path)))

    def ukey(self, path: str) -> str:
        return str(self.target.ukey(self._strip_protocol(path)))

    def modified(self, path: str) -> Any:
        return self.target.modified(self._strip_protocol(path))

    def created(self, path: str) -> Any:
        return self.target.created(self._strip_protocol(path))

    # --- changes: made on the target, as they are ---------------------------------------

    def mkdir(self, path: str, create_parents: bool = True, **kwargs: Any) -> None:
        self.target.mkdir(self._strip_protocol(path), create_parents=create_parents, **kwargs)

    def makedirs(self, path: str, exist_ok: bool = False) -> None:
        self.target.makedirs(self._strip_protocol(path), exist_ok=exist_ok)

    def rmdir(self, path: str) -> None:
        self.target.rmdir(self._strip_protocol(path))

    def rm(self, path: Any, recursive: bool = False, maxdepth: int | None = None) -> None:
        try:
            self.target.rm(self._strip_protocol(path), recursive=recursive, maxdepth=maxdepth)
        finally:
            self._forget()

    def rm_file(self, path: str) -> None:
        path = self._strip_protocol(path)
        try:
            self.target.rm_file(path)
        finally:
            self._forget(path)

    def cp_file(self, path1: str, path2: str, **kwargs: Any) -> None:
        # A container copied byte for byte holds the same content.
        self.target.cp_file(self._strip_protocol(path1), self._strip_protocol(path2), **kwargs)

    def mv(self, path1: Any, path2: Any, recursive: bool = False,
           maxdepth: int | None = None, **kwargs: Any) -> None:
        try:
            self.target.mv(self._strip_protocol(path1), self._strip_protocol(path2),
                           recursive=recursive, maxdepth=maxdepth, **kwargs)
        finally:
            self._forget()

    # --- files -----------------------------------------------------------------------

    def _open(self, path: str, mode: str = "rb", block_size: int | None = None,
              autocommit: bool = True, cache_options: dict[str, Any] | None = None,
              **kwargs: Any) -> Any:
        path = self._strip_protocol(path)
        if mode == "rb":
            inner = self.target.open(path, "rb")
            try:
                return RuxContentFile(self, path, inner, block_size,
                                      kwargs.pop("cache_type", "none"), cache_options,
                                      kwargs.pop("size", None))
            except BaseException:
                inner.close()
                raise
        if mode in ("wb", "xb", "ab"):
            self._forget(path)
            options = {} if autocommit else {"autocommit": False}
            inner = self.target.open(path, mode, **options)
            return RuxContainerWriter(self, path, inner, mode,
                                      kwargs.get("level", self.level),
                                      kwargs.get("chunk_size", self.chunk_size),
                                      kwargs.get("threads", self.threads))
        raise ValueError(f"rux filesystem: unsupported mode {mode!r} (rb, wb, xb or ab)")
