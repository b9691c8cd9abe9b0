"""rux under Dask, on a real cluster of worker processes, with no preload.

Nothing is imported on the workers by hand: zarr finds the codec through its
entry point, fsspec the filesystem "rux" through its own, and compression
"rux" is registered in every process of the installation when fsspec is
imported there.
"""

import io
import sys

import pytest

import ruxfile

np = pytest.importorskip("numpy")
dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
db = pytest.importorskip("dask.bag")
distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")
pytest.importorskip("fsspec")

if int(zarr.__version__.split(".")[0]) < 3:
    pytest.skip("the array test writes Zarr format 3", allow_module_level=True)

# Functions of this file run on the workers are sent by value, so that the
# workers never import this file (and with it ruxfile).
cloudpickle = pytest.importorskip("cloudpickle")
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def loaded_rux_modules():
    return sorted(m for m in sys.modules if m == "rux" or m.startswith("ruxfile"))


def open_and_sum(path):
    """Runs on a worker: opens the array from its metadata alone."""
    z = zarr.open_array(path, mode="r")
    return type(z.metadata.codecs[-1]).__name__, int(z[:].sum())


# Every computation waits at most this long, so that a fault on the workers
# (a task they cannot unpack stalls instead of failing) fails the test.
TIMEOUT = 120


def cluster(**config):
    with dask.config.set(config):
        return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                        host="127.0.0.1", dashboard_address=None,
                                        worker_dashboard_address=None)


def test_dask_array_to_zarr_with_the_rux_codec_and_back(tmp_path):
    path = str(tmp_path / "array.zarr")
    x = (da.arange(480_000, chunks=60_000, dtype="i4") % 1013).reshape(600, 800).rechunk((150, 200))
    with cluster() as c, distributed.Client(c) as client:
        assert list(client.run(loaded_rux_modules).values()) == [[], []]
        store = x.to_zarr(path, compressors=[{"name": "rux", "configuration": {"level": 9}}],
                          compute=False)
        client.compute(store).result(timeout=TIMEOUT)
        back = da.from_zarr(path)
        assert back.chunks == x.chunks
        assert bool(client.compute((back == x).all()).result(timeout=TIMEOUT))
        name, total = client.submit(open_and_sum, path, pure=False).result(timeout=TIMEOUT)
        assert name == "RuxCodec" and total == int(x.sum().compute(scheduler="sync"))
    z = zarr.open_array(path, mode="r")
    assert z.metadata.codecs[-1].to_dict() == {"name": "rux", "configuration": {"level": 9, "shuffle": True}}
    assert z.nchunks_initialized == 16


def test_dask_bag_reads_rux_text_files(tmp_path):
    expected = []
    for n in range(4):
        lines = [f"file {n} line {i} {'x' * (i % 13)}\n" for i in range(2000 + n)]
        expected += lines
        (tmp_path / f"part{n}.txt.rux").write_bytes(ruxfile.compress("".join(lines).encode(), 1, 4096))
    with cluster() as c, distributed.Client(c) as client:
        assert list(client.run(loaded_rux_modules).values()) == [[], []]
        bag = db.read_text(str(tmp_path / "part*.txt.rux"), compression="rux")
        assert bag.npartitions == 4
        assert client.compute(bag).result(timeout=TIMEOUT) == expected
        hits = bag.filter(lambda line: "line 1999 " in line).count()
        assert client.compute(hits).result(timeout=TIMEOUT) == 4


def big_log(path, lines=120_000, chunk_size=1 << 16):
    text = "".join(f"{i:07d} host{i % 17} GET /page/{i % 1000} {'z' * (i % 23)}\n"
                   for i in range(lines))
    with ruxfile.open(path, "wb", chunk_size=chunk_size) as f:
        f.write(text.encode())
    return text


def test_dask_bag_reads_one_container_as_many_partitions(tmp_path):
    """One file of many chunks, split by blocksize through the chained URL."""
    text = big_log(tmp_path / "big.log.rux")
    url = f"rux::file://{tmp_path}/big.log.rux"
    with cluster() as c, distributed.Client(c) as client:
        assert list(client.run(loaded_rux_modules).values()) == [[], []]
        bag = db.read_text(url, blocksize="1MiB", compression=None)
        assert bag.npartitions >= len(text) // (1 << 20) >= 4
        assert client.compute(bag).result(timeout=TIMEOUT) == text.splitlines(keepends=True)
        per_part = client.compute(bag.map_partitions(lambda p: [len(list(p))])).result(
            timeout=TIMEOUT)
        assert len(per_part) == bag.npartitions and all(n > 0 for n in per_part)


