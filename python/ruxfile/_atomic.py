"""Output files that appear complete or not at all.

`AtomicOutput` writes under a hidden temporary name in the target's folder
and renames the file into place in `commit`; every failure path removes the
temporary file, and errors name the target, never the temporary name. The
steps that create, rename or remove the temporary file run with SIGINT,
SIGTERM and SIGHUP held back, so a signal cannot land between creating the
file and recording it; `remove_leftovers` removes any temporary file that
is still recorded (the command line calls it on its way out).

The temporary name is "." + target + "." + 12 hex digits + ".tmp", with the
target's name shortened (at a character boundary) where the whole would
pass the file system's limit on the length of a name, so every target name
that is legal has a temporary name that is legal too.

Where the platform lacks a call (no O_CLOEXEC, no pthread_sigmask, no way to
open a folder for fsync, as on Windows) the step it serves is left out:
descriptors are not inherited there anyway, signals are not held, and a
folder is not synced.
"""

from __future__ import annotations

# The C module behind `signal`: the same functions and constants, without the
# enum classes whose import costs a sixth of the command's start-up.
import _signal as signal
import builtins
import errno
import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO, NoReturn

    StrPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]

_HELD_SIGNALS = {getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                 if hasattr(signal, name)}
_live: set[str] = set()  # temporary files created and not yet renamed or removed

# Flags every descriptor opened here gets: not inherited by child processes,
# and no newline translation where the platform would otherwise apply it.
_FD_FLAGS = getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)

NAME_MAX = 255  # bytes in a name, where the file system does not say
_TMP_EXTRA = len("." + "." + "0" * 12 + ".tmp")  # what the temporary name adds: 18


class signals_held:
    """Hold back SIGINT, SIGTERM and SIGHUP in this thread until the block ends."""

    def __enter__(self) -> None:
        self._old = None
        if hasattr(signal, "pthread_sigmask"):
            self._old = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD_SIGNALS)

    def __exit__(self, *exc: object) -> None:
        if self._old is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, self._old)


def name_max(folder: str) -> int:
    """The longest name, in bytes, that the file system holding `folder` accepts."""
    try:
        limit = os.pathconf(folder, "PC_NAME_MAX")
    except (AttributeError, ValueError, OSError):
        return NAME_MAX
    return limit if limit > 0 else NAME_MAX


def temporary_base(base: str, limit: int) -> str:
    """`base`, cut at a character boundary so that its temporary name fits `limit` bytes.

    Lengths are counted in the file system's encoding (os.fsencode), which is
    what the limit is about; a name that cannot be encoded is returned whole,
    and creating it fails as creating the target would.
    """
    room = max(1, limit - _TMP_EXTRA)
    try:
        if len(os.fsencode(base)) <= room:
            return base
        kept, used = [], 0
        for ch in base:
            used += len(os.fsencode(ch))
            if used > room:
                break
            kept.append(ch)
    except UnicodeError:
        return base
    return "".join(kept)


def _for_target(exc: OSError, path: str) -> NoReturn:
    """Raise `exc` again, naming `path` instead of the temporary file."""
    named = type(exc)(exc.errno, exc.strerror, path) if exc.errno else type(exc)(str(exc))
    raise named from None


def _create(directory: str, base: str, mode: int) -> tuple[int, str]:
    limit = name_max(directory)
    try:
        too_long = len(os.fsencode(base)) > limit
    except UnicodeError:
        too_long = False  # left to the file system to refuse
    if too_long:  # refused now, before any work goes into the file
        raise OSError(errno.ENAMETOOLONG, os.strerror(errno.ENAMETOOLONG))
    base = temporary_base(base, limit)
    for _ in range(100):
        path = os.path.join(directory, f".{base}.{os.urandom(6).hex()}.tmp")
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _FD_FLAGS, mode), path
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
            self.file: BinaryIO = builtins.open(fd, "wb")

    def _discarded_on_failure(self) -> _DiscardedOnFailure:
        return _DiscardedOnFailure(self)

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
                try:
                    os.unlink(self.tmp_path)
                except OSError:
                    pass
                _live.discard(self.tmp_path)
        if hasattr(self, "file"):
            try:
                self.file.close()  # may fail again flushing, on a full disk
            except OSError:
                pass

    def __enter__(self) -> AtomicOutput:
        return self

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        if exc_type is None:
            self.commit()
        else:
            self.discard()


class _DiscardedOnFailure:
    """Discards the output when the block fails; an OSError then names the target."""

    def __init__(self, output: AtomicOutput) -> None:
        self._output = output

    def __enter__(self) -> None:
        pass

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        if exc_type is None:
            return
        self._output.discard()
        if isinstance(exc, OSError):
            _for_target(exc, self._output.path)


# A folder is synced through a descriptor opened on it; where folders cannot
# be opened (Windows), a rename is as durable as the platform makes it.
_CAN_SYNC_FOLDERS = os.name == "posix"


def sync_folder(folder: str) -> None:
    """Make the entries of `folder` durable (where the platform allows it)."""
    if not _CAN_SYNC_FOLDERS:
        return
    fd = os.open(folder, os.O_RDONLY | _FD_FLAGS)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def remove_leftovers() -> None:
    """Remove every temporary file that was neither renamed nor removed."""
    with signals_held():
        for path in list(_live):
            try:
                os.unlink(path)
            except OSError:
                pass
            _live.discard(path)
