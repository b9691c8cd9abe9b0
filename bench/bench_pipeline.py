#!/usr/bin/env python3
"""rux in data pipelines: random access into one large container, and Dask reading it.

Run with rux installed (build/venv, see the README), from the repository root:

    build/venv/bin/python bench/bench_pipeline.py              # 256 MiB of corpus text
    build/venv/bin/python bench/bench_pipeline.py --size 64 --workers 1 2

It writes one container of the corpus's text files, repeated up to --size MiB,
into a temporary folder and prints:

1. seek to 90 % of the content plus a 4 KiB read, through `ruxfile.open`
   and through the chained URL "rux::file://..." (a fresh file or
   filesystem each time, so the chunks are found anew), on the container as
   written (with its index) and on the same records without an index (as
   writers before the index wrote them: the chunks are found by walking
   their record headers); `SEEK_END` alone; beside them, decoding the whole
   file; with the reads of the underlying file each took. Run with an older
   ruxfile first on the path (PYTHONPATH) to get its figures for the same rows;
2. the same content as --appends containers appended one by one (mode
   'ab', so each carries a container table), against the same containers
   concatenated (as `cat` makes them: no table fits, so the containers are
   found one by one from the end): seek to 90 % plus a 4 KiB read, and
   SEEK_END, with the reads each took, and the time of appending one more;
3. one stream read from start to end (whole, in pieces, as text, by lines)
   through compression="rux" and through the "rux::" URL, in MB/s;
4. Dask: the partitions and wall time of counting the lines of that one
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


def seek_in(path: Path, target: int, expected: bytes, size: int, whence_end: bool):
    """Through a fresh `ruxfile.open` over a counting file: seek to `target` and
    read len(expected) bytes, or only seek to the end (giving `expected` back
    if the end is at `size`); returns (bytes, reads of the file)."""
    import ruxfile

    counting = CountingFile(path)
    with ruxfile.open(io.BufferedReader(counting, 1 << 16), "rb") as f:
        if whence_end:
            got = expected if f.seek(0, io.SEEK_END) == size else b""
        else:
            f.seek(target)
            got = f.read(len(expected))
    counting.close()
    return got, counting.reads


def timed(fn, repeat: int):
    """Median wall time of `repeat` calls and the last result."""
    times, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def bench_seek(plain: Path, indexed: Path, data: bytes, repeat: int) -> bool:
    import ruxfile

    try:
        import fsspec
    except ImportError:
        fsspec = None
    target = len(data) * 9 // 10
    expected = data[target: target + 4096]
    ok = True

    class CountingReads:
        """Counts the reads that reach the file, through fsspec's file object."""

        def __init__(self, f) -> None:  # type: ignore[no-untyped-def]
            self._f, self.reads = f, 0

        def read(self, n: int = -1) -> bytes:
            self.reads += 1
            return self._f.read(n)

        def __getattr__(self, name: str):  # type: ignore[no-untyped-def]
            return getattr(self._f, name)

    def through_url(path: Path):
        def run():
            # A target of its own, since its `open` is replaced to count.
            target_fs = fsspec.filesystem("file", skip_instance_cache=True)
            fs = fsspec.filesystem("rux", fs=target_fs, skip_instance_cache=True)
            real_open = fs.target.open
            counters = []

            def counted_open(*a, **k):  # type: ignore[no-untyped-def]
                counters.append(CountingReads(real_open(*a, **k)))
                return counters[-1]

            fs.target.open = counted_open
            with fs.open(str(path), "rb") as f:
                f.seek(target)
                got = f.read(4096)
            return got, sum(c.reads for c in counters)
        return run

    def through_ruxfile(path: Path, whence_end: bool = False):
        return lambda: seek_in(path, target, expected, len(data), whence_end)

    def whole_file():
        counting = CountingFile(plain)
        with ruxfile.open(io.BufferedReader(counting, 1 << 16), "rb") as f:
            got = f.read()
        counting.close()
        return got[target: target + 4096], counting.reads

    rows = [("ruxfile.open, with an index", through_ruxfile(indexed)),
            ("ruxfile.open, no index (record walk)", through_ruxfile(plain)),
            ("ruxfile.open, SEEK_END only, with an index", through_ruxfile(indexed, True)),
            ("ruxfile.open, SEEK_END only, no index", through_ruxfile(plain, True))]
    if fsspec is not None:
        rows += [("rux:: URL, with an index", through_url(indexed)),
                 ("rux:: URL, no index (record walk)", through_url(plain))]
    rows.append(("decode the whole file", whole_file))
    print(f"\n== seek to 90 % ({target} of {len(data)} bytes) and read 4 KiB, "
          f"median of {repeat}")
    print(f"{'':<48} {'time':>10} {'reads':>8} {'vs whole':>9}")
    results = []
    for name, fn in rows:
        try:
            seconds, (got, reads) = timed(fn, repeat if "whole" not in name else 1)
        except Exception as exc:  # an older ruxfile on the path may not do it at all
            print(f"{name:<48} FAILED: {type(exc).__name__}: {exc}")
            ok = False
            continue
        if got != expected:
            print(f"WRONG DATA: {name}")
            ok = False
        results.append((name, seconds, reads))
    whole = results[-1][1]
    for name, seconds, reads in results:
        print(f"{name:<48} {seconds * 1e3:>8.2f}ms {reads:>8} {whole / seconds:>8.1f}x")
    print("(reads: read calls that reached the file; ruxfile.open's go through a 64 KiB "
          "buffer)")
    return ok


