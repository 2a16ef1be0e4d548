"""Dask arrays in, and batches of files on a real dask.distributed cluster."""

from __future__ import annotations

import os
import warnings

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

from segmentation import objects, segment, segment_stack  # noqa: E402
from segmentation._dask import segment_dask  # noqa: E402
from segmentation.data import synthetic_cells  # noqa: E402

SETTINGS = {"max_iter": 30}


@pytest.fixture(scope="module")
def frames():
    return np.stack([synthetic_cells((96, 112), seed=s)[0] for s in range(6)])


@pytest.fixture(scope="module")
def serial(frames):
    return segment_stack(frames, return_report=True, **SETTINGS)


@pytest.mark.parametrize(
    "chunks",
    [(1, 96, 112), (4, 96, 112), (2, 48, 112), (3, 40, 50)],
    ids=["frame", "frames", "half-frames", "tiles"],
)
def test_lazy_labels_equal_the_numpy_stack(frames, serial, chunks):
    array = da.from_array(frames, chunks=chunks)
    labels, reports = segment_stack(array, return_report=True, **SETTINGS)
    assert isinstance(labels, da.Array) and labels.dtype == np.uint8
    # One block per frame, frames never split, whatever the input's chunks.
    assert labels.chunks == ((1,) * 6, (96,), (112,))
    labels, reports = dask.compute(labels, reports, scheduler="threads")
    np.testing.assert_array_equal(labels, serial[0])
    assert reports.shape == (6,)
    assert [r.iterations for r in reports] == [r.iterations for r in serial[1]]


def test_frame_axes_reports_and_objects_in_one_pass(frames, serial):
    calls = []
    array = da.from_array(frames.reshape(2, 3, 96, 112), chunks=(1, 3, 96, 112))
    counted = array.map_blocks(lambda b: (b.size and calls.append(1)) or b, dtype=array.dtype)
    labels, nuclei, cells, reports = segment_dask(
        counted, return_report=True, return_objects=True, **SETTINGS
    )
    # Mixed in any order, one compute reads (and segments) each frame once.
    nuclei, labels, reports, cells = dask.compute(nuclei, labels, reports, cells)
    assert len(calls) == 2  # the two input chunks
    assert labels.shape == (2, 3, 96, 112) and reports.shape == (2, 3)
    np.testing.assert_array_equal(labels.reshape(6, 96, 112), serial[0])
    for index in range(6):
        want = objects(serial[0][index], frames[index])
        np.testing.assert_array_equal(nuclei.reshape(6, 96, 112)[index], want[0])
        np.testing.assert_array_equal(cells.reshape(6, 96, 112)[index], want[1])


def test_segment_takes_a_lazy_frame(frames, serial):
    labels, report = segment(da.from_array(frames[2], chunks=32), return_report=True, max_iter=30)
    labels, report = dask.compute(labels, report)
    np.testing.assert_array_equal(labels, serial[0][2])
    assert report.item().iterations == serial[1][2].iterations


def test_empty_stack_and_constant_frame_warning():
    labels, reports = segment_stack(da.zeros((0, 8, 8), dtype=np.uint16), return_report=True)
    assert labels.compute().shape == (0, 8, 8) and reports.compute().shape == (0,)
    fields = segment_stack(
        da.zeros((0, 2, 8, 8), dtype=np.uint16), channel_axis=1, nuclei_channel=0
    )
    assert fields.cells.compute().shape == (0, 8, 8) and fields.table.compute().shape == (0,)
    constant = da.full((2, 16, 16), 7, dtype=np.uint16, chunks=(1, 16, 16))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = segment_stack(constant).compute(scheduler="sync")
    assert not out.any()
    assert any("frame 1: the image is constant" in str(w.message) for w in seen)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda a: segment_stack(a.astype(np.uint8)), ValueError, "uint16"),
        (lambda a: segment_stack(a.astype(np.float32)), ValueError, "uint16"),
        (lambda a: segment_stack(a[0]), ValueError, "3-D"),
        (lambda a: segment(a[0, 0]), ValueError, "rows, columns"),
        (lambda a: segment_stack(a[:, :0]), ValueError, "at least one row"),
        (lambda a: segment_stack(a[a[:, 0, 0] > 0]), ValueError, "compute_chunk_sizes"),
        (lambda a: segment_stack(a, max_iter=0), ValueError, "max_iter"),
        (lambda a: segment_stack(a, bogus=1), TypeError, "bogus"),
        (lambda a: segment_stack(a, jobs=2), TypeError, "num_workers"),
        (lambda a: segment_stack(a, progress=True), TypeError, "ProgressBar"),
        (lambda a: segment_dask(a, objects_options={"min_nucleus_area": 5}), TypeError, "objects"),
    ],
)
def test_errors_at_call_time(frames, call, error, words):
    computed = []
    array = da.from_array(frames, chunks=(1, 96, 112)).map_blocks(
        lambda b: (b.size and computed.append(1)) or b, dtype=np.uint16
    )
    with pytest.raises(error, match=words):
        call(array)
    assert not computed


