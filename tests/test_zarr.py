"""OME-Zarr images in, NGFF label images with a pyramid out."""

from __future__ import annotations

import os

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")

from segmentation import segment_stack, segment_zarr  # noqa: E402
from segmentation._io.read import ReadError  # noqa: E402
from segmentation._io.zarr import read_zarr, write_labels_zarr  # noqa: E402
from segmentation.data import synthetic_cells  # noqa: E402

SETTINGS = {"max_iter": 30}


@pytest.fixture(scope="module")
def frames():
    return np.stack([synthetic_cells((300, 280), seed=s)[0] for s in range(3)])


def _write_image(path, image, axes, zarr_format=2, levels=1):
    """An image with `levels` levels, each half the one below, centred as NGFF writers do."""
    group = zarr.open_group(str(path), mode="w", zarr_format=zarr_format)
    datasets = []
    for level in range(levels):
        step = 2**level
        data = image[..., ::step, ::step]
        array = group.create_array(
            str(level), shape=data.shape, chunks=(1, 1, 128, 128), dtype="uint16"
        )
        array[...] = data
        frame_axes = [1.0] * (len(axes) - 2)
        transforms = [{"type": "scale", "scale": frame_axes + [0.5 * step, 0.5 * step]}]
        if level:
            # A pixel of a halved level lies midway between the two it covers.
            shift = 0.25 * (step - 1)
            transforms.append(
                {"type": "translation", "translation": [0.0] * len(frame_axes) + [shift, shift]}
            )
        datasets.append({"path": str(level), "coordinateTransformations": transforms})
    multiscale = {
        "axes": [
            {"name": a, "type": {"t": "time", "c": "channel"}.get(a, "space")}
            | ({"unit": "micrometer"} if a in "yx" else {})
            for a in axes
        ],
        "datasets": datasets,
    }
    if zarr_format == 2:
        group.attrs["multiscales"] = [{"version": "0.4", **multiscale}]
    else:
        group.attrs["ome"] = {"version": "0.5", "multiscales": [multiscale]}
    return str(path)


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_round_trip_into_the_labels_group(tmp_path, frames, zarr_format):
    image = np.stack([frames, frames[:, ::-1]], axis=1)  # t, c, y, x
    path = _write_image(tmp_path / "plate.zarr", image, "tcyx", zarr_format, levels=2)
    with pytest.raises(ReadError, match=r"axis C .*--channel 0 to 1"):
        read_zarr(path)
    written, reports = segment_zarr(path, channel=1, return_report=True, **SETTINGS)
    assert written == os.path.join(path, "labels", "segmentation") and len(reports) == 3

    want = segment_stack(frames[:, ::-1], **SETTINGS)
    labels = zarr.open_group(written, mode="r")
    attrs = dict(labels.attrs)
    attrs = attrs.get("ome", attrs)
    listed = dict(zarr.open_group(os.path.join(path, "labels"), mode="r").attrs)
    assert listed.get("ome", listed)["labels"] == ["segmentation"]
    meta = attrs["image-label"]
    assert [p["name"] for p in meta["properties"]] == ["background", "cytoplasm", "nucleus"]
    assert [c["label-value"] for c in meta["colors"]] == [0, 1, 2]
    (multiscale,) = attrs["multiscales"]
    assert [a["name"] for a in multiscale["axes"]] == ["t", "y", "x"]
    # The image's chunks (less the channel), and the image's levels, with
    # their transformations, taking the nearest pixel.
    levels = [labels[d["path"]] for d in multiscale["datasets"]]
    assert levels[0].chunks == (1, 128, 128) and levels[0].dtype == np.uint8
    assert [a.shape for a in levels] == [(3, 300, 280), (3, 150, 140)]
    np.testing.assert_array_equal(levels[0][...], want)
    np.testing.assert_array_equal(levels[1][...], want[:, ::2, ::2])
    transforms = [d["coordinateTransformations"] for d in multiscale["datasets"]]
    assert transforms == [
        [{"type": "scale", "scale": [1.0, 0.5, 0.5]}],
        [
            {"type": "scale", "scale": [1.0, 1.0, 1.0]},
            {"type": "translation", "translation": [0.0, 0.25, 0.25]},
        ],
    ]

    # Existing labels stay unless forced; a forced rerun replaces them whole.
    with pytest.raises(FileExistsError, match="--force"):
        segment_zarr(path, channel=1)
    segment_zarr(path, channel=0, force=True, **SETTINGS)
    np.testing.assert_array_equal(
        zarr.open_group(written, mode="r")["0"][...], segment_stack(frames, **SETTINGS)
    )
    assert not [
        n
        for n in os.listdir(os.path.join(path, "labels"))
        if n.startswith(".") and not n.startswith((".z", "zarr"))
    ]


