"""Registration of the rux container with fsspec as compression "rux".

Once registered, ``fsspec.open(url, compression="rux")`` (or
``compression="infer"`` for names ending in ``.rux``) reads and writes rux
containers, and so does everything that opens files through fsspec.

`register` runs when ruxfile is imported. Importing fsspec takes longer than
importing ruxfile, so fsspec is not imported for this: if it is loaded
already, the compression is registered at once; otherwise a one-shot import
hook registers it right after fsspec's own import has finished.
"""

from __future__ import annotations

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    import importlib.machinery
    import types
    from importlib.abc import Loader as _LoaderBase
    from importlib.abc import MetaPathFinder as _FinderBase
    from typing import Any, Optional, Sequence
else:
    _LoaderBase = _FinderBase = object

NAME = "rux"
SUFFIX = "rux"


def _open(infile: Any, mode: str = "rb", **kwargs: Any) -> Any:
    """What fsspec calls to wrap a raw file: the container over it."""
    from . import open as open_container

    return open_container(infile, mode, **kwargs)


def _register_now() -> None:
    import importlib

    compression = importlib.import_module("fsspec.compression")
    compression.register_compression(NAME, _open, SUFFIX, force=True)


# The finder and the loader are plain classes when the program runs: the
# import system asks only for their methods, and importlib.abc costs more to
# import than all of ruxfile. Type checkers see the abstract classes.


class _Loader(_LoaderBase):
    """Runs fsspec's own loader, then registers the compression.

    Everything else a loader offers is passed through to fsspec's.
    """

    def __init__(self, loader: Any) -> None:
        self._loader = loader

    def __getattr__(self, name: str) -> Any:
        return getattr(self._loader, name)

    def create_module(self, found: importlib.machinery.ModuleSpec) -> Optional[types.ModuleType]:
        return self._loader.create_module(found)  # type: ignore[no-any-return]

    def exec_module(self, module: types.ModuleType) -> None:
        self._loader.exec_module(module)
        try:
            _register_now()
        except Exception as exc:  # never break the import of fsspec itself
            import warnings

            warnings.warn(f"ruxfile: could not register with fsspec: {exc}", stacklevel=2)


class _Finder(_FinderBase):
    """Waits for the first import of fsspec, then leaves sys.meta_path."""

    def find_spec(self, fullname: str, path: Optional[Sequence[str]],
                  target: Optional[types.ModuleType] = None
                  ) -> Optional[importlib.machinery.ModuleSpec]:
        if fullname != "fsspec":
            return None
        _remove_finder()
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            found: Optional[importlib.machinery.ModuleSpec] = (
                find(fullname, path, target) if find is not None else None)
            if found is not None:
                if found.loader is not None:
                    found.loader = _Loader(found.loader)
                return found
        return None


def _remove_finder() -> None:
    sys.meta_path[:] = [f for f in sys.meta_path if not isinstance(f, _Finder)]


def register() -> None:
    """Register compression "rux" with fsspec, now or when fsspec is imported."""
    if sys.modules.get("fsspec") is not None:
        _register_now()
    elif not any(isinstance(f, _Finder) for f in sys.meta_path):
        sys.meta_path.insert(0, _Finder())
