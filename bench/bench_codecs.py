"""The numcodecs codec "rux" beside numcodecs' LZ4, Zstd and Blosc on typed arrays.

Every array is cut into chunks (1 MiB by default) and each codec encodes and
decodes all of them, as Zarr does; the figures are ratio (summed sizes),
encode and decode MB/s of uncompressed data (median of several timed runs,
each repeating the whole pass for a minimum time) and both speeds relative to
numcodecs' LZ4 measured in the same run. Every decoded chunk is compared with
the original. Sections:

1. Codecs: rux at levels 1 and 9 with the byte shuffle on and off, a bare rux
   frame (no check, no shuffle: the earlier chunk layout), and the peers.
2. The cost of the check: encode and decode of the checked chunk against the
   bare frame, both unshuffled, so the only difference is the CRC-32 and the
   10 bytes around the frame.
3. Check alternatives: MB/s (of uncompressed data) of the candidate checks
   over each array's level-1 chunks: zlib.crc32 of the stored chunk (the one
   used), zlib.crc32 and rux.adler32 of the decoded bytes (both run without
   the interpreter lock), rux.crc32 (keeps the lock).
4. Threads: decode of all chunks by 1 and N threads (the codec's check and
   shuffle run without the interpreter lock, so they should scale like the
   peer).

Nothing passes or fails on a time; the exit status is 1 only if some codec
returned wrong data.

    python bench/bench_codecs.py [--size MiB] [--chunk KiB] [--runs N] [--min-time S] [--threads N]
"""
import argparse
import concurrent.futures
import os
import platform
import statistics
import sys
import time
import zlib

import numpy as np

TEXT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus",
                    "large", "bible.txt")