# A real cluster -------------------------------------------------------------

distributed = pytest.importorskip("distributed")
tifffile = pytest.importorskip("tifffile")

from segmentation import run_batch  # noqa: E402
from segmentation._batch.batch import file_task  # noqa: E402


def killing_process(input, outputs, channels=None, **options):
    """Kill the worker process for an input that has a ``.kill`` file beside it."""
    if os.path.exists(input + ".kill"):
        os._exit(1)
    return file_task(input, outputs, channels, **options)


def test_fields_in_channels_keep_every_frame_axis(frames):
    """Fields along two frame axes, channels in the middle: each is its own segment_channels."""
    from segmentation import segment_channels

    fields = np.stack([frames[:4], frames[:4, ::-1]], axis=1).reshape(2, 2, 2, 96, 112)
    array = da.from_array(fields.transpose(0, 2, 1, 3, 4), chunks=(1, 2, 1, 96, 112))
    found = segment_dask(array, channel_axis=1, nuclei_channel=0, cells_channel=1, **SETTINGS)
    assert found.cells.shape == (2, 2, 96, 112) and found.table.shape == (2, 2)
    # A task per field and one per field for each result, as for a plain stack.
    assert len(found.cells.__dask_graph__().layers[found.cells.name]) == 8
    cells, tables = dask.compute(found.cells, found.table, scheduler="threads")
    for t, z in np.ndindex(2, 2):
        one = segment_channels(fields[t, z, 0], fields[t, z, 1], **SETTINGS)
        np.testing.assert_array_equal(cells[t, z], one.cells)
        np.testing.assert_array_equal(tables[t, z]["id"], one.table["id"])


@pytest.fixture(scope="module")
def cluster():
    # A lost task fails at once rather than being tried on other workers,
    # and a worker holds only the task it runs, so that a killed worker
    # loses no task queued behind it.
    settings = {
        "distributed.scheduler.allowed-failures": 0,
        "distributed.scheduler.worker-saturation": 1.0,
    }
    with dask.config.set(settings):
        with distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            host="127.0.0.1",
        ) as local:
            with distributed.Client(local) as client:
                yield client


@pytest.fixture
def batch(tmp_path, frames):
    files = []
    for index in range(4):
        path = tmp_path / f"field{index}.tif"
        tifffile.imwrite(path, frames[index : index + 2])
        files.append((str(path), {"labels": str(tmp_path / f"field{index}_labels.tif")}))
    return files


def _labels(path):
    return tifffile.imread(path)


def test_cluster_batch_equals_the_serial_run(cluster, batch, tmp_path, frames, serial):
    results = run_batch(batch, client=cluster, settings=SETTINGS)
    assert [r.status for r in results] == ["done"] * 4
    assert {r.worker for r in results} <= set(cluster.scheduler_info()["workers"])
    for index, result in enumerate(results):
        np.testing.assert_array_equal(
            _labels(batch[index][1]["labels"]), serial[0][index : index + 2]
        )
        assert [row["iterations"] for row in result.frames] == [
            r.iterations for r in serial[1][index : index + 2]
        ]
    # A rerun skips what is done; a damaged file fails alone.
    (tmp_path / "broken.tif").write_bytes(b"II*\0 not a tiff")
    again = run_batch(
        [*batch, (str(tmp_path / "broken.tif"), str(tmp_path / "broken_labels.tif"))],
        client=cluster,
        settings=SETTINGS,
    )
    assert [r.status for r in again] == ["skipped"] * 4 + ["failed"]
    assert "broken.tif" in again[-1].message and "\n" not in again[-1].message
    assert not (tmp_path / "broken_labels.tif").exists()


