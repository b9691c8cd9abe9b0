"""The `rux` command: compress and decompress files as rux containers.

    rux [OPTIONS] [FILE ...]

Each FILE is compressed to FILE.rux (or, with -d, FILE.rux back to FILE);
with no FILE, or FILE '-', standard input goes to standard output. The input
is kept unless --rm is given. Output files are written under a temporary
name beside the target and renamed into place only when all went well.

Exit status: 0 on success, 1 if any file failed, 2 for a usage error,
128 + the signal number when stopped by SIGINT, SIGTERM, SIGHUP or a closed
pipe.
"""

from __future__ import annotations

import argparse
import builtins
import contextlib
import errno
import importlib
import os
import signal
import stat
import sys
from typing import Any, BinaryIO, List, Optional, Sequence, cast

import rux

from . import _format as fmt
from ._atomic import AtomicOutput, sync_folder, remove_leftovers
from ._file import RuxFile
from ._pipeline import cpu_threads

PROG = "rux"
_BLOCK = 1 << 20
_STDIO = "-"


class _Failure(Exception):
    """A file could not be processed; the message says why."""


def _parse_size(text: str) -> int:
    units = {"": 1, "k": 1 << 10, "m": 1 << 20}
    t = text.strip().lower()
    if t.endswith("ib"):
        t = t[:-2]
    elif t.endswith("b"):
        t = t[:-1]
    unit = t[-1:] if t[-1:] in ("k", "m") else ""
    try:
        value = int(t[: len(t) - len(unit)]) * units[unit]
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid size: {text!r}") from None
    if not fmt.MIN_CHUNK_SIZE <= value <= fmt.MAX_CHUNK_SIZE:
        raise argparse.ArgumentTypeError(
            f"chunk size must be between {fmt.MIN_CHUNK_SIZE} and {fmt.MAX_CHUNK_SIZE} bytes")
    return value


def _parse_threads(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid thread count: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError("thread count must be 0 (all processors) or more")
    return value


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Compress or decompress FILEs in the rux container format "
                    "(by default, compress FILE to FILE.rux and keep FILE).",
        epilog="With no FILE, or when FILE is -, read standard input and write "
               "standard output. Exit status: 0 success, 1 a file failed, 2 usage error.")
    p.add_argument("files", nargs="*", metavar="FILE", help="files to process")
    op = p.add_argument_group("operation")
    op.add_argument("-z", "--compress", action="store_true", help="compress (the default)")
    op.add_argument("-d", "--decompress", "--uncompress", action="store_true",
                    help="decompress")
    op.add_argument("-t", "--test", action="store_true",
                    help="test the integrity of compressed files")
    op.add_argument("-l", "--list", action="store_true",
                    help="list compressed and uncompressed sizes and the space saved")
    out = p.add_argument_group("output")
    out.add_argument("-c", "--stdout", "--to-stdout", action="store_true",
                     help="write to standard output and keep the input files")
    out.add_argument("-k", "--keep", action="store_true",
                     help="keep the input files (the default)")
    out.add_argument("--rm", action="store_true",
                     help="remove each input file after it was processed successfully")
    out.add_argument("-f", "--force", action="store_true",
                     help="overwrite existing output files; compress files that already "
                          "have the suffix; write compressed data to a terminal")
    out.add_argument("-S", "--suffix", default=".rux", metavar="SUF",
                     help="suffix of compressed files (default: .rux)")
    tune = p.add_argument_group("compression")
    for digit in range(1, 10):
        tune.add_argument(f"-{digit}", dest="level", action="store_const", const=digit,
                          help=argparse.SUPPRESS)
    tune.add_argument("--fast", dest="level", action="store_const", const=1,
                      help="level 1, the fast encoder (also -1; the default)")
    tune.add_argument("--best", dest="level", action="store_const", const=9,
                      help="level 9, the best encoder (also -2 to -9)")
    tune.add_argument("-T", "--threads", type=_parse_threads, default=1, metavar="N",
                      help="use N threads (0: one per processor; default 1)")
    tune.add_argument("-B", "--chunk-size", type=_parse_size, default=fmt.DEFAULT_CHUNK_SIZE,
                      metavar="SIZE", help="chunk size in bytes, K or M suffix allowed "
                                           "(default 1M)")
    msg = p.add_argument_group("messages")
    msg.add_argument("-v", "--verbose", action="count", default=0,
                     help="report each file; with -l, describe every container")
    msg.add_argument("-q", "--quiet", action="count", default=0,
                     help="no progress bar and no messages except errors")
    msg.add_argument("--no-progress", action="store_true", help="never draw a progress bar")
    msg.add_argument("-V", "--version", action="version",
                     version=f"{PROG} {rux.__version__.decode()} (library "
                             f"{rux.RUX_VERSION_STRING.decode()}, container format "
                             f"{fmt.FORMAT_VERSION})")
    p.set_defaults(level=1)
    return p


