"""Nuclei from a nuclear channel, cells from a whole-cell channel, measured in any channel."""

from __future__ import annotations

import csv

import numpy as np
import pytest

from segmentation import segment, segment_channels, segment_stack
from segmentation._objects import object_f1
from segmentation.data import synthetic_cells, translocation_cells


@pytest.fixture(scope="module")
def sample():
    return translocation_cells((384, 384), seed=4)


@pytest.fixture(scope="module")
def found(sample):
    return segment_channels(sample.nuclear, sample.whole_cell, measure={"nfkb": sample.measured})


def _by_truth(found, sample, column):
    """`column` of the table for each true cell, through the found cell it mostly lies in."""
    values = np.full(int(sample.cells.max()), np.nan)
    for cell, value in zip(found.table["id"], found.table[column]):
        truth = sample.cells[found.cells == cell]
        truth = truth[truth > 0]
        if truth.size:
            values[np.bincount(truth).argmax() - 1] = value
    return values


def test_a_translocation_assay_is_found_and_measured(sample, found):
    assert object_f1(sample.nuclei, found.nuclei) >= 0.95
    assert object_f1(sample.cells, found.cells) >= 0.9
    ratio = _by_truth(found, sample, "nfkb_nc_ratio")
    error = np.abs(ratio - sample.nc_ratio) / sample.nc_ratio
    assert np.nanmedian(error) <= 0.05
    # Nuclei darker than their cytoplasm in the measured channel are still
    # measured there: the ratio says which cells took the signal in.
    assert np.array_equal(ratio[~np.isnan(ratio)] > 1, sample.translocated[~np.isnan(ratio)])
    assert set(found.labels) == set(found.reports) == {"nuclear", "whole_cell"}
    for name in ("nuclear", "whole_cell", "nfkb"):
        assert f"{name}_nc_ratio" in found.table and f"{name}_background" in found.table


def test_without_a_whole_cell_channel_each_cell_is_its_nucleus(sample):
    alone = segment_channels(sample.nuclear, max_iter=30)
    np.testing.assert_array_equal(alone.cells, alone.nuclei)
    assert set(alone.labels) == {"nuclear"}
    assert np.all(alone.table["cytoplasm_area"] == 0)


def test_a_nuclear_stain_said_so_gives_nuclei_and_keeps_the_classes(sample):
    labels, nuclei, cells = segment(sample.nuclear, objects=True, stain="nuclear")
    np.testing.assert_array_equal(labels, segment(sample.nuclear))
    np.testing.assert_array_equal(cells, nuclei)
    assert object_f1(sample.nuclei, nuclei) >= 0.95


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda s: segment_channels(s.nuclear, s.whole_cell[:-1]), ValueError, "shape"),
        (
            lambda s: segment_channels(s.nuclear, measure={"x": s.measured[:, 1:]}),
            ValueError,
            "'x'",
        ),
        (
            lambda s: segment_channels(s.nuclear, measure={"nuclear": s.measured}),
            ValueError,
            "names",
        ),
        (lambda s: segment_channels(s.nuclear, measure={3: s.measured}), TypeError, "strings"),
        (lambda s: segment_channels(s.nuclear, measure=[s.measured]), TypeError, "by name"),
        (lambda s: segment_channels(s.nuclear, stain="nuclear"), TypeError, "'stain'"),
        (lambda s: segment_channels(s.nuclear.astype(np.float32)), ValueError, "uint16"),
    ],
)
def test_mistakes_are_refused_before_any_fit(sample, call, error, match):
    with pytest.raises(error, match=match):
        call(sample)


@pytest.fixture(scope="module")
def small():
    return translocation_cells((128, 128), seed=2)


@pytest.mark.parametrize("lazy", [False, True])
def test_a_stack_with_a_channel_axis_is_segmented_field_by_field(small, lazy, capsys):
    # Two frames of three channels, channels first in the dask array: every
    # frame gives what segment_channels gives for its field.
    field = np.stack([small.nuclear, small.whole_cell, small.measured])
    stack = np.stack([field, field[:, ::-1]])
    one = [
        segment_channels(f[0], f[1], measure={"ch2": f[2]}, max_iter=30) for f in (field, stack[1])
    ]
    picks = dict(nuclei_channel=0, cells_channel=1, measure_channels="all", max_iter=30)
    if lazy:
        da = pytest.importorskip("dask.array")
        import dask

        found = segment_stack(
            da.from_array(stack.swapaxes(0, 1), chunks=(1, 1, 64, 64)), channel_axis=0, **picks
        )
        nuclei, cells, tables = dask.compute(found.nuclei, found.cells, found.table)
        columns = {k: np.concatenate([t[k] for t in tables]) for k in tables[0]}
    else:
        found = segment_stack(stack, channel_axis=1, jobs=2, progress=True, **picks)
        assert "2/2" in capsys.readouterr().err
        nuclei, cells, columns = found.nuclei, found.cells, found.table
        np.testing.assert_array_equal(
            found.table["frame"], np.repeat([0, 1], [len(r.table["id"]) for r in one])
        )
        assert [len(r) for r in found.reports.values()] == [2, 2]
    for index, result in enumerate(one):
        np.testing.assert_array_equal(nuclei[index], result.nuclei)
        np.testing.assert_array_equal(cells[index], result.cells)
    np.testing.assert_allclose(
        columns["ch2_nc_ratio"], np.concatenate([r.table["ch2_nc_ratio"] for r in one])
    )


