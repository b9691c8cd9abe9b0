#!/usr/bin/env python3
"""Small records behind a preset dictionary: rux against its peers.

Three kinds of records, each split into records to train on and held-out
records to measure:

- events: generated JSON event records of about 80 bytes
  (``{"id":…,"user":…,"event":…,"ts":…,"ok":…,"ms":…}``), 20,000 to train
  on and 10,000 others to measure;
- lines: the lines of 50 to 300 bytes of ``large/bible.txt``;
- speeches: the ``<SPEECH>`` elements of 50 to 300 bytes of the plays in
  ``silesia/xml`` (XML records).

For the two corpus kinds every third record is held out and the others are
trained on. Per kind, a 16 KiB dictionary is trained with
``ruxfile.Dictionary.train`` and one with ``zstandard.train_dictionary``,
each timed (interleaved, median); then every codec below compresses each
held-out record alone and decompresses it again, in rotating rounds (each
round runs every codec once over all the records, compress rounds first,
then decompress rounds), and each figure is the median of its rounds:

- rux level 1 and 9: ``rux.compress`` frames without a dictionary, and
  ``Dictionary.compress``/``decompress`` record frames with ours and with
  Zstandard's dictionary (its bytes used as a plain prefix);
- LZ4 block (python-lz4, with its 4-byte size) without a dictionary, with
  ours and with Zstandard's (``dict=``);
- zlib level 6, raw deflate, with our dictionary (``zdict=``, its last 32 KiB);
- Zstandard level 3 without a dictionary and with its own trained one.

A peer that is not installed leaves its rows out. Every decompressed record
is compared with the original; a difference is reported and makes the exit
status 1. See bench/README.md.

    python bench/bench_small.py [--quick] [--corpus DIR] [--size N] [--json PATH]
"""

from __future__ import annotations

import argparse
import io
import json
import random
import re
import statistics
import sys
import tarfile
import time
import zipfile
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_CORPUS = REPO.parent / "shared" / "corpus"
DICT_SIZE = 16384
EVENTS = ["login", "logout", "view", "click", "purchase", "search", "share", "comment"]
SHORTEST, LONGEST = 50, 300  # bytes of a real record


# --------------------------------------------------------------------------
# Records
# --------------------------------------------------------------------------

@dataclass
class Kind:
    name: str
    source: str
    training: list[bytes]
    held_out: list[bytes]


def event_records(n: int, first: int, seed: int) -> list[bytes]:
    """n JSON event records numbered from `first`, about 80 bytes each."""
    rng = random.Random(seed)
    out = []
    for i in range(first, first + n):
        rec = {"id": 100000 + i, "user": f"u{rng.randrange(5000):04d}", "event": rng.choice(EVENTS),
               "ts": 1700000000 + 7 * i + rng.randrange(7), "ok": rng.random() < 0.9,
               "ms": rng.randrange(1, 900)}
        out.append(json.dumps(rec, separators=(",", ":")).encode())
    return out


def split(records: list[bytes]) -> tuple[list[bytes], list[bytes]]:
    """Every third record held out, the others to train on."""
    return ([r for i, r in enumerate(records) if i % 3 != 2],
            [r for i, r in enumerate(records) if i % 3 == 2])


def sized(records: list[bytes]) -> list[bytes]:
    return [r for r in records if SHORTEST <= len(r) <= LONGEST]


def text_lines(corpus: Path) -> list[bytes] | None:
    path = corpus / "large" / "bible.txt"
    if not path.is_file():
        return None
    return sized(path.read_bytes().split(b"\n"))


def xml_records(corpus: Path) -> list[bytes] | None:
    path = corpus / "silesia" / "xml.zip"
    if not path.is_file():
        return None
    with zipfile.ZipFile(path) as z:
        data = z.read("xml")
    out: list[bytes] = []
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for name in ("play1.xml", "play2.xml", "play3.xml"):
            member = tar.extractfile(name)
            if member is not None:
                out += re.findall(rb"<SPEECH>.*?</SPEECH>", member.read(), re.S)
    return sized(out)


def record_kinds(corpus: Path | None, quick: bool) -> tuple[list[Kind], list[str]]:
    """The kinds measured, and notes on those that could not be."""
    held = 2000 if quick else 10000
    kinds = [Kind("events", "generated JSON", event_records(20000, 0, 1), event_records(held, 20000, 2))]
    notes = []
    for name, source, load in (("lines", "bible.txt lines", text_lines),
                               ("speeches", "xml <SPEECH> elements", xml_records)):
        records = load(corpus) if corpus is not None else None
        if not records:
            where = f"not found under {corpus}" if corpus is not None else "no corpus folder"
            notes.append(f"{name} ({source}) not measured: {where}")
            continue
        training, held_out = split(records)
        kinds.append(Kind(name, source, training, held_out[:held]))
    return kinds, notes


# --------------------------------------------------------------------------
# Codecs
# --------------------------------------------------------------------------

@dataclass
class Row:
    key: str
    codec: str
    dictionary: str  # "none", "ours" or "Zstandard's"
    compress: Callable[[bytes], bytes]
    decompress: Callable[[bytes], bytes]