def bench_stream(container: Path, data: bytes, repeat: int) -> bool:
    """One stream read from start to end: compression="rux" against the "rux::" URL."""
    try:
        import fsspec
    except ImportError:
        print("\n== one stream: fsspec is not installed")
        return True

    def reader(url: str, compression: str | None, mode: str, how: object):
        def run() -> bytes | int:
            with fsspec.open(url, mode, compression=compression, encoding="latin-1"
                             if "t" in mode else None) as f:
                if how == "all":
                    return f.read() if "b" in mode else len(f.read())
                if how == "lines":
                    return sum(len(line) for line in f)
                parts = []
                while True:
                    piece = f.read(how)
                    if not piece:
                        return b"".join(parts)
                    parts.append(piece)
        return run

    ok = True
    print(f"\n== one stream from start to end, MB/s of content, median of {repeat}")
    print(f"{'read':<26} {'compression=rux':>16} {'rux:: URL':>10} {'ratio':>6}")
    for mode, how, label in [("rb", "all", "rb, read()"), ("rb", MiB, "rb, read(1 MiB)"),
                             ("rb", 8192, "rb, read(8 KiB)"), ("rt", "all", "rt, read()"),
                             ("rt", "lines", "rt, line by line")]:
        speeds = []
        for url, compression in [(str(container), "rux"), (f"rux::file://{container}", None)]:
            seconds, got = timed(reader(url, compression, mode, how), repeat)
            # Text mode reads universal newlines: CR LF and a lone CR come out as LF.
            want: bytes | int = data if "b" in mode else \
                len(data.decode("latin-1").replace("\r\n", "\n").replace("\r", "\n"))
            if got != want:
                print(f"WRONG DATA: {label}, {url}")
                ok = False
            speeds.append(len(data) / seconds / 1e6)
        print(f"{label:<26} {speeds[0]:16.0f} {speeds[1]:10.0f} {speeds[0] / speeds[1]:6.2f}",
              flush=True)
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