class _Counting:
    """A read-only stream wrapper that reports the bytes read to a progress bar."""

    def __init__(self, raw: BinaryIO, progress: "_Progress") -> None:
        self._raw = raw
        self._progress = progress
        self.count = 0

    def read(self, n: int = -1) -> bytes:
        data = self._raw.read(n)
        if data:
            self.count += len(data)
            self._progress.update(len(data))
        return data

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False


class _Progress:
    """A progress bar on standard error, drawn with tqdm when it is available."""

    def __init__(self, enabled: bool, total: Optional[int], desc: str) -> None:
        self._bar: Any = None
        if not enabled:
            return
        try:
            tqdm = importlib.import_module("tqdm").tqdm
        except ImportError:
            return
        # The bar appears only once the work has taken a second: short jobs stay quiet.
        self._bar = tqdm(total=total, desc=desc, unit="B", unit_scale=True, unit_divisor=1024,
                         file=sys.stderr, leave=False, delay=1.0, dynamic_ncols=True)

    def update(self, n: int) -> None:
        if self._bar is not None:
            self._bar.update(n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


class _Interrupted(BaseException):
    """A signal asked the command to stop; it cleans up and exits 128 + signum."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


_STOP_SIGNALS = [getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                 if hasattr(signal, name)]


def _on_signal(signum: int, frame: Any) -> None:
    # Cleaning up must not be cut short by a second signal.
    for sig in _STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    raise _Interrupted(signum)


def _catch_signals() -> List[Any]:
    """Treat SIGINT, SIGTERM and SIGHUP alike, except those ignored from the start.

    Returns the handlers to restore afterwards."""
    old = [signal.getsignal(sig) for sig in _STOP_SIGNALS]
    for sig, handler in zip(_STOP_SIGNALS, old):
        if handler != signal.SIG_IGN:
            signal.signal(sig, _on_signal)
    return old


class _Cli:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.threads = args.threads or cpu_threads()
        self.status = 0

    # Messages.

    def error(self, name: str, text: str) -> None:
        _say(f"{PROG}: {name}: {text}")
        self.status = 1

    def info(self, text: str) -> None:
        if self.args.verbose and not self.args.quiet:
            _say(text)

    def progress(self, total: Optional[int], desc: str) -> _Progress:
        a = self.args
        enabled = not a.quiet and not a.no_progress and _isatty(sys.stderr)
        return _Progress(enabled, total, desc)

    # Dispatch.

    def run(self) -> int:
        a = self.args
        files = a.files or [_STDIO]
        closed = self._closed_stream(files)
        if closed:
            _say(f"{PROG}: standard {closed} is closed")
            return 1
        if a.list:
            self.list_files(files)
            return self.status
        for name in files:
            try:
                if a.test:
                    self.test_one(name)
                elif a.decompress:
                    self.decompress_one(name)
                else:
                    self.compress_one(name)
            except _Failure as exc:
                self.error(_display(name), str(exc))
            except fmt.Error as exc:
                self.error(_display(name), f"damaged or not a rux file: {exc}")
            except BrokenPipeError:
                raise
            except OSError as exc:
                self.error(_display(name), _os_message(exc))
            except MemoryError:
                self.error(_display(name), "out of memory")
        return self.status

    def _closed_stream(self, files: Sequence[str]) -> str:
        """'input' or 'output' if a standard stream the work needs is closed."""
        a = self.args
        if _STDIO in files and sys.stdin is None:
            return "input"
        writes_stdout = a.list or (not a.test and (a.stdout or _STDIO in files))
        if writes_stdout and sys.stdout is None:
            return "output"
        return ""

    # Operations.

    def compress_one(self, name: str) -> None:
        a = self.args
        to_stdout = a.stdout or name == _STDIO
        if to_stdout and _isatty(sys.stdout) and not a.force:
            raise _Failure("compressed data not written to a terminal (use -f to force)")
        if name == _STDIO:
            self._compress_stream(sys.stdin.buffer, sys.stdout.buffer, None, "(stdin)")
            sys.stdout.buffer.flush()
            return
        with self._open_input(name) as src:
            st = os.fstat(src.fileno())
            if name.endswith(a.suffix) and not a.force:
                raise _Failure(f"already has the {a.suffix} suffix -- unchanged (use -f to force)")
            if a.stdout:
                self._compress_stream(src, sys.stdout.buffer, st.st_size, name)
                sys.stdout.buffer.flush()
                return
            target = name + a.suffix
            counts = self._to_file(target, st, lambda out: self._compress_stream(
                src, out, st.st_size, name))
            self.info(f"{name}: {_ratio(counts[0], counts[1])} -> {target}")
            self._remove_source(name, src, st, counts[0])

    def decompress_one(self, name: str) -> None:
        a = self.args
        if name == _STDIO:
            if _isatty(sys.stdin) and not a.force:
                raise _Failure("compressed data not read from a terminal (use -f to force)")
            self._decompress_stream(sys.stdin.buffer, sys.stdout.buffer, None, "(stdin)")
            sys.stdout.buffer.flush()
            return
        with self._open_input(name) as src:
            st = os.fstat(src.fileno())
            target = ""
            if not a.stdout:
                if not name.endswith(a.suffix) or len(name) == len(a.suffix):
                    raise _Failure(f"unknown suffix (expected {a.suffix}) -- ignored")
                target = name[: -len(a.suffix)]
            if a.stdout:
                self._decompress_stream(src, sys.stdout.buffer, st.st_size, name)
                sys.stdout.buffer.flush()
                return
            counts = self._to_file(target, st, lambda out: self._decompress_stream(
                src, out, st.st_size, name))
            self.info(f"{name}: {_ratio(counts[1], counts[0])} -> {target}")
            self._remove_source(name, src, st, counts[0])

    def test_one(self, name: str) -> None:
        if name == _STDIO:
            if _isatty(sys.stdin) and not self.args.force:
                raise _Failure("compressed data not read from a terminal (use -f to force)")
            self._decompress_stream(sys.stdin.buffer, None, None, "(stdin)")
            self.info("(stdin): OK")
            return
        with self._open_input(name) as src:
            self._decompress_stream(src, None, os.fstat(src.fileno()).st_size, name)
        self.info(f"{name}: OK")

    def list_files(self, names: Sequence[str]) -> None:
        verbose = self.args.verbose and not self.args.quiet
        rows = []
        for name in names:
            try:
                if name == _STDIO:
                    members, size = fmt.scan(sys.stdin.buffer)
                else:
                    with self._open_input(name) as src:
                        members, size = fmt.scan(src)
            except _Failure as exc:
                self.error(_display(name), str(exc))
                continue
            except fmt.Error as exc:
                self.error(_display(name), f"damaged or not a rux file: {exc}")
                continue
            except OSError as exc:
                self.error(_display(name), _os_message(exc))
                continue
            rows.append((name, members, size))
        if not rows:
            return
        print(f"{'compressed':>14} {'uncompressed':>14} {'saved':>7}  name")
        total_c = total_u = 0
        for name, members, size in rows:
            length = sum(m.length for m in members)
            total_c += size
            total_u += length
            print(f"{size:14d} {length:14d} {_saved(size, length):>7}  {_display(name)}")
            if verbose:
                for i, m in enumerate(members):
                    print(f"    container {i}: offset {m.offset}, "
                          f"{m.size} bytes, level {m.level}, chunk size {m.chunk_size}, "
                          f"{m.chunks} chunks ({m.stored} stored), {m.length} bytes of content")
        if len(rows) > 1:
            print(f"{total_c:14d} {total_u:14d} {_saved(total_c, total_u):>7}  (totals)")

    # Helpers.

    def _open_input(self, name: str) -> BinaryIO:
        """Open a regular file to read; a symbolic link only with -f."""
        flags = os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK  # a FIFO must not block the open
        if not self.args.force:
            flags |= os.O_NOFOLLOW
        try:
            fd = os.open(name, flags)
        except OSError as exc:
            if exc.errno == errno.ELOOP and os.path.islink(name):
                raise _Failure("is a symbolic link -- ignored (use -f to follow it)") from None
            raise
        try:
            st = os.fstat(fd)
            if stat.S_ISDIR(st.st_mode):
                raise _Failure("is a directory -- ignored")
            if not stat.S_ISREG(st.st_mode):
                raise _Failure("not a regular file -- ignored")
            os.set_blocking(fd, True)
            return cast(BinaryIO, builtins.open(fd, "rb"))
        except BaseException:
            os.close(fd)
            raise

    def _compress_stream(self, src: BinaryIO, out: BinaryIO, size: Optional[int],
                         desc: str) -> tuple[int, int]:
        a = self.args
        bar = self.progress(size, desc)
        counter = _CountingWriter(out)
        try:
            # An exception or a signal leaves the `with` without the end record.
            with RuxFile(counter, "wb", a.level, a.chunk_size, self.threads) as f:
                # Whole chunks per read, so that each is handed on without a copy.
                block = a.chunk_size * max(1, _BLOCK // a.chunk_size)
                total = 0
                while True:
                    data = src.read(block)
                    if not data:
                        break
                    f.write(data)
                    total += len(data)
                    bar.update(len(data))
        finally:
            bar.close()
        return total, counter.count

    def _decompress_stream(self, src: BinaryIO, out: Optional[BinaryIO], size: Optional[int],
                           desc: str) -> tuple[int, int]:
        bar = self.progress(size, desc)
        counted = _Counting(src, bar)
        total = 0
        try:
            with RuxFile(counted, "rb", threads=self.threads) as f:
                while True:
                    data = f.read1(_BLOCK)
                    if not data:
                        break
                    if out is not None:
                        out.write(data)
                    total += len(data)
        finally:
            bar.close()
        return counted.count, total

    def _to_file(self, target: str, st: os.stat_result, work: Any) -> tuple[int, int]:
        """Run work(outfile) into a temporary file, then move it to `target`.

        The file takes the input's permission bits, times and (where allowed:
        as root, the owner too) its group. With --rm it is made durable, with
        its folder entry, before the input is removed.
        """
        a = self.args
        if os.path.lexists(target) and not a.force:
            raise _Failure(f"{target} already exists (use -f to overwrite)")
        try:
            with AtomicOutput(target, overwrite=a.force, mode=stat.S_IMODE(st.st_mode) & 0o777) \
                    as out:
                counts: tuple[int, int] = work(out.file)
                out.file.flush()
                fd = out.file.fileno()
                with contextlib.suppress(OSError):  # the data is what matters
                    os.fchown(fd, st.st_uid if os.geteuid() == 0 else -1, st.st_gid)
                with contextlib.suppress(OSError):
                    os.fchmod(fd, stat.S_IMODE(st.st_mode))
                with contextlib.suppress(OSError):
                    os.utime(fd, ns=(st.st_atime_ns, st.st_mtime_ns))
                out.commit(sync=a.rm and not a.stdout)
        except FileExistsError:  # another run got there first
            raise _Failure(f"{target} already exists (use -f to overwrite)") from None
        return counts

    def _remove_source(self, name: str, src: BinaryIO, st: os.stat_result, read: int) -> None:
        """With --rm, remove the input, unless it changed while it was read."""
        if not self.args.rm or self.args.stdout:
            return
        now = os.fstat(src.fileno())
        if (now.st_size, now.st_mtime_ns, read) != (st.st_size, st.st_mtime_ns, st.st_size):
            raise _Failure("changed while it was read -- not removed (the output holds "
                           f"{read} bytes of it)")
        os.unlink(name)
        with contextlib.suppress(OSError):
            sync_folder(os.path.dirname(os.path.abspath(name)))


class _CountingWriter:
    """Counts the bytes written through it."""

    def __init__(self, raw: BinaryIO) -> None:
        self._raw = raw
        self.count = 0

    def write(self, data: bytes) -> int:
        self._raw.write(data)
        self.count += len(data)
        return len(data)

    def flush(self) -> None:
        self._raw.flush()


def _say(text: str) -> None:
    """A line on standard error, if there is one."""
    if sys.stderr is not None:
        with contextlib.suppress(OSError, ValueError):
            print(text, file=sys.stderr, flush=True)


def _isatty(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError, OSError):
        return False


def _display(name: str) -> str:
    return "(stdin)" if name == _STDIO else name


def _os_message(exc: OSError) -> str:
    if exc.strerror:
        return exc.strerror + (f": {exc.filename}" if exc.filename and
                               not isinstance(exc, FileNotFoundError) else "")
    return str(exc)


def _saved(compressed: int, uncompressed: int) -> str:
    """The space saved, as gzip -l and -v show it: 75.0% for a quarter of the size."""
    return f"{100.0 * (1 - compressed / uncompressed):.1f}%" if uncompressed else "-"


def _ratio(uncompressed: int, compressed: int) -> str:
    return f"{uncompressed} -> {compressed} bytes ({_saved(compressed, uncompressed)} saved)"


def _quiet_stdout() -> None:
    """Point standard output at /dev/null, so that nothing complains at exit."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.test and args.list:
        parser.error("-t and -l cannot be combined")
    if args.compress and (args.decompress or args.test or args.list):
        parser.error("-z cannot be combined with -d, -t or -l")
    if args.keep and args.rm:
        parser.error("-k and --rm contradict each other")
    if not args.suffix:
        parser.error("the suffix must not be empty")
    old_handlers = _catch_signals()
    try:
        return _Cli(args).run()
    except (_Interrupted, KeyboardInterrupt) as exc:
        signum = exc.signum if isinstance(exc, _Interrupted) else signal.SIGINT
        name = "" if signum == signal.SIGINT else f" by {signal.Signals(signum).name}"
        _say(f"{PROG}: interrupted{name}")
        return 128 + signum
    except BrokenPipeError:
        # The reader went away (`rux -dc f | head`): stop quietly, as a pipe writer does.
        _quiet_stdout()
        return 128 + signal.SIGPIPE
    except MemoryError:
        _say(f"{PROG}: out of memory")
        return 1
    finally:
        remove_leftovers()
        for sig, handler in zip(_STOP_SIGNALS, old_handlers):
            signal.signal(sig, handler)


if __name__ == "__main__":
    sys.exit(main())
