#!/usr/bin/env python3
"""rux in data pipelines: random access into one large container, and Dask reading it.

Run with rux installed (build/venv, see the README), from the repository root:

    build/venv/bin/python bench/bench_pipeline.py              # 256 MiB of corpus text
    build/venv/bin/python bench/bench_pipeline.py --size 64 --workers 1 2

It writes one container of the corpus's text files, repeated up to --size MiB,
into a temporary folder and prints:

1. seek to 90 % of the content plus a 4 KiB read, through the chained URL
   "rux::file://..." (a fresh filesystem each time, so the chunks are found
   anew), on the container as written and on the same container with an
   index; beside it, the same through `ruxfile.open` (whose seek decodes
   every chunk before the target) and decoding the whole file; with the
   reads of the underlying file each took;
2. Dask: the partitions and wall time of counting the lines of that one
   container with dask.bag.read_text through the chained URL, by 1, 2 and 4
   worker processes of a distributed.LocalCluster, beside the same container
   through compression="rux" (which cannot be split: one partition) and the
   same count over the uncompressed file.

Nothing passes or fails on a time: the figures are printed side by side.
The exit status is 1 only when a result is wrong (a line count or the bytes
read differ from the plain data).
"""

from __future__ import annotations

import argparse
import io
import os
import statistics
import sys
import tempfile
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_CORPUS = REPO.parent / "shared" / "corpus"
MiB = 1 << 20

# Text members only (read as Latin-1, which every byte is).
TEXT_FILES = ["silesia/dickens.zip", "silesia/xml.zip", "silesia/nci.zip",
              "large/bible.txt", "large/world192.txt"]


