"""Every way in runs one pipeline with one record of settings: the same labels, the same record."""

from __future__ import annotations

import json
import os

import numpy as np
import pytest

from segmentation import RunSettings, run_batch, segment, segment_stack
from segmentation.data import synthetic_cells

# Choices away from every default, so that a way in that drops one shows.
CHOICES = {"start": "fixed", "blur": True, "clip_outliers": False, "max_iter": 5}
FLAGS = ["--start", "fixed", "--blur", "--no-clip", "--max-iter", "5", "-q"]


@pytest.fixture(scope="module")
def frame():
    image = synthetic_cells((96, 112), seed=7)[0]
    image[10, 10] = 65535  # a hot pixel, which clipping would have removed
    return image


@pytest.fixture(scope="module")
def expected(frame):
    labels, report = segment(frame, return_report=True, **CHOICES)
    return labels, report.settings.provenance()


def _tiff(path):
    import tifffile

    from segmentation._io.tiff import read_provenance

    return tifffile.imread(path), read_provenance(path)


def _python(frame, tmp_path):
    labels, report = segment(frame, return_report=True, **CHOICES)
    yield "segment", labels, report.settings.provenance()
    labels, reports = segment_stack(frame[None], return_report=True, jobs=1, **CHOICES)
    yield "segment_stack", labels[0], reports[0].settings.provenance()


def _dask(frame, tmp_path):
    da = pytest.importorskip("dask.array")
    import dask

    lazy = segment_stack(da.from_array(frame[None]), return_report=True, **CHOICES)
    labels, reports = dask.compute(*lazy)
    yield "dask", labels[0], reports[0].settings.provenance()


def _zarr(frame, tmp_path):
    zarr = pytest.importorskip("zarr")
    from segmentation import segment_zarr

    path = str(tmp_path / "image.zarr")
    group = zarr.open_group(path, mode="w", zarr_format=2)
    group.create_array("0", data=frame, chunks=frame.shape)
    group.attrs["multiscales"] = [
        {
            "version": "0.4",
            "axes": [{"name": "y", "type": "space"}, {"name": "x", "type": "space"}],
            "datasets": [{"path": "0"}],
        }
    ]
    written = segment_zarr(path, **CHOICES)
    labels = zarr.open_group(written, mode="r")
    yield "segment_zarr", labels["0"][...], dict(labels.attrs)["segmentation"]


def _files(frame, tmp_path):
    import tifffile

    from segmentation.cli import main

    source = tmp_path / "cells.tif"
    tifffile.imwrite(source, frame)
    assert main([str(source), str(tmp_path / "single.tif"), *FLAGS]) == 0
    yield "command line", *_tiff(tmp_path / "single.tif")
    assert main([str(source), "-o", str(tmp_path / "batch"), "--stats", *FLAGS]) == 0
    yield "command line batch", *_tiff(tmp_path / "batch" / "cells_labels.tif")
    import csv

    with open(tmp_path / "batch" / "stats.csv", newline="") as table:
        (row,) = csv.DictReader(table)
    settings = {name: row[name] for name in RunSettings().provenance()["settings"]}
    yield "stats table", None, {"version": row["version"], "settings": settings}
    (result,) = run_batch([(source, tmp_path / "run_batch.tif")], settings=CHOICES)
    assert result.status == "done", result.message
    yield "run_batch", *_tiff(tmp_path / "run_batch.tif")


def _napari(frame, tmp_path):
    pytest.importorskip("napari")
    from segmentation import Cancellation
    from segmentation._napari._work import segment_frames

    settings = RunSettings.checked(CHOICES, caller="widget")
    ((_, labels, report),) = segment_frames([frame], settings, Cancellation())
    yield "widget", labels, report.settings.provenance()


@pytest.mark.parametrize("way", [_python, _dask, _zarr, _files, _napari])
def test_one_frame_gives_the_same_labels_and_record_every_way(frame, expected, tmp_path, way):
    labels, provenance = expected
    # The frame's own figures are the settings as asked for.
    assert provenance["settings"] == {**RunSettings().provenance()["settings"], **CHOICES}
    for name, got, record in way(frame, tmp_path):
        if got is not None:
            np.testing.assert_array_equal(got, labels, err_msg=name)
        if name == "stats table":  # a table holds text: the same record, as written
            written = {k: "" if v is None else str(v) for k, v in provenance["settings"].items()}
            assert record == {"version": provenance["version"], "settings": written}, name
        else:
            assert json.loads(json.dumps(record)) == provenance, name
    assert os.listdir(tmp_path) is not None
