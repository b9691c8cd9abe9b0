"""Single records behind a preset dictionary: ratio and records per second.

10,000 JSON event records of about 78 bytes, compressed one at a time behind
a 16 KiB dictionary that `ruxfile.Dictionary.train` made from 20,000 other
records of the same kind:

- rux levels 1 and 9, `Dictionary.compress` / `Dictionary.decompress` (the
  whole record frame: kind, identifier, length, stream, check);
- python-lz4's block API with the same dictionary (`dict=`), with its 4-byte
  length prefix (`store_size`, as `decompress` needs it) and without;
- Zstandard level 3 with a dictionary of its own trained on the same samples
  (only the ratio matters for the targets).

Each codec's encode and decode passes over all records are interleaved with
the others', `--rounds` times, and the medians printed, with rux's speeds as
ratios to LZ4-with-the-dictionary measured in the same run. Pin it to one core
outside those the CI uses, e.g.

    taskset -c 5 build/venv/bin/python bench/bench_records.py
"""

from __future__ import annotations

import argparse
import json
import random
import statistics
import time

import ruxfile

_USERS = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"]
_EVENTS = ["login", "logout", "view", "click", "purchase", "search", "share"]


def events(seed: int, count: int) -> list[bytes]:
    """count JSON event records drawn from seed."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        rec = {"id": rng.randrange(10**6), "user": rng.choice(_USERS),
               "event": rng.choice(_EVENTS), "ts": 1700000000 + rng.randrange(10**7),
               "ok": rng.random() < 0.9, "ms": rng.randrange(1000)}
        out.append(json.dumps(rec, separators=(",", ":")).encode())
    return out


def codecs(samples: list[bytes], size: int) -> dict:
    """name -> (encode one record, decode one frame)."""
    d = ruxfile.Dictionary.train(samples, size)
    raw = bytes(d)
    table = {
        "rux L1": (lambda r, c=d.compress: c(r, 1), d.decompress),
        "rux L9": (lambda r, c=d.compress: c(r, 9), d.decompress),
    }
    try:
        import lz4.block as lb
    except ImportError:
        print("lz4 missing: pip install lz4")
    else:
        comp, decomp = lb.compress, lb.decompress
        table["lz4+dict"] = (lambda r: comp(r, dict=raw), lambda f: decomp(f, dict=raw))
        # Without the length prefix: the caller must know the length.
        table["lz4+dict bare"] = (lambda r: comp(r, dict=raw, store_size=False), None)
    try:
        import zstandard as zs
    except ImportError:
        print("zstandard missing: pip install zstandard")
    else:
        zd = zs.train_dictionary(size, samples)
        zc = zs.ZstdCompressor(level=3, dict_data=zd)
        zdc = zs.ZstdDecompressor(dict_data=zd)
        table["zstd3+own dict"] = (zc.compress, zdc.decompress)
    return table


def time_pass(fn, items) -> float:
    t = time.perf_counter()
    for x in items:
        fn(x)
    return time.perf_counter() - t


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--records", type=int, default=10000)
    ap.add_argument("--dict-size", type=int, default=16384)
    args = ap.parse_args()

    samples = events(1, 20000)
    records = events(2, args.records)
    raw_total = sum(map(len, records))
    t = time.perf_counter()
    table = codecs(samples, args.dict_size)
    print(f"records: {len(records)}, {raw_total / len(records):.1f} bytes on average; "
          f"training both dictionaries: {time.perf_counter() - t:.2f} s")

    frames = {}
    for name, (enc, dec) in table.items():
        frames[name] = [enc(r) for r in records]
        if dec is not None:
            assert [dec(f) for f in frames[name]] == records, name
    enc_t = {name: [] for name in table}
    dec_t = {name: [] for name in table}
    for _ in range(args.rounds):
        for name, (enc, dec) in table.items():
            enc_t[name].append(time_pass(enc, records))
            if dec is not None:
                dec_t[name].append(time_pass(dec, frames[name]))

    n = len(records)
    krate = {k: n / statistics.median(v) / 1e3 for k, v in enc_t.items()}
    drate = {k: n / statistics.median(v) / 1e3 for k, v in dec_t.items() if v}
    peer = "lz4+dict"
    print(f"{'codec':16} {'ratio':>6} {'enc krec/s':>11} {'dec krec/s':>11}"
          f" {'enc/lz4':>8} {'dec/lz4':>8}")
    for name in table:
        ratio = raw_total / sum(map(len, frames[name]))
        e = krate[name]
        d = drate.get(name)
        er = f"{e / krate[peer]:8.2f}" if peer in krate else f"{'-':>8}"
        dr = f"{d / drate[peer]:8.2f}" if d and peer in drate else f"{'-':>8}"
        ds = f"{d:11.0f}" if d else f"{'-':>11}"
        print(f"{name:16} {ratio:6.3f} {e:11.0f} {ds} {er} {dr}")


if __name__ == "__main__":
    main()