@pytest.mark.parametrize(
    ("arguments", "error", "match"),
    [
        (dict(channel_axis=1), TypeError, "needs nuclei_channel"),
        (dict(nuclei_channel=0), TypeError, "needs channel_axis"),
        (dict(channel_axis=1, nuclei_channel=3), ValueError, "holds 3"),
        (dict(channel_axis=1, nuclei_channel=0, measure_channels="0,5"), ValueError, "holds 3"),
        (dict(channel_axis=2, nuclei_channel=0), ValueError, "before the rows"),
        (dict(channel_axis=1.0, nuclei_channel=0), TypeError, "integer"),
        (dict(channel_axis=1, nuclei_channel=0, objects=True), TypeError, "ChannelResult"),
        (dict(channel_axis=1, nuclei_channel=0, stain="nuclear"), TypeError, "stain"),
    ],
)
def test_a_channel_axis_refuses_mistakes_before_any_fit(small, arguments, error, match):
    stack = np.stack([np.stack([small.nuclear, small.whole_cell, small.measured])])
    if "channel_axis" not in arguments:
        stack = stack[:, 0]
    with pytest.raises(error, match=match):
        segment_stack(stack, **arguments)


def test_the_command_line_reads_the_channels_of_one_file(tmp_path, capsys):
    tifffile = pytest.importorskip("tifffile")
    from PIL import Image

    from segmentation.cli import main

    sample = translocation_cells((160, 192), seed=2)
    field = tmp_path / "field.tif"
    channels = np.stack([sample.nuclear, sample.whole_cell, sample.measured])
    tifffile.imwrite(field, channels, imagej=True, metadata={"axes": "CYX"})
    out = {name: tmp_path / name for name in ("l.tif", "m.csv", "s.csv", "o.png")}
    status = main(
        [str(field), str(out["l.tif"]), "--nuclei-channel", "0", "--cells-channel", "1"]
        + ["--measure-channels", "all", "--measurements", str(out["m.csv"])]
        + ["--stats", str(out["s.csv"]), "--overlay", str(out["o.png"]), "-q"]
    )
    assert status == 0, capsys.readouterr().err
    expected = segment_channels(
        sample.nuclear, sample.whole_cell, measure={"ch2": sample.measured}
    )
    np.testing.assert_array_equal(tifffile.imread(out["l.tif"]), expected.labels["nuclear"])
    with open(out["m.csv"], newline="") as table:
        rows = list(csv.DictReader(table))
    assert len(rows) == len(expected.table["id"])
    ratios = [float(row["ch2_nc_ratio"]) for row in rows]
    np.testing.assert_allclose(ratios, expected.table["ch2_nc_ratio"], rtol=1e-5)
    with open(out["s.csv"], newline="") as table:
        (row,) = csv.DictReader(table)
    assert int(row["nuclei"]) == expected.nuclei.max()
    assert (row["nuclei_channel"], row["cells_channel"]) == ("0", "1")
    # Both channels side by side: the nuclei, and the cells.
    assert Image.open(out["o.png"]).size[0] > 2 * 192

    single = tmp_path / "one.tif"
    tifffile.imwrite(single, synthetic_cells((64, 64))[0])
    arguments = [str(single), str(tmp_path / "x.tif"), "--nuclei-channel", "0"]
    assert main([*arguments, "--measure-channels", "all"]) == 1
    assert "single channel" in capsys.readouterr().err
    # A channel that is not there is named by the option that asked for it.
    for given, named in (
        (["--nuclei-channel", "5"], "--nuclei-channel 5"),
        (["--nuclei-channel", "0", "--cells-channel", "7"], "--cells-channel 7"),
        (["--nuclei-channel", "0", "--measure-channels", "9"], "--measure-channels 9"),
    ):
        assert main([str(field), str(tmp_path / "x.tif"), *given, "--force", "-q"]) == 1
        err = capsys.readouterr().err
        assert f"{named} does not exist" in err and err.count("\n") == 1


def test_a_batch_pairs_the_files_of_each_field_by_their_names(tmp_path, capsys):
    tifffile = pytest.importorskip("tifffile")
    from segmentation.cli import main

    plate = tmp_path / "plate"
    plate.mkdir()
    sample = translocation_cells((128, 160), seed=5)
    tifffile.imwrite(plate / "A01_d0.tif", sample.nuclear)
    tifffile.imwrite(plate / "A01_d2.tif", sample.whole_cell)
    tifffile.imwrite(plate / "A01_d1.tif", sample.measured)
    tifffile.imwrite(plate / "B01_d0.tif", sample.nuclear)  # its cells are missing
    tifffile.imwrite(plate / "notes.tif", sample.measured)  # of no field
    out = tmp_path / "out"
    arguments = [str(plate), "-o", str(out), "--nuclei-files", "_d0", "--cells-files", "_d2"]
    arguments += ["--measure-files", "_d1", "--measurements", "-q"]
    assert main(arguments) == 1
    errors = capsys.readouterr().err.splitlines()
    assert len(errors) == 2
    assert "B01_d0.tif: cannot be paired: no B01_d2.tif nor B01_d1.tif beside it" in errors[0]
    assert "notes.tif: cannot be paired" in errors[1]
    assert sorted(p.name for p in out.iterdir()) == ["A01_d0_labels.tif", "cells.csv"]
    expected = segment_channels(sample.nuclear, sample.whole_cell, measure={"d1": sample.measured})
    with open(out / "cells.csv", newline="") as table:
        rows = list(csv.DictReader(table))
    np.testing.assert_allclose(
        [float(row["d1_nc_ratio"]) for row in rows], expected.table["d1_nc_ratio"], rtol=1e-5
    )
    # Pairing is for batches, and the cells need the nuclei.
    single = [str(plate / "A01_d0.tif"), str(tmp_path / "l.tif")]
    assert main([*single, "--nuclei-files", "_d0"]) == 2
    assert main([*single, "--cells-channel", "1"]) == 2
    assert "--cells-channel needs --nuclei-channel" in capsys.readouterr().err
