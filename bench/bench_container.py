#!/usr/bin/env python3
"""What finding the chunks costs on files of very many chunks and containers.

Run from the repository root with rux installed (build/venv, see the README):

    build/venv/bin/python bench/bench_container.py
    build/venv/bin/python bench/bench_container.py --against /path/to/older/python

It writes two files into a temporary folder: one container of 1,000,000
one-byte chunks (chunk_size=1), and 200,000 one-byte containers each
appended with a container table of those before it (built at the byte level
as an 'ab' append builds them, instead of through 200,000 opens). For each it
prints, measured in a fresh child process each time (its own VmHWM from
/proc/self/status, less that of a child that only imports ruxfile and reads
a tiny file): the peak memory and time of `size()` (open, seek to the end),
of a seek to 90 % plus a 4 KiB read, and of `rux -dc` (decoding everything
to /dev/null), with the peak per chunk or per container.

`--against DIR` runs the same children with DIR (a directory holding an
older `ruxfile` package, e.g. one extracted with `git archive`) first on
PYTHONPATH, and prints its figures beside. Nothing passes or fails: the
figures are printed.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

import rux

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(os.path.dirname(HERE), "python")

CHILD = textwrap.dedent("""
    import os, sys, time
    def peak():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) << 10
    import ruxfile
    path, what = sys.argv[1], sys.argv[2]
    start = time.perf_counter()
    if what == "size":
        with ruxfile.open(path) as f:
            f.seek(0, 2)
    elif what == "seek":
        with ruxfile.open(path) as f:
            f.seek(f.seek(0, 2) * 9 // 10)
            f.read(4096)
    elif what == "dc":
        from ruxfile.__main__ import main
        out = os.open(os.devnull, os.O_WRONLY)
        os.dup2(out, 1)
        main(["-dc", path])
    else:  # the interpreter and the package alone
        import io
        with ruxfile.RuxFile(fileobj=io.BytesIO(ruxfile.compress(b"x" * 1000))) as f:
            f.seek(5), f.read(1), f.seek(0, 2)
    seconds = time.perf_counter() - start
    print(seconds, peak(), file=sys.stderr)
""")


def run(path: str, what: str, pythonpath: str) -> tuple[float, int]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [pythonpath, os.path.dirname(rux.__file__)]))
    proc = subprocess.run([sys.executable, "-c", CHILD, path, what], env=env,
                          capture_output=True, text=True, timeout=3600)
    if proc.returncode:
        raise RuntimeError(proc.stderr[-2000:])
    seconds, peak = proc.stderr.split()[-2:]
    return float(seconds), int(peak)


def million_chunks(path: str) -> int:
    import ruxfile

    data = (bytes(range(256)) * 3907)[:1_000_000]
    with ruxfile.open(path, "wb", chunk_size=1) as f:
        f.write(data)
    return 1_000_000


def many_containers(path: str, count: int) -> int:
    """`count` one-byte containers appended one by one, each with a table."""
    from ruxfile import _format as fmt
    from ruxfile._incremental import ChunkEncoder

    pieces = {}
    runs: list = []  # (Run, its entries)
    prev = None
    offset = 0
    with open(path, "wb") as out:
        for k in range(count):
            data = bytes([65 + k % 26])
            if data not in pieces:
                enc = ChunkEncoder(1, 64, indexed=True)
                blob = b"".join([enc.header()] + enc.encode(data) + enc.finish())
                index = int.from_bytes(blob[-17:-13], "big")
                pieces[data] = blob[16:-13 - index], blob[-13 - index:-13], blob[-13:]
            records, index, end = pieces[data]
            if k == 0:
                blob = fmt.encode_header(1, 64, indexed=True) + records + index + end
            else:
                merged = [prev]
                while runs and runs[-1][0].containers == len(merged):
                    merged = runs.pop()[1] + merged
                table = fmt.ContainerTable([r for r, _ in runs] + [merged], offset, k)
                head = fmt.encode_header(1, 64, indexed=True, tabled=True) + records + index
                at = offset + len(head)
                blob = head + fmt.encode_table(table, at) + end
                directory = b"".join(fmt.DIRECTORY_ENTRY.pack(*e) for e in merged)
                runs.append((fmt.Run(merged[0][0], merged[0][1], len(merged), len(merged),
                                     at + fmt.TABLE_HEAD.size,
                                     rux.crc32(directory) & 0xFFFFFFFF), merged))
            out.write(blob)
            prev = (offset, k, 1)
            offset += len(blob)
    return count


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--against", help="a python/ directory of an older ruxfile")
    parser.add_argument("--containers", type=int, default=200_000)
    args = parser.parse_args()
    paths = [("this tree", SOURCE)] + ([("against", args.against)] if args.against else [])
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        one = os.path.join(tmp, "million.rux")
        files.append(("1,000,000 chunks", one, million_chunks(one), "chunk"))
        many = os.path.join(tmp, "many.rux")
        files.append((f"{args.containers:,} containers", many,
                      many_containers(many, args.containers), "container"))
        for name, path, count, unit in files:
            print(f"\n{name}: {os.path.getsize(path) / 1e6:.1f} MB on disk")
            print(f"  {'':10} {'':10} {'seconds':>9} {'peak MB':>9} {f'B/{unit}':>11}")
            for label, pythonpath in paths:
                _, base = run(path, "base", pythonpath)
                for what, title in (("size", "size()"), ("seek", "seek+4KiB"),
                                    ("dc", "rux -dc")):
                    seconds, peak = run(path, what, pythonpath)
                    print(f"  {label:10} {title:10} {seconds:9.3f} {peak / 1e6:9.1f} "
                          f"{(peak - base) / count:11.1f}")


if __name__ == "__main__":
    main()
