#!/usr/bin/env python3
"""Throughput and ratio benchmark of the rux module against peer compressors.

Run from the repository root with the built extension on the path, e.g.

    PYTHONPATH=build/bench python3 bench/bench.py --quick

See bench/README.md for the options and for what each section measures.
Every figure is printed beside the peer it is compared with, measured in the
same run on the same machine. A slow result never makes the run fail: the
exit status is 0 unless a codec returned wrong data (1), rux could not be
imported or the arguments were wrong (2), or a section that was asked for
measured nothing (3).

The corpus is ../shared/corpus when that folder exists, otherwise the built-in
one of builtin_corpus.py (the interpreter's standard library and files of this
repository).
"""

from __future__ import annotations

import argparse
import fnmatch
import json
import math
import os
import platform
import random
import statistics
import sys
import threading
import time
import zipfile
import zlib
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import builtin_corpus

REPO = Path(__file__).resolve().parent.parent
DEFAULT_CORPUS = REPO.parent / "shared" / "corpus"
MB = 1e6  # throughputs are decimal megabytes of uncompressed data per second
MiB = 1 << 20

# Files used by --quick: small and of different kinds (text, markup, binary,
# a spreadsheet, a fax bitmap).
QUICK_FILES = [
    "canterbury/alice29.txt",
    "canterbury/cp.html",
    "canterbury/sum",
    "canterbury/kennedy.xls",
    "canterbury/ptt5",
]


# --------------------------------------------------------------------------
# Module import
# --------------------------------------------------------------------------

def import_rux():
    """Imports rux from the path; failing that, from the newest build dir."""
    try:
        import rux  # noqa: F401
        return rux
    except ImportError as first_error:
        candidates = sorted(REPO.glob("build/*/rux*.so"), key=lambda p: p.stat().st_mtime)
        if not candidates:
            raise first_error
        sys.path.insert(0, str(candidates[-1].parent))
        import rux
        print(f"note: rux not on PYTHONPATH; using {candidates[-1]}")
        return rux


def keep_freed_memory() -> bool:
    """Asks the C allocator to keep freed blocks for reuse instead of handing
    them back to the system.

    By default a block of 128 KiB or more is mapped afresh for each request
    and unmapped when freed, so every call that returns a large bytes object
    first pays a page fault per 4 KiB of its result; for a 30 MB result that
    costs more than a fast decoder needs for the data itself, and it hides
    the differences between codecs. With the thresholds raised, results and
    work areas reuse memory that is already mapped, as a C program reusing
    its buffers would. Only glibc offers the call; elsewhere nothing changes.
    """
    try:
        import ctypes
        libc = ctypes.CDLL(None)
        m_trim_threshold, m_mmap_threshold = -1, -3
        return bool(libc.mallopt(m_mmap_threshold, 1 << 30)) and bool(libc.mallopt(m_trim_threshold, 1 << 30))
    except (OSError, AttributeError):
        return False


# --------------------------------------------------------------------------
# Timing
# --------------------------------------------------------------------------

@dataclass
class Timing:
    seconds: float   # median seconds per call
    calls: int       # timed calls, warm-up excluded
    samples: int


class Timer:
    """Median-of-runs timer whose run count adapts to the cost of a call.

    One warm-up call comes first; its result is returned so that callers can
    check it. Each sample then repeats the call often enough to last at least
    `min_sample` seconds (so that cheap calls are not swamped by timer
    resolution), and samples are taken until `budget` seconds have passed,
    with at least three samples when they fit the budget and at most
    `max_samples`. A call slower than the budget gets one timed sample.
    """

    def __init__(self, budget: float, max_samples: int, min_sample: float):
        self.budget = budget
        self.max_samples = max_samples
        self.min_sample = min_sample
        # Rounds of single calls (rotate) replace repeated calls within a
        # sample, so they may be more.
        self.max_rounds = 3 * max_samples

    def run(self, fn: Callable, *args):
        clock = time.perf_counter
        t0 = clock()
        result = fn(*args)
        warm = clock() - t0
        reps = 1 if warm >= self.min_sample else min(1_000_000, math.ceil(self.min_sample / max(warm, 1e-7)))
        min_samples = 3 if 3 * reps * warm <= 2 * self.budget else 1
        samples = []
        start = clock()
        while True:
            t0 = clock()
            for _ in range(reps):
                fn(*args)
            samples.append((clock() - t0) / reps)
            if len(samples) >= self.max_samples:
                break
            if len(samples) >= min_samples and clock() - start >= self.budget:
                break
        return Timing(statistics.median(samples), reps * len(samples), len(samples)), result

    def pair(self, fa: Callable, fb: Callable, *args):
        """Times fa(*args) and fb(*args) with their samples interleaved, so
        that a change in machine load hits both alike. Returns
        (timing_a, result_a, timing_b, result_b)."""
        clock = time.perf_counter
        fns = (fa, fb)
        results, reps = [], []
        for fn in fns:
            t0 = clock()
            results.append(fn(*args))
            warm = clock() - t0
            reps.append(1 if warm >= self.min_sample else
                        min(1_000_000, math.ceil(self.min_sample / max(warm, 1e-7))))
        samples = ([], [])
        start = clock()
        while True:
            for i, fn in enumerate(fns):
                t0 = clock()
                for _ in range(reps[i]):
                    fn(*args)
                samples[i].append((clock() - t0) / reps[i])
            n = len(samples[0])
            if n >= self.max_samples or (n >= 3 and clock() - start >= 2 * self.budget):
                break
            if n >= 1 and clock() - start >= 6 * self.budget:  # calls too slow for three rounds
                break
        ta, tb = (Timing(statistics.median(s), r * len(s), len(s)) for s, r in zip(samples, reps))
        return ta, results[0], tb, results[1]


def rotate(calls: list[Callable[[], object]], budget: float, max_rounds: int):
    """Times a list of calls made in turn: each round makes every call once,
    in order, so that consecutive calls of one routine work on different
    inputs, as they do for a program that handles many files (timing one
    small input over and over lets the branch predictor learn it).

    A warm-up round comes first; its results are returned, None for a call
    that raised (with the exception beside it), and a call that raised, in
    the warm-up or later, is left out of the timed rounds. Rounds are then timed until `budget`
    seconds per call have passed, at least three when they fit twice the
    budget and at most `max_rounds`. Returns (timings, results, errors), one
    Timing per call: the median of its rounds."""
    clock = time.perf_counter
    results: list[object] = []
    errors: list[Exception | None] = []
    t0 = clock()
    for call in calls:
        try:
            results.append(call())
            errors.append(None)
        except Exception as exc:  # reported by the caller
            results.append(None)
            errors.append(exc)
    warm = clock() - t0
    live = [i for i, e in enumerate(errors) if e is None]
    total = budget * max(1, len(live))
    min_rounds = 3 if 3 * warm <= 2 * total else 1
    samples: list[list[float]] = [[] for _ in calls]
    start = clock()
    while live:
        for i in list(live):
            t0 = clock()
            try:
                calls[i]()
            except Exception as exc:  # a call that fails later is dropped as well
                errors[i], results[i] = exc, None
                live.remove(i)
                samples[i].clear()
                continue
            samples[i].append(clock() - t0)
        if not live:
            break
        rounds = len(samples[live[0]])
        if rounds >= max_rounds or (rounds >= min_rounds and clock() - start >= total):
            break
    timings = [Timing(statistics.median(s), len(s), len(s)) if s else None for s in samples]
    return timings, results, errors


def mbps(nbytes: int, seconds: float) -> float:
    return nbytes / seconds / MB if seconds > 0 else float("inf")


# --------------------------------------------------------------------------
# Codecs
# --------------------------------------------------------------------------