def bench_appends(tmp: Path, data: bytes, count: int, chunk_size: int, repeat: int) -> bool:
    import ruxfile

    step = -(-len(data) // count)
    pieces = [data[i:i + step] for i in range(0, len(data), step)]
    appended = tmp / "appended.rux"
    t = time.perf_counter()
    for piece in pieces:
        with ruxfile.open(appended, "ab", chunk_size=chunk_size) as f:
            f.write(piece)
    write_time = time.perf_counter() - t
    concatenated = tmp / "concatenated.rux"
    with open(concatenated, "wb") as out:
        for piece in pieces:
            out.write(ruxfile.compress(piece, 1, chunk_size))
    target = len(data) * 9 // 10
    expected = data[target:target + 4096]

    def seek(path: Path, whence_end: bool):
        return lambda: seek_in(path, target, expected, len(data), whence_end)

    def one_more(path: Path):
        def run():
            copy = tmp / "copy.rux"
            copy.write_bytes(path.read_bytes())
            t = time.perf_counter()
            with ruxfile.open(copy, "ab", chunk_size=chunk_size) as f:
                f.write(b"one more line\n")
            took = time.perf_counter() - t
            copy.unlink()
            return took
        return run

    print(f"\n== {len(pieces)} containers of {step} bytes: appended (with a container "
          f"table) and concatenated (none fits), median of {repeat}")
    print(f"appending them one by one took {write_time:.2f}s in all; appended "
          f"{appended.stat().st_size} bytes, concatenated {concatenated.stat().st_size} "
          f"(the tables: {appended.stat().st_size - concatenated.stat().st_size} bytes)")
    print(f"{'':<48} {'time':>10} {'reads':>8}")
    ok = True
    for name, fn in [("seek to 90 % + 4 KiB, appended", seek(appended, False)),
                     ("seek to 90 % + 4 KiB, concatenated", seek(concatenated, False)),
                     ("SEEK_END only, appended", seek(appended, True)),
                     ("SEEK_END only, concatenated", seek(concatenated, True))]:
        seconds, (got, reads) = timed(fn, repeat)
        if got != expected:
            print(f"WRONG DATA: {name}")
            ok = False
        print(f"{name:<48} {seconds * 1e3:>8.2f}ms {reads:>8}")
    for name, path in [("append one more, to the appended file", appended),
                       ("append one more, to the concatenated file", concatenated)]:
        took = statistics.median(one_more(path)() for _ in range(repeat))
        print(f"{name:<48} {took * 1e3:>8.2f}ms")
    return ok


def write_unindexed(path: Path, data: bytes, chunk_size: int) -> None:
    """The same chunk records in a container without an index (version 1)."""
    import inspect

    from ruxfile._incremental import ChunkEncoder

    if "indexed" not in inspect.signature(ChunkEncoder).parameters:
        path.write_bytes(b"")  # a ruxfile from before the index: its containers have none
        import ruxfile

        with ruxfile.open(path, "wb", chunk_size=chunk_size) as f:
            f.write(data)
        return
    enc = ChunkEncoder(1, chunk_size, os.cpu_count() or 1, indexed=False)
    with open(path, "wb") as out:
        out.write(enc.header())
        for start in range(0, len(data), 16 * chunk_size):
            for record in enc.encode(data[start:start + 16 * chunk_size]):
                out.write(record)
        for record in enc.finish():
            out.write(record)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=256, help="MiB of content (default 256)")
    parser.add_argument("--chunk-size", type=int, default=MiB, help="container chunk size")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--blocksize", default="16MiB", help="Dask block size (default 16MiB)")
    parser.add_argument("--threads-per-worker", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    parser.add_argument("--appends", type=int, default=2000,
                        help="containers for the appended file (default 2000; 0: none)")
    parser.add_argument("--no-dask", action="store_true", help="only the seek figures")
    args = parser.parse_args()

    import ruxfile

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
              f"{-(-len(data) // args.chunk_size)} chunks, version {container.read_bytes()[4]}")
        unindexed = Path(tmp) / "big.unindexed.rux"
        write_unindexed(unindexed, data, args.chunk_size)
        ok &= bench_seek(unindexed, container, data, args.repeat)
        unindexed.unlink()
        ok &= bench_stream(container, data, args.repeat)
        if args.appends:
            ok &= bench_appends(Path(tmp), data, args.appends, args.chunk_size, args.repeat)
        del data
        if not args.no_dask:
            ok &= bench_dask(container, plain_text, lines, args.workers, args.blocksize,
                             args.threads_per_worker)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