def test_dask_dataframe_reads_a_csv_container_by_blocks(tmp_path):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    df = pd.DataFrame({"n": range(60_000), "name": [f"item-{i % 977}" for i in range(60_000)],
                       "value": [i * 0.25 for i in range(60_000)]})
    url = f"rux::file://{tmp_path}/table.csv.rux"
    df.to_csv(url, index=False, storage_options={"rux": {"chunk_size": 1 << 15}})
    with cluster() as c, distributed.Client(c) as client:
        # (Dask would infer compression "rux" from the name, and not split it.)
        ddf = dd.read_csv(url, blocksize="256KiB", compression=None)
        assert ddf.npartitions > 2
        back = client.compute(ddf).result(timeout=TIMEOUT)
        # (Dask may hold the strings in another string dtype than pandas.)
        pd.testing.assert_frame_equal(back.reset_index(drop=True), df, check_dtype=False)
        # The same through compression "rux", one partition per file.
        plain = dd.read_csv(str(tmp_path / "table.csv.rux"), compression="rux", blocksize=None)
        total = client.compute(plain["n"].sum()).result(timeout=TIMEOUT)
        assert total == df["n"].sum()


def many_logs(where, sizes=(3000, 17_000, 40_000)):
    """Text files of different lengths as containers of 4 KiB chunks; their names and contents."""
    where.mkdir()
    contents = {}
    for n, lines in enumerate(sizes):
        text = "".join(f"log {n} line {i} {'y' * (i % 11)}\n" for i in range(lines)).encode()
        (where / f"{n}.txt.rux").write_bytes(ruxfile.compress(text, 1, 4096))
        contents[str(where / f"{n}.txt.rux")] = text
    (where / "README").write_text("not a container, and not matched by the glob\n")
    return contents


def forward_read(path):
    with open(path, "rb") as f:
        return ruxfile.decompress(f.read())


def test_dask_reads_globs_of_containers_and_writes_one_container_per_part(tmp_path):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    contents = many_logs(tmp_path / "logs")
    expected = [line for path in sorted(contents)
                for line in contents[path].decode().splitlines(keepends=True)]
    glob = f"rux::file://{tmp_path}/logs/*.txt.rux"
    with cluster() as c, distributed.Client(c) as client:
        # One partition per file (Dask infers compression "rux" from the
        # names, which the filesystem has decoded already)...
        bag = db.read_text(glob)
        assert bag.npartitions == 3
        assert client.compute(bag).result(timeout=TIMEOUT) == expected
        # ... or several per file, split by blocksize without decoding what is
        # not read.
        split = db.read_text(glob, blocksize="64KiB", compression=None, include_path=True)
        # (Dask cuts a file of n bytes into max(1, n // blocksize) parts.)
        assert split.npartitions == sum(max(1, len(t) // (64 << 10)) for t in contents.values()) > 6
        got = client.compute(split).result(timeout=TIMEOUT)
        assert [line for line, _ in got] == expected
        assert {path for _, path in got} == set(contents)

        # Partitioned writes: one container per part, each with its part's text.
        out = tmp_path / "out"
        # (to_textfiles puts "\n" between the elements of a part.)
        writes = bag.map(lambda line: line[:-1]).repartition(4).to_textfiles(
            f"rux::file://{out}/part-*.txt.rux", compute=False)
        client.gather(client.compute(writes), asynchronous=False)
        parts = sorted(out.glob("part-*.txt.rux"))
        assert len(parts) == 4
        assert "\n".join(forward_read(p).decode() for p in parts) + "\n" == "".join(expected)

        df = pd.DataFrame({"n": range(30_000), "word": [f"w{i % 101}" for i in range(30_000)]})
        ddf = dd.from_pandas(df, npartitions=3)
        ddf.to_csv(f"rux::file://{tmp_path}/csv/part-*.csv.rux", index=False,
                   compute_kwargs={"scheduler": client})
        csvs = sorted((tmp_path / "csv").glob("part-*.csv.rux"))
        assert len(csvs) == 3
        back = pd.concat(pd.read_csv(io.BytesIO(forward_read(p))) for p in csvs)
        pd.testing.assert_frame_equal(back.reset_index(drop=True), df, check_dtype=False)
        again = dd.read_csv(f"rux::file://{tmp_path}/csv/part-*.csv.rux", compression=None,
                            blocksize="32KiB")
        assert again.npartitions > 3
        total = client.compute(again["n"].sum()).result(timeout=TIMEOUT)
        assert total == df["n"].sum()

        ddf.to_json(f"rux::file://{tmp_path}/json/part-*.json.rux", orient="records",
                    lines=True, compute_kwargs={"scheduler": client})
        jsons = sorted((tmp_path / "json").glob("part-*.json.rux"))
        assert len(jsons) == 3
        back = pd.concat(pd.read_json(io.BytesIO(forward_read(p)), lines=True) for p in jsons)
        pd.testing.assert_frame_equal(back.reset_index(drop=True), df, check_dtype=False)