@dataclass
class Codec:
    key: str        # short identifier, e.g. "zstd-3"
    family: str     # "rux", "zlib", ...
    label: str      # printed name
    compress: Callable[[bytes], bytes]
    decompress: Callable[[bytes], bytes]


def build_codecs(rux, wanted: list[str] | None) -> tuple[list[Codec], list[str]]:
    codecs: list[Codec] = []
    notes: list[str] = []

    codecs.append(Codec("rux-1", "rux", "rux L1", lambda d: rux.compress(d, 1), rux.decompress))
    codecs.append(Codec("rux-9", "rux", "rux L9", lambda d: rux.compress(d, 9), rux.decompress))
    for level in (1, 6, 9):
        codecs.append(Codec(f"zlib-{level}", "zlib", f"zlib {level}",
                            lambda d, lv=level: zlib.compress(d, lv), zlib.decompress))
    try:
        import lz4.block as lz4b
        codecs.append(Codec("lz4", "lz4", "lz4 default", lambda d: lz4b.compress(d), lz4b.decompress))
        for level in (9, 12):
            codecs.append(Codec(
                f"lz4hc-{level}", "lz4", f"lz4 HC {level}",
                lambda d, lv=level: lz4b.compress(d, mode="high_compression", compression=lv),
                lz4b.decompress))
    except ImportError:
        notes.append("lz4 not installed: lz4 codecs skipped (figures relative to lz4 unavailable)")
    try:
        import zstandard as zstd
        dctx = zstd.ZstdDecompressor()
        for level in (1, 3, 19):
            cctx = zstd.ZstdCompressor(level=level)
            codecs.append(Codec(f"zstd-{level}", "zstd", f"zstd {level}", cctx.compress, dctx.decompress))
    except ImportError:
        notes.append("zstandard not installed: zstd codecs skipped")
    try:
        import snappy
        codecs.append(Codec("snappy", "snappy", "snappy", snappy.compress, snappy.uncompress))
    except ImportError:
        notes.append("python-snappy not installed: snappy skipped")

    if wanted:
        keep = [c for c in codecs if any(fnmatch.fnmatch(c.key, w) or c.family == w for w in wanted)]
        # rux L1 and lz4 default anchor the relative figures; keep them if present.
        for anchor in ("rux-1", "lz4"):
            if not any(c.key == anchor for c in keep):
                keep += [c for c in codecs if c.key == anchor]
        codecs = [c for c in codecs if c in keep]
    return codecs, notes


# --------------------------------------------------------------------------
# Corpus
# --------------------------------------------------------------------------

@dataclass
class Entry:
    name: str
    load: Callable[[], bytes]
    size: int | None = None


def corpus_entries(root: Path) -> list[Entry]:
    entries: list[Entry] = []
    canterbury = root / "canterbury"
    if canterbury.is_dir():
        for p in sorted(canterbury.iterdir()):
            if p.is_file() and p.name not in ("SHA1SUM", "README.md"):
                entries.append(Entry(f"canterbury/{p.name}", p.read_bytes, p.stat().st_size))
    large = root / "large"
    if large.is_dir():
        for p in sorted(large.glob("*.txt")):
            entries.append(Entry(f"large/{p.name}", p.read_bytes, p.stat().st_size))
    silesia = root / "silesia"
    if silesia.is_dir():
        for p in sorted(silesia.glob("*.zip")):
            def load(p=p):
                with zipfile.ZipFile(p) as z:
                    return z.read(p.stem)
            try:
                with zipfile.ZipFile(p) as z:
                    size = z.getinfo(p.stem).file_size
            except (KeyError, zipfile.BadZipFile):
                continue
            entries.append(Entry(f"silesia/{p.stem}", load, size))
    return entries


def builtin_entries() -> list[Entry]:
    return [Entry(name, load, size) for name, load, size in builtin_corpus.members(REPO)]


def resolve_corpus(args) -> None:
    """Sets args.corpus_entries (every corpus file, before --files and --quick;
    with --no-corpus they serve only as text samples) and args.quick_files.
    An explicit --corpus that is not a folder is an error; without one, the
    shared corpus is used when present and the built-in corpus otherwise."""
    folder = None if args.builtin_corpus else args.corpus
    if folder is not None and not folder.is_dir():
        print(f"error: corpus folder {folder} not found", file=sys.stderr)
        sys.exit(2)
    if folder is None and not args.builtin_corpus and DEFAULT_CORPUS.is_dir():
        folder = DEFAULT_CORPUS
    use = " (for text samples only)" if args.no_corpus else ""
    args.corpus_folder = folder
    if folder is not None:
        args.corpus_entries, args.quick_files = corpus_entries(folder), QUICK_FILES
        print(f"corpus: {folder}{use}")
        return
    reason = "requested" if args.builtin_corpus else f"corpus folder {DEFAULT_CORPUS} not found"
    args.corpus_entries, args.quick_files = builtin_entries(), builtin_corpus.QUICK_MEMBERS
    print(f"corpus: {builtin_corpus.DESCRIPTION} ({reason}), Python {platform.python_version()}, "
          f"{len(args.corpus_entries)} files{use}")


def select_entries(args) -> list[Entry]:
    entries: list[Entry] = []
    if not args.no_corpus:
        entries = list(args.corpus_entries)
        if entries:
            patterns = args.files or (args.quick_files if args.quick else None)
            if patterns:
                entries = [e for e in entries
                           if any(fnmatch.fnmatch(e.name, pat) or fnmatch.fnmatch(e.name.split("/", 1)[1], pat)
                                  for pat in patterns)]
    for path in args.paths:
        p = Path(path)
        if not p.is_file():
            print(f"error: {path} is not a readable file", file=sys.stderr)
            sys.exit(2)
        entries.append(Entry(p.name, p.read_bytes, p.stat().st_size))
    return entries


