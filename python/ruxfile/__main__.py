"""The `rux` command: compress and decompress files as rux containers.

    rux [OPTIONS] [FILE ...]

Each FILE is compressed to FILE.rux (or, with -d, FILE.rux back to FILE);
with no FILE, or FILE '-', standard input goes to standard output. The input
is kept unless --rm is given. Output files are written under a temporary
name beside the target and renamed into place only when all went well.
--recover saves the readable content of a damaged or unfinished FILE in
FILE.recovered.rux and reports what was lost. --train FILE... -o DICT
trains a preset dictionary on the FILEs (each file one sample; a folder, every
file in it), and -D DICT compresses behind it and reads what was. `unrux` is `rux -d` and
`ruxcat` is `rux -dc`, as gunzip and zcat are gzip's.

Every option is one row of OPTIONS (its names, argument, help text and
default): the quick reader of ordinary lines, the argparse parser and the
defaults of Options are all made from it.

Exit status: 0 on success, 1 if any file failed, 2 for a usage error,
128 + the signal number when stopped by SIGINT, SIGTERM, SIGHUP or a closed
pipe.

Start-up time matters (one process per file under `find -exec`), so this
module imports at the top only what every run needs; the file object, the
output files and the progress bar are imported where they are used, and
argparse only for help, usage errors and lines out of the ordinary.
"""

from __future__ import annotations

# The C module behind `signal`: the same functions and constants, without the
# enum classes whose import costs a sixth of the command's start-up.
import _signal as signal
import builtins
import errno
import os
import stat
import sys

import rux

from . import _format as fmt

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable, Iterator, Sequence
    from typing import Any, BinaryIO

    from ._atomic import AtomicOutput

PROG = "rux"
_BLOCK = 1 << 20
_STDIO = "-"
_STDOUT_NAME = "(stdout)"
_LEVELS = "1 (-1, --fast: the fast encoder) to 9 (-9, --best; -2 to -9 all select the best encoder)"

# Calls some platforms lack (Windows among them): the steps they serve are left out there.
# Inputs are opened not to be inherited, and without newline translation (Windows).
_O_PRIVATE = getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
_O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)  # only where FIFOs exist
_O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)


class _Failure(Exception):
    """A file could not be processed; the message says why.

    `name` is the file the message is about when it is not the input; an
    empty `name` means the text names the file itself."""

    def __init__(self, text: str, name: str | None = None) -> None:
        super().__init__(text)
        self.name = name


def _parse_size(text: str) -> int:
    """A chunk size: bytes, or with a K or M suffix; ValueError says what is wrong."""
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
        raise ValueError(f"invalid size: {text!r}") from None
    if not fmt.MIN_CHUNK_SIZE <= value <= fmt.MAX_CHUNK_SIZE:
        raise ValueError(
            f"chunk size must be between {fmt.MIN_CHUNK_SIZE} and {fmt.MAX_CHUNK_SIZE} bytes")
    return value


# The default size of a trained dictionary, and the largest a dictionary can
# use (a match reaches back at most this far).
_DICT_SIZE = 16 << 10
_MAX_DICT_SIZE = 49151


def _parse_dict_size(text: str) -> int:
    """A dictionary size: bytes, or with a K suffix; ValueError says what is wrong."""
    t = text.strip().lower()
    t = t[:-2] if t.endswith("ib") else t[:-1] if t.endswith("b") else t
    unit = 1 << 10 if t.endswith("k") else 1
    try:
        value = int(t[:-1] if unit > 1 else t) * unit
    except ValueError:
        raise ValueError(f"invalid dictionary size: {text!r}") from None
    if not 1 <= value <= _MAX_DICT_SIZE:
        raise ValueError(f"dictionary size must be between 1 and {_MAX_DICT_SIZE} bytes")
    return value


