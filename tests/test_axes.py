"""Every output of the command line carries the input's axes back as they were read."""

import numpy as np
import pytest
import tifffile

from segmentation import cli
from segmentation._io.read import read_image
from segmentation.data import synthetic_cells

ROWS = COLS = 24


def _frames(count):
    return np.stack([synthetic_cells((ROWS, COLS), seed=s)[0] for s in range(count)])


def imagej_tzyx(path):
    data = _frames(6).reshape(2, 3, ROWS, COLS)
    metadata = {"axes": "TZYX", "spacing": 2.5, "finterval": 30.0, "unit": "micron"}
    tifffile.imwrite(path, data, imagej=True, resolution=(2, 2), metadata=metadata)


def ome_tczyx(path):
    data = np.stack([_frames(6), _frames(6)[:, ::-1]], axis=1).reshape(2, 3, 2, ROWS, COLS)
    data = data.transpose(0, 2, 1, 3, 4)
    metadata = {"axes": "TCZYX", "PhysicalSizeZ": 0.7, "TimeIncrement": 3.0}
    tifffile.imwrite(path, data, ome=True, metadata=metadata)


def plain_qyx(path):
    tifffile.imwrite(path, _frames(3), photometric="minisblack")


def zarr_tczyx(path):
    zarr = pytest.importorskip("zarr")
    data = np.stack([_frames(4), _frames(4)[:, ::-1]], axis=1).reshape(2, 2, 2, ROWS, COLS)
    group = zarr.open_group(str(path), mode="w", zarr_format=2)
    group.create_array("0", data=data.transpose(0, 2, 1, 3, 4), chunks=(1, 1, 1, ROWS, COLS))
    kinds = {"t": "time", "c": "channel"}
    group.attrs["multiscales"] = [
        {
            "version": "0.4",
            "axes": [{"name": a, "type": kinds.get(a, "space")} for a in "tczyx"],
            "datasets": [
                {
                    "path": "0",
                    "coordinateTransformations": [
                        {"type": "scale", "scale": [5.0, 1.0, 1.5, 0.5, 0.5]}
                    ],
                }
            ],
        }
    ]


CASES = [
    # input, its name, the channel chosen, the frame axes written back, with
    # an OME-TIFF's name for them, Z step and frame interval
    (imagej_tzyx, "in.tif", None, "TZ", "TZ", (2.5, 30.0)),
    (ome_tczyx, "in.ome.tif", 1, "TZ", "TZ", (0.7, 3.0)),
    (plain_qyx, "in.tif", None, "Q", "Q", (None, None)),
    (zarr_tczyx, "in.zarr", 0, "TZ", "TZ", (1.5, 5.0)),
]


@pytest.mark.parametrize(
    "writer, name, channel, axes, ome_axes, spacing", CASES, ids=[c[0].__name__ for c in CASES]
)
def test_outputs_carry_the_axes_as_read(tmp_path, writer, name, channel, axes, ome_axes, spacing):
    source = tmp_path / name
    writer(source)
    chosen = [] if channel is None else ["--channel", str(channel)]
    for labels, objects in (("l.tif", "o.tif"), ("l.ome.tif", "o.ome.tif"), ("l.zarr", None)):
        extra = ["--objects", str(tmp_path / objects)] if objects else []
        args = [str(source), str(tmp_path / labels), *chosen, *extra, "--max-iter", "5", "-q"]
        assert cli.main(args, prog="segment-cells") == 0
    expected = {"l.tif": axes, "l.ome.tif": ome_axes}
    first = None
    for labels, frame_axes in expected.items():
        frames, info = read_image(tmp_path / labels)
        assert info.axes == frame_axes + "YX"
        assert (info.z_step, info.frame_interval) == spacing
        first = frames if first is None else first
        np.testing.assert_array_equal(frames, first)
    for objects, frame_axes in (("o.tif", axes), ("o.ome.tif", ome_axes)):
        with tifffile.TiffFile(tmp_path / objects) as tif:
            assert tif.series[0].axes == frame_axes + "CYX"
    from segmentation._io.zarr import read_zarr

    frames, info = read_zarr(tmp_path / "l.zarr")
    assert info.axes == axes + "YX"
    assert (info.z_step, info.frame_interval) == spacing
    np.testing.assert_array_equal(frames, first)