def make_arrays(size, text_path):
    rng = np.random.default_rng(12345)
    n4, n8 = size // 4, size // 8
    if os.path.exists(text_path):
        with open(text_path, "rb") as f:
            words = np.array(f.read().split())
        source = f"words of {os.path.basename(text_path)}"
    else:
        vocabulary = np.array(b"the of and to in that is was he for it with as his on be at by".split())
        words = vocabulary[rng.zipf(1.5, 200_000) % len(vocabulary)]
        source = "synthetic words"
    return {
        "int32 arange % 10007": (np.arange(n4) % 10007).astype("<i4"),
        "int64 random walk": np.cumsum(rng.integers(-50, 51, n8)).astype("<i8"),
        "float64 smooth": np.sin(np.linspace(0, 200, n8)) * 1000 + np.linspace(0, 5, n8),
        "float32 noisy": (np.linspace(0, 1, n4) + rng.normal(0, 1e-3, n4)).astype("<f4"),
        f"text U12 ({source})": np.resize(words, size // 48).astype("U12"),
        f"text S12 ({source})": np.resize(words, size // 12).astype("S12"),
    }, source


def chunks_of(a, chunk_bytes):
    per = max(1, chunk_bytes // a.dtype.itemsize)
    return [a[i:i + per] for i in range(0, len(a), per)]


def timed(fn, runs, min_time):
    """Median seconds of one call of fn over `runs` samples (each repeats for min_time)."""
    samples = []
    for _ in range(runs):
        reps = 0
        start = time.perf_counter()
        while True:
            fn()
            reps += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        samples.append(elapsed / reps)
        if elapsed > 4 * min_time * max(runs, 1):
            break  # a slow codec: one sample is enough
    return statistics.median(samples)


class Bare:
    """The earlier chunk layout: one rux frame of the raw bytes, no check."""

    def __init__(self, rux, level):
        self.rux, self.level = rux, level

    def encode(self, buf):
        return self.rux.compress(buf.tobytes(), self.level)

    def decode(self, buf):
        return self.rux.decompress(bytes(buf))


def codecs_under_test(rux, notes):
    from ruxfile.numcodecs import Rux

    codecs = {}
    for level in (1, 9):
        codecs[f"rux {level} shuffle"] = Rux(level, True)
        codecs[f"rux {level}"] = Rux(level, False)
        codecs[f"rux {level} bare frame"] = Bare(rux, level)
    try:
        from numcodecs import LZ4
        codecs["numcodecs LZ4"] = LZ4()
    except ImportError:
        notes.append("numcodecs' LZ4 is not installed: skipped, relative figures shown as -")
    try:
        from numcodecs import Zstd
        codecs["numcodecs Zstd 1"] = Zstd(level=1)
        codecs["numcodecs Zstd 3"] = Zstd(level=3)
    except ImportError:
        notes.append("numcodecs' Zstd is not installed: skipped")
    try:
        from numcodecs import Blosc, blosc
        blosc.use_threads = False  # one thread per call, like every other codec here
        codecs["Blosc lz4 shuffle"] = Blosc("lz4", 5, Blosc.SHUFFLE)
        codecs["Blosc zstd shuffle"] = Blosc("zstd", 5, Blosc.SHUFFLE)
        codecs["Blosc lz4 noshuffle"] = Blosc("lz4", 5, Blosc.NOSHUFFLE)
    except ImportError:
        notes.append("numcodecs' Blosc is not installed: skipped")
    return codecs


def fmt_rel(value, ref):
    return "-" if ref is None or not value or not ref else f"{value / ref:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=float, default=8, help="MiB of data per array (default 8)")
    parser.add_argument("--chunk", type=int, default=1024, help="KiB per chunk (default 1024)")
    parser.add_argument("--runs", type=int, default=5, help="timed samples per figure (median)")
    parser.add_argument("--min-time", type=float, default=0.05, help="seconds per sample at least")
    parser.add_argument("--threads", type=int, default=4, help="threads of the thread section")
    parser.add_argument("--text", default=TEXT, help="text file whose words make the text arrays")
    args = parser.parse_args()

    try:
        import rux
        import ruxfile.numcodecs  # noqa: F401
    except ImportError as e:
        print(f"cannot import rux and its numcodecs codec: {e}", file=sys.stderr)
        return 2

    notes = []
    arrays, source = make_arrays(int(args.size * 2**20), args.text)
    codecs = codecs_under_test(rux, notes)
    import numcodecs
    print(f"Python {platform.python_version()}, numpy {np.__version__}, numcodecs "
          f"{numcodecs.__version__}, zlib {zlib.ZLIB_RUNTIME_VERSION}, {os.cpu_count()} cores; "
          f"{args.size:g} MiB per array in {args.chunk} KiB chunks")
    for note in notes:
        print("note:", note)
    failures = []
    results = {}

    print("\n== 1. Codecs (MB/s of uncompressed data; rel = relative to numcodecs LZ4)")
    for name, a in arrays.items():
        chunks = chunks_of(a, args.chunk * 1024)
        raw = [c.tobytes() for c in chunks]
        print(f"\n{name}: {a.nbytes / 1e6:.1f} MB, {len(chunks)} chunks")
        print(f"  {'codec':<22} {'ratio':>8} {'enc MB/s':>9} {'dec MB/s':>9} {'enc rel':>8} {'dec rel':>8}")
        rows = {}
        for cname, codec in codecs.items():
            encoded = [codec.encode(c) for c in chunks]
            wrong = [i for i, (e, r) in enumerate(zip(encoded, raw))
                     if bytes(memoryview(codec.decode(e)).cast("B")) != r]
            if wrong:
                failures.append(f"{cname} on {name}: chunks {wrong[:5]} decode wrongly")
                continue
            enc = timed(lambda: [codec.encode(c) for c in chunks], args.runs, args.min_time)
            dec = timed(lambda: [codec.decode(e) for e in encoded], args.runs, args.min_time)
            rows[cname] = (a.nbytes / sum(len(e) for e in encoded), a.nbytes / enc / 1e6,
                           a.nbytes / dec / 1e6, encoded)
        ref = rows.get("numcodecs LZ4")
        for cname, (ratio, enc, dec, _) in rows.items():
            print(f"  {cname:<22} {ratio:>8.2f} {enc:>9.0f} {dec:>9.0f} "
                  f"{fmt_rel(enc, ref and ref[1]):>8} {fmt_rel(dec, ref and ref[2]):>8}")
        results[name] = (a, chunks, raw, rows)

    print("\n== 2. Cost of the check: checked chunk / bare frame, neither shuffled")
    print(f"  {'array':<34} {'L1 enc':>7} {'L1 dec':>7} {'L9 enc':>7} {'L9 dec':>7}")
    for name, (_, _, _, rows) in results.items():
        figures = []
        for level in (1, 9):
            checked, bare = rows.get(f"rux {level}"), rows.get(f"rux {level} bare frame")
            figures += [fmt_rel(checked and checked[1], bare and bare[1]),
                        fmt_rel(checked and checked[2], bare and bare[2])]
        print(f"  {name:<34} " + " ".join(f"{f:>7}" for f in figures))

    print("\n== 3. Check alternatives over the level-1 chunks (MB/s of uncompressed data)")
    print(f"  {'array':<34} {'crc32 stored':>13} {'crc32 decoded':>14} {'adler32 decoded':>16} "
          f"{'rux.crc32 (lock)':>17}")
    for name, (a, _, raw, rows) in results.items():
        if "rux 1" not in rows:
            continue
        stored = rows["rux 1"][3]
        cands = [lambda: [zlib.crc32(s) for s in stored], lambda: [zlib.crc32(r) for r in raw],
                 lambda: [rux.adler32(r) for r in raw], lambda: [rux.crc32(r) for r in raw]]
        speeds = [a.nbytes / timed(f, args.runs, args.min_time) / 1e6 for f in cands]
        print(f"  {name:<34} " + " ".join(f"{s:>{w}.0f}" for s, w in zip(speeds, (13, 14, 16, 17))))

    threads = max(2, args.threads)
    print(f"\n== 4. Decode by 1 and {threads} threads (each thread decodes its share of "
          f"the chunks, 4x repeated; MB/s summed over threads)")
    print(f"  {'array':<34} {'codec':<16} {'1 thread':>9} {f'{threads} threads':>10} {'speedup':>8}")
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        for name in list(results)[:3]:
            a, _, _, rows = results[name]
            for cname in ("rux 1 shuffle", "rux 1", "numcodecs LZ4"):
                if cname not in rows:
                    continue
                codec, encoded = codecs[cname], rows[cname][3] * 4
                one = timed(lambda: [codec.decode(e) for e in encoded], 3, args.min_time)
                many = timed(lambda: list(pool.map(codec.decode, encoded)), 3, args.min_time)
                print(f"  {name:<34} {cname:<16} {4 * a.nbytes / one / 1e6:>9.0f} "
                      f"{4 * a.nbytes / many / 1e6:>10.0f} {one / many:>8.2f}")

    if failures:
        print("\nFAILURES:")
        for f in failures:
            print("  " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
