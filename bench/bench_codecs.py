"""The numcodecs codec "rux" beside Blosc-lz4, LZ4 and Zstd on four typed arrays.

Each array is cut into chunks (4 MiB by default) and each codec encodes and
decodes all of them through the codec API, as Zarr does. Printed per array and
codec: ratio (summed sizes), encode and decode MB/s of uncompressed data with
one thread and with N threads in one process (a pool that maps the chunks, as
Dask's threaded scheduler and zarr's pool do), the speed-up of N threads over
one, and decode speed relative to Blosc-lz4 (byte shuffle) and LZ4 measured in
the same run. rux1-bit and rux9-bit are the codec with shuffle="bit", whose
trial may also take the bit shuffle; Blosc-bit is Blosc-lz4 with its bit
shuffle.
The codecs are timed in turns (every codec once, then again, ...) and each
figure is the median of the turns, so that a busy moment of a shared machine
falls on all of them alike. Blosc runs with its own threads off and blocksize
0, like the others one call per chunk on the calling thread.

The arrays: float32 sensor readings (a smooth curve plus noise, rounded to
0.01), int64 nanosecond timestamps with jitter, a uint8 image stack (smooth
images plus noise: hardly compressible), and U8 strings drawn from a
vocabulary. Last, if zarr 3 is installed, an in-process Zarr v3 read of each
array (a memory store, chunks of the same size) per codec, in MB/s.

Nothing passes or fails on a time; the exit status is 1 only if some codec
returned wrong data.

    python bench/bench_codecs.py [--size MiB] [--chunk MiB] [--turns N] [--threads N]
"""
import argparse
import os
import platform
import statistics
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np


