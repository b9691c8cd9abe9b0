"""Start-up time of the `rux` command against `python -c pass`.

    python bench/bench_startup.py [--runs N] [--rux PATH] [--imports]

Each case is run N times (default 21) in turn with the interpreter doing
nothing (`python -c pass`), one after the other, so that both see the same
machine load; each pair gives a ratio, and the figures are the medians of
the wall times and of the ratios. The cases: `rux --version`, `rux -c` of a
small file (to /dev/null), `rux -t` of its container, and the same through
`python -m ruxfile`. With --imports, the modules that `rux -c` imports are
listed by their cumulative import time (python -X importtime), largest first.

It prints figures and passes no judgement; the exit status is 0 unless a
command failed.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def _time(cmd: list[str], cwd: str) -> float:
    start = time.perf_counter()
    r = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed: {r.stderr.decode(errors='replace')}")
    return elapsed


def paired(cmd: list[str], base: list[str], runs: int, cwd: str) -> tuple[float, float, float]:
    """Median wall time of `cmd` and of `base`, and the median of their pairwise ratios."""
    _time(cmd, cwd), _time(base, cwd)  # warm the page cache
    a, b = [], []
    for _ in range(runs):
        a.append(_time(cmd, cwd))
        b.append(_time(base, cwd))
    return (statistics.median(a), statistics.median(b),
            statistics.median(x / y for x, y in zip(a, b)))


def import_times(cmd: list[str], cwd: str, top: int) -> list[tuple[int, int, str]]:
    r = subprocess.run([sys.executable, "-X", "importtime", *cmd[1:]], cwd=cwd,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, check=True)
    rows = []
    for line in r.stderr.splitlines():
        if not line.startswith("import time:") or "cumulative" in line:
            continue
        own, total, name = line[len("import time:"):].split("|")
        rows.append((int(total), int(own), name.rstrip()))
    return sorted(rows, reverse=True)[:top]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=21, help="pairs per case (default 21)")
    ap.add_argument("--rux", help="the rux command (default: the one beside this python)")
    ap.add_argument("--imports", action="store_true", help="list what rux -c imports")
    args = ap.parse_args()
    rux_cmd = args.rux or shutil.which("rux", path=os.path.dirname(sys.executable)) or \
        shutil.which("rux")
    python_m = [sys.executable, "-m", "ruxfile"]
    base = [sys.executable, "-c", "pass"]
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "small.txt"), "wb") as f:
            f.write(b"a small file of text, as many logs are\n" * 100)
        subprocess.run([*python_m, "small.txt"], cwd=tmp, check=True)
        cases = []
        for label, prefix in (("rux", [rux_cmd] if rux_cmd else None), ("python -m ruxfile",
                                                                       python_m)):
            if prefix is None:
                print(f"note: no rux command found; only {python_m[1:]} is measured")
                continue
            cases += [(f"{label} --version", [*prefix, "--version"]),
                      (f"{label} -c small.txt", [*prefix, "-c", "small.txt"]),
                      (f"{label} -t small.txt.rux", [*prefix, "-t", "small.txt.rux"])]
        print(f"python {sys.version.split()[0]}, {args.runs} pairs per case; "
              "each ratio is the median of the pairwise ratios")
        print(f"{'case':34} {'median s':>10} {'python -c pass s':>17} {'ratio':>7}")
        for label, cmd in cases:
            t, t0, ratio = paired(cmd, base, args.runs, tmp)
            print(f"{label:34} {t:10.4f} {t0:17.4f} {ratio:7.2f}x")
        if args.imports:
            cmd = [sys.executable, "-c", "import sys; from ruxfile.__main__ import main; "
                   "sys.exit(main(['-c', 'small.txt']))"]
            print("\nimports of rux -c small.txt, by cumulative time (us, under -X importtime):")
            print(f"{'cumulative':>11} {'own':>8}  module")
            for total, own, name in import_times(cmd, tmp, 25):
                print(f"{total:11d} {own:8d}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
