"""Files of a batch side by side: the same outputs as one after another, within the memory."""

import threading
import time
import warnings

import numpy as np
import pytest
import tifffile

from segmentation import cli
from segmentation._batch import batch as _batch
from segmentation._batch.parallel import Budget, caught_warnings, holding, run_side_by_side
from segmentation.data import synthetic_cells


@pytest.fixture(scope="module")
def plate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("plate")
    for seed in range(6):
        frames = synthetic_cells((96, 112), seed=seed)[0]
        if seed == 5:  # a stack among the single frames
            frames = np.stack([frames, frames[::-1]])
        tifffile.imwrite(folder / f"field_{seed}.tif", frames)
    (folder / "broken.tif").write_bytes(b"not a tiff")
    return folder


def _batch_of(plate, out, monkeypatch, side_by_side, *more):
    monkeypatch.setattr(_batch, "SIDE_BY_SIDE", side_by_side)
    args = [str(plate), "-o", str(out), "--max-iter", "20", "-q", "--stats", "--measurements"]
    return cli.main([*args, "--overlay", "--objects", *more], prog="segment-cells")


def test_side_by_side_writes_what_one_after_another_writes(tmp_path, plate, monkeypatch, capsys):
    serial, parallel = tmp_path / "serial", tmp_path / "parallel"
    assert _batch_of(plate, serial, monkeypatch, False) == 1  # the broken file
    assert _batch_of(plate, parallel, monkeypatch, True, "--jobs", "4") == 1
    names = sorted(p.name for p in serial.iterdir())
    assert names == sorted(p.name for p in parallel.iterdir())
    assert len(names) == 6 * 3 + 2  # labels, objects, overlay per field; the tables
    for name in names:
        assert (serial / name).read_bytes() == (parallel / name).read_bytes(), name
    err = capsys.readouterr().err
    assert err.count("broken.tif") == 2


def test_files_wait_for_their_share_of_the_memory():
    running, most = [0], [0]
    lock = threading.Lock()

    def task(size):
        with holding(size):
            with lock:
                running[0] += 1
                most[0] = max(most[0], running[0])
            time.sleep(0.05)
            with lock:
                running[0] -= 1
        return size

    # Two fit in the budget at once; one larger than it runs alone.
    sizes = [40, 40, 40, 40, 150, 40]
    results = run_side_by_side(task, [((s,), s) for s in sizes], jobs=6, budget=Budget(100))
    assert results == sizes and most[0] == 2
    running[0] = most[0] = 0
    run_side_by_side(task, [((10,), 0)] * 6, jobs=3, budget=Budget(None))
    assert most[0] == 3


def test_warnings_go_to_the_file_that_raised_them():
    def task(name):
        with caught_warnings() as seen:
            for _ in range(20):
                warnings.warn(f"from {name}", RuntimeWarning, stacklevel=1)
                time.sleep(0.001)
        return {str(w.message) for w in seen}

    with warnings.catch_warnings(record=True) as outside:
        warnings.simplefilter("always")
        got = run_side_by_side(task, [((n,), n) for n in "abcd"], jobs=4, budget=Budget(None))
        warnings.warn("after the batch", RuntimeWarning, stacklevel=1)
    assert got == [{f"from {n}"} for n in "abcd"]
    # The batch leaves the warnings as it found them.
    assert [str(w.message) for w in outside] == ["after the batch"]
