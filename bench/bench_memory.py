"""Peak memory of the `rux` command on a file of large chunks, by thread count.

    python3 bench/bench_memory.py [--chunks N] [--threads 1,8,32] [--dir DIR]
        [--decode-mb MIB] [--rounds N] [--decode-only]

A hostile but valid container of N chunks of 64 MiB, each a frame of zeros,
is only about 290 KiB per chunk on disk, yet every chunk a reader decodes
at once costs 64 MiB. The script writes such a file (and a sparse input of
the same content) and runs `rux -t` (the reader) and `rux -c` (the writer)
on them at each thread count (the writer at level 9, slow enough on zeros
that the reading runs ahead of the workers), printing the peak resident set size of each
run, as the kernel reports it for the child process.

Then it writes a container of --decode-mb MiB (default 1024) of CSV-like
text in 1 MiB chunks and runs `rux -d -c` on it at -T1, -T4, -T8 and -T0
(--rounds times, interleaved; medians), printing wall time, minor page
faults and system time of each: the figures by which a decoder that touches
fresh pages for every chunk shows (more faults and system time with more
threads). `--decode-only` skips the first part. It prints figures; it does
not pass or fail.
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import rux
import ruxfile
import ruxfile._pipeline
from ruxfile import _format as fmt
from ruxfile._incremental import encode_chunk

CHUNK = ruxfile.MAX_CHUNK_SIZE  # 64 MiB


def write_hostile(path: str, chunks: int) -> int:
    """A container of `chunks` chunks of CHUNK zeros; returns its size."""
    zeros = bytes(CHUNK)
    frame = rux.compress(zeros, 1)
    crc = fmt.crc32(zeros)
    enc = encode_chunk(zeros, 1)
    assert enc.payload == frame
    check = fmt.ContentCheck()
    with open(path, "wb") as f:
        f.write(fmt.encode_header(1, CHUNK))
        for _ in range(chunks):
            f.write(enc.record)
            f.write(enc.payload)
            check.add(crc, CHUNK)
        f.write(fmt.encode_end(check))
        return f.tell()


def peak_rss(args: list[str], stdout: int = subprocess.DEVNULL) -> tuple[int, float, int]:
    """Run `python -m ruxfile ARGS`; return (exit status, seconds, peak RSS in bytes)."""
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "ruxfile", *args], stdout=stdout,
                            stderr=subprocess.PIPE)
    assert proc.stderr is not None
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - start
    if proc.returncode:
        sys.stderr.write(err.decode(errors="replace"))
    return proc.returncode, seconds, usage.ru_maxrss * 1024


def csv_block(size: int) -> bytes:
    """`size` bytes of CSV-like lines: ids, timestamps, readings and labels."""
    rng = random.Random(5)
    labels = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon"]
    lines, total, i = [], 0, 0
    while total < size:
        line = b"%d,%d,s%02d,%.2f,%d,%s\n" % (i, 1700000000 + 7 * i + rng.randrange(5),
                                               rng.randrange(64), rng.gauss(20, 5),
                                               rng.randrange(2), rng.choice(labels))
        lines.append(line)
        total += len(line)
        i += 1
    return b"".join(lines)[:size]


def decode_runs(path: str, threads: list[str], rounds: int) -> None:
    """`rux -d -c` on `path` at each thread count: medians of wall time, faults, system time."""
    runs: dict[str, list[tuple[float, int, float]]] = {t: [] for t in threads}
    for _ in range(rounds):
        for t in threads:  # interleaved: the machine's load falls on every count alike
            start = time.perf_counter()
            proc = subprocess.Popen([sys.executable, "-m", "ruxfile", "-d", "-c", f"-T{t}", path],
                                    stdout=subprocess.DEVNULL)
            _, status, usage = os.wait4(proc.pid, 0)
            seconds = time.perf_counter() - start
            if os.waitstatus_to_exitcode(status):
                print(f"rux -d -T{t}: exit {os.waitstatus_to_exitcode(status)}")
            runs[t].append((seconds, usage.ru_minflt, usage.ru_stime))
    print(f"{'run':<16} {'seconds':>8} {'minor faults':>13} {'system s':>9} {'vs -T4':>7}")
    base = statistics.median(r[0] for r in runs["4"]) if "4" in runs else None
    for t, rs in runs.items():
        seconds = statistics.median(r[0] for r in rs)
        faults = statistics.median(r[1] for r in rs)
        system = statistics.median(r[2] for r in rs)
        ratio = f"{base / seconds:6.2f}x" if base else ""
        print(f"rux -d -T{t:<7} {seconds:8.3f} {faults:13.0f} {system:9.2f} {ratio:>7}",
              flush=True)


def decode_bench(tmp: str, mib: int, rounds: int) -> None:
    path = os.path.join(tmp, "table.csv.rux")
    block = csv_block(16 << 20)
    with ruxfile.open(path, "wb", threads=0) as f:
        for _ in range(max(1, mib // 16)):
            f.write(block)
        length = f.tell()
    print(f"\n{length / 1e9:.2f} GB of CSV-like text in 1 MiB chunks, "
          f"{os.path.getsize(path) / 1e6:.0f} MB on disk; median of {rounds} runs "
          f"({ruxfile._pipeline.cpu_threads()} usable processors)")
    decode_runs(path, ["1", "4", "8", "0"], rounds)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--chunks", type=int, default=32, help="chunks of 64 MiB (default 32)")
    p.add_argument("--threads", default="1,8,32", help="thread counts (default 1,8,32)")
    p.add_argument("--dir", default=None, help="folder for the two files (default: a temporary one)")
    p.add_argument("--decode-mb", type=int, default=1024,
                   help="MiB of CSV-like text for the rux -d runs (default 1024; 0: none)")
    p.add_argument("--rounds", type=int, default=5, help="rounds of the rux -d runs (default 5)")
    p.add_argument("--decode-only", action="store_true", help="only the rux -d runs")
    a = p.parse_args()
    threads = [int(t) for t in a.threads.split(",")]
    with tempfile.TemporaryDirectory(dir=a.dir) as tmp:
        if not a.decode_only:
            peak_runs(tmp, a.chunks, threads)
        if a.decode_mb:
            decode_bench(tmp, a.decode_mb, a.rounds)


def peak_runs(tmp: str, chunks: int, threads: list[int]) -> None:
    """Peak RSS of `rux -t` and `rux -c` on `chunks` chunks of 64 MiB, by thread count."""
    hostile = os.path.join(tmp, "zeros.rux")
    size = write_hostile(hostile, chunks)
    sparse = os.path.join(tmp, "zeros")
    with open(sparse, "wb") as f:
        f.truncate(chunks * CHUNK)
    print(f"{chunks} chunks of 64 MiB of zeros: {size / 1e6:.1f} MB on disk, "
          f"{chunks * CHUNK / 1e9:.2f} GB of content")
    print(f"{'run':<31} {'peak RSS':>10} {'seconds':>8}")
    for t in threads:
        runs = [(f"rux -t -T{t} (reader)", ["-t", f"-T{t}", hostile]),
                (f"rux -c -9 -B64M -T{t} (writer)", ["-c", "-9", "-B64M", f"-T{t}", sparse])]
        for label, args in runs:
            status, seconds, rss = peak_rss(args)
            note = "" if status == 0 else f"  (exit {status})"
            print(f"{label:<31} {rss / 1e6:8.0f} MB {seconds:8.2f}{note}", flush=True)


if __name__ == "__main__":
    main()