def peer_modules() -> tuple[dict, list[str]]:
    """The installed peers among lz4 and zstandard, and the names of the missing."""
    found, missing = {}, []
    for name, module in (("lz4", "lz4.block"), ("zstandard", "zstandard")):
        try:
            found[name] = __import__(module, fromlist=["_"])
        except ImportError:
            missing.append(name)
    return found, missing


def train_both(ruxfile, peers: dict, training: list[bytes], size: int, runs: int):
    """Both trainers on the same samples, their runs interleaved: (ours, seconds,
    theirs or None, seconds or None, note)."""
    ours_times, theirs_times = [], []
    ours = theirs = None
    note = ""
    zstd = peers.get("zstandard")
    for _ in range(runs):
        t0 = time.perf_counter()
        ours = ruxfile.Dictionary.train(training, size)
        ours_times.append(time.perf_counter() - t0)
        if zstd is not None and not note:
            t0 = time.perf_counter()
            try:
                theirs = zstd.train_dictionary(size, training)
            except zstd.ZstdError as exc:
                note = f"Zstandard's trainer failed: {exc}"
                theirs = None
                theirs_times.clear()
                continue
            theirs_times.append(time.perf_counter() - t0)
    return (ours, statistics.median(ours_times), theirs,
            statistics.median(theirs_times) if theirs_times else None, note)


def build_rows(rux, ruxfile, peers: dict, ours, theirs) -> list[Row]:
    """Every codec of the table: ours is a ruxfile.Dictionary, theirs a
    Zstandard dictionary or None."""
    ours_bytes = bytes(ours)
    dictionaries = [("ours", ours_bytes)]
    if theirs is not None:
        dictionaries.append(("Zstandard's", theirs.as_bytes()))
    rows = [Row(f"rux-{level}", f"rux level {level}", "none",
                lambda r, level=level: rux.compress(r, level), rux.decompress) for level in (1, 9)]
    for name, data in dictionaries:
        d = ours if name == "ours" else ruxfile.Dictionary(data)
        rows += [Row(f"rux-{level}+{name}", f"rux level {level}", name,
                     lambda r, d=d, level=level: d.compress(r, level), d.decompress) for level in (1, 9)]
    lz4b = peers.get("lz4")
    if lz4b is not None:
        rows.append(Row("lz4", "LZ4 block", "none", lz4b.compress, lz4b.decompress))
        for name, data in dictionaries:
            rows.append(Row(f"lz4+{name}", "LZ4 block", name,
                            lambda r, data=data: lz4b.compress(r, dict=data),
                            lambda c, data=data: lz4b.decompress(c, dict=data)))
    zdict = ours_bytes[-32768:]

    def deflate(r: bytes) -> bytes:
        c = zlib.compressobj(6, zlib.DEFLATED, -15, zdict=zdict)
        return c.compress(r) + c.flush()

    def inflate(c: bytes) -> bytes:
        return zlib.decompressobj(-15, zdict=zdict).decompress(c)

    rows.append(Row("zlib-6+ours", "zlib level 6, raw", "ours", deflate, inflate))
    zstd = peers.get("zstandard")
    if zstd is not None:
        plain_c, plain_d = zstd.ZstdCompressor(level=3), zstd.ZstdDecompressor()
        rows.append(Row("zstd-3", "Zstandard level 3", "none", plain_c.compress, plain_d.decompress))
        if theirs is not None:
            theirs.precompute_compress(level=3)
            own_c, own_d = zstd.ZstdCompressor(level=3, dict_data=theirs), zstd.ZstdDecompressor(dict_data=theirs)
            rows.append(Row("zstd-3+Zstandard's", "Zstandard level 3", "Zstandard's",
                            own_c.compress, own_d.decompress))
    return rows


# --------------------------------------------------------------------------
# Measuring
# --------------------------------------------------------------------------

def ratio_of(figures: dict, a: str, b: str, field: str) -> float | None:
    if a in figures and b in figures and field in figures[a] and field in figures[b]:
        return figures[a][field] / figures[b][field]
    return None