def corpus_text(corpus: Path, size: int) -> bytes:
    parts = []
    for name in TEXT_FILES:
        path = corpus / name
        if not path.exists():
            continue
        if path.suffix == ".zip":
            with zipfile.ZipFile(path) as z:
                parts.append(z.read(path.stem))
        else:
            parts.append(path.read_bytes())
    if not parts:
        raise SystemExit(f"no corpus text found under {corpus}")
    one = b"".join(p if p.endswith(b"\n") else p + b"\n" for p in parts)
    data = one * (size // len(one) + 1)
    cut = data.rfind(b"\n", 0, size) + 1
    return data[:cut]


class CountingFile(io.RawIOBase):
    """A local file that counts the reads made of it."""

    def __init__(self, path: Path) -> None:
        self._f = open(path, "rb", buffering=0)
        self.reads = 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._f.seek(offset, whence)

    def tell(self) -> int:
        return self._f.tell()

    def readinto(self, b) -> int:  # type: ignore[no-untyped-def]
        self.reads += 1
        return self._f.readinto(b)

    def close(self) -> None:
        self._f.close()
        super().close()


def timed(fn, repeat: int):
    """Median wall time of `repeat` calls and the last result."""
    times, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def bench_seek(plain: Path, indexed: Path, data: bytes, repeat: int) -> bool:
    import fsspec

    import ruxfile
    from ruxfile import _index

    target = len(data) * 9 // 10
    expected = data[target: target + 4096]
    ok = True

    def through_url(path: Path):
        def run():
            fs = fsspec.filesystem("rux", fo=str(path), target_protocol="file",
                                   skip_instance_cache=True)
            with fs.open("", "rb") as f:
                f.seek(target)
                got = f.read(4096)
            cmap = fs.chunk_map()
            return got, cmap.reads + 1  # the map's reads, then the chunk's own record
        return run

    def through_ruxfile():
        counting = CountingFile(plain)
        with ruxfile.open(io.BufferedReader(counting, 1 << 16), "rb") as f:
            f.seek(target)
            got = f.read(4096)
        counting.close()
        return got, counting.reads

    def whole_file():
        counting = CountingFile(plain)
        with ruxfile.open(io.BufferedReader(counting, 1 << 16), "rb") as f:
            got = f.read()
        counting.close()
        return got[target: target + 4096], counting.reads

    def map_by_index():
        with open(indexed, "rb") as f:
            return None, _index.locate(f).reads

    rows = [("rux:: URL, container with an index", through_url(indexed)),
            ("rux:: URL, container as written (record walk)", through_url(plain)),
            ("ruxfile.open, seek then read", through_ruxfile),
            ("decode the whole file", whole_file)]
    print(f"\n== seek to 90 % ({target} of {len(data)} bytes) and read 4 KiB, "
          f"median of {repeat}")
    print(f"{'':<48} {'time':>10} {'reads':>8} {'vs whole':>9}")
    results = []
    for name, fn in rows:
        seconds, (got, reads) = timed(fn, repeat if "whole" not in name else 1)
        if got != expected:
            print(f"WRONG DATA: {name}")
            ok = False
        results.append((name, seconds, reads))
    whole = results[-1][1]
    for name, seconds, reads in results:
        print(f"{name:<48} {seconds * 1e3:>8.2f}ms {reads:>8} {whole / seconds:>8.1f}x")
    _, (_, index_reads) = timed(map_by_index, 1)
    print(f"(finding the chunks through the index alone took {index_reads} reads)")
    return ok


def bench_dask(container: Path, plain_text: Path, lines: int, workers_list, blocksize: str,
               threads_per_worker: int) -> bool:
    import dask.bag as db
    import distributed

    ok = True
    print(f"\n== Dask: count the lines of one file, dask.bag.read_text(blocksize={blocksize!r})")
    print(f"{'workers':>7} {'input':<34} {'partitions':>10} {'time':>9} {'vs 1 worker':>12}")
    first = {}
    for n in workers_list:
        with distributed.LocalCluster(n_workers=n, threads_per_worker=threads_per_worker,
                                      processes=True, host="127.0.0.1",
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            client.wait_for_workers(n, timeout=120)
            for label, url, compression in [
                    ("rux::file:// (one container)", f"rux::file://{container}", None),
                    ("compression='rux' (not split)", str(container), "rux"),
                    ("uncompressed file", str(plain_text), None)]:
                bag = db.read_text(url, blocksize=None if compression else blocksize,
                                   compression=compression, encoding="latin-1")
                t = time.perf_counter()
                count = client.compute(bag.count()).result(timeout=1800)
                seconds = time.perf_counter() - t
                if count != lines:
                    print(f"WRONG LINE COUNT: {label}: {count} != {lines}")
                    ok = False
                base = first.setdefault(label, seconds)
                print(f"{n:>7} {label:<34} {bag.npartitions:>10} {seconds:>8.2f}s "
                      f"{base / seconds:>11.2f}x")
    return ok


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=256, help="MiB of content (default 256)")
    parser.add_argument("--chunk-size", type=int, default=MiB, help="container chunk size")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--blocksize", default="16MiB", help="Dask block size (default 16MiB)")
    parser.add_argument("--threads-per-worker", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    parser.add_argument("--no-dask", action="store_true", help="only the seek figures")
    args = parser.parse_args()

    import ruxfile
    from ruxfile import _index

    data = corpus_text(args.corpus, args.size * MiB)
    # Lines as a text file reads them (universal newlines: a lone CR ends one too).
    lines = sum(1 for _ in io.TextIOWrapper(io.BytesIO(data), encoding="latin-1"))
    print(f"content: {len(data)} bytes of corpus text, {lines} lines; "
          f"chunk size {args.chunk_size}; {os.cpu_count()} cores")
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        plain_text = Path(tmp) / "big.log"
        plain_text.write_bytes(data)
        container = Path(tmp) / "big.log.rux"
        t = time.perf_counter()
        with ruxfile.open(container, "wb", chunk_size=args.chunk_size,
                          threads=os.cpu_count() or 1) as f:
            f.write(data)
        print(f"written in {time.perf_counter() - t:.2f}s: {container.stat().st_size} bytes, "
              f"{-(-len(data) // args.chunk_size)} chunks")
        indexed = Path(tmp) / "big.indexed.rux"
        indexed.write_bytes(_index.with_index(container.read_bytes()))
        ok &= bench_seek(container, indexed, data, args.repeat)
        del data
        if not args.no_dask:
            ok &= bench_dask(container, plain_text, lines, args.workers, args.blocksize,
                             args.threads_per_worker)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
