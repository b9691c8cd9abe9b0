"""rux under Dask, on a real cluster of worker processes.

Zarr arrays need nothing on the workers: zarr finds the codec through its
entry point. Reading .rux files through fsspec needs ruxfile imported on each
worker, which Dask's own `distributed.worker.preload` setting does.
"""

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
    with cluster(**{"distributed.worker.preload": ["ruxfile"]}) as c, \
            distributed.Client(c) as client:
        assert all("ruxfile" in mods for mods in client.run(loaded_rux_modules).values())
        bag = db.read_text(str(tmp_path / "part*.txt.rux"), compression="rux")
        assert bag.npartitions == 4
        assert client.compute(bag).result(timeout=TIMEOUT) == expected
        hits = bag.filter(lambda line: "line 1999 " in line).count()
        assert client.compute(hits).result(timeout=TIMEOUT) == 4