def measure_kind(rux, ruxfile, peers: dict, kind: Kind, size: int, budget: float, max_rounds: int,
                 train_runs: int, failures: list[str]) -> dict:
    from bench import print_table, rotate, section

    records = kind.held_out
    n, nbytes = len(records), sum(map(len, kind.held_out))
    section(f"Small records: {kind.name} ({kind.source}), {n:,} records of {nbytes / n:.0f} bytes on average, "
            f"dictionaries of {size:,} bytes trained on {len(kind.training):,} others")
    ours, ours_s, theirs, theirs_s, note = train_both(ruxfile, peers, kind.training, size, train_runs)
    if note:
        print(f"  note: {note}")
    line = f"  training: ours {ours_s:.2f} s"
    if theirs_s is not None:
        line += f", Zstandard's {theirs_s:.2f} s (ours takes {ours_s / theirs_s:.1f}x as long)"
    print(line + f"; median of {train_runs}, interleaved")
    rows = build_rows(rux, ruxfile, peers, ours, theirs)

    timings, frames, errors = rotate([lambda r=row: [r.compress(x) for x in records] for row in rows],
                                     budget, max_rounds)
    dec_calls = [lambda r=row, fs=fs: [r.decompress(f) for f in fs] if fs is not None else None
                 for row, fs in zip(rows, frames)]
    dec_timings, decoded, dec_errors = rotate(dec_calls, budget, max_rounds)
    figures: dict[str, dict] = {}
    table = []
    for row, t, fs, err, dt, out, derr in zip(rows, timings, frames, errors, dec_timings, decoded, dec_errors):
        if err is not None or derr is not None:
            failures.append(f"{kind.name}: {row.codec} with {row.dictionary}: "
                            f"{type(err or derr).__name__}: {err or derr}")
            print(f"  ** {failures[-1]}")
            continue
        if out != records:
            failures.append(f"{kind.name}: {row.codec} with {row.dictionary} returned different records")
            print(f"  ** {failures[-1]}")
            continue
        fig = {"codec": row.codec, "dictionary": row.dictionary, "ratio": nbytes / sum(map(len, fs)),
               "encode_rps": n / t.seconds, "decode_rps": n / dt.seconds, "rounds": t.samples}
        figures[row.key] = fig
        table.append([row.codec, row.dictionary, f"{sum(map(len, fs)) / n:.1f}", f"{fig['ratio']:.2f}",
                      f"{fig['encode_rps'] / 1e3:,.0f}", f"{fig['decode_rps'] / 1e3:,.0f}"])
    print_table(["codec", "dictionary", "bytes/rec", "ratio", "encode krec/s", "decode krec/s"], table)

    targets = []

    def target(name: str, a: str, b: str, field: str):
        value = ratio_of(figures, a, b, field)
        if value is not None:
            targets.append({"kind": kind.name, "target": name, "value": value})

    for field, what in (("ratio", "ratio"), ("encode_rps", "encode"), ("decode_rps", "decode")):
        target(f"rux L1 + dictionary vs LZ4 + the same, {what}", "rux-1+ours", "lz4+ours", field)
    target("rux L9 + dictionary vs Zstandard 3 + its own, ratio", "rux-9+ours", "zstd-3+Zstandard's", "ratio")
    if targets:
        print("  against the targets (>= 1.00x):")
        for t in targets:
            print(f"    {t['target']}: {t['value']:.2f}x")
    trainer = []
    for key, label in (("lz4", "LZ4 block"), ("rux-1", "rux level 1"), ("rux-9", "rux level 9")):
        a, b = figures.get(f"{key}+ours"), figures.get(f"{key}+Zstandard's")
        if a and b:
            trainer.append({"codec": label, "ours": a["ratio"], "theirs": b["ratio"]})
    if trainer:
        print("  our dictionary against Zstandard's, ratio: " + "; ".join(
            f"{t['codec']} {t['ours']:.2f} vs {t['theirs']:.2f} ({t['ours'] / t['theirs']:.2f}x)" for t in trainer))
    return {"source": kind.source, "records": n, "mean_bytes": nbytes / n, "trained_on": len(kind.training),
            "dictionary_bytes": size, "train_s": {"ours": ours_s, "zstandard": theirs_s},
            "codecs": figures, "targets": targets, "trainer": trainer}


def bench_records(rux, corpus: Path | None, budget: float, max_rounds: int, quick: bool, failures: list[str],
                  size: int = DICT_SIZE) -> dict:
    """The section: every kind of record found, with its figures; {} when
    ruxfile cannot be imported."""
    try:
        import ruxfile
    except ImportError as exc:
        print(f"note: small records not measured: ruxfile cannot be imported ({exc})")
        return {}
    peers, missing = peer_modules()
    if missing:
        print(f"note: small records without {', '.join(missing)}: their rows are left out")
    kinds, notes = record_kinds(corpus, quick)
    for note in notes:
        print(f"note: {note}")
    out = {}
    for kind in kinds:
        out[kind.name] = measure_kind(rux, ruxfile, peers, kind, size, budget, max_rounds,
                                      1 if quick else 3, failures)
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Small records behind a preset dictionary: rux against its peers.")
    ap.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS,
                    help="corpus folder for the real records (default %(default)s)")
    ap.add_argument("--quick", action="store_true", help="2,000 held-out records per kind, one training run")
    ap.add_argument("--size", type=int, default=DICT_SIZE, help="dictionary size in bytes (default %(default)s)")
    ap.add_argument("--budget", type=float, help="timed seconds per codec and direction (default 0.25, quick 0.06)")
    ap.add_argument("--json", metavar="PATH", help="write the figures as JSON")
    args = ap.parse_args(argv)
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from bench import import_rux

    try:
        rux = import_rux()
    except ImportError as exc:
        print(f"error: cannot import rux ({exc})", file=sys.stderr)
        return 2
    budget = args.budget if args.budget is not None else (0.06 if args.quick else 0.25)
    failures: list[str] = []
    figures = bench_records(rux, args.corpus, budget,
                            9 if args.quick else 21, args.quick, failures, args.size)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    for failure in failures:
        print(f"failure: {failure}")
    if not figures:
        return 3
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
