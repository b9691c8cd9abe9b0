"""Peak memory of the `rux` command on a file of large chunks, by thread count.

    python3 bench/bench_memory.py [--chunks N] [--threads 1,8,32] [--dir DIR]

A hostile but valid container of N chunks of 64 MiB, each a frame of zeros,
is only about 290 KiB per chunk on disk, yet every chunk a reader decodes
at once costs 64 MiB. The script writes such a file (and a sparse input of
the same content) and runs `rux -t` (the reader) and `rux -c` (the writer)
on them at each thread count (the writer at level 9, slow enough on zeros
that the reading runs ahead of the workers), printing the peak resident set size of each
run, as the kernel reports it for the child process. It prints figures; it
does not pass or fail.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

import rux
import ruxfile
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


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--chunks", type=int, default=32, help="chunks of 64 MiB (default 32)")
    p.add_argument("--threads", default="1,8,32", help="thread counts (default 1,8,32)")
    p.add_argument("--dir", default=None, help="folder for the two files (default: a temporary one)")
    a = p.parse_args()
    threads = [int(t) for t in a.threads.split(",")]
    with tempfile.TemporaryDirectory(dir=a.dir) as tmp:
        hostile = os.path.join(tmp, "zeros.rux")
        size = write_hostile(hostile, a.chunks)
        sparse = os.path.join(tmp, "zeros")
        with open(sparse, "wb") as f:
            f.truncate(a.chunks * CHUNK)
        print(f"{a.chunks} chunks of 64 MiB of zeros: {size / 1e6:.1f} MB on disk, "
              f"{a.chunks * CHUNK / 1e9:.2f} GB of content")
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
