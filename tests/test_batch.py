"""`run_batch`, the public batch API: every output of the registry, by role."""

from __future__ import annotations

import os

import numpy as np
import pytest

tifffile = pytest.importorskip("tifffile")

from segmentation import FileResult, run_batch  # noqa: E402
from segmentation.cli import main  # noqa: E402
from segmentation.data import synthetic_cells  # noqa: E402

SETTINGS = {"max_iter": 20}


@pytest.fixture
def field(tmp_path):
    path = tmp_path / "field.tif"
    tifffile.imwrite(path, np.stack([synthetic_cells((80, 96), seed=s)[0] for s in (1, 2)]))
    return path


def test_every_role_is_written_as_the_command_line_writes_it(tmp_path, field):
    names = {
        "labels": "l.tif",
        "objects": "o.tif",
        "overlay": "v.png",
        "stats": "s.csv",
        "measurements": "m.csv",
    }
    by_api, by_cli = tmp_path / "api", tmp_path / "cli"
    by_api.mkdir(), by_cli.mkdir()
    outputs = {role: str(by_api / name) for role, name in names.items()}
    (result,) = run_batch([(field, outputs)], settings=SETTINGS, measurements=True)
    assert isinstance(result, FileResult) and result.status == "done", result.message
    assert result.outputs == outputs and len(result.frames) == 2 and result.cells
    flags = [f"--{role}" for role in names if role != "labels"]
    command = [str(field), str(by_cli / "l.tif"), "--max-iter", "20", "-q"]
    for flag, role in zip(flags, [r for r in names if r != "labels"]):
        command += [flag, str(by_cli / names[role])]
    assert main(command) == 0
    for name in names.values():
        a, b = by_api / name, by_cli / name
        if name.endswith(".tif"):
            np.testing.assert_array_equal(tifffile.imread(a), tifffile.imread(b))
        elif name.endswith(".png"):
            assert a.read_bytes() == b.read_bytes()
        else:  # the same rows, but for the file's name
            assert a.read_text().count("\n") == b.read_text().count("\n") > 1


@pytest.mark.parametrize(
    ("outputs", "match"),
    [
        ({"overlay": "v.png"}, "needs a 'labels' output"),
        ({"labels": "l.tif", "picture": "p.png"}, "unknown output roles picture"),
        ({"labels": "l.tif", "overlay": "v.jpg"}, r"overlay .*v\.jpg must end in \.png"),
        ({"labels": "l.png"}, r"OUTPUT .*l\.png must end in \.tif or \.tiff or \.zarr"),
    ],
)
def test_outputs_are_checked_before_anything_runs(tmp_path, field, outputs, match):
    given = {role: str(tmp_path / name) for role, name in outputs.items()}
    with pytest.raises(ValueError, match=match):
        run_batch([(field, given)], settings=SETTINGS)
    assert sorted(os.listdir(tmp_path)) == ["field.tif"]


def test_settings_of_every_layer_are_checked_first(tmp_path, field):
    with pytest.raises(ValueError, match="channel must be 0 or more"):
        run_batch([(field, tmp_path / "l.tif")], settings={"channel": -1})
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        run_batch([(field, tmp_path / "l.tif")], settings={"colour": 1})
    assert not (tmp_path / "l.tif").exists()


@pytest.mark.parametrize("keywords", [{"force": "no"}, {"measurements": "yes"}])
def test_a_switch_that_is_not_plainly_on_or_off_touches_nothing(tmp_path, field, keywords):
    # bool("no") is True: taken as it is, force="no" would overwrite.
    labels = tmp_path / "l.tif"
    labels.write_bytes(b"kept")
    with pytest.raises(TypeError, match="must be True or False"):
        run_batch([(field, labels)], settings=SETTINGS, **keywords)
    assert labels.read_bytes() == b"kept"
    assert sorted(os.listdir(tmp_path)) == ["field.tif", "l.tif"]


def test_old_path_warns_and_still_works(tmp_path, field):
    import segmentation._cluster as old

    with pytest.warns(DeprecationWarning, match="segmentation.run_batch"):
        (result,) = old.run_batch(
            [(field, tmp_path / "l.tif")], clip_outliers=False, settings=SETTINGS
        )
    assert result.status == "done"
    assert result.frames[0]["clip_outliers"] is False
    with pytest.warns(DeprecationWarning, match="segmentation._options.SETTINGS"):
        from segmentation._options import SETTINGS as old_table
    assert [s.name for s in old_table][0] == "learning_rate"


def test_an_ome_zarr_output_never_replaces_its_input(tmp_path, capsys):
    zarr = pytest.importorskip("zarr")
    path = tmp_path / "image.zarr"
    group = zarr.open_group(str(path), mode="w", zarr_format=2)
    group.create_array("0", data=synthetic_cells((64, 64), seed=3)[0])
    group.attrs["multiscales"] = [
        {"version": "0.4", "axes": [{"name": "y"}, {"name": "x"}], "datasets": [{"path": "0"}]}
    ]
    before = sorted(os.listdir(path))
    assert main([str(path), str(path), "--force", "-q"]) == 2
    assert "would overwrite the input" in capsys.readouterr().err
    assert sorted(os.listdir(path)) == before
    np.testing.assert_array_equal(
        zarr.open_group(str(path), mode="r")["0"][...], synthetic_cells((64, 64), seed=3)[0]
    )
