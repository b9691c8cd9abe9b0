"""Registration of the rux container with fsspec as compression "rux".

Once registered, ``fsspec.open(url, compression="rux")`` (or
``compression="infer"`` for names ending in ``.rux``) reads and writes rux
containers, and so does everything that opens files through fsspec.

The work is done by the top-level module `_rux_hook`, which a .pth file
loads at interpreter start-up in every process of an installation, so the
compression is known wherever fsspec is imported, whether or not ruxfile
was. `register` runs when ruxfile is imported and installs the same hook,
for interpreters that skipped the .pth file (``python -S``) or run ruxfile
from a source tree. Neither imports fsspec: if it is loaded already, the
compression is registered at once, otherwise right after fsspec's own
import has run.

The filesystem "rux" (``fsspec.open("rux::<url>")``) is `ruxfile.fsspec`,
which fsspec finds through its entry point group ``fsspec.specs``.
"""

from __future__ import annotations

NAME = "rux"
SUFFIX = "rux"


def register() -> None:
    """Register compression "rux" with fsspec, now or when fsspec is imported."""
    import _rux_hook

    _rux_hook.install()
