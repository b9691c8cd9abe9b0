"""What the kind of data object costs: rux.compress (level 1), rux.decompress
and rux.adler32 of the same bytes given as bytes, str, a numpy array and a
ctypes array, in MB/s, with each figure relative to bytes.

bytes and str are read in place; a numpy or ctypes array is copied before
compress and decompress release the interpreter lock (another thread could
resize or free it meanwhile), and adler32 sums it with the lock held. The
ratios show what that costs.

With --baseline DIR the module built in DIR (for example an older build) is
loaded beside the one on the path and measured on the same inputs in the same
run, interleaved, so that the cost for bytes and str of a change shows as a
ratio of the two.

Each figure is the median of several timed runs after a warm-up run; results
are compared with those for bytes, so a wrong result cannot hide behind a good
figure. Nothing here passes or fails on a time.

    python bench/bench_inputs.py [--runs N] [--min-time S] [--file PATH]
                                 [--sizes N ...] [--baseline DIR] [--module-dir DIR]
"""
import argparse
import ctypes
import glob
import importlib.util
import os
import statistics
import sys
import time

DEFAULT_FILE = "/work/shared/corpus/large/bible.txt"


def load_module(directory):
    """The rux module built in directory, loaded under its own name without
    replacing the one that `import rux` gives."""
    paths = sorted(glob.glob(os.path.join(directory, "rux*.so")))
    if not paths:
        sys.exit(f"bench_inputs.py: no rux*.so in {directory}")
    spec = importlib.util.spec_from_file_location("rux", paths[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def rate(fn, arg, nbytes, runs, min_time):
    """Median MB/s over `runs` timed runs of fn(arg), each repeated until at
    least min_time seconds have passed; nbytes is the size each call stands for."""
    fn(arg)
    rates = []
    for _ in range(runs):
        reps = 0
        start = time.perf_counter()
        while True:
            fn(arg)
            reps += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        rates.append(nbytes * reps / elapsed / 1e6)
    return statistics.median(rates)


def make_object(kind, data, np):
    """An object of the kind holding data, or None where there is none."""
    if kind == "bytes":
        return data
    if kind == "str":
        return data.decode("ascii") if data.isascii() else None
    if kind == "numpy":
        return np.frombuffer(data, np.uint8).copy()
    return (ctypes.c_char * len(data)).from_buffer_copy(data)


def measure(label, data, modules, kinds, np, runs, min_time):
    """Prints one table for data: a row per operation, a column per object
    kind (and module), with rates relative to bytes on the first module."""
    ref = modules[0][1]
    packed = ref.compress(data)
    ops = [
        ("compress L1", lambda m: m.compress, data, len(data)),
        ("decompress", lambda m: m.decompress, packed, len(data)),
        ("adler32", lambda m: m.adler32, data, len(data)),
    ]
    print(f"\n{label}: {len(data):,} bytes ({len(packed):,} compressed)")
    columns = [(mname, module, kind) for mname, module in modules for kind in kinds]
    names = [kind + ("/" + mname if len(modules) > 1 else "") for mname, _, kind in columns]
    print(f"{'MB/s (x bytes)':<14}" + "".join(f"{c:>22}" for c in names))
    for opname, get, payload, nbytes in ops:
        expected = get(ref)(payload)
        objs = {kind: make_object(kind, payload, np) for kind in kinds}
        samples = {i: [] for i, (_, _, kind) in enumerate(columns) if objs[kind] is not None}
        # Interleaved: every column once per round, so drift hits all alike.
        for _ in range(runs):
            for i in samples:
                mname, module, kind = columns[i]
                fn = get(module)
                if fn(objs[kind]) != expected:
                    sys.exit(f"bench_inputs.py: {opname} of {kind} on {mname} differs from bytes")
                samples[i].append(rate(fn, objs[kind], nbytes, 1, min_time))
        base = statistics.median(samples[0])
        row = ""
        for i in range(len(columns)):
            if i in samples:
                r = statistics.median(samples[i])
                row += f"{r:>12.0f} ({r / base:5.2f}x)"
            else:
                row += f"{'-':>22}"
        print(f"{opname:<14}" + row)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7, help="timed runs per figure (median)")
    parser.add_argument("--min-time", type=float, default=0.1,
                        help="seconds each timed run lasts at least")
    parser.add_argument("--file", default=DEFAULT_FILE,
                        help="a file to measure as a whole (skipped when missing)")
    parser.add_argument("--sizes", type=int, nargs="*", default=[64 << 10, 16 << 20],
                        help="sizes in bytes of inputs cut from the file (or made up)")
    parser.add_argument("--baseline", help="directory of another rux build to measure beside")
    parser.add_argument("--module-dir", help="directory that holds the built rux module")
    args = parser.parse_args()

    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    import rux
    try:
        import numpy as np
    except ImportError:
        np = None
        print("numpy is not installed: its column is left out")
    kinds = ["bytes", "str"] + (["numpy"] if np is not None else []) + ["ctypes"]
    modules = [("this", rux)]
    if args.baseline:
        modules.append(("baseline", load_module(args.baseline)))
    print(f"rux from {rux.__file__}" +
          (f", baseline from {modules[1][1].__file__}" if args.baseline else ""))

    if os.path.exists(args.file):
        with open(args.file, "rb") as f:
            text = f.read()
        source = os.path.basename(args.file)
    else:
        # Compressible made-up text when the corpus is not there.
        text = b"".join(b"record %d: value %d, state %s\n" % (i, i * 7919 % 10007, b"ok" if i % 3 else b"retry")
                        for i in range(400000))
        source = "generated text"
    for size in args.sizes:
        data = (text * (size // len(text) + 1))[:size]
        measure(f"{source}, first {size:,} bytes (repeated if shorter)", data, modules, kinds,
                np, args.runs, args.min_time)


if __name__ == "__main__":
    main()