def _mapped_blocks_of_a_frame() -> int | None:
    """How many blocks glibc maps afresh for a 2 MiB array (a 512² frame's); None off glibc."""
    import ctypes
    import platform

    if platform.libc_ver()[0] != "glibc":
        return None
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):  # glibc 2.33 and later
        return None

    class Info(ctypes.Structure):  # struct mallinfo2
        _fields_ = [(name, ctypes.c_size_t) for name in "abcdefghij"]

    libc.mallinfo2.restype, libc.malloc.restype = Info, ctypes.c_void_p
    libc.malloc.argtypes, libc.free.argtypes = (ctypes.c_size_t,), (ctypes.c_void_p,)
    before = libc.mallinfo2().d  # hblks, the blocks mapped on their own
    block = libc.malloc(2 * 2**20)
    mapped = libc.mallinfo2().d - before
    libc.free(block)
    return mapped


# The sanitizer brings its own allocator, which takes no glibc thresholds.
@pytest.mark.no_sanitizer
def test_workers_of_any_cluster_get_the_allocator_setting(cluster, batch):
    """A nanny's MALLOC_TRIM_THRESHOLD_ maps every frame's arrays afresh, until undone."""
    import subprocess
    import sys

    from segmentation._batch.allocator import keep_frames_fast

    assert not keep_frames_fast({})  # nothing to undo
    assert not keep_frames_fast({"MALLOC_TRIM_THRESHOLD_": "0", "MALLOC_MMAP_THRESHOLD_": "1"})
    # In a process started as the nanny starts workers: mapped, then not.
    script = (
        "from test_dask import _mapped_blocks_of_a_frame as m\n"
        "from segmentation._batch.allocator import keep_frames_fast as k\n"
        "print(m(), k(), m())"
    )
    environ = {**os.environ, "MALLOC_TRIM_THRESHOLD_": "65536"}
    out = subprocess.run(
        [sys.executable, "-c", script],
        env=environ,
        cwd=os.path.dirname(__file__),
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    # Off glibc nothing is done; a glibc too old to count mapped blocks is not checked.
    assert out == ["1", "True", "0"] or out[::2] == ["None", "None"]
    # The cluster's workers (started by nannies) once a batch has run on them.
    assert cluster.run(lambda: os.environ.get("MALLOC_TRIM_THRESHOLD_")) != {}
    run_batch(batch[:1], client=cluster, settings=SETTINGS)
    found = cluster.run(lambda dask_worker: "segmentation-allocator" in dask_worker.plugins)
    assert set(found.values()) == {True}
    assert set(cluster.run(_mapped_blocks_of_a_frame).values()) <= {0, None}


def test_lost_worker_keeps_finished_outputs_and_rerun_resumes(cluster, batch, tmp_path, serial):
    marked = batch[2][0]
    open(marked + ".kill", "w").close()
    results = run_batch(batch, client=cluster, settings=SETTINGS, process=killing_process)
    statuses = [r.status for r in results]
    assert statuses[2] == "failed" and "lost" in results[2].message
    # A file running on the same worker, or queued behind the killed task,
    # is lost with it (its outputs whole if it got as far as renaming them,
    # else absent); a finished file whose result died with the worker is run
    # again and finds its outputs in place. Nothing half-written is left.
    for i in (0, 1, 3):
        assert statuses[i] in ("done", "skipped") or "lost" in results[i].message
    assert not os.path.exists(batch[2][1]["labels"])
    finished = {
        i: os.stat(batch[i][1]["labels"]).st_mtime_ns
        for i in range(4)
        if os.path.exists(batch[i][1]["labels"])
    }
    assert finished, "the kill took every file with it"
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".part-")]

    os.remove(marked + ".kill")
    cluster.wait_for_workers(2, timeout=60)
    again = run_batch(batch, client=cluster, settings=SETTINGS, process=killing_process)
    assert [r.status for r in again] == ["skipped" if i in finished else "done" for i in range(4)]
    for index, mtime in finished.items():
        assert os.stat(batch[index][1]["labels"]).st_mtime_ns == mtime
    for index in range(4):
        np.testing.assert_array_equal(
            _labels(batch[index][1]["labels"]), serial[0][index : index + 2]
        )


