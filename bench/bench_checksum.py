"""Throughput of rux.adler32 and rux.crc32 beside zlib's, in MB/s.

Each figure is the median of several timed runs after a warm-up run; every
run sums the buffer often enough to take a measurable time. The results of
both libraries are compared as well, so a wrong checksum cannot hide behind
a good figure. Nothing here passes or fails on a time.

    python bench/bench_checksum.py [--runs N] [--min-time S] [--file PATH ...]
"""
import argparse
import os
import random
import statistics
import sys
import time
import zlib

DEFAULT_FILE = "/work/shared/corpus/large/bible.txt"


def signed(v):
    v &= 0xFFFFFFFF
    return v - 2**32 if v >= 2**31 else v


def throughput(fn, data, runs, min_time):
    """Median MB/s of `runs` timed runs, each repeating fn(data) until at
    least min_time seconds have passed."""
    fn(data)  # warm-up: page in the buffer and the code
    rates = []
    for _ in range(runs):
        reps = 0
        start = time.perf_counter()
        while True:
            fn(data)
            reps += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        rates.append(len(data) * reps / elapsed / 1e6)
    return statistics.median(rates)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7, help="timed runs per figure (median)")
    parser.add_argument("--min-time", type=float, default=0.1,
                        help="seconds each timed run lasts at least")
    parser.add_argument("--sizes", type=int, nargs="*", default=[1 << 20, 16 << 20],
                        help="sizes in bytes of random buffers to sum")
    parser.add_argument("--file", nargs="*", default=[DEFAULT_FILE],
                        help="files to sum as a whole (skipped when missing)")
    parser.add_argument("--module-dir", help="directory that holds the built rux module")
    args = parser.parse_args()

    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    import rux

    inputs = []
    rng = random.Random(1)
    for size in args.sizes:
        inputs.append((f"random {size / (1 << 20):g} MiB", rng.randbytes(size)))
    for path in args.file:
        if os.path.exists(path):
            with open(path, "rb") as f:
                inputs.append((os.path.basename(path), f.read()))
        else:
            print(f"(skipping missing file {path})")

    pairs = [
        ("adler32", rux.adler32, lambda d: zlib.adler32(d)),
        ("crc32", rux.crc32, lambda d: zlib.crc32(d)),
    ]
    print(f"median of {args.runs} runs, each >= {args.min_time:g} s, after one warm-up run")
    print(f"{'checksum':<9} {'input':<22} {'bytes':>10} {'rux MB/s':>10} {'zlib MB/s':>10} "
          f"{'rux/zlib':>9}  same")
    for name, ours, peer in pairs:
        for label, data in inputs:
            same = ours(data) == signed(peer(data))
            a = throughput(ours, data, args.runs, args.min_time)
            b = throughput(peer, data, args.runs, args.min_time)
            print(f"{name:<9} {label:<22} {len(data):>10} {a:>10.0f} {b:>10.0f} "
                  f"{a / b:>8.2f}x  {'yes' if same else 'NO'}")


if __name__ == "__main__":
    main()