def make_arrays(size):
    rng = np.random.default_rng(2027)
    n4, n8 = size // 4, size // 8
    t = np.arange(n4)
    sensor = 20 + 5 * np.sin(t / 5000) + 0.5 * np.sin(t / 37) + rng.normal(0, 0.05, n4)
    ts = 1_700_000_000_000_000_000 + np.cumsum(1_000_000 + rng.integers(-2000, 2001, n8))
    side = 256
    frames = max(1, size // (side * side))
    y, x = np.mgrid[0:side, 0:side]
    base = 128 + 60 * np.sin(x / 17) * np.cos(y / 23)
    images = np.stack([base + 10 * np.sin(i / 3) for i in range(frames)])
    images = np.clip(images + rng.normal(0, 8, images.shape), 0, 255).astype("u1")
    vocabulary = np.array("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu "
                          "nu xi omicron pi rho sigma tau upsilon phi chi psi omega".split())
    words = vocabulary[rng.zipf(1.3, size // 32) % len(vocabulary)].astype("U8")
    return {
        "sensor f4": np.round(sensor, 2).astype("<f4"),
        "timestamps i8": ts.astype("<i8"),
        "images u1": images.reshape(-1, side),
        "strings U8": words,
    }


def chunks_of(a, chunk_bytes):
    per = max(1, chunk_bytes // (a.itemsize * int(np.prod(a.shape[1:]))))
    return [a[i:i + per] for i in range(0, len(a), per)]


def codecs_under_test(notes):
    from ruxfile.numcodecs import Rux

    codecs = {"rux1": Rux(1), "rux9": Rux(9), "rux1-bit": Rux(1, "bit"), "rux9-bit": Rux(9, "bit")}
    try:
        from numcodecs import Blosc, blosc
        blosc.use_threads = False
        codecs["Blosc-lz4"] = Blosc("lz4", 5, Blosc.SHUFFLE, blocksize=0)
        codecs["Blosc-bit"] = Blosc("lz4", 5, Blosc.BITSHUFFLE, blocksize=0)
    except ImportError:
        notes.append("numcodecs' Blosc is not installed: skipped")
    try:
        from numcodecs import LZ4
        codecs["LZ4"] = LZ4()
    except ImportError:
        notes.append("numcodecs' LZ4 is not installed: skipped")
    try:
        from numcodecs import Zstd
        codecs["Zstd1"] = Zstd(level=1)
    except ImportError:
        notes.append("numcodecs' Zstd is not installed: skipped")
    return codecs


def blosc_for(a):
    """Blosc-lz4 with the byte shuffle where numcodecs' Blosc would apply it."""
    from numcodecs import Blosc
    return Blosc("lz4", 5, Blosc.SHUFFLE if a.dtype.itemsize > 1 else Blosc.NOSHUFFLE, blocksize=0)


def fmt_rel(value, ref):
    return "-" if not ref else f"{value / ref:.2f}"


def zarr_reads(arrays, chunk_bytes, turns):
    """MB/s of z[:] per array and codec, Zarr v3 in a memory store."""
    # Zarr warns that U8 and numcodecs' codecs are not in its format's core.
    warnings.simplefilter("ignore")
    import zarr
    from zarr.codecs import BloscCodec, ZstdCodec
    from zarr.storage import MemoryStore

    from ruxfile.zarr import RuxCodec

    makers = {"rux1": lambda a: RuxCodec(level=1),
              "Blosc-lz4": lambda a: BloscCodec(cname="lz4", clevel=5,
                                                shuffle="shuffle" if a.itemsize > 1 else "noshuffle"),
              "Zstd1": lambda a: ZstdCodec(level=1)}
    try:
        from numcodecs.zarr3 import LZ4
        makers["LZ4"] = lambda a: LZ4()
    except ImportError:
        pass
    results = {}
    for name, a in arrays.items():
        per = max(1, chunk_bytes // (a.itemsize * int(np.prod(a.shape[1:]))))
        stored = {}
        for cname, make in makers.items():
            z = zarr.create_array(MemoryStore(), shape=a.shape, dtype=a.dtype,
                                  chunks=(per,) + a.shape[1:], compressors=[make(a)])
            z[:] = a
            if not np.array_equal(z[:], a):
                raise SystemExit(f"zarr read of {name} with {cname} gave wrong data")
            stored[cname] = z
        samples = {c: [] for c in stored}
        for _ in range(turns):
            for cname, z in stored.items():
                start = time.perf_counter()
                z[:]
                samples[cname].append(time.perf_counter() - start)
        results[name] = {c: a.nbytes / statistics.median(s) / 1e6 for c, s in samples.items()}
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=float, default=32, help="MiB of data per array (default 32)")
    parser.add_argument("--chunk", type=float, default=4, help="MiB per chunk (default 4)")
    parser.add_argument("--turns", type=int, default=7, help="timed turns per figure (median)")
    parser.add_argument("--threads", type=int, default=8, help="threads of the threaded figures")
    parser.add_argument("--no-zarr", action="store_true", help="skip the Zarr v3 reads")
    args = parser.parse_args()

    try:
        import numcodecs

        import ruxfile.numcodecs  # noqa: F401
    except ImportError as e:
        print(f"cannot import the rux codec and numcodecs: {e}", file=sys.stderr)
        return 2

    notes = []
    chunk_bytes = int(args.chunk * 2**20)
    arrays = make_arrays(int(args.size * 2**20))
    codecs = codecs_under_test(notes)
    print(f"Python {platform.python_version()}, numpy {np.__version__}, numcodecs "
          f"{numcodecs.__version__}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; "
          f"{args.size:g} MiB per array in {args.chunk:g} MiB chunks, {args.threads} threads")
    for note in notes:
        print("note:", note)
    failures = []
    n = args.threads
    print("\nMB/s of uncompressed data; xN = N threads over one; dec/B, dec/L = decode (one "
          "thread) relative to Blosc-lz4 and LZ4")
    with ThreadPoolExecutor(n) as pool:
        for name, a in arrays.items():
            chunks = chunks_of(a, chunk_bytes)
            per_array = dict(codecs)
            if "Blosc-lz4" in per_array:
                per_array["Blosc-lz4"] = blosc_for(a)
            encoded = {}
            for cname, codec in per_array.items():
                encoded[cname] = [codec.encode(c) for c in chunks]
                for c, e in zip(chunks, encoded[cname]):
                    if bytes(memoryview(codec.decode(e)).cast("B")) != c.tobytes():
                        failures.append(f"{cname} on {name} decodes wrongly")
                        break
            # Enough work for every thread: the chunk list repeated.
            reps = max(1, (4 * n + len(chunks) - 1) // len(chunks))
            samples = {c: [[], [], [], []] for c in per_array}
            for _ in range(args.turns):
                for cname, codec in per_array.items():
                    enc, dec = codec.encode, codec.decode
                    work_c = chunks * reps
                    work_e = encoded[cname] * reps
                    figures = samples[cname]
                    for i, run in enumerate((lambda: [enc(c) for c in work_c],
                                             lambda: [dec(e) for e in work_e],
                                             lambda: list(pool.map(enc, work_c)),
                                             lambda: list(pool.map(dec, work_e)))):
                        start = time.perf_counter()
                        run()
                        figures[i].append(reps * a.nbytes / (time.perf_counter() - start) / 1e6)
            med = {c: [statistics.median(s) for s in f] for c, f in samples.items()}
            print(f"\n{name}: {a.nbytes / 1e6:.1f} MB, {len(chunks)} chunks")
            print(f"  {'codec':<10} {'ratio':>6} {'enc 1T':>7} {'dec 1T':>7} {f'enc {n}T':>7} "
                  f"{f'dec {n}T':>7} {f'enc x{n}':>7} {f'dec x{n}':>7} {'dec/B':>6} {'dec/L':>6}")
            blosc_dec = med.get("Blosc-lz4", [0, 0])[1]
            lz4_dec = med.get("LZ4", [0, 0])[1]
            for cname, (e1, d1, en, dn) in med.items():
                ratio = a.nbytes / sum(len(e) for e in encoded[cname])
                print(f"  {cname:<10} {ratio:>6.2f} {e1:>7.0f} {d1:>7.0f} {en:>7.0f} {dn:>7.0f} "
                      f"{en / e1:>7.2f} {dn / d1:>7.2f} {fmt_rel(d1, blosc_dec):>6} "
                      f"{fmt_rel(d1, lz4_dec):>6}")

    if not args.no_zarr:
        try:
            import zarr
            zarr3 = int(zarr.__version__.split(".")[0]) >= 3
        except ImportError:
            zarr3 = False
        if zarr3:
            print(f"\nZarr v3 in-process read z[:] (memory store), MB/s, median of {args.turns}")
            reads = zarr_reads(arrays, chunk_bytes, args.turns)
            cnames = list(next(iter(reads.values())))
            print(f"  {'array':<16} " + " ".join(f"{c:>10}" for c in cnames) + f" {'rux1/LZ4':>9}")
            for name, row in reads.items():
                rel = fmt_rel(row["rux1"], row.get("LZ4"))
                print(f"  {name:<16} " + " ".join(f"{row[c]:>10.0f}" for c in cnames) + f" {rel:>9}")
        else:
            print("\nnote: zarr 3 is not installed: no Zarr v3 reads")

    if failures:
        print("\nFAILURES:")
        for f in failures:
            print("  " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