def text_sample(entries: list[Entry], size: int) -> bytes:
    """Ordinary English text of `size` bytes, from the corpus when possible."""
    for want in ("large/bible.txt", "canterbury/lcet10.txt", "canterbury/alice29.txt",
                 "canterbury/plrabn12.txt", "large/world192.txt", *builtin_corpus.TEXT_MEMBERS):
        for e in entries:
            if e.name == want:
                data = e.load()
                return (data * (size // len(data) + 1))[:size]
    for e in entries:
        if e.name.endswith(".txt"):
            data = e.load()
            return (data * (size // len(data) + 1))[:size]
    rng = random.Random(7)
    words = [bytes(rng.choice(b"etaoinshrdlucmfwyp") for _ in range(rng.randint(1, 9))) for _ in range(3000)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + (b". " if rng.random() < 0.07 else b" ")
    return bytes(out[:size])


def all_corpus_text(args) -> list[Entry]:
    """Corpus entries for text samples even when the measured set is restricted."""
    return list(args.corpus_entries)


# --------------------------------------------------------------------------
# Output helpers
# --------------------------------------------------------------------------

def fmt_speed(x: float | None) -> str:
    if x is None:
        return "-"
    if x >= 100:
        return f"{x:.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def fmt_rel(x: float | None) -> str:
    return "-" if x is None else f"{x:.2f}x"


def print_table(headers: list[str], rows: list[list[str]], indent: str = "  "):
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]
    def line(cells):
        return indent + "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))
    print(line(headers))
    print(indent + "  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))


def median_or_none(values):
    values = [v for v in values if v is not None and math.isfinite(v)]
    return statistics.median(values) if values else None


def section(title: str):
    print()
    print(f"== {title} " + "=" * max(0, 72 - len(title)))


# --------------------------------------------------------------------------
# Sections
# --------------------------------------------------------------------------

@dataclass
class Report:
    failures: list[str] = field(default_factory=list)
    data: dict = field(default_factory=dict)

    def fail(self, what: str):
        self.failures.append(what)
        print(f"  ** {what}")


def bench_corpus(rux, codecs: list[Codec], entries: list[Entry], timer: Timer, report: Report):
    """Ratio and compress/decompress throughput per file and codec, plus rux
    optimize against rux decompress of the same stream. Every file is held
    in memory; each codec then compresses all of them in turn, round after
    round (see rotate), and likewise decompresses its streams."""
    section("Corpus: ratio and throughput per file (MB/s of uncompressed data)")
    print("  ratio = original / compressed; 'vs lz4' = throughput over lz4 default on the same file")
    print(f"  each round compresses (or decompresses) every file once in turn; the figure is the median of "
          f"up to {timer.max_rounds} rounds")
    datas = [entry.load() for entry in entries]
    results: dict[str, dict[str, dict]] = {entry.name: {} for entry in entries}
    print("  measuring:", end="", flush=True)
    for codec in codecs:
        print(f" {codec.label},", end="", flush=True)
        ctimes, comps, cerrs = rotate([lambda d=d: codec.compress(d) for d in datas], timer.budget, timer.max_rounds)
        ok = [i for i, e in enumerate(cerrs) if e is None]
        for i, e in enumerate(cerrs):
            if e is not None:
                report.fail(f"{codec.label} on {entries[i].name}: {type(e).__name__}: {e}")
        dtimes, backs, derrs = rotate([lambda c=comps[i]: codec.decompress(c) for i in ok], timer.budget,
                                      timer.max_rounds)
        opt_pairs = {}
        if codec.family == "rux":
            # Each stream's optimize timed alongside a second decompress of it.
            pair_calls = []
            for i in ok:
                pair_calls += [lambda c=comps[i]: rux.optimize(c), lambda c=comps[i]: rux.decompress(c)]
            ptimes, presults, perrs = rotate(pair_calls, timer.budget, timer.max_rounds)
            for k, i in enumerate(ok):
                opt_pairs[i] = (ptimes[2 * k], presults[2 * k], perrs[2 * k], ptimes[2 * k + 1])
        for k, i in enumerate(ok):
            name, data, comp = entries[i].name, datas[i], comps[i]
            if derrs[k] is not None:
                report.fail(f"{codec.label} on {name}: {type(derrs[k]).__name__}: {derrs[k]}")
                continue
            if backs[k] != data:
                report.fail(f"{codec.label} on {name}: round trip returned different data")
                continue
            n = len(data)
            ct, dt = ctimes[i], dtimes[k]
            rec = {"csize": len(comp), "ratio": n / max(1, len(comp)),
                   "c_s": ct.seconds, "d_s": dt.seconds,
                   "c_mbps": mbps(n, ct.seconds), "d_mbps": mbps(n, dt.seconds),
                   "c_calls": ct.calls, "d_calls": dt.calls}
            if i in opt_pairs:
                ot, opt, oerr, dt2 = opt_pairs[i]
                if oerr is not None:
                    report.fail(f"optimize of {codec.label} stream on {name}: {type(oerr).__name__}: {oerr}")
                elif len(opt) != len(comp) or rux.decompress(opt) != data:
                    report.fail(f"optimize of {codec.label} stream on {name}: wrong result")
                else:
                    rec["o_s"] = ot.seconds
                    rec["o_mbps"] = mbps(n, ot.seconds)
                    rec["o_vs_d"] = dt2.seconds / ot.seconds
                    rec["o_changed"] = opt != comp
            results[name][codec.key] = rec
        del comps, backs
    print(" done")
    per_file = {}
    for entry, data in zip(entries, datas):
        n = len(data)
        res = results[entry.name]
        print()
        print(f"  {entry.name}  ({n} bytes)")
        base = res.get("lz4")
        rows = []
        for codec in codecs:
            r = res.get(codec.key)
            if r is None:
                continue
            if base:
                r["c_vs_lz4"] = r["c_mbps"] / base["c_mbps"]
                r["d_vs_lz4"] = r["d_mbps"] / base["d_mbps"]
            rows.append([codec.label, f"{r['ratio']:.3f}", fmt_speed(r["c_mbps"]), fmt_speed(r["d_mbps"]),
                         fmt_rel(r.get("c_vs_lz4")), fmt_rel(r.get("d_vs_lz4")),
                         fmt_speed(r.get("o_mbps")) if "o_mbps" in r else ""])
        print_table(["codec", "ratio", "comp", "decomp", "comp vs lz4", "decomp vs lz4", "optimize"], rows, "    ")
        per_file[entry.name] = {"size": n, "codecs": res}
    del datas
    report.data["files"] = per_file

    # Totals over all files: ratio of the summed sizes, throughput of the
    # summed median times; the relative columns are medians over files.
    section("Corpus totals (all files above)")
    agg = {}
    rows = []
    for codec in codecs:
        recs = [f["codecs"][codec.key] for f in per_file.values() if codec.key in f["codecs"]]
        if not recs:
            continue
        sizes = [f["size"] for f in per_file.values() if codec.key in f["codecs"]]
        total = sum(sizes)
        a = {"files": len(recs), "bytes": total,
             "ratio": total / max(1, sum(r["csize"] for r in recs)),
             "c_mbps": mbps(total, sum(r["c_s"] for r in recs)),
             "d_mbps": mbps(total, sum(r["d_s"] for r in recs)),
             "c_vs_lz4_median": median_or_none(r.get("c_vs_lz4") for r in recs),
             "d_vs_lz4_median": median_or_none(r.get("d_vs_lz4") for r in recs)}
        if all("o_s" in r for r in recs):
            a["o_mbps"] = mbps(total, sum(r["o_s"] for r in recs))
        agg[codec.key] = a
        rows.append([codec.label, f"{a['ratio']:.3f}", fmt_speed(a["c_mbps"]), fmt_speed(a["d_mbps"]),
                     fmt_rel(a["c_vs_lz4_median"]), fmt_rel(a["d_vs_lz4_median"]),
                     fmt_speed(a.get("o_mbps")) if "o_mbps" in a else ""])
    print_table(["codec", "ratio", "comp MB/s", "decomp MB/s", "comp vs lz4*", "decomp vs lz4*", "optimize"], rows)
    print("  * median over files")
    report.data["totals"] = {k: dict(v, label=next(c.label for c in codecs if c.key == k)) for k, v in agg.items()}

    rows = []
    opt = {}
    for key, label in (("rux-1", "rux L1 stream"), ("rux-9", "rux L9 stream")):
        recs = [f["codecs"][key] for f in per_file.values() if key in f["codecs"] and "o_s" in f["codecs"][key]]
        if not recs:
            continue
        rel = median_or_none(r["o_vs_d"] for r in recs)
        changed = sum(1 for r in recs if r.get("o_changed"))
        opt[key] = {"optimize_vs_decompress_median": rel, "files_changed": changed, "files": len(recs)}
        rows.append([label, fmt_speed(agg[key]["o_mbps"]), fmt_speed(agg[key]["d_mbps"]), fmt_rel(rel),
                     f"{changed}/{len(recs)}"])
    if rows:
        print()
        print("  rux optimize against rux decompress of the same stream")
        print_table(["stream", "optimize MB/s", "decompress MB/s", "optimize/decompress*", "streams changed"], rows)
        print("  * median over files of optimize against a decompress of the same stream timed alongside it")
    report.data["optimize"] = opt


def bench_checksums(rux, sizes: list[int], timer: Timer, report: Report):
    section("Checksums: rux against zlib (MB/s)")
    rng = random.Random(11)
    rows = []
    out = []
    for size in sizes:
        data = rng.randbytes(size)
        for name, ours, theirs in (("adler32", rux.adler32, zlib.adler32), ("crc32", rux.crc32, zlib.crc32)):
            try:
                t1, v1, t2, v2 = timer.pair(ours, theirs, data)
            except Exception as exc:
                report.fail(f"rux.{name}: {type(exc).__name__}: {exc}")
                continue
            if (v1 & 0xFFFFFFFF) != v2:
                report.fail(f"rux.{name} over {size} bytes: {v1 & 0xFFFFFFFF:#010x}, zlib {v2:#010x}")
            a, b = mbps(size, t1.seconds), mbps(size, t2.seconds)
            out.append({"name": name, "size": size, "rux_mbps": a, "zlib_mbps": b, "ratio": a / b})
            rows.append([name, f"{size // MiB} MiB", fmt_speed(a), fmt_speed(b), fmt_rel(a / b)])
    print_table(["checksum", "size", "rux", "zlib", "rux/zlib"], rows)
    report.data["checksums"] = out


def bench_small(rux, text: bytes, timer: Timer, report: Report, quick: bool):
    try:
        import lz4.block as lz4b
    except ImportError:
        lz4b = None
    if lz4b is None:
        section("Small buffers: calls per second, rux L1 (lz4 not installed: no lz4 block API beside it)")
    else:
        section("Small buffers: calls per second, rux L1 against the lz4 block API")
    rng = random.Random(5)
    out = []
    rows = []
    for size, count in ((100, 1000 if quick else 4000), (4096, 200 if quick else 800)):
        bufs = [text[o:o + size] for o in (rng.randrange(0, len(text) - size) for _ in range(count))]
        try:
            ours_c = [rux.compress(b, 1) for b in bufs]
        except Exception as exc:
            report.fail(f"rux.compress of small buffers: {type(exc).__name__}: {exc}")
            return
        theirs_c = [lz4b.compress(b) for b in bufs] if lz4b else None
        cases = (
            ("compress", lambda: [rux.compress(b, 1) for b in bufs],
             lz4b and (lambda: [lz4b.compress(b) for b in bufs])),
            ("decompress", lambda: [rux.decompress(c) for c in ours_c],
             lz4b and (lambda: [lz4b.decompress(c) for c in theirs_c])),
        )
        for op, ours, theirs in cases:
            if theirs:
                t1, r1, t2, _ = timer.pair(ours, theirs)
            else:
                t1, r1 = timer.run(ours)
                t2 = None
            if op == "decompress" and r1 != bufs:
                report.fail(f"rux small-buffer round trip ({size} bytes) returned different data")
            a = count / t1.seconds
            b = count / t2.seconds if t2 else None
            rux_ratio = sum(map(len, bufs)) / sum(map(len, ours_c))
            lz4_ratio = sum(map(len, bufs)) / sum(map(len, theirs_c)) if theirs_c else None
            rec = {"size": size, "op": op, "rux_calls_per_s": a, "rux_ratio": rux_ratio}
            if b is not None:
                rec.update({"lz4_calls_per_s": b, "ratio": a / b, "lz4_ratio": lz4_ratio})
            out.append(rec)
            rows.append([f"{size} B", op, f"{a:,.0f}", "-" if b is None else f"{b:,.0f}",
                         fmt_rel(None if b is None else a / b), f"{rux_ratio:.2f}",
                         "-" if lz4_ratio is None else f"{lz4_ratio:.2f}"])
    print_table(["buffer", "operation", "rux calls/s", "lz4 calls/s", "rux/lz4", "rux ratio", "lz4 ratio"], rows)
    report.data["small"] = out


def run_threads(fn: Callable, bufs: list[bytes], nthreads: int, reps: int) -> float:
    """Wall time for nthreads threads, each calling fn on its own buffer reps times."""
    barrier = threading.Barrier(nthreads + 1)
    errors = []

    def worker(buf):
        barrier.wait()
        try:
            for _ in range(reps):
                fn(buf)
        except Exception as exc:  # reported by the caller
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(bufs[i],)) for i in range(nthreads)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    if errors:
        raise errors[0]
    return wall


# --------------------------------------------------------------------------
# Machine load: what else runs beside a thread figure
# --------------------------------------------------------------------------

def usable_cpus() -> list[int]:
    try:
        return sorted(os.sched_getaffinity(0))
    except AttributeError:
        return list(range(os.cpu_count() or 1))


def cpu_jiffies(cpus: list[int]) -> tuple[int, int] | None:
    """(busy, total) clock ticks summed over the given CPUs since boot, from
    /proc/stat; None where there is no such file."""
    try:
        with open("/proc/stat") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    want = {f"cpu{c}" for c in cpus}
    busy = total = 0
    for line in lines:
        fields = line.split()
        if fields and fields[0] in want:
            # user nice system idle iowait irq softirq steal (guest time is inside user)
            ticks = [int(x) for x in fields[1:9]]
            idle = ticks[3] + ticks[4]
            total += sum(ticks)
            busy += sum(ticks) - idle
    return busy, total


def free_cores(busy_ticks: int, total_ticks: int, ncpus: int, own_cpu_s: float, wall_s: float) -> float:
    """Cores left free by other processes over an interval: of ncpus CPUs whose
    tick counters advanced by busy_ticks and total_ticks, the share busy,
    less what this process used itself (own_cpu_s of CPU time in wall_s)."""
    if total_ticks <= 0 or wall_s <= 0:
        return float(ncpus)
    busy_cores = ncpus * busy_ticks / total_ticks
    others = max(0.0, busy_cores - own_cpu_s / wall_s)
    return max(0.0, ncpus - others)


def load_note(load: float | None, free: float | None, ncpus: int, needed: int) -> tuple[str, bool]:
    """The load figure printed beside a thread figure, and whether too few
    cores were free for `needed` threads (then it reads "(busy: ...)")."""
    if free is None:
        return ("load unknown" if load is None else f"load {load:.1f}, free cores unknown"), False
    text = f"load {'?' if load is None else f'{load:.1f}'}, {round(free)} of {ncpus} cores free"
    busy = round(free) < needed
    return (f"(busy: {text})" if busy else text), busy


class CoreWatch:
    """The free cores while something runs: start() before it, stop() after."""

    def __init__(self, cpus: list[int]):
        self.cpus = cpus

    def start(self):
        self.ticks = cpu_jiffies(self.cpus)
        self.own = sum(os.times()[:2])
        self.wall = time.perf_counter()

    def stop(self) -> float | None:
        ticks = cpu_jiffies(self.cpus)
        if ticks is None or self.ticks is None:
            return None
        return free_cores(ticks[0] - self.ticks[0], ticks[1] - self.ticks[1], len(self.cpus),
                          sum(os.times()[:2]) - self.own, time.perf_counter() - self.wall)


def wait_for_free_cores(cpus: list[int], needed: int, patience: float) -> float | None:
    """Samples the free cores every quarter second until `needed` are free or
    `patience` seconds have passed; returns the last figure."""
    watch = CoreWatch(cpus)
    deadline = time.perf_counter() + patience
    while True:
        watch.start()
        time.sleep(0.25)
        free = watch.stop()
        if free is None or round(free) >= needed or time.perf_counter() >= deadline:
            return free


def load_average() -> float | None:
    try:
        return os.getloadavg()[0]
    except (OSError, AttributeError):
        return None


def bench_threads(rux, text: bytes, counts: list[int], report: Report, quick: bool):
    section("Threads: independent buffers on N threads against one thread")
    size = 256 * 1024 if quick else MiB
    target = 0.08 if quick else 0.3        # seconds of work per thread and trial
    trials = 3
    patience = 3.0 if quick else 20.0      # seconds to wait for enough free cores
    cpus = usable_cpus()
    bufs = []
    for i in range(max(counts)):
        off = (i * 7919 * 64) % max(1, len(text) - size)
        bufs.append(text[off:off + size])
    ops = [("rux L1 compress", lambda b: rux.compress(b, 1), bufs),
           ("rux L9 compress", lambda b: rux.compress(b, 9), bufs)]
    try:
        ops.append(("rux decompress", rux.decompress, [rux.compress(b, 1) for b in bufs]))
    except Exception as exc:
        report.fail(f"rux.compress for thread inputs: {type(exc).__name__}: {exc}")
    try:
        import lz4.block as lz4b
        ops.append(("lz4 compress (reference)", lz4b.compress, bufs))
        ops.append(("lz4 decompress (reference)", lz4b.decompress, [lz4b.compress(b) for b in bufs]))
    except ImportError:
        print("  lz4 not installed: no lz4 reference rows")
    out = []
    rows = []
    for label, fn, inputs in ops:
        try:
            t0 = time.perf_counter()
            fn(inputs[0])
            one = time.perf_counter() - t0
            reps = max(2, math.ceil(target / max(one, 1e-6)))
            base = None
            for n in counts:
                # Taken when n cores are free (or, after waiting, marked busy).
                # Best of the trials: other load on the machine only ever
                # slows a trial down; the free cores are those of that trial.
                wait_for_free_cores(cpus, n, patience)
                best = None
                watch = CoreWatch(cpus)
                for _ in range(trials):
                    watch.start()
                    wall = run_threads(fn, inputs, n, reps)
                    free = watch.stop()
                    if best is None or wall < best[0]:
                        best = (wall, free, load_average())
                wall, free, load = best
                note, busy = load_note(load, free, len(cpus), n)
                thr = n * reps * size / wall / MB
                if base is None:
                    base = thr
                speedup = thr / base
                out.append({"op": label, "threads": n, "mbps": thr, "speedup": speedup, "efficiency": speedup / n,
                            "load": load, "free_cores": free, "busy": busy, "note": note})
                rows.append([label, str(n), fmt_speed(thr), f"{speedup:.2f}", f"{speedup / n:.2f}", note])
        except Exception as exc:
            report.fail(f"{label} on threads: {type(exc).__name__}: {exc}")
    print(f"  each thread handles its own {size // 1024} KiB buffer; throughput is the sum over threads")
    print(f"  beside each figure: the 1-minute load average and the cores that other processes left free "
          f"during the trial kept, of the {len(cpus)} usable; a figure taken with fewer free cores than "
          f"threads (after waiting up to {patience:g} s for them) is marked busy")
    print_table(["operation", "threads", "MB/s", "speedup", "efficiency", "machine"], rows)
    report.data["threads"] = out


# --------------------------------------------------------------------------
# Inputs larger than the last-level cache
# --------------------------------------------------------------------------

def parse_cache_size(text: str) -> int | None:
    """Bytes of a cache size as sysfs or lscpu write it: '32768K', '1M',
    '32 MiB'."""
    t = text.strip().split("(")[0].strip().replace(" ", "")
    units = {"": 1, "B": 1, "K": 1 << 10, "KB": 1 << 10, "KIB": 1 << 10, "M": 1 << 20, "MB": 1 << 20,
             "MIB": 1 << 20, "G": 1 << 30, "GB": 1 << 30, "GIB": 1 << 30}
    digits = len(t) - len(t.lstrip("0123456789."))
    if digits == 0 or t[digits:].upper() not in units:
        return None
    return int(float(t[:digits]) * units[t[digits:].upper()])


def last_level_cache() -> tuple[int, str] | None:
    """(bytes, where from) of the last-level cache that the first CPU sees:
    the highest data or unified level under
    /sys/devices/system/cpu/cpu0/cache, else lscpu's figure per instance."""
    best = None
    for index in sorted(Path("/sys/devices/system/cpu/cpu0/cache").glob("index*")):
        try:
            level = int((index / "level").read_text())
            kind = (index / "type").read_text().strip()
            size = parse_cache_size((index / "size").read_text())
        except (OSError, ValueError):
            continue
        if kind != "Instruction" and size and (best is None or level > best[0]):
            best = (level, size)
    if best:
        return best[1], f"L{best[0]} of cpu0, /sys/devices/system/cpu/cpu0/cache"
    try:
        import subprocess
        text = subprocess.run(["lscpu"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    for level in ("L3", "L2"):
        for line in text.splitlines():
            if line.startswith(f"{level} cache:"):
                value = line.split(":", 1)[1]
                size = parse_cache_size(value)
                instances = 1
                if "(" in value:
                    try:
                        instances = max(1, int(value.split("(")[1].split()[0]))
                    except (IndexError, ValueError):
                        pass
                if size:
                    return size // instances, f"{level} per instance, lscpu"
    return None


def large_input(entries: list[Entry], size: int) -> tuple[bytes, str]:
    """`size` bytes of corpus files laid end to end, in corpus order, and a
    description; the files are repeated only when all of them together are
    shorter."""
    parts, total, used, passes = [], 0, 0, 0
    while total < size and entries:
        passes += 1
        for e in entries:
            data = e.load()
            parts.append(data)
            total += len(data)
            used += passes == 1
            if total >= size:
                break
    if not parts:
        return b"", "no corpus files"
    how = f"{used} corpus files end to end" + (f", repeated ({passes} passes)" if passes > 1 else "")
    return b"".join(parts)[:size], how


def bench_large(rux, codecs: list[Codec], entries: list[Entry], size: int | None, timer: Timer,
                report: Report, quick: bool):
    """Compress and decompress of one input larger than the last-level cache,
    where the data streams from memory rather than from cache; each codec is
    timed side by side with lz4's default mode when lz4 is there."""
    llc = last_level_cache()
    if size is None:
        size = 2 * llc[0] if llc else 64 * MiB
    llc_text = f"{llc[0] / MiB:g} MiB ({llc[1]})" if llc else "unknown (64 MiB assumed)"
    section("Inputs larger than the last-level cache")
    data, how = large_input(entries, size)
    if not data:
        print("  no corpus files to build the input from: section skipped")
        return
    print(f"  last-level cache: {llc_text}; input: {len(data)} bytes, {how}")
    wanted = ("rux-1", "lz4", "zstd-1", "snappy") if quick else ("rux-1", "rux-9", "lz4", "lz4hc-12", "zstd-1", "snappy")
    chosen = [c for c in codecs if c.key in wanted]
    lz4 = next((c for c in codecs if c.key == "lz4"), None)
    n = len(data)
    rows, out = [], {}
    for codec in chosen:
        try:
            if lz4 is not None and codec is not lz4:
                ct, comp, lt, lcomp = timer.pair(codec.compress, lz4.compress, data)
                dt, back, ldt, _ = timer.pair(lambda c=comp: codec.decompress(c), lambda c=lcomp: lz4.decompress(c))
            else:
                ct, comp = timer.run(codec.compress, data)
                dt, back = timer.run(codec.decompress, comp)
                lt, ldt = (ct, dt) if codec is lz4 else (None, None)
        except Exception as exc:
            report.fail(f"{codec.label} on the large input: {type(exc).__name__}: {exc}")
            continue
        if back != data:
            report.fail(f"{codec.label} on the large input: round trip returned different data")
            continue
        rec = {"ratio": n / len(comp), "c_mbps": mbps(n, ct.seconds), "d_mbps": mbps(n, dt.seconds)}
        if lt is not None:
            rec["c_vs_lz4"] = lt.seconds / ct.seconds
            rec["d_vs_lz4"] = ldt.seconds / dt.seconds
        out[codec.key] = rec
        rows.append([codec.label, f"{rec['ratio']:.3f}", fmt_speed(rec["c_mbps"]), fmt_speed(rec["d_mbps"]),
                     fmt_rel(rec.get("c_vs_lz4")), fmt_rel(rec.get("d_vs_lz4"))])
    if not out:
        return
    print_table(["codec", "ratio", "comp MB/s", "decomp MB/s", "comp vs lz4", "decomp vs lz4"], rows)
    if lz4 is None:
        print("  lz4 not installed: no relative figures")
    report.data["large"] = {"size": n, "input": how, "llc_bytes": llc[0] if llc else None,
                            "llc_source": llc[1] if llc else None, "codecs": out}


def hash_collision_data(size: int, nbuckets: int = 128, seed: int = 3) -> bytes | None:
    """Bytes whose 3-byte prefixes all fall into a few buckets of the best
    encoder's chain hash while their 2-byte prefixes vary.

    The chain hash of bytes b0 b1 b2 depends only on k = b0<<10 ^ b1<<5 ^ b2.
    Take the `nbuckets` buckets that the most k values reach and the graph
    whose nodes are byte pairs, with an edge (b0, b1) -> (b1, b2) whenever
    the triple b0 b1 b2 hashes into one of them; prune nodes without a way
    on and walk the rest at random. Every position then lands in one of
    those buckets, so each search walks a chain of some 49151 / nbuckets
    candidates, nearly all of which differ in their first bytes. With 128
    buckets some 27000 distinct pairs remain, so the data is not merely
    repetitive (fewer buckets leave only a short cycle of pairs).
    """
    try:
        import numpy as np
    except ImportError:
        return None
    kv = np.arange(1 << 18, dtype=np.int64)
    bucket_of_k = ((kv * 40799) >> 5) & 16383
    crowd = np.bincount(bucket_of_k, minlength=16384)
    pair = np.arange(65536, dtype=np.int32)
    k = ((pair >> 8) << 10 ^ (pair & 255) << 5)[:, None] ^ np.arange(256, dtype=np.int32)[None, :]
    while nbuckets <= 16384:
        chosen = np.zeros(16384, dtype=bool)
        chosen[np.argsort(crowd, kind="stable")[-nbuckets:]] = True
        src, b2 = np.nonzero(chosen[bucket_of_k][k])   # [pair, b2] in a chosen bucket
        dst = ((src & 255) << 8) | b2
        alive = np.ones(65536, dtype=bool)
        while True:
            keep = alive[src] & alive[dst]
            now = alive & (np.bincount(src[keep], minlength=65536) > 0)
            if now.sum() == alive.sum():
                break
            alive = now
        if alive.sum() >= 256:
            break
        nbuckets *= 2
    else:
        return None
    keep = alive[src] & alive[dst]
    succ: dict[int, list[int]] = {}
    for a, c in zip(src[keep].tolist(), b2[keep].tolist()):
        succ.setdefault(a, []).append(c)
    rng = random.Random(seed)
    node = rng.choice(sorted(succ))
    out = bytearray([node >> 8, node & 255])
    while len(out) < size:
        c = rng.choice(succ[node])
        out.append(c)
        node = ((node & 255) << 8) | c
    return bytes(out)


def bench_hostile(rux, text: bytes, size: int, timer: Timer, report: Report, quick: bool):
    section("Hostile inputs for the best encoder (rux L9) against ordinary text")
    rng = random.Random(13)

    def periodic(p):
        pat = rng.randbytes(p)
        return (pat * (size // p + 1))[:size]

    def alphabet(letters: bytes):
        return bytes(rng.choice(letters) for _ in range(size))

    inputs = [("ordinary text", text[:size]), ("run of one byte", b"\x41" * size)]
    periods = (2, 3, 4, 8, 16) if quick else range(2, 17)
    inputs += [(f"period {p}", periodic(p)) for p in periods]
    inputs += [(f"period {p}", periodic(p)) for p in ((2053,) if quick else (2049, 2053, 2100, 16411))]
    inputs += [("random over 2 letters", alphabet(b"ab")), ("random over 4 letters", alphabet(b"acgt"))]
    if not quick:
        inputs.append(("random over 16 letters", alphabet(b"abcdefghijklmnop")))
    for nbuckets in ((128,) if quick else (128, 256)):
        coll = hash_collision_data(size, nbuckets)
        if coll is None:
            print("  numpy not installed: hash-collision input skipped")
            break
        inputs.append((f"crowded hash buckets ({nbuckets})", coll))
    inputs.append(("random bytes", rng.randbytes(size)))

    peer = None
    try:
        import zstandard
        peer = ("zstd 19", zstandard.ZstdCompressor(level=19).compress)
    except ImportError:
        peer = ("zlib 9", lambda d: zlib.compress(d, 9))

    print(f"  inputs of {size // 1024} KiB; 'vs text' = rux L9 throughput over its throughput on ordinary text")
    rows = []
    out = []
    base = None
    for name, data in inputs:
        try:
            t9, c9 = timer.run(rux.compress, data, 9)
            t1, _ = timer.run(rux.compress, data, 1)
            if rux.decompress(c9) != data:
                report.fail(f"rux L9 round trip on hostile input '{name}' returned different data")
        except Exception as exc:
            report.fail(f"rux on hostile input '{name}': {type(exc).__name__}: {exc}")
            continue
        tp, _ = timer.run(peer[1], data)
        s9, s1, sp = mbps(size, t9.seconds), mbps(size, t1.seconds), mbps(size, tp.seconds)
        if base is None:
            base = s9
        out.append({"input": name, "size": size, "rux9_mbps": s9, "rux9_ratio": size / len(c9),
                    "vs_text": s9 / base, "rux1_mbps": s1, "peer": peer[0], "peer_mbps": sp})
        rows.append([name, fmt_speed(s9), f"{size / len(c9):.1f}", fmt_rel(s9 / base), fmt_speed(s1), fmt_speed(sp)])
    print_table(["input", "rux L9 MB/s", "L9 ratio", "vs text", "rux L1 MB/s", f"{peer[0]} MB/s"], rows)
    if out:
        worst = min(out, key=lambda r: r["rux9_mbps"])
        print(f"  slowest: {worst['input']} at {fmt_speed(worst['rux9_mbps'])} MB/s ({fmt_rel(worst['vs_text'])} of text)")
    report.data["hostile"] = out


# --------------------------------------------------------------------------
# Summary
# --------------------------------------------------------------------------

def bench_level9(rux, entries: list[Entry], timer: Timer, report: Report):
    """rux L9 compress against lz4 HC 12 per file: each round compresses every
    file once in turn with both, so that a change in machine load hits both
    alike. Without lz4, rux L9 is measured alone."""
    try:
        import lz4.block as lz4b
    except ImportError:
        lz4b = None
    if lz4b is None:
        section("Level 9: rux L9 compress (lz4 not installed: no lz4 HC 12 to time it against)")
    else:
        section("Level 9: rux L9 compress against lz4 HC 12, timed side by side")
    datas = [entry.load() for entry in entries]
    calls = []
    for d in datas:
        calls.append(lambda d=d: rux.compress(d, 9))
        if lz4b is not None:
            calls.append(lambda d=d: lz4b.compress(d, mode="high_compression", compression=12))
    step = 1 if lz4b is None else 2
    timings, results, errors = rotate(calls, timer.budget, timer.max_rounds)
    rows, out = [], []
    for k, (entry, data) in enumerate(zip(entries, datas)):
        i = step * k
        failed = [e for e in errors[i:i + step] if e is not None]
        if failed:
            report.fail(f"level 9 on {entry.name}: {type(failed[0]).__name__}: {failed[0]}")
            continue
        ours = results[i]
        if rux.decompress(ours) != data:
            report.fail(f"rux L9 round trip on {entry.name} returned different data")
            continue
        n = len(data)
        rec = {"file": entry.name, "size": n, "rux9_ratio": n / len(ours), "rux9_mbps": mbps(n, timings[i].seconds)}
        if lz4b is not None:
            theirs, tb = results[i + 1], timings[i + 1]
            rec.update({"lz4hc12_ratio": n / len(theirs), "lz4hc12_mbps": mbps(n, tb.seconds),
                        "speed": tb.seconds / timings[i].seconds})
        out.append(rec)
        rows.append([entry.name, f"{rec['rux9_ratio']:.3f}", f"{rec['lz4hc12_ratio']:.3f}" if lz4b else "-",
                     fmt_speed(rec["rux9_mbps"]), fmt_speed(rec.get("lz4hc12_mbps")), fmt_rel(rec.get("speed"))])
    if not out:
        return
    print_table(["file", "L9 ratio", "HC 12 ratio", "L9 MB/s", "HC 12 MB/s", "L9 speed / HC 12"], rows)
    data = {"files": out}
    if lz4b is not None:
        geomean = math.exp(sum(math.log(r["speed"]) for r in out) / len(out))
        worst = min(out, key=lambda r: r["speed"])
        print(f"  geometric mean {fmt_rel(geomean)}; slowest relative to HC 12: {worst['file']} at "
              f"{fmt_rel(worst['speed'])}")
        data.update({"geomean": geomean, "worst_file": worst["file"], "worst": worst["speed"]})
    report.data["level9"] = data


def summary(report: Report):
    section("Summary: rux against its targets (information only)")
    files = report.data.get("files", {})
    rows = []
    out = []

    def add(name, value, goal, detail="", unknown=False):
        met = None if value is None or unknown else value >= goal
        out.append({"target": name, "value": value, "goal": goal, "met": met, "detail": detail})
        rows.append([name, fmt_rel(value), f">= {goal:.2f}x", "-" if met is None else ("yes" if met else "NO"), detail])

    def per_file(a, am, b, bm):
        vals = []
        for f in files.values():
            c = f["codecs"]
            if a in c and b in c and am in c[a] and bm in c[b]:
                vals.append(c[a][am] / c[b][bm])
        return median_or_none(vals), len(vals)

    def files_detail(n):
        return f"median of {n} files" if n else "not measured"

    v, n = per_file("rux-1", "c_mbps", "lz4", "c_mbps")
    add("rux L1 compress vs lz4 default", v, 1.0, files_detail(n))
    for stream, key in (("L1", "rux-1"), ("L9", "rux-9")):
        for peer, pkey, goal in (("snappy", "snappy", 1.0), ("zstd 1", "zstd-1", 1.0), ("lz4 default", "lz4", 0.6)):
            v, n = per_file(key, "d_mbps", pkey, "d_mbps")
            add(f"rux decompress ({stream} stream) vs {peer} decompress", v, goal, files_detail(n))
    v, n = per_file("rux-9", "c_mbps", "lz4hc-12", "c_mbps")
    add("rux L9 compress vs lz4 HC 12", v, 1.0, files_detail(n))
    l9 = report.data.get("level9")
    if l9 and "geomean" in l9:
        n = len(l9["files"])
        add("rux L9 compress vs lz4 HC 12, side by side", l9["geomean"], 1.0, f"geometric mean of {n} files")
        add("rux L9 compress vs lz4 HC 12, slowest file", l9["worst"], 0.7, l9["worst_file"])
    for stream, key in (("L1", "rux-1"), ("L9", "rux-9")):
        vals = [f["codecs"][key]["o_vs_d"] for f in files.values() if "o_vs_d" in f["codecs"].get(key, {})]
        add(f"rux optimize vs decompress ({stream} stream)", median_or_none(vals), 1.0, files_detail(len(vals)))
    for name in ("adler32", "crc32"):
        vals = [c["ratio"] for c in report.data.get("checksums", []) if c["name"] == name]
        add(f"rux {name} vs zlib", median_or_none(vals), 1.0, f"median of {len(vals)} sizes" if vals else "not measured")
    for s in report.data.get("small", []):
        if "ratio" not in s:
            continue
        label = "100 B" if s["size"] == 100 else f"{s['size'] // 1024} KiB"
        # 4 KiB of text is the stream format's hardest case for decoding.
        goal = 0.5 if (s["size"], s["op"]) == (4096, "decompress") else 0.8
        add(f"{label} {s['op']} calls/s vs lz4 block", s["ratio"], goal)
    for kind, figures in report.data.get("records", {}).items():
        for t in figures["targets"]:
            add(f"{kind} records: {t['target']}", t["value"], 1.0)
        if figures["trained_on"] >= 20000:
            add(f"{kind} records: 1 s / training on {figures['trained_on']:,}", 1 / figures["train_s"]["ours"], 1.0)
    threads = report.data.get("threads", [])
    for t in threads:
        if t["threads"] > 1 and t["op"] in ("rux L1 compress", "rux decompress"):
            # A figure taken while the machine was busy (its own or its
            # one-thread base) says nothing about the target.
            base_busy = any(b["busy"] for b in threads if b["op"] == t["op"] and b["threads"] == 1)
            detail = f"speedup {t['speedup']:.2f} of {t['threads']}; {t['note']}"
            add(f"{t['op']}, {t['threads']} threads: speedup / N", t["efficiency"], 0.8, detail,
                unknown=t["busy"] or base_busy)
    if not rows:
        print("  nothing measured")
        return
    print_table(["target", "measured", "goal", "met", "basis"], rows)
    met = sum(1 for o in out if o["met"])
    known = sum(1 for o in out if o["met"] is not None)
    print(f"  {met} of {known} targets met")
    report.data["summary"] = out


# --------------------------------------------------------------------------
# Plot
# --------------------------------------------------------------------------

def write_plot(path: str, report: Report):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"note: matplotlib not installed; no plot written to {path}")
        return
    totals = report.data.get("totals", {})
    if not totals:
        print("note: no corpus figures; no plot written")
        return
    fig, axes = plt.subplots(1, 2, figsize=(13, 5.5), sharey=True)
    colours = {"rux": "tab:red", "zlib": "tab:blue", "lz4": "tab:green", "zstd": "tab:purple", "snappy": "tab:orange"}
    for ax, key, title in ((axes[0], "c_mbps", "compress"), (axes[1], "d_mbps", "decompress")):
        # Labels alternate above and below their points, in order of speed,
        # so that codecs of similar speed and ratio stay readable.
        ordered = sorted(totals.items(), key=lambda kv: kv[1][key])
        for i, (codec_key, t) in enumerate(ordered):
            family = codec_key.split("-")[0].replace("lz4hc", "lz4")
            ax.scatter(t[key], t["ratio"], color=colours.get(family, "black"),
                       s=70 if family == "rux" else 40, zorder=3)
            ax.annotate(t["label"], (t[key], t["ratio"]), textcoords="offset points",
                        xytext=(5, 5 if i % 2 == 0 else -12), fontsize=8)
        ax.set_xscale("log")
        ax.set_xlabel(f"{title} speed, MB/s (log scale)")
        ax.set_title(f"ratio against {title} speed")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("compression ratio (original / compressed)")
    m = report.data.get("machine", {})
    nfiles = len(report.data.get("files", {}))
    fig.suptitle(f"rux and peers over {nfiles} corpus files; {m.get('cpu', '')}", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot written to {path}")


# --------------------------------------------------------------------------
# Main
# --------------------------------------------------------------------------

def machine_info(rux) -> dict:
    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count() or 1
    info = {"cpu": cpu, "cores": os.cpu_count(), "usable_cores": usable,
            "python": platform.python_version(), "platform": platform.platform(),
            "rux_version": getattr(rux, "__version__", b"?").decode(errors="replace"),
            "rux_library": getattr(rux, "RUX_VERSION_STRING", b"?").decode(errors="replace"),
            "zlib": zlib.ZLIB_RUNTIME_VERSION}
    for mod in ("lz4", "zstandard", "snappy"):
        try:
            info[mod] = __import__(mod).__version__
        except (ImportError, AttributeError):
            pass
    return info


def parse_args(argv=None):
    ap = argparse.ArgumentParser(
        description="Benchmark rux against zlib, lz4, zstandard and snappy on the shared corpus.")
    ap.add_argument("paths", nargs="*", help="extra files to measure beside the corpus")
    ap.add_argument("--corpus", type=Path,
                    help=f"corpus folder (default {DEFAULT_CORPUS} when it exists, else the built-in corpus)")
    ap.add_argument("--builtin-corpus", action="store_true",
                    help="measure the built-in corpus (this interpreter's standard library and this repository's "
                         "files) even when the shared corpus exists")
    ap.add_argument("--no-corpus", action="store_true", help="measure only the files given on the command line")
    ap.add_argument("--files", nargs="+", metavar="PATTERN",
                    help="corpus files to use, as glob patterns on 'group/name' or 'name' (e.g. 'canterbury/*' dickens)")
    ap.add_argument("--quick", action="store_true",
                    help="a few small files, shorter timings and smaller side inputs (under a minute)")
    ap.add_argument("--codecs", nargs="+", metavar="PATTERN",
                    help="codec keys or families to measure (e.g. rux lz4 'zstd-*'); rux-1 and lz4 are always kept")
    ap.add_argument("--sections", default="corpus,level9,large,checksums,small,records,threads,hostile",
                    help="comma-separated sections to run (default: %(default)s)")
    ap.add_argument("--budget", type=float, help="seconds of timed runs per measurement (default 0.25, quick 0.06)")
    ap.add_argument("--max-threads", type=int, default=8, help="largest thread count tried (default 8)")
    ap.add_argument("--large-bytes", type=int, metavar="N",
                    help="size of the input of the large section (default: twice the last-level cache)")
    ap.add_argument("--fresh-pages", action="store_true",
                    help="leave the C allocator's defaults, so large results are mapped afresh on every call")
    ap.add_argument("--plot", metavar="PATH", help="write a PNG chart of ratio against speed")
    ap.add_argument("--json", metavar="PATH", help="write all figures as JSON")
    return ap.parse_args(argv)


# The key of report.data that holds each section's figures.
SECTION_FIGURES = {"corpus": "files", "level9": "level9", "large": "large", "checksums": "checksums", "small": "small",
                   "records": "records", "threads": "threads", "hostile": "hostile"}


def main(argv=None) -> int:
    args = parse_args(argv)
    try:
        rux = import_rux()
    except ImportError as exc:
        print(f"error: cannot import rux ({exc}); build it with -DRUX_BUILD_BENCH=ON and put the build dir "
              "on PYTHONPATH", file=sys.stderr)
        return 2
    sections = {s.strip() for s in args.sections.split(",") if s.strip()}
    unknown = sections - set(SECTION_FIGURES)
    if unknown:
        print(f"error: unknown section(s): {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    budget = args.budget if args.budget is not None else (0.06 if args.quick else 0.25)
    timer = Timer(budget, max_samples=5 if args.quick else 7, min_sample=0.01 if args.quick else 0.02)

    reuse = False if args.fresh_pages else keep_freed_memory()
    report = Report()
    info = machine_info(rux)
    info["allocator"] = "freed memory kept for reuse" if reuse else "system defaults"
    report.data["machine"] = info
    report.data["settings"] = {"quick": args.quick, "budget_s": budget, "sections": sorted(sections)}
    started = time.perf_counter()
    print(f"machine: {info['cpu']}, {info['cores']} cores ({info['usable_cores']} usable), "
          f"Python {info['python']}, {info['platform']}")
    peers = ", ".join(f"{m} {info[m]}" for m in ("zlib", "lz4", "zstandard", "snappy") if m in info)
    print(f"rux {info['rux_version']} (library {info['rux_library']}); peers: {peers}")
    print(f"timing: warm-up, then median of up to {timer.max_samples} samples within {budget:g} s per measurement; "
          f"allocator: {info['allocator']}")

    codecs, notes = build_codecs(rux, args.codecs)
    for note in notes:
        print(f"note: {note}")
    missing = [m for m in ("lz4", "zstandard", "snappy") if m not in info]
    if missing:
        print(f"peers missing: {', '.join(missing)}; rux is measured alone where they would stand beside it "
              "(pip install \".[bench]\" installs them)")

    resolve_corpus(args)
    entries = select_entries(args)
    if args.files and not entries and not args.no_corpus:
        print(f"error: no corpus file matches {' '.join(args.files)}", file=sys.stderr)
        return 2
    text_entries = all_corpus_text(args) or entries
    if "corpus" in sections:
        if entries:
            bench_corpus(rux, codecs, entries, timer, report)
        else:
            print("note: no input files; corpus section skipped")
    if "level9" in sections and entries:
        bench_level9(rux, entries, timer, report)
    if "large" in sections:
        bench_large(rux, codecs, text_entries, args.large_bytes, timer, report, args.quick)
    if "checksums" in sections:
        bench_checksums(rux, [MiB, 16 * MiB] if args.quick else [MiB, 4 * MiB, 16 * MiB, 64 * MiB], timer, report)
    if "small" in sections:
        bench_small(rux, text_sample(text_entries, 2 * MiB), timer, report, args.quick)
    if "records" in sections:
        import bench_small as records  # small records behind a dictionary (bench_small.py)
        report.data["records"] = records.bench_records(rux, args.corpus_folder, budget, timer.max_rounds,
                                                       args.quick, report.failures)
    if "threads" in sections:
        try:
            usable = len(os.sched_getaffinity(0))
        except AttributeError:
            usable = os.cpu_count() or 1
        top = max(1, min(usable, args.max_threads))
        counts = [n for n in (1, 2, 4, 8, 16, 32, 64) if n <= top]
        if counts[-1] != top and top not in counts:
            counts.append(top)
        size = 256 * 1024 if args.quick else MiB
        bench_threads(rux, text_sample(text_entries, max(4 * MiB, (top + 1) * size)), counts, report, args.quick)
    if "hostile" in sections:
        size = 256 * 1024 if args.quick else MiB
        bench_hostile(rux, text_sample(text_entries, size), size, timer, report, args.quick)

    summary(report)
    elapsed = time.perf_counter() - started
    report.data["elapsed_s"] = elapsed
    report.data["failures"] = report.failures
    print()
    print(f"elapsed: {elapsed:.0f} s")

    if args.plot:
        write_plot(args.plot, report)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report.data, f, indent=1, default=str)
        print(f"figures written to {args.json}")
    if report.failures:
        print(f"{len(report.failures)} correctness failure(s):")
        for f in report.failures:
            print(f"  {f}")
        return 1
    # A run is a success only if every section asked for measured something.
    empty = [s for s in sorted(sections) if s in SECTION_FIGURES and not report.data.get(SECTION_FIGURES[s])]
    if empty:
        print(f"error: section(s) {', '.join(empty)} measured nothing", file=sys.stderr)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
