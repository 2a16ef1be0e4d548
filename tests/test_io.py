"""Reading image files, writing label TIFFs, and writing outputs all or nothing."""

import os
import stat
import sys

import numpy as np
import pytest
import tifffile
from PIL import Image

from segmentation._io import atomic as _outputs
from segmentation._io import vendor as _vendor
from segmentation._io.atomic import OutputError, OutputSet, WriteError
from segmentation._io.read import ReadError, read_image
from segmentation._io.tiff import read_provenance, write_labels
from segmentation._shared.environment import package_version
from segmentation.data import synthetic_cells

ROWS, COLS = 12, 10
UM = ((0.65, 0.65), "µm")


def _data(*shape, dtype=np.uint16):
    size = int(np.prod(shape)) * ROWS * COLS
    return (np.arange(size) % 250).astype(dtype).reshape(*shape, ROWS, COLS)


# Files as microscopes, Fiji and tifffile write them. Each writes `path`
# and returns the frames it should read as, or None for a file it refuses.


def pages_appended(path):
    data = _data(5)
    for page in data:
        tifffile.imwrite(path, page, append=True)
    return data


def pages_of_different_sizes(path):
    tifffile.imwrite(path, _data(1)[0])
    tifffile.imwrite(path, _data(1)[0, :5], append=True)


def several_series(path):
    with tifffile.TiffWriter(path) as tif:
        tif.write(_data(1)[0])
        tif.write(_data(2)[:, :5])


def imagej_tz(path):
    data = _data(3, 4)
    tifffile.imwrite(
        path,
        data,
        imagej=True,
        metadata={"axes": "TZYX", "unit": "micron"},
        resolution=(1 / 0.65, 1 / 0.65),
    )
    return data.reshape(-1, ROWS, COLS)


def imagej_tc(path):
    data = _data(3, 2)
    tifffile.imwrite(path, data, imagej=True, metadata={"axes": "TCYX"})
    return data[:, 1]


def ome_tz(path):
    data = _data(2, 3)
    meta = {"axes": "TZYX", "PhysicalSizeX": 0.65, "PhysicalSizeY": 0.65}
    tifffile.imwrite(path, data, metadata=meta)
    return data.reshape(-1, ROWS, COLS)


def rgb_stored_stack(path):
    # What tifffile's defaults make of a 3-frame stack: one RGB image.
    tifffile.imwrite(path, _data(3), photometric="rgb", planarconfig="separate")


def rgb_last_axis(path):
    tifffile.imwrite(path, np.moveaxis(_data(3, dtype=np.uint8), 0, -1))


