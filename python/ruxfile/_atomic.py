"""Output files that appear complete or not at all.

`AtomicOutput` writes under a hidden temporary name in the target's folder
and renames the file into place in `commit`; every failure path removes the
temporary file, and errors name the target, never the temporary name. The
steps that create, rename or remove the temporary file run with SIGINT,
SIGTERM and SIGHUP held back, so a signal cannot land between creating the
file and recording it; `remove_leftovers` removes any temporary file that
is still recorded (the command line calls it on its way out).
"""

from __future__ import annotations

import builtins
import contextlib
import errno
import os
import signal
from typing import BinaryIO, Iterator, NoReturn, Set, Union, cast

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_HELD_SIGNALS = {getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                 if hasattr(signal, name)}
_live: Set[str] = set()  # temporary files created and not yet renamed or removed


@contextlib.contextmanager
def signals_held() -> Iterator[None]:
    """Hold back SIGINT, SIGTERM and SIGHUP in this thread until the block ends."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _for_target(exc: OSError, path: str) -> NoReturn:
    """Raise `exc` again, naming `path` instead of the temporary file."""
    named = type(exc)(exc.errno, exc.strerror, path) if exc.errno else type(exc)(str(exc))
    raise named from None


def _create(directory: str, base: str, mode: int) -> "tuple[int, str]":
    for _ in range(100):
        path = os.path.join(directory, f".{base}.{os.urandom(6).hex()}.tmp")
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode), path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary name")


class AtomicOutput:
    """A file written under a temporary name in the target's folder.

    The file is created with `mode` under the umask (0o666 gives what open()
    would create). `commit` renames it into place; `discard` (also on leaving
    a `with` block with an exception) removes it, so a failure never leaves
    partial output. Without `overwrite`, commit fails with FileExistsError if
    the target exists by then. With `sync`, commit makes the file and its
    entry in the folder durable before returning.
    """

    def __init__(self, path: StrPath, overwrite: bool = True, mode: int = 0o666) -> None:
        self.path = os.fsdecode(path)
        self.overwrite = overwrite
        self._done = False
        self._folder, base = os.path.split(os.path.abspath(self.path))
        self.tmp_path = ""
        with self._discarded_on_failure(), signals_held():
            fd, self.tmp_path = _create(self._folder, base, mode)
            _live.add(self.tmp_path)
            self.file: BinaryIO = cast(BinaryIO, builtins.open(fd, "wb"))

    @contextlib.contextmanager
    def _discarded_on_failure(self) -> Iterator[None]:
        try:
            yield
        except OSError as exc:
            self.discard()
            _for_target(exc, self.path)
        except BaseException:
            self.discard()
            raise

    def commit(self, sync: bool = False) -> None:
        if self._done:
            return
        with self._discarded_on_failure():
            self.file.flush()
            if sync:
                os.fsync(self.file.fileno())
            self.file.close()
            with signals_held():
                self._rename()
                self._done = True
                _live.discard(self.tmp_path)
        if sync:
            try:
                sync_folder(self._folder)
            except OSError as exc:
                _for_target(exc, self.path)

    def _rename(self) -> None:
        if self.overwrite:
            os.replace(self.tmp_path, self.path)
            return
        try:
            os.link(self.tmp_path, self.path)  # fails if the target exists
        except FileExistsError:
            raise
        except OSError:  # no hard links here: check, then rename
            if os.path.lexists(self.path):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST)) from None
            os.rename(self.tmp_path, self.path)
        else:
            os.unlink(self.tmp_path)

    def discard(self) -> None:
        """Remove the temporary file (first, so that a failing close cannot keep it)."""
        if self._done:
            return
        self._done = True
        if self.tmp_path:
            with signals_held():
                with contextlib.suppress(OSError):
                    os.unlink(self.tmp_path)
                _live.discard(self.tmp_path)
        if hasattr(self, "file"):
            with contextlib.suppress(OSError):
                self.file.close()  # may fail again flushing, on a full disk

    def __enter__(self) -> "AtomicOutput":
        return self

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        if exc_type is None:
            self.commit()
        else:
            self.discard()


def sync_folder(folder: str) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def remove_leftovers() -> None:
    """Remove every temporary file that was neither renamed nor removed."""
    with signals_held():
        for path in list(_live):
            with contextlib.suppress(OSError):
                os.unlink(path)
            _live.discard(path)