def test_batch_is_checked_before_anything_runs(tmp_path, batch):
    shared = [(batch[0][0], str(tmp_path / "same.tif")), (batch[1][0], str(tmp_path / "same.tif"))]
    with pytest.raises(ValueError, match="output of both"):
        run_batch(shared, workers=2)
    with pytest.raises(ValueError, match="only one"):
        run_batch(batch, scheduler="tcp://127.0.0.1:1", workers=2)
    assert not any(os.path.exists(o["labels"]) for _, o in batch)


def test_workers_starts_and_closes_a_local_cluster(batch, serial):
    results = run_batch(batch[:2], workers=2, settings=SETTINGS)
    assert [r.status for r in results] == ["done", "done"]
    assert all(r.worker for r in results)
    np.testing.assert_array_equal(_labels(batch[1][1]["labels"]), serial[0][1:3])


def test_command_line_batch_on_workers_equals_the_serial_batch(tmp_path, frames, capsys):
    from segmentation import cli

    plate = tmp_path / "plate"
    plate.mkdir()
    for index in range(4):
        tifffile.imwrite(plate / f"field{index}.tif", frames[index : index + 2])
    (plate / "broken.tif").write_bytes(b"II*\0 not a tiff")
    every = ["--overlay", "--objects", "--stats", "--measurements", "--max-iter", "30", "-q"]

    def batch(out, *options):
        status = cli.main([str(plate), "-o", str(out), *every, *options], prog="segment-cells")
        err = capsys.readouterr().err.splitlines()
        return status, [line for line in err if line.startswith("segment-cells:")]

    serial = batch(tmp_path / "serial")
    status, err = batch(tmp_path / "cluster", "--workers", "2")
    assert status == serial[0] == 1
    assert err == serial[1]
    assert len(err) == 1 and "broken.tif" in err[0] and "error:" in err[0]
    names = sorted(os.listdir(tmp_path / "serial"))
    assert sorted(os.listdir(tmp_path / "cluster")) == names
    assert len(names) == 4 * 3 + 2  # labels, objects and overlay of each; two tables
    for name in names:
        a, b = tmp_path / "serial" / name, tmp_path / "cluster" / name
        if name.endswith(".tif"):
            np.testing.assert_array_equal(tifffile.imread(a), tifffile.imread(b))
        else:  # the overlays, and the tables row for row
            assert a.read_bytes() == b.read_bytes(), name
    np.testing.assert_array_equal(
        tifffile.imread(tmp_path / "cluster" / "field3_labels.tif"),
        segment_stack(frames[3:5], **SETTINGS),
    )

    # A rerun on a scheduler (named by the environment) skips what is done.
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=1, dashboard_address=None, host="127.0.0.1"
    ) as local:
        os.environ["DASK_SCHEDULER_ADDRESS"] = local.scheduler_address
        try:
            status = cli.main(
                [str(plate), "-o", str(tmp_path / "cluster"), *every[:-1]], prog="segment-cells"
            )
        finally:
            del os.environ["DASK_SCHEDULER_ADDRESS"]
    out, err = capsys.readouterr()
    assert status == 1 and "broken.tif" in err
    assert "0 done, 4 skipped" in out and "1 failed, of 5 files" in out


# Nothing listens there; the others are no address dask can connect to at all.
@pytest.mark.parametrize("address", ["tcp://127.0.0.1:1", "garbage", "http://h:1", "tls://h:1"])
def test_command_line_names_an_unreachable_scheduler(tmp_path, frames, capsys, address):
    from segmentation import cli

    tifffile.imwrite(tmp_path / "one.tif", frames[0])
    arguments = [str(tmp_path / "one.tif"), "-o", str(tmp_path / "out")]
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
        status = cli.main([*arguments, "--scheduler", address])
    err = capsys.readouterr().err
    assert status == 1 and err.count("\n") == 1 and "cannot reach the dask scheduler" in err
    assert not os.listdir(tmp_path / "out")
    # Nor is the client that never started left as dask's scheduler.
    assert da.ones(2).sum().compute() == 2
