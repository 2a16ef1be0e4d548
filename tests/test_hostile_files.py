"""Hostile inputs and outputs on the command line: one line, the right status, nothing written."""

import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import tifffile

from segmentation._io.atomic import OutputSet, make_temporary_folder, release, remove_stale
from segmentation.data import synthetic_cells

IMAGE = synthetic_cells((48, 48), seed=1)[0]


def _ome(size_t, tiffdata=""):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">'
        '<Image ID="Image:0"><Pixels ID="Pixels:0" DimensionOrder="XYCZT" Type="uint16" '
        f'SizeX="16" SizeY="16" SizeC="1" SizeZ="1" SizeT="{size_t}">'
        f'<Channel ID="Channel:0:0" SamplesPerPixel="1"/>{tiffdata}</Pixels></Image></OME>'
    )


def _ome_tiff(path, size_t, pages, plane_count):
    with tifffile.TiffWriter(path) as tif:
        for page in range(pages):
            xml = _ome(size_t, f'<TiffData IFD="0" PlaneCount="{plane_count}"/>')
            tif.write(
                np.zeros((16, 16), np.uint16),
                description=xml if page == 0 else None,
                metadata=None,
                contiguous=False,
            )


def _ome_set_missing_a_file(path):
    own, other = "urn:uuid:00000000-0000-0000-0000-000000000001", "urn:uuid:0000-2"
    tiffdata = "".join(
        f'<TiffData FirstT="{t}" IFD="0" PlaneCount="1"><UUID FileName="{name}">{uuid}</UUID>'
        "</TiffData>"
        for t, (name, uuid) in enumerate([(path.name, own), ("other.ome.tif", other)])
    )
    xml = _ome(2, tiffdata)
    tifffile.imwrite(path, np.ones((16, 16), np.uint16), description=xml, metadata=None)


def _tiled_giant(path):
    # 65536 x 65536 pixels of zlib tiles, a few MB on disk.
    tile = np.zeros((1024, 1024), np.uint16)
    tifffile.imwrite(
        path,
        (tile for _ in range(64 * 64)),
        shape=(65536, 65536),
        dtype=np.uint16,
        tile=(1024, 1024),
        compression="zlib",
    )


def _socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return server


def _zarr_image(path):
    zarr = pytest.importorskip("zarr")
    group = zarr.open_group(str(path), mode="w", zarr_format=2)
    group.create_array("0", data=IMAGE)
    group.attrs["multiscales"] = [
        {"version": "0.4", "axes": [{"name": "y"}, {"name": "x"}], "datasets": [{"path": "0"}]}
    ]


# name: (make the input at path, output name, status, words of the line)
CASES = {
    "1e9 time points claimed": (
        lambda p: _ome_tiff(p, 10**9, 1, 10**9),
        "out.tif",
        1,
        "out of memory: a 16x16 frame needs",
    ),
    "OME planes missing": (
        lambda p: _ome_tiff(p, 5, 3, 5),
        "out.tif",
        1,
        "its OME-XML claims 5 planes, the file holds 3",
    ),
    "OME companion file missing": (
        _ome_set_missing_a_file,
        "out.tif",
        1,
        "claims 2 planes, 1 are in the files there (other.ome.tif not found)",
    ),
    "zlib tiles of 65536 squared": (_tiled_giant, "out.tif", 1, "a 65536x65536 frame needs"),
    "a pipe": (lambda p: os.mkfifo(p), "out.tif", 1, "not a regular file"),
    "a socket": (_socket, "out.tif", 1, "not a regular file"),
    "empty frame": (
        lambda p: tifffile.imwrite(p, np.zeros((0, 5), np.uint16)),
        "out.tif",
        1,
        "the image is empty",
    ),
    "zarr output over its input": (_zarr_image, "in.zarr", 2, "would overwrite the input"),
    "zarr output inside its input": (
        _zarr_image,
        "in.zarr/labels.zarr",
        2,
        "would overwrite the input",
    ),
}
SUFFIX = {name: ".ome.tif" for name in CASES if "OME" in name or "1e9" in name}