def truncated(path):
    tifffile.imwrite(path, _data(6))
    with open(path, "r+b") as file:
        file.truncate(os.path.getsize(path) // 2)


def broken_page_chain(path):
    # Frame data ahead of the pages; the last pages cut off. tifffile finds
    # the frames, logs the broken chain and would read on.
    tifffile.imwrite(path, _data(6))
    with open(path, "r+b") as file:
        file.truncate(os.path.getsize(path) * 3 // 4)


def a_folder(path):
    os.mkdir(path)


def png_8bit(path):
    data = _data(1, dtype=np.uint8) * 50
    Image.fromarray(data[0]).save(path)
    return data


def float_tiff(path):
    tifffile.imwrite(path, _data(2).astype(np.float32))


READS = [
    # writer, name, channel, frame axes and pixel size, or the message
    (pages_appended, "a.tif", None, ("I", None)),
    (pages_of_different_sizes, "a.tif", None, "holds 2 pages of different sizes: 12x10 .*, 5x10"),
    (several_series, "a.tif", None, r"holds 2 image series: 12x10 \(YX\), 2x5x10 \(QYX\)"),
    (imagej_tz, "a.tif", None, ("TZ", UM)),
    (imagej_tc, "a.tif", None, r"2 channels \(axis C of TCYX.*--channel 0 to 1"),
    (imagej_tc, "a.tif", 1, ("T", None)),
    (imagej_tc, "a.tif", 2, "--channel 2 does not exist; axis C has 2 channels"),
    (ome_tz, "a.ome.tif", None, ("TZ", UM)),
    (rgb_stored_stack, "a.tif", None, "RGB colour image .*photometric='minisblack'.*--channel"),
    (rgb_last_axis, "a.tif", None, r"RGB colour image \(shape 12x10x3, axes YXS\).*--channel"),
    (truncated, "a.tif", None, "cannot read it as TIFF"),
    (broken_page_chain, "a.tif", None, "the TIFF is damaged or truncated"),
    (a_folder, "plate", None, "is a folder"),
    (png_8bit, "a.png", None, ("", None)),
    (float_tiff, "a.tif", None, "unsupported dtype float32"),
]


@pytest.mark.parametrize(
    "writer, name, channel, expected", READS, ids=[f"{r[0].__name__}-{r[2]}" for r in READS]
)
def test_read(tmp_path, capfd, writer, name, channel, expected):
    path = str(tmp_path / name)
    frames = writer(path)
    if isinstance(expected, str):
        with pytest.raises(ReadError, match=expected) as caught:
            read_image(path, channel=channel)
        message = str(caught.value)
        assert message.startswith(path) and "\n" not in message
    else:
        got, info = read_image(path, channel=channel)
        frame_axes, pixel = expected
        assert got.dtype == np.uint16 and got.shape == frames.shape
        np.testing.assert_array_equal(got, frames)
        assert info.frame_axes == frame_axes and info.frames == len(frames)
        assert (info.pixel_size, info.unit) == (pixel or (None, None))
        assert info.channel == channel
    assert capfd.readouterr().err == ""  # no log line of the reader's own


def test_read_keeps_stored_shape_and_axes(tmp_path):
    path = tmp_path / "tc.tif"
    imagej_tc(path)
    _, info = read_image(path, channel=0)
    assert (info.shape, info.axes, info.channel_axis) == ((3, 2, ROWS, COLS), "TCYX", "C")
    assert (info.format, info.frame_shape) == ("ImageJ TIFF", (3,))


def test_missing_file(tmp_path):
    with pytest.raises(ReadError, match="no such file"):
        read_image(tmp_path / "nothing.tif")


# Label TIFFs -------------------------------------------------------------

SETTINGS = {"blur": True, "max_iter": 20, "input": "plate/ß1.tif"}


def imagej_tyx(path):
    data = _data(4)
    tifffile.imwrite(
        path, data, imagej=True, metadata={"axes": "TYX", "unit": "um"}, resolution=(2, 2)
    )
    return data


ROUND_TRIPS = [
    # input writer, input name, frame axes and shape and pixel size of the labels
    (imagej_tyx, "in.tif", "T", (4,), ((0.5, 0.5), "µm")),
    (imagej_tz, "in.tif", "TZ", (3, 4), UM),
    (ome_tz, "in.ome.tif", "TZ", (2, 3), UM),
    # Pages of a plain TIFF stay pages (I), which OME names Q.
    (pages_appended, "in.tif", "I", (5,), None),
    (png_8bit, "in.png", "", (), None),
]


@pytest.mark.parametrize("output", ["labels.tif", "labels.ome.tif"])
@pytest.mark.parametrize(
    "writer, name, frame_axes, frame_shape, pixel",
    ROUND_TRIPS,
    ids=[r[0].__name__ for r in ROUND_TRIPS],
)
def test_labels_keep_axes_pixel_size_and_settings(
    tmp_path, writer, name, frame_axes, frame_shape, pixel, output
):
    writer(tmp_path / name)
    frames, info = read_image(tmp_path / name)
    labels = (frames % 3).astype(np.uint8)
    path = tmp_path / output
    write_labels(path, labels, info, {"version": package_version(), "settings": SETTINGS})

    back, back_info = read_image(path)
    np.testing.assert_array_equal(back, labels)
    if output.endswith(".ome.tif"):
        frame_axes = frame_axes.replace("I", "Q")
    assert (back_info.frame_axes, back_info.frame_shape) == (frame_axes, frame_shape)
    assert (back_info.pixel_size, back_info.unit) == (pixel or (None, None))
    assert read_provenance(path) == {"version": package_version(), "settings": SETTINGS}
    with tifffile.TiffFile(path) as tif:
        if output.endswith(".ome.tif"):
            assert tif.is_ome and back_info.format == "OME-TIFF"
            return
        if frame_axes == "I":
            # ImageJ has no name for pages: a plain TIFF that keeps them.
            assert not tif.is_imagej and back_info.format == "TIFF"
        else:
            meta = tif.imagej_metadata
            assert (meta["min"], meta["max"]) == (0, 2)
            assert package_version() in meta["Info"]
        # Fiji spreads 0-2 over the colour map; other viewers look the
        # values up directly. Either way each class has its own colour.
        table = tif.pages.first.colormap
        for entries in ([0, 1, 2], [0, 127, 255]):
            colours = {tuple(table[:, i]) for i in entries}
            assert len(colours) == 3 and (0, 0, 0) in colours


def test_labels_need_one_frame_per_input_frame(tmp_path):
    imagej_tz(tmp_path / "in.tif")
    _, info = read_image(tmp_path / "in.tif")
    with pytest.raises(ValueError, match="11 frames of labels for an image of 12"):
        write_labels(tmp_path / "labels.tif", np.zeros((11, ROWS, COLS), np.uint8), info)


# Vendor formats through bioio ------------------------------------------


def test_ome_tiff_through_bioio(tmp_path):
    pytest.importorskip("bioio_ome_tiff")
    path = str(tmp_path / "a.ome.tif")
    frames = ome_tz(path)
    got, info = _vendor.read_vendor(path)
    np.testing.assert_array_equal(got, frames)
    assert (info.axes, info.frame_axes, info.frame_shape) == ("TCZYX", "TZ", (2, 3))
    assert (info.pixel_size, info.unit) == UM
    assert "bioio-ome-tiff" in info.format


def test_vendor_file_names_the_missing_plugin(tmp_path, monkeypatch):
    pytest.importorskip("bioio")
    from bioio_base.exceptions import UnsupportedFileFormatError

    def no_plugin(path):
        raise UnsupportedFileFormatError("BioImage", path)

    monkeypatch.setattr(_vendor, "open_bioimage", no_plugin)
    path = tmp_path / "well.nd2"
    path.write_bytes(b"ND2 \x00\x00")
    with pytest.raises(ReadError) as caught:
        read_image(path)
    assert str(caught.value) == (
        "reading .nd2 files needs the bioio-nd2 package: pip install bioio-nd2"
    )


def test_vendor_file_without_bioio(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "bioio", None)  # import fails
    path = tmp_path / "well.czi"
    path.write_bytes(b"ZISRAWFILE")
    with pytest.raises(ReadError, match=r"needs bioio and the bioio-czi package: pip install"):
        read_image(path)


# All or nothing -----------------------------------------------------------


def _make_unwritable(folder):
    if os.geteuid() == 0:
        pytest.skip("root writes in any folder")
    folder.chmod(stat.S_IRUSR | stat.S_IXUSR)


CHECKS = [
    # what to do to the folder, the outputs, force, message
    (
        None,
        {"OUTPUT": "missing/labels.tif"},
        False,
        "OUTPUT missing/labels.tif: folder .* not exist",
    ),
    ("mkdir sub", {"OUTPUT": "sub"}, False, "OUTPUT sub is a folder"),
    ("touch labels.tif", {"OUTPUT": "labels.tif"}, False, "labels.tif exists; use --force"),
    (None, {"OUTPUT": "a.tif", "--overlay": "./a.tif"}, True, "OUTPUT a.tif and --overlay"),
    ("touch in.tif", {"OUTPUT": "in.tif"}, True, "OUTPUT in.tif would overwrite the input"),
    ("mkdir ro", {"OUTPUT": "a.tif", "--overlay": "ro/a.png"}, False, "cannot write in folder"),
]


@pytest.mark.parametrize("prepare, outputs, force, message", CHECKS)
def test_outputs_checked_before_any_work(tmp_path, monkeypatch, prepare, outputs, force, message):
    monkeypatch.chdir(tmp_path)
    if prepare:
        verb, name = prepare.split()
        (tmp_path / name).mkdir() if verb == "mkdir" else (tmp_path / name).touch()
        if name == "ro":
            _make_unwritable(tmp_path / name)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(OutputError, match=message):
        OutputSet(outputs, force=force, inputs=["in.tif"])
    assert sorted(os.listdir(tmp_path)) == before


def test_unwritable_folder_found_before_any_work(tmp_path, monkeypatch):
    # Stands in for a read-only folder when the tests run as root.
    make = _outputs._make_temporary

    def refuse(final):
        if os.path.dirname(final).endswith("ro"):
            raise PermissionError(13, "Permission denied", final)
        return make(final)

    monkeypatch.setattr(_outputs, "_make_temporary", refuse)
    (tmp_path / "ro").mkdir()
    outputs = {"OUTPUT": tmp_path / "labels.tif", "--overlay": tmp_path / "ro" / "check.png"}
    with pytest.raises(OutputError, match="--overlay .*check.png: cannot write in folder"):
        OutputSet(outputs)
    assert os.listdir(tmp_path) == ["ro"] and os.listdir(tmp_path / "ro") == []


@pytest.mark.parametrize(
    "failure", [RuntimeError("drawing failed"), KeyboardInterrupt(), "disk full", "disk full here"]
)
def test_failure_mid_write_leaves_nothing(tmp_path, failure):
    old = tmp_path / "labels.tif"
    old.write_bytes(b"old labels")
    stats = tmp_path / "stats.csv"
    with pytest.raises((RuntimeError, KeyboardInterrupt, WriteError)) as caught:
        with OutputSet([old, stats], force=True) as outputs:
            write_labels(outputs.path(old), np.ones((ROWS, COLS), np.uint8))
            temporary = outputs.path(stats)
            if failure == "disk full":
                raise OSError(28, "No space left on device", temporary)
            if failure == "disk full here":  # a write to an open file names none
                raise OSError(28, "No space left on device")
            raise failure
    assert sorted(os.listdir(tmp_path)) == ["labels.tif"]
    assert old.read_bytes() == b"old labels"
    if "disk full" in str(failure):
        assert str(caught.value) == f"{stats}: cannot write it: No space left on device"


def test_outputs_appear_together_with_normal_permissions(tmp_path):
    labels, stats = tmp_path / "labels.ome.tif", tmp_path / "stats.csv"
    stats.write_text("old")
    with OutputSet({"OUTPUT": labels, "--stats": stats}, force=True) as outputs:
        write_labels(outputs.path(labels), np.ones((2, ROWS, COLS), np.uint8))
        with open(outputs.path(stats), "w") as file:
            file.write("frame\n0\n1\n")
        assert sorted(os.listdir(tmp_path)) != ["labels.ome.tif", "stats.csv"]
    assert sorted(os.listdir(tmp_path)) == ["labels.ome.tif", "stats.csv"]
    assert stats.read_text() == "frame\n0\n1\n"
    with tifffile.TiffFile(labels) as tif:
        assert tif.is_ome
    mask = os.umask(0)
    os.umask(mask)
    assert stat.S_IMODE(os.stat(labels).st_mode) == 0o666 & ~mask


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes here")
def test_a_pipe_among_the_inputs_is_left_out_and_does_not_hang(tmp_path):
    import subprocess

    os.mkfifo(tmp_path / "pipe.tif")
    tifffile.imwrite(tmp_path / "real.tif", synthetic_cells((64, 64))[0])
    with pytest.raises(ReadError, match="not a regular file"):
        read_image(tmp_path / "pipe.tif")
    # A pattern matches the pipe too, which is no image and is left out; in
    # a process of its own, so that a hang fails this test instead of
    # stopping the suite.
    command = [sys.executable, "-m", "segmentation", str(tmp_path / "*.tif"), "-o"]
    done = subprocess.run(
        [*command, str(tmp_path / "out"), "--max-iter", "5", "-q"],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert sorted(os.listdir(tmp_path / "out")) == ["real_labels.tif"]


@pytest.mark.parametrize("shape", [(1, 1), (3, 7), (400, 700)])
def test_overlay_png_reads_back_exactly(tmp_path, shape):
    from segmentation._io.overlay import png_bytes

    # 400 x 700 is deflated in several pieces joined into one stream.
    rgb = np.random.default_rng(1).integers(0, 256, (*shape, 3), dtype=np.uint8)
    rgb[: shape[0] // 2] = (0, 200, 0)  # flat colour, as in the overlays
    path = tmp_path / "o.png"
    path.write_bytes(png_bytes(rgb))
    with Image.open(path) as picture:
        assert picture.mode == "RGB"
        assert np.array_equal(np.asarray(picture), rgb)


def test_overlay_lines_are_the_inner_boundaries():
    from skimage.segmentation import find_boundaries

    from segmentation._io.overlay import _CELL_LINE, _NUCLEUS_LINE, render_overlay
    from segmentation._shared.classes import Classes

    # Two cells side by side, each around a nucleus; the nuclei touch too.
    cells = np.zeros((40, 60), np.int32)
    cells[5:35, 5:30], cells[5:35, 30:55] = 1, 2
    nuclei = np.zeros_like(cells)
    nuclei[12:28, 18:30], nuclei[12:28, 30:42] = 1, 2
    labels = np.where(nuclei > 0, 2, np.where(cells > 0, 1, 0)).astype(np.uint8)
    frame = synthetic_cells((40, 60), seed=2)[0]
    rgb = render_overlay(frame, labels, nuclei, cells)

    def drawn(colour):
        return (rgb == np.asarray(colour, np.uint8)).all(-1)

    def dividing(found):
        return find_boundaries(found, mode="inner") & ~find_boundaries(found > 0, mode="inner")

    nuclear = dividing(nuclei)
    cellular = dividing(cells) & ~nuclear
    assert nuclear.any() and cellular.any()
    assert np.array_equal(drawn(_NUCLEUS_LINE) & nuclear, nuclear)
    assert np.array_equal(drawn(_CELL_LINE) & cellular, cellular)
    for label in (Classes.CYTOPLASM, Classes.NUCLEUS):
        edge = find_boundaries(labels == label, mode="inner") & ~nuclear & ~cellular
        assert edge.any() and drawn(label.colour)[edge].all()


@pytest.mark.parametrize("name", ["l.tif", "l.ome.tif", "o.tif", "o.ome.tif", "l.zarr"])
def test_z_step_and_frame_interval_are_kept(tmp_path, name):
    from segmentation._io.tiff import read_spacing, write_objects

    source = tmp_path / "in.tif"
    tifffile.imwrite(
        source,
        _data(3, 4),
        imagej=True,
        resolution=(2, 2),
        metadata={"axes": "TZYX", "spacing": 2.5, "finterval": 30.0, "unit": "micron"},
    )
    frames, info = read_image(source)
    assert (info.z_step, info.frame_interval) == (2.5, 30.0)
    out = tmp_path / name
    labels = np.zeros(frames.shape, np.uint8)
    if name.startswith("o"):
        write_objects(out, labels.astype(np.int32), labels.astype(np.int32), info)
    elif name.endswith(".zarr"):
        zarr = pytest.importorskip("zarr")
        from segmentation._io.zarr import write_labels_zarr

        write_labels_zarr(out, labels, info)
        (level,) = dict(zarr.open_group(str(out)).attrs)["multiscales"][0]["datasets"][:1]
        assert level["coordinateTransformations"][0]["scale"] == [30.0, 2.5, 0.5, 0.5]
        return
    else:
        write_labels(out, labels, info)
    assert read_spacing(out) == {"z_step": 2.5, "frame_interval": 30.0}