def test_labels_of_a_coarser_level_lie_over_every_level(tmp_path, frames):
    path = _write_image(tmp_path / "two.zarr", frames[:, None], "tcyx", levels=2)
    written = segment_zarr(path, level=1, **SETTINGS)
    group = zarr.open_group(written, mode="r")
    want = segment_stack(np.ascontiguousarray(frames[:, ::2, ::2]), **SETTINGS)
    np.testing.assert_array_equal(group["1"][...], want)
    # Full resolution: each level-1 pixel drawn over the two it lies between.
    np.testing.assert_array_equal(group["0"][...], want.repeat(2, axis=1).repeat(2, axis=2))
    attrs = dict(group.attrs)
    assert attrs["segmentation"]["settings"]["level"] == 1
    last = attrs["multiscales"][0]["datasets"][1]["coordinateTransformations"]
    assert last[1] == {"type": "translation", "translation": [0.0, 0.25, 0.25]}


def test_levels_and_errors(tmp_path, frames):
    path = _write_image(tmp_path / "one.zarr", frames[:, None], "tcyx")
    with pytest.raises(ReadError, match="level 1 does not exist"):
        read_zarr(path, level=1)
    with pytest.raises(ReadError, match="not an OME-Zarr"):
        zarr.open_group(str(tmp_path / "plain.zarr"), mode="w")
        read_zarr(tmp_path / "plain.zarr")
    with pytest.raises(ReadError, match="no such"):
        read_zarr(tmp_path / "missing.zarr")
    got, info = read_zarr(path)
    np.testing.assert_array_equal(got, frames)
    assert info.pixel_size == (0.5, 0.5) and info.unit == "µm" and info.frame_axes == "T"


def test_zarr_output_for_a_tiff_input_is_all_or_nothing(tmp_path, frames):
    labels = segment_stack(frames, **SETTINGS)
    out = tmp_path / "labels.zarr"
    write_labels_zarr(out, labels)
    group = zarr.open_group(str(out), mode="r")
    np.testing.assert_array_equal(group["0"][...], labels)
    assert "image-label" in group.attrs
    with pytest.raises(FileExistsError):
        write_labels_zarr(out, labels)
    with pytest.raises(TypeError, match="uint8"):
        write_labels_zarr(tmp_path / "bad.zarr", labels.astype(np.int32))
    assert sorted(os.listdir(tmp_path)) == ["labels.zarr"]


def test_a_full_disk_names_the_zarr_output_and_leaves_nothing(tmp_path, frames, monkeypatch):
    import segmentation._io.zarr as zarr_io

    def full(self, index, labels):
        raise OSError(28, "No space left on device")  # as zarr's store says it: no file

    monkeypatch.setattr(zarr_io.LabelPyramid, "write", full)
    out = tmp_path / "labels.zarr"
    with pytest.raises(OSError, match=r"labels\.zarr: cannot write it: No space left"):
        write_labels_zarr(out, np.zeros((2, 8, 8), np.uint8))
    assert os.listdir(tmp_path) == []


def test_command_line_writes_and_reads_zarr(tmp_path, frames):
    tifffile = pytest.importorskip("tifffile")
    from segmentation.cli import main

    source = tmp_path / "stack.tif"
    tifffile.imwrite(source, frames, photometric="minisblack")
    out = tmp_path / "labels.zarr"
    assert main([str(source), str(out), "--max-iter", "30", "-q"]) == 0
    group = zarr.open_group(str(out), mode="r")
    np.testing.assert_array_equal(group["0"][...], segment_stack(frames, **SETTINGS))
    assert "image-label" in group.attrs
    # An OME-Zarr image is a folder, and is taken as an input, not refused as one.
    again = tmp_path / "again.tif"
    assert main([str(out), str(again), "--max-iter", "30", "-q"]) == 0
    assert again.is_file()