@pytest.mark.parametrize("case", CASES)
def test_hostile_input_is_one_line_and_leaves_nothing(tmp_path, case):
    make, output, status, words = CASES[case]
    name = "in.zarr" if "zarr" in case else "in" + SUFFIX.get(case, ".tif")
    source = tmp_path / name
    keep = make(source)
    before = sorted(os.listdir(tmp_path)), sorted(os.listdir(source)) if source.is_dir() else []
    run = subprocess.run(
        [sys.executable, "-m", "segmentation", name, output, "--force", "-q"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=60,
    )
    assert run.returncode == status, run.stderr
    assert run.stderr.count("\n") == 1 and words in run.stderr, run.stderr
    after = sorted(os.listdir(tmp_path)), sorted(os.listdir(source)) if source.is_dir() else []
    assert after == before
    if keep is not None:
        keep.close()


def test_odd_names_and_bad_metadata_are_written(tmp_path):
    # A name as long as a name may be (the temporaries' are short), one
    # that starts with a dash after `--`, and a pixel size of NaN and -1.
    long = "n" * (255 - len("_labels.tif") - 1) + ".tif"
    tifffile.imwrite(tmp_path / long, IMAGE)
    tifffile.imwrite(tmp_path / "-dash.tif", IMAGE)
    tifffile.imwrite(
        tmp_path / "nan.ome.tif",
        IMAGE,
        metadata={"axes": "YX", "PhysicalSizeX": float("nan"), "PhysicalSizeY": -1.0},
    )
    common = [sys.executable, "-m", "segmentation", "--max-iter", "5", "-q"]
    for args in (
        [long, "-o", "out"],
        ["--", "-dash.tif", "dash_labels.tif"],
        ["nan.ome.tif", "nan_labels.tif"],
    ):
        run = subprocess.run([*common, *args], capture_output=True, text=True, cwd=tmp_path)
        assert run.returncode == 0, run.stderr
    assert (tmp_path / "dash_labels.tif").exists() and (tmp_path / "nan_labels.tif").exists()
    assert os.listdir(tmp_path / "out") == [long[: -len(".tif")] + "_labels.tif"]


def test_stale_temporaries_go_and_live_ones_stay(tmp_path):
    target = tmp_path / "labels.tif"
    live = OutputSet([target], force=True)
    held = live.path(target)  # a running writer's temporary
    # One left by a run killed outright, and one of an earlier version's names.
    for name in (os.path.basename(held)[:17] + "dead.tif", ".part-abc123-labels.tif"):
        (tmp_path / name).write_bytes(b"partial")
    with OutputSet([target], force=True) as outputs:
        tifffile.imwrite(outputs.path(target), IMAGE)
    assert sorted(os.listdir(tmp_path)) == sorted([os.path.basename(held), "labels.tif"])
    live.rollback()
    assert os.listdir(tmp_path) == ["labels.tif"]

    # The same for the folders a label image is written in.
    final = tmp_path / "labels.zarr"
    dead, hold = make_temporary_folder(str(final))
    (Path(dead) / "0").mkdir()
    release(hold)  # as a killed run's lock ends
    alive, hold = make_temporary_folder(str(final))
    remove_stale([final])
    assert sorted(os.listdir(tmp_path)) == sorted([os.path.basename(alive), "labels.tif"])
    release(hold)


def _dataset(**change):
    return lambda attrs: attrs["multiscales"][0]["datasets"][0].update(change)


def _garbage_chunks(path):
    for name in os.listdir(path / "0"):
        if not name.startswith("."):
            (path / "0" / name).write_bytes(b"garbage" * 10)


def _negative_shape(path):
    meta = json.loads((path / "0" / ".zarray").read_text())
    meta["shape"] = [-5, 48]
    (path / "0" / ".zarray").write_text(json.dumps(meta))


ZARR_DAMAGE = {
    "a level outside the container": _dataset(path="../../etc"),
    "a level path that is a number": _dataset(path=5),
    "a scale that is text": _dataset(
        coordinateTransformations=[{"type": "scale", "scale": "abc"}]
    ),
    "datasets that are an object": lambda attrs: attrs["multiscales"][0].update(
        datasets={"path": "0"}
    ),
    "ome as text": lambda attrs: attrs.update(ome="x"),
}


@pytest.mark.parametrize("case", [*ZARR_DAMAGE, "negative shape", "garbage chunks"])
def test_a_damaged_ome_zarr_is_a_read_error_everywhere(tmp_path, case):
    from segmentation import segment_zarr
    from segmentation._io.frames import ReadError

    zarr = pytest.importorskip("zarr")
    path = tmp_path / "in.zarr"
    _zarr_image(path)
    if case in ZARR_DAMAGE:
        group = zarr.open_group(str(path), mode="a")
        attrs = dict(group.attrs)
        ZARR_DAMAGE[case](attrs)
        group.attrs.put(attrs)
    else:
        (_negative_shape if case == "negative shape" else _garbage_chunks)(path)
    before = sorted(os.listdir(path))
    with pytest.raises(ReadError, match="in.zarr"):
        segment_zarr(str(path), max_iter=3)
    run = subprocess.run(
        [sys.executable, "-m", "segmentation", "in.zarr", "out.tif", "-q"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=60,
    )
    assert run.returncode == 1 and run.stderr.count("\n") == 1, run.stderr
    assert sorted(os.listdir(path)) == before and not (tmp_path / "out.tif").exists()


@pytest.mark.parametrize("output", ["out.zarr", "out.tif"])
def test_without_zarr_an_ome_zarr_names_the_extra_before_any_work(
    tmp_path, capsys, monkeypatch, output
):
    from segmentation import cli

    tifffile.imwrite(tmp_path / "in.tif", IMAGE)
    (tmp_path / "in.zarr").mkdir()
    monkeypatch.setitem(sys.modules, "zarr", None)  # as if not installed
    monkeypatch.setattr("segmentation._batch.files._segment", None)  # no work may start
    source = "in.tif" if output == "out.zarr" else "in.zarr"
    status = cli.main([str(tmp_path / source), str(tmp_path / output)], prog="segment-cells")
    err = capsys.readouterr().err
    assert status == 2 and err.count("\n") == 1
    assert "pip install 'segmentation[zarr]'" in err
    assert sorted(os.listdir(tmp_path)) == ["in.tif", "in.zarr"]


@pytest.mark.parametrize(
    "error", [MemoryError(), OSError(28, "No space left on device")], ids=["memory", "disk"]
)
def test_every_error_line_of_a_batch_names_its_file(tmp_path, capsys, monkeypatch, error):
    from segmentation import cli

    for name in ("a", "b"):
        tifffile.imwrite(tmp_path / f"{name}.tif", IMAGE)

    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr("segmentation._batch.files.segment_file", fail)
    status = cli.main([str(tmp_path), "-o", str(tmp_path / "out"), "-q"], prog="segment-cells")
    lines = capsys.readouterr().err.splitlines()
    assert status == 1 and len(lines) == 2
    # Files may run side by side, so the lines come in either order.
    named = [[n for n in ("a.tif", "b.tif") if str(tmp_path / n) in line] for line in lines]
    assert sorted(named) == [["a.tif"], ["b.tif"]], lines