def _parse_threads(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise ValueError(f"invalid thread count: {text!r}") from None
    if value < 0:
        raise ValueError("thread count must be 0 (all processors) or more")
    return value


def _argparse_type(parse: Callable[[str], int]) -> Callable[[str], int]:
    """`parse` for argparse, whose own message for a ValueError would hide ours."""
    import argparse

    def convert(text: str) -> int:
        try:
            return parse(text)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    return convert


def _version() -> str:
    return (f"{PROG} {rux.__version__.decode()} (library {rux.RUX_VERSION_STRING.decode()}, "
            f"container format {fmt.FORMAT_VERSION})")


class _Option:
    """One option of the command: what the quick reader, argparse, and the
    manual and completion made from this table all read.

    `names` are its spellings (short first); `dest` the attribute of the
    Options it sets; `kind` one of "flag" (set to True), "count" (one more
    each time), "value" (takes ARG, read by `parse`, which raises ValueError
    with the message), "level" (sets the level to `const`) and "version";
    `default` what the attribute holds when the option is not given;
    `hidden` keeps it out of --help (the levels -1 to -9 are shown as one
    line of help text, under --fast and --best)."""

    __slots__ = ("names", "dest", "kind", "group", "help", "arg", "default", "const",
                 "parse", "hidden")

    def __init__(self, names: tuple[str, ...], dest: str, kind: str, group: str, help: str,
                 arg: str | None = None, default: Any = False, const: Any = None,
                 parse: Callable[[str], Any] | None = None, hidden: bool = False) -> None:
        self.names, self.dest, self.kind, self.group, self.help = names, dest, kind, group, help
        self.arg, self.default, self.const, self.parse = arg, default, const, parse
        self.hidden = hidden


def _table() -> list[_Option]:
    o = _Option
    rows = [
        o(("-z", "--compress"), "compress", "flag", "operation", "compress (the default)"),
        o(("-d", "--decompress", "--uncompress"), "decompress", "flag", "operation",
          "decompress"),
        o(("-t", "--test"), "test", "flag", "operation",
          "test the integrity of compressed files"),
        o(("-l", "--list"), "list", "flag", "operation",
          "list compressed and uncompressed sizes and the space saved"),
        o(("-r", "--recursive"), "recursive", "flag", "operation",
          "operate on every file in the folders given, and in their folders"),
        o(("--recover",), "recover", "flag", "operation",
          "save what can be read of each damaged or unfinished FILE.rux in "
          "FILE.recovered.rux and report what was lost"),
        o(("--train",), "train", "flag", "operation",
          "train a preset dictionary on the FILEs (each file one sample; a folder: "
          "every file in it and its folders) and write it to -o DICT"),
        o(("-c", "--stdout", "--to-stdout"), "stdout", "flag", "output",
          "write to standard output and keep the input files"),
        o(("-k", "--keep"), "keep", "flag", "output", "keep the input files (the default)"),
        o(("--rm",), "rm", "flag", "output",
          "remove each input file after it was processed successfully"),
        o(("-f", "--force"), "force", "flag", "output",
          "overwrite existing output files without asking; compress files that "
          "already have the suffix; follow inputs that are symbolic links; read "
          "or write compressed data on a terminal"),
        o(("-S", "--suffix"), "suffix", "value", "output",
          "suffix of compressed files (default: .rux)", "SUF", ".rux", parse=str),
        o(("-o", "--output"), "output", "value", "output",
          "with --train, the file the dictionary is written to", "DICT", None, parse=str),
    ]
    rows += [o((f"-{digit}",), "level", "level", "compression", f"level {digit}",
               default=1, const=digit, hidden=True) for digit in range(1, 10)]
    rows += [
        o(("--fast",), "level", "level", "compression",
          "level 1, the fast encoder (also -1; the default)", default=1, const=1),
        o(("--best",), "level", "level", "compression",
          "level 9, the best encoder (also -2 to -9)", default=1, const=9),
        o(("-T", "--threads"), "threads", "value", "compression",
          "use N threads (0: one per processor; default 1)", "N", 1, parse=_parse_threads),
        o(("-B", "--chunk-size"), "chunk_size", "value", "compression",
          "chunk size in bytes, K or M suffix allowed (default 1M)", "SIZE",
          fmt.DEFAULT_CHUNK_SIZE, parse=_parse_size),
        o(("-D", "--dictionary"), "dictionary", "value", "compression",
          "compress behind the preset dictionary in the file DICT (made by --train); "
          "decompressing and testing a container made with one need it (-l shows its id)",
          "DICT", None, parse=str),
        o(("--maxdict",), "maxdict", "value", "compression",
          f"with --train, the dictionary's size in bytes, K suffix allowed "
          f"(default 16K, at most {_MAX_DICT_SIZE})", "SIZE", _DICT_SIZE,
          parse=_parse_dict_size),
        o(("-v", "--verbose"), "verbose", "count", "messages",
          "report each file; with -l, describe every container", default=0),
        o(("-q", "--quiet"), "quiet", "count", "messages",
          "no progress bar and no messages except errors", default=0),
        o(("--no-progress",), "no_progress", "flag", "messages", "never draw a progress bar"),
        o(("-V", "--version"), "version", "version", "messages",
          "show program's version number and exit"),
    ]
    return rows


def _lookups(options: list[_Option]) -> tuple[dict[str, _Option], dict[str, _Option],
                                               dict[str, Any], set[str]]:
    """The options by short letter and by long name, the defaults, and the
    spellings of the options that take a value."""
    short, long, defaults, with_values = {}, {}, {}, set()
    for opt in options:
        if opt.kind != "version":
            defaults[opt.dest] = opt.default
        for name in opt.names:
            if name[1] == "-":
                long[name] = opt
            else:
                short[name[1]] = opt
        if opt.kind == "value":
            with_values.update(opt.names)
    return short, long, defaults, with_values


OPTIONS = _table()
_SHORT, _LONG, _DEFAULTS, _OPTIONS_WITH_VALUES = _lookups(OPTIONS)
_SHORT_VALUES = {name[1] for name in _OPTIONS_WITH_VALUES if name[1] != "-"}


def build_parser() -> argparse.ArgumentParser:
    import argparse

    p = argparse.ArgumentParser(
        prog=PROG,
        description="Compress or decompress FILEs in the rux container format "
                    "(by default, compress FILE to FILE.rux and keep FILE).",
        epilog="With no FILE, or when FILE is -, read standard input and write "
               "standard output. Exit status: 0 success, 1 a file failed, 2 usage error.")
    p.add_argument("files", nargs="*", metavar="FILE", help="files to process")
    groups: dict[str, Any] = {}
    for opt in OPTIONS:
        group = groups.get(opt.group)
        if group is None:
            group = groups[opt.group] = p.add_argument_group(opt.group)
        shown = argparse.SUPPRESS if opt.hidden else opt.help
        if opt.kind == "flag":
            group.add_argument(*opt.names, dest=opt.dest, action="store_true", help=shown)
        elif opt.kind == "count":
            group.add_argument(*opt.names, dest=opt.dest, action="count",
                               default=opt.default, help=shown)
        elif opt.kind == "value":
            assert opt.parse is not None
            group.add_argument(*opt.names, dest=opt.dest, default=opt.default,
                               metavar=opt.arg, help=shown,
                               type=opt.parse if opt.parse is str else
                               _argparse_type(opt.parse))
        elif opt.kind == "level":
            group.add_argument(*opt.names, dest=opt.dest, action="store_const",
                               const=opt.const, help=shown)
        else:
            group.add_argument(*opt.names, action="version", version=_version(), help=shown)
    p.set_defaults(level=_DEFAULTS["level"])
    return p


class Options:
    """The parsed command line: the attributes build_parser() gives a Namespace."""

    files: list[str]
    compress: bool
    decompress: bool
    test: bool
    list: bool
    recursive: bool
    recover: bool
    train: bool
    output: str | None
    dictionary: str | None
    maxdict: int
    stdout: bool
    keep: bool
    rm: bool
    force: bool
    suffix: str
    level: int
    threads: int
    chunk_size: int
    verbose: int
    quiet: int
    no_progress: bool

    def __init__(self, **values: Any) -> None:
        self.files: list[str] = []
        self.__dict__.update(_DEFAULTS)
        self.__dict__.update(values)


_VERSION = object()  # what _quick_parse returns for -V


def _quick_parse(argv: Sequence[str]) -> Any:
    """The options of an ordinary command line, read without building the argparse parser.

    Returns the Options, _VERSION for -V, or None for anything this does not
    read exactly as argparse_reading() would (help, an abbreviated or unknown
    option, a missing or bad value, "--"): argparse then
    reads the line and gives the message. Building that parser costs more
    than the rest of a small run together, so ordinary lines skip it.

    As with gzip, options and files may come in any order."""
    o = Options()
    args = iter(argv)
    for arg in args:
        if arg == "--":
            return None  # argparse reads what follows as it sees fit
        if arg == _STDIO or not arg.startswith("-"):
            o.files.append(arg)
            continue
        if arg.startswith("--"):
            name, eq, value = arg.partition("=")
            opt = _LONG.get(name)
            if opt is None or (eq and opt.kind != "value"):
                return None
            if opt.kind == "value":
                if not eq:
                    value = next(args, "-")
                    if value.startswith("-"):
                        return None
                if not _set_value(o, opt, value):
                    return None
            elif _set(o, opt):
                return _VERSION
            continue
        for i, letter in enumerate(arg[1:], 1):
            opt = _SHORT.get(letter)
            if opt is None:
                return None
            if opt.kind == "value":
                value = arg[i + 1:]
                if not value:
                    value = next(args, "-")
                    if value.startswith("-"):
                        return None
                if not _set_value(o, opt, value):
                    return None
                break
            if _set(o, opt):
                return _VERSION
    return o


def _set(o: Options, opt: _Option) -> bool:
    """Apply an option without a value; True for --version."""
    kind = opt.kind
    if kind == "flag":
        setattr(o, opt.dest, True)
    elif kind == "count":
        setattr(o, opt.dest, getattr(o, opt.dest) + 1)
    elif kind == "level":
        o.level = opt.const
    else:
        return True
    return False


def _set_value(o: Options, opt: _Option, text: str) -> bool:
    assert opt.parse is not None
    try:
        setattr(o, opt.dest, opt.parse(text))
    except ValueError:
        return False
    return True


def parse_args(argv: Sequence[str]) -> Options:
    """The options of `argv`; exits with status 2 and a message for a wrong line."""
    level = _bad_level(argv)
    found = _quick_parse(argv) if level is None else None
    if found is _VERSION:
        print(_version())
        raise SystemExit(0)
    if found is None or _contradiction(found):
        parser = build_parser()
        if level is not None:
            parser.error(f"invalid level -{level}: the levels are {_LEVELS}")
        found = Options(**vars(argparse_reading(parser, argv)))
        problem = _contradiction(found)
        if problem:
            parser.error(problem)
    assert isinstance(found, Options)
    return found


def argparse_reading(parser: argparse.ArgumentParser, argv: Sequence[str]) -> argparse.Namespace:
    """argparse's reading of `argv`: options and files in any order, or after --, files.

    parse_intermixed_args takes options after "--" as options, so a line with
    "--" is read by parse_args, which then wants the options first."""
    if "--" in argv:
        return parser.parse_args(argv)
    return parser.parse_intermixed_args(argv)


def _contradiction(o: Options) -> str:
    if o.test and o.list:
        return "-t and -l cannot be combined"
    if o.compress and (o.decompress or o.test or o.list):
        return "-z cannot be combined with -d, -t or -l"
    if o.keep and o.rm:
        return "-k and --rm contradict each other"
    if not o.suffix:
        return "the suffix must not be empty"
    if o.recover and (o.compress or o.decompress or o.test or o.list):
        return "--recover cannot be combined with -z, -d, -t or -l"
    if o.recover and o.rm:
        return "--recover never removes its input: --rm cannot be combined with it"
    if o.train and (o.compress or o.decompress or o.test or o.list or o.recover or o.stdout
                    or o.rm or o.recursive or o.dictionary is not None):
        return "--train cannot be combined with -z, -d, -t, -l, -r, -c, -D, --rm or --recover"
    if o.train and not o.output:
        return "--train needs -o DICT, the file to write the dictionary to"
    if o.output is not None and not o.train:
        return "-o is only for --train"
    if o.train and not o.files:
        return "--train needs sample FILEs or folders"
    if o.dictionary == "":
        return "the dictionary file name must not be empty"
    return ""


def _bad_level(argv: Sequence[str]) -> str | None:
    """The first `-#` option whose number is not a level (such as -0 or -10), if any.

    argparse would read -10 as -1 followed by a stray 0; the digits of one
    short option cluster are read here as one number instead."""
    takes_value = False
    for arg in argv:
        if takes_value:
            takes_value = False
            continue
        if arg == "--":
            return None
        if arg in _OPTIONS_WITH_VALUES:
            takes_value = True
            continue
        if not arg.startswith("-") or arg.startswith("--") or arg == _STDIO:
            continue
        i = 1
        while i < len(arg):
            if arg[i] in _SHORT_VALUES:  # the rest of the cluster, or the next word, is its value
                takes_value = i == len(arg) - 1
                break
            if arg[i].isdigit():
                j = i
                while j < len(arg) and arg[j].isdigit():
                    j += 1
                if not "1" <= arg[i:j] <= "9" or j - i > 1:
                    return arg[i:j]
                i = j
                continue
            i += 1
    return None


class _Counting:
    """A read-only stream wrapper that counts the bytes read, feeds a progress
    bar, and names the file in any error reading it."""

    def __init__(self, raw: BinaryIO, progress: _Progress, name: str) -> None:
        self._raw = raw
        self._progress = progress
        self._name = name
        self.count = 0

    def read(self, n: int = -1) -> bytes:
        try:
            data = self._raw.read(n)
        except OSError as exc:
            raise _named(exc, self._name) from exc
        if data:
            self.count += len(data)
            self._progress.update(len(data))
        return data

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False


class _Counted:
    """A seekable input that names the file in any error reading it."""

    def __init__(self, raw: BinaryIO, name: str) -> None:
        self._raw = raw
        self._name = name

    def read(self, n: int = -1) -> bytes:
        try:
            return self._raw.read(n)
        except OSError as exc:
            raise _named(exc, self._name) from exc

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._raw.seek(offset, whence)

    def tell(self) -> int:
        return self._raw.tell()

    def seekable(self) -> bool:
        return True


class _CountingWriter:
    """Counts the bytes written through it, and names the file in any error writing it."""

    def __init__(self, raw: BinaryIO, name: str) -> None:
        self._raw = raw
        self._name = name
        self.count = 0

    def write(self, data: bytes) -> int:
        try:
            self._raw.write(data)
        except OSError as exc:
            raise _named(exc, self._name) from exc
        self.count += len(data)
        return len(data)

    def flush(self) -> None:
        try:
            self._raw.flush()
        except OSError as exc:
            raise _named(exc, self._name) from exc


def _named(exc: OSError, name: str) -> OSError:
    """`exc`, naming `name` as the file it is about unless it names one already."""
    if exc.filename is None and exc.errno is not None:
        exc.filename = name
    return exc


class _Progress:
    """A progress bar on standard error, drawn with tqdm when it is available.

    The bar appears only once the work has taken a second, so short jobs stay
    quiet and do not pay for importing tqdm."""

    _DELAY = 1.0

    def __init__(self, enabled: bool, total: int | None, desc: str) -> None:
        self._bar: Any = None
        self._enabled = enabled
        self._total = total
        self._desc = desc
        self._done = 0
        if enabled:
            import time

            self._clock = time.monotonic
            self._start = time.monotonic()

    def update(self, n: int) -> None:
        if self._bar is not None:
            self._bar.update(n)
            return
        self._done += n
        if self._enabled and self._clock() - self._start >= self._DELAY:
            self._enabled = False
            try:
                from tqdm import tqdm  # type: ignore[import-untyped]
            except ImportError:
                return
            self._bar = tqdm(total=self._total, desc=self._desc, unit="B", unit_scale=True,
                             unit_divisor=1024, file=sys.stderr, leave=False,
                             dynamic_ncols=True, initial=self._done)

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


def _catch_signals() -> list[Any]:
    """Treat SIGINT, SIGTERM and SIGHUP alike, except those ignored from the start.

    Returns the handlers to restore afterwards."""
    old = [signal.getsignal(sig) for sig in _STOP_SIGNALS]
    for sig, handler in zip(_STOP_SIGNALS, old):
        if handler != signal.SIG_IGN:
            signal.signal(sig, _on_signal)
    return old


class _Cli:
    def __init__(self, args: Options) -> None:
        self.args = args
        self.threads: int = args.threads  # 0: the file object uses every processor
        self.status = 0
        self.dictionary: Any = None  # the ruxfile.Dictionary of -D, once read

    # Messages.

    def error(self, name: str, text: str) -> None:
        _say(f"{PROG}: {name}: {text}" if name else f"{PROG}: {text}")
        self.status = 1

    def failed(self, name: str, exc: BaseException) -> None:
        """Report why `name` failed; the message names the file the fault is about."""
        if isinstance(exc, _Failure):
            self.error(_display(name) if exc.name is None else exc.name, str(exc))
        elif isinstance(exc, fmt.DictionaryError):
            self.error(_display(name), str(exc))
        elif isinstance(exc, fmt.Error):
            self.error(_display(name), f"damaged or not a rux file: {exc}")
        elif isinstance(exc, OSError):
            about = exc.filename
            about = _display(name) if about is None else os.fsdecode(about)
            self.error(about, exc.strerror or str(exc))
        else:  # MemoryError
            self.error(_display(name), "out of memory")

    def info(self, text: str) -> None:
        if self.args.verbose and not self.args.quiet:
            _say(text)

    def progress(self, total: int | None, desc: str) -> _Progress:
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
        if a.train:
            try:
                self.train(files)
            except (_Failure, OSError, MemoryError) as exc:
                self.failed(a.output or "", exc)
            return self.status
        if a.dictionary is not None:
            try:
                self.dictionary = _read_dictionary(a.dictionary)
            except (_Failure, OSError) as exc:
                self.failed(a.dictionary, exc)
                return self.status
        if a.list:
            self.list_files(self._inputs(files))
            return self.status
        for name in self._inputs(files):
            try:
                if a.recover:
                    self.recover_one(name)
                elif a.test:
                    self.test_one(name)
                elif a.decompress:
                    self.decompress_one(name)
                else:
                    self.compress_one(name)
            except BrokenPipeError:
                raise
            except (_Failure, OSError, MemoryError) as exc:  # fmt.Error is an OSError
                self.failed(name, exc)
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

    def _inputs(self, files: Sequence[str]) -> Iterator[str]:
        """The names to work on: the operands, with -r every file under each folder.

        With -d, -t and -l a name that does not exist stands for the name with
        the suffix, when that exists (as `rux -d notes` for notes.rux)."""
        a = self.args
        reads_compressed = a.decompress or a.test or a.list or a.recover
        for name in files:
            if a.recursive and name != _STDIO and self._walkable(name):
                yield from self._walk(name, reads_compressed)
                continue
            if (reads_compressed and name != _STDIO and not name.endswith(a.suffix)
                    and not os.path.lexists(name) and os.path.lexists(name + a.suffix)):
                name += a.suffix
            yield name

    def _walkable(self, name: str) -> bool:
        """A folder to walk; one reached through a symbolic link only with -f."""
        try:
            st = os.lstat(name)
            if stat.S_ISLNK(st.st_mode) and self.args.force:
                st = os.stat(name)
        except OSError:
            return False  # reported when it is opened
        return stat.S_ISDIR(st.st_mode)

    def _walk(self, top: str, reads_compressed: bool) -> Iterator[str]:
        """Every regular file under `top`, in name order, that the operation applies to.

        Compressing skips files that already have the suffix; the other
        operations take only those. Symbolic links and special files in the
        tree are skipped (named with -v), and links to folders are not followed."""
        suffix = self.args.suffix

        def unreadable(exc: OSError) -> None:
            self.failed(top, exc)

        for folder, subfolders, names in os.walk(top, onerror=unreadable):
            subfolders.sort()
            for base in sorted(names):
                path = os.path.join(folder, base)
                if base.endswith(suffix) != reads_compressed:
                    continue
                try:
                    st = os.lstat(path)
                except OSError as exc:
                    self.failed(path, exc)
                    continue
                if not stat.S_ISREG(st.st_mode):
                    what = "a symbolic link" if stat.S_ISLNK(st.st_mode) else "not a regular file"
                    self.info(f"{path}: {what} -- skipped")
                    continue
                yield path

    # Operations.

    def compress_one(self, name: str) -> None:
        a = self.args
        to_stdout = a.stdout or name == _STDIO
        if to_stdout and _isatty(sys.stdout) and not a.force:
            raise _Failure("compressed data not written to a terminal (use -f to force)")
        if name == _STDIO:
            counts = self._compress_stream(sys.stdin.buffer, sys.stdout.buffer, None,
                                           "(stdin)", _STDOUT_NAME)
            sys.stdout.buffer.flush()
            self.info(f"(stdin): {_ratio(*counts)}")
            return
        with self._open_input(name) as src:
            st = os.fstat(src.fileno())
            if name.endswith(a.suffix) and not a.force:
                raise _Failure(f"already has the {a.suffix} suffix -- unchanged (use -f to force)")
            if a.stdout:
                counts = self._compress_stream(src, sys.stdout.buffer, st.st_size, name,
                                               _STDOUT_NAME)
                sys.stdout.buffer.flush()
                self.info(f"{name}: {_ratio(*counts)}")
                return
            target = name + a.suffix
            counts = self._to_file(target, st, lambda out: self._compress_stream(
                src, out, st.st_size, name, target))
            self.info(f"{name}: {_ratio(*counts)} -> {target}")
            self._remove_source(name, src, st, counts[0])

    def decompress_one(self, name: str) -> None:
        a = self.args
        if name == _STDIO:
            if _isatty(sys.stdin) and not a.force:
                raise _Failure("compressed data not read from a terminal (use -f to force)")
            counts = self._decompress_stream(sys.stdin.buffer, sys.stdout.buffer, None,
                                             "(stdin)", _STDOUT_NAME)
            sys.stdout.buffer.flush()
            self.info(f"(stdin): {_ratio(counts[1], counts[0])}")
            return
        with self._open_input(name) as src:
            st = os.fstat(src.fileno())
            if a.stdout:
                counts = self._decompress_stream(src, sys.stdout.buffer, st.st_size, name,
                                                 _STDOUT_NAME)
                sys.stdout.buffer.flush()
                self.info(f"{name}: {_ratio(counts[1], counts[0])}")
                return
            if not name.endswith(a.suffix) or len(name) == len(a.suffix):
                raise _Failure(f"unknown suffix (expected {a.suffix}) -- ignored")
            target = name[: -len(a.suffix)]
            counts = self._to_file(target, st, lambda out: self._decompress_stream(
                src, out, st.st_size, name, target))
            self.info(f"{name}: {_ratio(counts[1], counts[0])} -> {target}")
            self._remove_source(name, src, st, counts[0])

    def test_one(self, name: str) -> None:
        if name == _STDIO:
            if _isatty(sys.stdin) and not self.args.force:
                raise _Failure("compressed data not read from a terminal (use -f to force)")
            self._decompress_stream(sys.stdin.buffer, None, None, "(stdin)", "")
            self.info("(stdin): OK")
            return
        with self._open_input(name) as src:
            self._decompress_stream(src, None, os.fstat(src.fileno()).st_size, name, "")
        self.info(f"{name}: OK")

    def recover_one(self, name: str) -> None:
        """Save what can be read of `name` in NAME.recovered.rux; report what was lost.

        The input is only read. The exit status is 1 when anything was lost,
        so that a script can tell a whole file from a rescued one.
        """
        from ._file import recover_into

        a = self.args
        if name == _STDIO:
            raise _Failure("--recover needs a file it can read twice, not standard input")
        to_stdout = a.stdout
        if to_stdout and _isatty(sys.stdout) and not a.force:
            raise _Failure("compressed data not written to a terminal (use -f to force)")
        with self._open_input(name) as src:
            st = os.fstat(src.fileno())
            stem = name[: -len(a.suffix)] if name.endswith(a.suffix) and \
                len(name) > len(a.suffix) else name
            target = _STDOUT_NAME if to_stdout else stem + ".recovered" + a.suffix
            lost: list[Any] = []

            def work(out: BinaryIO) -> tuple[int, int]:
                nonlocal lost
                counter = _CountingWriter(out, target)
                length, lost = recover_into(_Counted(src, name), counter, st.st_size,
                                            a.level, a.chunk_size, self.threads,
                                            self.dictionary)
                return length, counter.count

            if to_stdout:
                length, _ = work(sys.stdout.buffer)
                sys.stdout.buffer.flush()
            else:
                length, _ = self._to_file(target, st, work)
        for loss in lost:
            if loss.size:
                self.error(name, f"lost {loss.size} bytes from offset {loss.offset}: "
                                 f"{loss.reason}")
            else:
                self.error(name, f"container unfinished at offset {loss.offset}, "
                                 f"reading on from there: {loss.reason}")
        if not a.quiet:
            dropped = sum(x.size for x in lost)
            unfinished = sum(not x.size for x in lost)
            kept = ", ".join([f"{dropped} bytes of the file lost"] * bool(dropped) +
                             [f"{unfinished} unfinished container(s)"] * bool(unfinished)
                             ) or "nothing lost"
            _say(f"{PROG}: {name}: {length} bytes of content saved in {target} ({kept})")

    def train(self, names: Sequence[str]) -> None:
        """Train a dictionary on the files named (a folder: every regular file in
        it and its folders, in name order) and write it to -o atomically."""
        from ._atomic import AtomicOutput
        from ._dictionary import Dictionary

        a = self.args
        assert a.output is not None
        samples = []
        for name in names:
            paths = [name]
            if name != _STDIO and self._walkable(name):
                paths = list(self._samples_under(name))
            for path in paths:
                try:
                    if path == _STDIO:
                        raise _Failure("--train reads sample files, not standard input")
                    with self._open_input(path) as src:
                        samples.append(src.read())
                except (_Failure, OSError) as exc:
                    self.failed(path, exc)
        if self.status:
            return
        if not any(samples):
            self.error(a.output, "no sample data to train on: nothing written")
            return
        dictionary = Dictionary.train(samples, a.maxdict)
        try:
            with AtomicOutput(a.output, overwrite=a.force) as out:
                out.file.write(bytes(dictionary))
                out.commit()
        except FileExistsError:
            raise _Failure(f"{a.output} already exists (use -f to overwrite)",
                           name="") from None
        if not a.quiet:
            _say(f"{PROG}: {a.output}: dictionary id 0x{dictionary.id:08X}, "
                 f"{len(dictionary)} bytes, from {len(samples)} samples "
                 f"({sum(map(len, samples))} bytes)")

    def _samples_under(self, top: str) -> Iterator[str]:
        """Every regular file under `top`, in name order (links are not followed)."""
        def unreadable(exc: OSError) -> None:
            self.failed(top, exc)

        for folder, subfolders, names in os.walk(top, onerror=unreadable):
            subfolders.sort()
            for base in sorted(names):
                path = os.path.join(folder, base)
                try:
                    if stat.S_ISREG(os.lstat(path).st_mode):
                        yield path
                except OSError as exc:
                    self.failed(path, exc)

    def list_files(self, names: Iterator[str]) -> None:
        import ruxfile

        from ._reader import scan_dictionaries

        verbose = self.args.verbose and not self.args.quiet
        rows = []
        for name in names:
            try:
                if name == _STDIO:
                    members, size, ids = scan_dictionaries(sys.stdin.buffer)
                else:
                    with self._open_input(name) as src:
                        # From the end records, from the last container back
                        # through each one's index (its records where it has
                        # none); a table that disagrees with them is damage.
                        members = ruxfile.members(src)
                        size = os.fstat(src.fileno()).st_size
                        ids = _dictionary_ids(src, members)
                length = sum(m.length for m in members)
            except (_Failure, OSError) as exc:
                self.failed(name, exc)
                continue
            rows.append((name, members, size, length, ids))
        if not rows:
            return
        print(f"{'compressed':>14} {'uncompressed':>14} {'saved':>7}  name")
        total_c = total_u = 0
        for name, members, size, length, ids in rows:
            total_c += size
            total_u += length
            # The dictionaries the file's containers need, once each, in order.
            needed = ", ".join(f"0x{i:08X}" for i in dict.fromkeys(ids) if i)
            shown = f" (dictionary {needed})" if needed else ""
            print(f"{size:14d} {length:14d} {_saved(size, length):>7}  "
                  f"{self._listed(name)}{shown}")
            if verbose:
                for i, (m, d) in enumerate(zip(members, ids)):
                    print(f"    container {i}: offset {m.offset}, "
                          f"{m.size} bytes, level {m.level}, chunk size {m.chunk_size}, "
                          f"{m.chunks} chunks ({m.stored} stored), {m.length} bytes of content"
                          + (f", dictionary 0x{d:08X}" if d else ""))
        if len(rows) > 1:
            print(f"{total_c:14d} {total_u:14d} {_saved(total_c, total_u):>7}  (totals)")

    # Helpers.

    def _listed(self, name: str) -> str:
        """The name -l shows for a file: the uncompressed file's, as gzip -l does."""
        suffix = self.args.suffix
        if name != _STDIO and name.endswith(suffix) and len(name) > len(suffix):
            return name[: -len(suffix)]
        return _display(name)

    def _open_input(self, name: str) -> BinaryIO:
        """Open a regular file to read; a symbolic link only with -f."""
        flags = os.O_RDONLY | _O_PRIVATE | _O_NONBLOCK  # a FIFO must not block the open
        if not self.args.force:
            if not _O_NOFOLLOW and os.path.islink(name):
                raise _Failure("is a symbolic link -- ignored (use -f to follow it)")
            flags |= _O_NOFOLLOW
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
            if _O_NONBLOCK:
                os.set_blocking(fd, True)
            return builtins.open(fd, "rb")
        except BaseException:
            os.close(fd)
            raise

    def _compress_stream(self, src: BinaryIO, out: BinaryIO, size: int | None,
                         desc: str, out_name: str) -> tuple[int, int]:
        from ._file import RuxFile

        a = self.args
        bar = self.progress(size, desc)
        counter = _CountingWriter(out, out_name)
        try:
            # An exception or a signal leaves the `with` without the end record.
            with RuxFile(counter, "wb", a.level, a.chunk_size, self.threads,
                         dictionary=self.dictionary) as f:
                # Whole chunks per read, so that each is handed on without a copy.
                block = a.chunk_size * max(1, _BLOCK // a.chunk_size)
                total = 0
                while True:
                    try:
                        data = src.read(block)
                    except OSError as exc:
                        raise _named(exc, desc) from exc
                    if not data:
                        break
                    f.write(data)
                    total += len(data)
                    bar.update(len(data))
        finally:
            bar.close()
        return total, counter.count

    def _decompress_stream(self, src: BinaryIO, out: BinaryIO | None, size: int | None,
                           desc: str, out_name: str) -> tuple[int, int]:
        from ._reader import ChunkReader

        bar = self.progress(size, desc)
        counted = _Counting(src, bar, desc)
        sink = None if out is None else _CountingWriter(out, out_name)
        total = 0
        try:
            # The raw reader, as a RuxFile reads: each chunk is written out from
            # the buffer it was decoded into, which then serves a later chunk.
            f = ChunkReader(counted, self.threads, dictionary=self.dictionary)
            try:
                while True:
                    data = f.readview(_BLOCK)
                    if not data:
                        break
                    if sink is not None:
                        sink.write(data)  # type: ignore[arg-type]
                    total += len(data)
            finally:
                f.close()
        finally:
            bar.close()
        return counted.count, total

    def _to_file(self, target: str, st: os.stat_result,
                 work: Callable[[BinaryIO], tuple[int, int]]) -> tuple[int, int]:
        """Run work(outfile) into a temporary file, then move it to `target`.

        The file takes the input's permission bits, times and (where allowed:
        as root, the owner too) its group. With --rm it is made durable, with
        its folder entry, before the input is removed. Where the platform has
        no fchown or fchmod (Windows), owner and permission bits are not
        copied and the file is created as open() would create it.
        """
        from ._atomic import AtomicOutput

        a = self.args
        overwrite = a.force
        if os.path.lexists(target) and not overwrite:
            if not _isatty(sys.stdin):
                raise _Failure(f"{target} already exists (use -f to overwrite)", name="")
            if not _ask(f"{PROG}: {target} already exists; do you want to overwrite (y or n)? "):
                raise _Failure(f"{target}: not overwritten", name="")
            overwrite = True
        mode = stat.S_IMODE(st.st_mode) & 0o777 if hasattr(os, "fchmod") else 0o666
        try:
            with AtomicOutput(target, overwrite=overwrite, mode=mode) as out:
                counts = work(out.file)
                out.file.flush()
                _copy_metadata(out, st)
                out.commit(sync=a.rm and not a.stdout)
        except FileExistsError:  # another run got there first
            raise _Failure(f"{target} already exists (use -f to overwrite)", name="") from None
        return counts

    def _remove_source(self, name: str, src: BinaryIO, st: os.stat_result, read: int) -> None:
        """With --rm, remove the input, if the name still refers to the file read, unchanged.

        `st` is the open input's status from when it was opened. The input is
        kept when its size, modification or change time moved since (a growing
        log, a rewrite that put the old modification time back), when not all
        of it was read, and when the name now refers to another file (the
        path was replaced by a rename, as an editor's save or a log rotation
        does): device and inode of the name against those of the open file.
        """
        if not self.args.rm or self.args.stdout:
            return
        now = os.fstat(src.fileno())
        try:
            there = os.lstat(name)
            if stat.S_ISLNK(there.st_mode) and self.args.force:
                there = os.stat(name)  # -f followed the link: the link goes
        except FileNotFoundError:
            raise _Failure("is gone from its folder -- nothing removed") from None
        if (there.st_dev, there.st_ino) != (now.st_dev, now.st_ino):
            raise _Failure("was replaced by another file while it was read -- not removed")
        if (read != st.st_size or there.st_ctime_ns != st.st_ctime_ns or
                (now.st_size, now.st_mtime_ns, now.st_ctime_ns) !=
                (st.st_size, st.st_mtime_ns, st.st_ctime_ns)):
            raise _Failure("changed while it was read -- not removed (the output holds "
                           f"{read} bytes of it)")
        os.unlink(name)
        try:
            from ._atomic import sync_folder

            sync_folder(os.path.dirname(os.path.abspath(name)))
        except OSError:
            pass


def _read_dictionary(name: str) -> Any:
    """The ruxfile.Dictionary in the file `name` (its bytes, as --train writes them)."""
    from ._dictionary import MAX_DICTIONARY_SIZE, Dictionary

    with builtins.open(name, "rb") as f:
        data = f.read(MAX_DICTIONARY_SIZE + 1)
    if not data:
        raise _Failure("the dictionary file is empty", name=name)
    if len(data) > MAX_DICTIONARY_SIZE:
        raise _Failure(f"not a dictionary: longer than {MAX_DICTIONARY_SIZE} bytes "
                       f"(a file made by --train is at most that)", name=name)
    return Dictionary(data)


def _dictionary_ids(src: BinaryIO, members: list[Any]) -> list[int]:
    """The dictionary identifier in the header of each container (0 for none)."""
    ids = []
    for m in members:
        src.seek(m.offset)
        head = src.read(fmt.MAX_HEADER_SIZE)
        ids.append(fmt.header_dictionary(head) if len(head) >= fmt.HEADER_SIZE else 0)
    return ids


def _copy_metadata(out: AtomicOutput, st: os.stat_result) -> None:
    """Give the output the input's owner, group, permission bits and times, where allowed.

    Each step is best effort: the data is what matters."""
    fd = out.file.fileno()
    if hasattr(os, "fchown"):
        try:
            euid = os.geteuid() if hasattr(os, "geteuid") else -1
            os.fchown(fd, st.st_uid if euid == 0 else -1, st.st_gid)
        except OSError:
            pass
    if hasattr(os, "fchmod"):
        try:
            os.fchmod(fd, stat.S_IMODE(st.st_mode))
        except OSError:
            pass
    try:
        os.utime(fd if os.utime in os.supports_fd else out.tmp_path,
                 ns=(st.st_atime_ns, st.st_mtime_ns))
    except OSError:
        pass


def _say(text: str, end: str = "\n") -> None:
    """A line (or with end="", a question) on standard error, if there is one."""
    if sys.stderr is not None:
        try:
            print(text, end=end, file=sys.stderr, flush=True)
        except (OSError, ValueError):
            pass


def _isatty(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError, OSError):
        return False


def _ask(question: str) -> bool:
    """Ask on standard error and read the answer on the terminal: True for yes."""
    _say(question, end="")
    try:
        answer = sys.stdin.readline()
    except (OSError, ValueError):
        answer = ""
    if not answer.endswith("\n"):
        _say("")  # end of input: end the question's line before what follows
    return answer.strip()[:1] in ("y", "Y")


def _display(name: str) -> str:
    return "(stdin)" if name == _STDIO else name


def _saved(compressed: int, uncompressed: int) -> str:
    """The space saved, as gzip -l and -v show it: 75.0% for a quarter of the size."""
    return f"{100.0 * (1 - compressed / uncompressed):.1f}%" if uncompressed else "-"


def _ratio(uncompressed: int, compressed: int) -> str:
    return f"{uncompressed} -> {compressed} bytes ({_saved(compressed, uncompressed)} saved)"


def _quiet_stdout() -> None:
    """Point standard output at /dev/null, so that nothing complains at exit."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _signal_name(signum: int) -> str:
    import signal as named  # the enum of names, wanted only here

    return named.Signals(signum).name


def main(argv: list[str] | None = None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    old_handlers = _catch_signals()
    try:
        return _Cli(args).run()
    except (_Interrupted, KeyboardInterrupt) as exc:
        signum = exc.signum if isinstance(exc, _Interrupted) else signal.SIGINT
        name = "" if signum == signal.SIGINT else f" by {_signal_name(signum)}"
        _say(f"{PROG}: interrupted{name}")
        return 128 + signum
    except BrokenPipeError:
        # The reader went away (`rux -dc f | head`): stop quietly, with the status
        # of a pipe writer killed by SIGPIPE where there is such a signal.
        _quiet_stdout()
        return 128 + signal.SIGPIPE if hasattr(signal, "SIGPIPE") else 1
    except MemoryError:
        _say(f"{PROG}: out of memory")
        return 1
    finally:
        atomic = sys.modules.get((__package__ or "ruxfile") + "._atomic")
        if atomic is not None:
            atomic.remove_leftovers()
        for sig, handler in zip(_STOP_SIGNALS, old_handlers):
            signal.signal(sig, handler)


def unrux(argv: list[str] | None = None) -> int:
    """The `unrux` command: `rux -d`."""
    return main(["-d", *(sys.argv[1:] if argv is None else argv)])


def ruxcat(argv: list[str] | None = None) -> int:
    """The `ruxcat` command: `rux -dc`."""
    return main(["-dc", *(sys.argv[1:] if argv is None else argv)])


if __name__ == "__main__":
    sys.exit(main())
