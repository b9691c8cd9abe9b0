"""Makes compression "rux" known to fsspec in every process, at no start-up cost.

The file `rux-fsspec.pth`, installed beside this module in site-packages,
imports it when the interpreter starts (as it does for every .pth file), so
it runs in every process of the environment: scripts, REPLs, notebooks,
spawned workers and Dask workers alike, whatever they import and in
whichever order. It imports nothing and puts one finder at the front of
`sys.meta_path`. The finder never supplies a module itself: when fsspec is
looked up, it asks the finders after it for fsspec's own spec and wraps the
loader, so that right after fsspec's code has been executed the compression
is registered. A mere look-up (`importlib.util.find_spec("fsspec")`)
executes nothing, registers nothing and leaves the finder in place for the
real import that may follow. fsspec and ruxfile are imported only when a
program uses them: the registered opener imports ruxfile on its first call.

`import ruxfile` calls `install` as well, for interpreters started without
site-packages processing (`python -S`) or running ruxfile from a source tree.
"""

import sys

TYPE_CHECKING = False  # typing is not imported at start-up; checkers see through this
if TYPE_CHECKING:
    import types
    from collections.abc import Sequence
    from importlib.machinery import ModuleSpec
    from typing import Any

NAME = "rux"
SUFFIX = "rux"
_MARK = "_rux_fsspec_hook"


def open_container(infile: "Any", mode: str = "rb", **kwargs: "Any") -> "Any":
    """What fsspec calls to wrap a raw file: the rux container over it.

    A file that the filesystem "rux" opened is the content of a container
    already, though its name still ends in ".rux", so that fsspec and Dask
    infer this compression for it. Such a file is handed back as it is: for
    writing always (one container per file), for reading unless its content
    is itself a container.
    """
    import ruxfile

    if getattr(infile, "rux_content", False):
        if mode[:1] != "r":
            return infile
        here = infile.tell()
        head = infile.read(len(ruxfile.MAGIC))
        infile.seek(here)
        if head != ruxfile.MAGIC:
            return infile
    return ruxfile.open(infile, mode, **kwargs)


def register_now() -> None:
    """Register the compression with an fsspec that is already imported."""
    from fsspec.compression import register_compression

    register_compression(NAME, open_container, SUFFIX, force=True)


class _Loader:
    """fsspec's own loader, followed by the registration.

    After fsspec's code has run, the module's `__loader__` and spec get the
    original loader back, so nothing later sees this wrapper.
    """

    def __init__(self, loader: "Any") -> None:
        self._loader = loader

    def __getattr__(self, name: str) -> "Any":
        return getattr(self._loader, name)

    def create_module(self, spec: "ModuleSpec") -> "types.ModuleType | None":
        module: types.ModuleType | None = self._loader.create_module(spec)
        return module

    def exec_module(self, module: "types.ModuleType") -> None:
        loader = self._loader
        spec = getattr(module, "__spec__", None)
        try:
            loader.exec_module(module)
        finally:
            if spec is not None and spec.loader is self:
                spec.loader = loader
            if getattr(module, "__loader__", None) is self:
                module.__loader__ = loader
        try:
            register_now()
        except Exception as exc:  # never break fsspec's own import
            import warnings

            warnings.warn(f"rux: could not register compression {NAME!r} with fsspec: {exc}",
                          stacklevel=2)


class _Finder:
    """Wraps the loader of fsspec's spec; stays on sys.meta_path for good."""

    _rux_fsspec_hook = True

    def find_spec(self, fullname: str, path: "Sequence[str] | None" = None,
                  target: "types.ModuleType | None" = None) -> "ModuleSpec | None":
        if fullname != "fsspec":
            return None
        seen_self = False
        for finder in list(sys.meta_path):
            if finder is self:
                seen_self = True
                continue
            if not seen_self or getattr(finder, _MARK, False):
                continue
            find = getattr(finder, "find_spec", None)
            spec: ModuleSpec | None = (find(fullname, path, target) if find is not None
                                          else None)
            if spec is None:
                continue
            loader = spec.loader
            if loader is not None and hasattr(loader, "exec_module") \
                    and not isinstance(loader, _Loader):
                spec.loader = _Loader(loader)  # type: ignore[assignment]
            return spec
        return None

    def invalidate_caches(self) -> None:
        pass


def install() -> None:
    """Register now if fsspec is loaded; in any case watch for its next import."""
    if not any(getattr(f, _MARK, False) for f in sys.meta_path):
        sys.meta_path.insert(0, _Finder())
    if sys.modules.get("fsspec") is not None:
        register_now()


install()
