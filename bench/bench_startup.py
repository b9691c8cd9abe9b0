"""Start-up time of the `rux` command against `python -c pass`.

    python bench/bench_startup.py [--runs N] [--rux PATH] [--imports] [--instructions]

Each case is run N times (default 21) in turn with the interpreter doing
nothing (`python -c pass`), one after the other, so that both see the same
machine load; each pair gives a ratio, and the figures are the medians of
the wall times and of the ratios. The cases: `rux --version`, `rux -c` of a
1 KB file (to /dev/null), `rux -t` of its container, and the same through
`python -m ruxfile`. With --imports, the modules that `rux -c` imports are
listed by their cumulative import time (python -X importtime), largest first.
With --instructions, each case and `python -c pass` are also run once under
valgrind's callgrind, whose instruction counts do not move with the load of
a shared machine.

Before measuring it says what would make the figures unrepresentative: a
console script that imports `re` (as the scripts that pip before 25 writes
do, which costs about two thirds of `python -c pass`), and modules of
ruxfile without bytecode beside them (with PYTHONDONTWRITEBYTECODE set, as
on some machines, each run would compile them again).

It prints figures and passes no judgement; the exit status is 0 unless a
command failed.
"""

from __future__ import annotations

import argparse
import importlib.util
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


def instructions(cmd: list[str], cwd: str) -> int | None:
    """The instructions callgrind counts for one run of `cmd`; None without valgrind."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    r = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", *cmd],
                       cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    for line in r.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise SystemExit(f"{' '.join(cmd)} under callgrind: {r.stderr[-500:]}")


def warnings(rux_cmd: str | None) -> list[str]:
    """What would make the figures unlike a user's: `import re` in the console
    script, and modules of ruxfile that would be compiled on every run."""
    found = []
    if rux_cmd:
        try:
            with open(rux_cmd, "rb") as f:
                script = f.read(4096)
        except OSError:
            script = b""
        if script.startswith(b"#!") and b"\nimport re\n" in script:
            found.append(f"{rux_cmd} imports re (written by pip before 25): "
                         "`python -m pip install --upgrade pip` and reinstall")
    spec = importlib.util.find_spec("ruxfile")
    folder = os.path.dirname(spec.origin) if spec and spec.origin else None
    if folder:
        missing = [name for name in sorted(os.listdir(folder)) if name.endswith(".py")
                   and not os.path.exists(importlib.util.cache_from_source(
                       os.path.join(folder, name)))]
        if missing:
            found.append(f"no bytecode for {', '.join(missing)} in {folder}"
                         + (" and PYTHONDONTWRITEBYTECODE is set: every run compiles them"
                            if os.environ.get("PYTHONDONTWRITEBYTECODE") else ""))
    return found


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=21, help="pairs per case (default 21)")
    ap.add_argument("--rux", help="the rux command (default: the one beside this python)")
    ap.add_argument("--imports", action="store_true", help="list what rux -c imports")
    ap.add_argument("--instructions", action="store_true",
                    help="also count instructions under valgrind's callgrind")
    args = ap.parse_args()
    rux_cmd = args.rux or shutil.which("rux", path=os.path.dirname(sys.executable)) or \
        shutil.which("rux")
    python_m = [sys.executable, "-m", "ruxfile"]
    base = [sys.executable, "-c", "pass"]
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "small.txt"), "wb") as f:
            f.write((b"a small file of text, as many logs are\n" * 27)[:1024])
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
        for text in warnings(rux_cmd):
            print(f"warning: {text}")
        print(f"python {sys.version.split()[0]}, {args.runs} pairs per case; "
              "each ratio is the median of the pairwise ratios")
        print(f"{'case':34} {'median s':>10} {'python -c pass s':>17} {'ratio':>7}")
        for label, cmd in cases:
            t, t0, ratio = paired(cmd, base, args.runs, tmp)
            print(f"{label:34} {t:10.4f} {t0:17.4f} {ratio:7.2f}x")
        if args.instructions:
            n0 = instructions(base, tmp)
            if n0 is None:
                print("\nnote: no valgrind here; no instruction counts")
            else:
                print(f"\ninstructions (callgrind), python -c pass: {n0}")
                print(f"{'case':34} {'instructions':>14} {'ratio':>7}")
                for label, cmd in cases:
                    n = instructions(cmd, tmp)
                    print(f"{label:34} {n:14d} {n / n0:7.2f}x")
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