def test_command_line_reads_a_zarr_input_a_frame_at_a_time(tmp_path, frames, monkeypatch):
    """Every output of an OME-Zarr input is that of the whole level read at once."""
    from segmentation._batch import files
    from segmentation._io import formats
    from segmentation._io.zarr import ZarrFrames
    from segmentation.cli import main

    image = np.stack([frames, frames[::-1]], axis=1)  # t, c, y, x
    source = _write_image(tmp_path / "image.zarr", image, "tcyx")
    extras = {"--objects": "o.tif", "--overlay": "o.png", "--stats": "s.csv"}
    extras["--measurements"] = "m.csv"

    def run(name):
        folder = tmp_path / name
        folder.mkdir()
        given = [f"{flag}={folder / name}" for flag, name in extras.items()]
        names = [str(folder / "labels.tif"), str(folder / "labels.zarr")]
        for output in names:
            argv = [source, output, "--channel", "1", "--max-iter", "30", "-q", "--jobs", "2"]
            assert main(argv + (given if output.endswith(".tif") else [])) == 0
        return folder

    held = []
    read = ZarrFrames.read
    monkeypatch.setattr(ZarrFrames, "read", lambda self, i: held.append(i) or read(self, i))
    # Reading the whole level is the other path, not this one.
    whole = formats.INPUTS[[i.folder for i in formats.INPUTS].index(True)].read
    monkeypatch.setattr("segmentation._io.zarr.read_zarr", None)
    lazy = run("lazy")
    assert sorted(set(held)) == [0, 1, 2]
    monkeypatch.undo()
    monkeypatch.setattr(files, "_read", lambda job, settings: whole(job.source, 1, 0))
    eager = run("eager")
    for path in sorted(lazy.rglob("*")):
        twin = eager / path.relative_to(lazy)
        if path.is_file():
            assert path.read_bytes() == twin.read_bytes(), path.name
    assert len(list(lazy.iterdir())) == 6


def test_other_channels_of_a_zarr_input_are_read_a_frame_at_a_time(tmp_path, frames, monkeypatch):
    """Nuclei, cells and measured channels of an OME-Zarr input are those of the same TIFF."""
    import csv

    tifffile = pytest.importorskip("tifffile")
    from segmentation.cli import main

    image = np.stack([frames, frames[:, ::-1], frames[:, :, ::-1]], axis=1)  # t, c, y, x
    sources = {
        "zarr": _write_image(tmp_path / "image.zarr", image, "tcyx"),
        "tiff": str(tmp_path / "image.tif"),
    }
    metadata = {"axes": "TCYX", "unit": "micron"}  # the pixel size of the image's scale
    tifffile.imwrite(sources["tiff"], image, imagej=True, resolution=(2, 2), metadata=metadata)
    channels = ["--nuclei-channel", "0", "--cells-channel", "1", "--measure-channels", "all"]

    def run(kind):
        folder = tmp_path / kind
        folder.mkdir()
        argv = [sources[kind], str(folder / "l.tif"), "--objects", str(folder / "o.tif")]
        argv += ["--measurements", str(folder / "m.csv"), *channels, "--max-iter", "20", "-q"]
        assert main(argv) == 0
        with open(folder / "m.csv", newline="") as file:
            rows = [{k: v for k, v in row.items() if k != "file"} for row in csv.DictReader(file)]
        return [tifffile.imread(folder / n) for n in ("l.tif", "o.tif")], rows

    with monkeypatch.context() as patched:
        # Reading a whole channel of the level is the other path, not this one.
        patched.setattr("segmentation._io.zarr.read_zarr", None)
        lazy = run("zarr")
    eager = run("tiff")
    for got, want in zip(lazy[0], eager[0]):
        np.testing.assert_array_equal(got, want)
    assert lazy[1] == eager[1] and {"ch2_nucleus_mean"} <= set(lazy[1][0])


# A name is one entry of the labels group: anything else would replace
# another part of the container (``../0`` is the image itself) or land
# outside it. ``force="no"`` would overwrite what the caller meant to keep.
@pytest.mark.parametrize(
    ("keywords", "error"),
    [
        ({"name": "../0"}, ValueError),
        ({"name": "../../elsewhere"}, ValueError),
        ({"name": ".."}, ValueError),
        ({"name": ""}, ValueError),
        ({"name": "a/b"}, ValueError),
        ({"name": None}, TypeError),
        ({"force": "no"}, TypeError),
    ],
)
def test_a_bad_label_name_or_switch_touches_nothing(tmp_path, frames, keywords, error):
    path = _write_image(tmp_path / "one.zarr", frames[:1, None, :64, :64], "tcyx")
    segment_zarr(path)
    before = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    stamps = [p.stat().st_mtime_ns for p in sorted(tmp_path.rglob("*"))]
    with pytest.raises(error, match="name|force"):
        segment_zarr(path, **{"force": True, **keywords})
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == before
    assert [p.stat().st_mtime_ns for p in sorted(tmp_path.rglob("*"))] == stamps
    np.testing.assert_array_equal(read_zarr(path)[0], frames[:1, :64, :64])
