"""The command line end to end, on files in a temporary directory."""

import csv
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import tifffile
from PIL import Image

from segmentation import cli, segment_stack
from segmentation._io import overlay as _overlay
from segmentation._io.atomic import OutputSet
from segmentation.data import synthetic_cells

SHAPE = (160, 192)
FAST = ["--max-iter", "20"]


@pytest.fixture(scope="module")
def frames():
    return [synthetic_cells(SHAPE, seed=seed) for seed in range(3)]


@pytest.fixture
def frame_tif(tmp_path, frames):
    path = tmp_path / "frame.tif"
    tifffile.imwrite(path, frames[0][0])
    return path


def run(capsys, *args):
    status = cli.main([str(a) for a in args], prog="segment-cells")
    out, err = capsys.readouterr()
    return status, out, err


def test_frame_to_labels(tmp_path, capsys, frames, frame_tif):
    out = tmp_path / "labels.tif"
    status, stdout, err = run(capsys, frame_tif, out, *FAST)
    assert (status, err) == (0, "")
    labels = tifffile.imread(out)
    assert labels.dtype == np.uint8 and labels.shape == SHAPE
    assert np.mean(labels == frames[0][1]) > 0.9
    assert f"wrote {out}" in stdout


def test_uint8_stack_with_overlay_and_stats(tmp_path, capsys, frames):
    # 8-bit input is widened by value, so it segments like the same values
    # in 16 bits.
    stack8 = np.stack([np.minimum(f[0], 255).astype(np.uint8) for f in frames])
    source = tmp_path / "stack.tif"
    tifffile.imwrite(source, stack8, photometric="minisblack")
    out, overlay, stats = tmp_path / "l.tif", tmp_path / "o.png", tmp_path / "s.csv"
    status, _, err = run(
        capsys, source, out, "--overlay", overlay, "--stats", stats, "-j", 2, *FAST
    )
    assert (status, err) == (0, "")

    labels = tifffile.imread(out)
    assert labels.shape == stack8.shape and labels.dtype == np.uint8
    np.testing.assert_array_equal(labels, segment_stack(stack8.astype(np.uint16), max_iter=20))

    picture = Image.open(overlay)
    assert picture.mode == "RGB"
    # A 2 x 2 montage of the three frames with gaps between the tiles.
    gap = _overlay.MONTAGE_GAP
    assert picture.size == (2 * SHAPE[1] + gap, 2 * SHAPE[0] + gap)

    with open(stats, newline="") as file:
        rows = list(csv.DictReader(file))
    assert [int(r["frame"]) for r in rows] == [0, 1, 2]
    for row, frame_labels in zip(rows, labels):
        fractions = [float(row[f"{c}_fraction"]) for c in ("background", "cytoplasm", "nucleus")]
        assert sum(fractions) == pytest.approx(1, abs=1e-5)
        assert fractions[2] == pytest.approx(np.mean(frame_labels == 2), abs=1e-6)
        assert 1 <= int(row["iterations"]) <= 20
        assert int(row["nuclei"]) > 5


def test_overlay_of_a_frame_shows_the_classes(tmp_path, capsys, frame_tif):
    out, overlay = tmp_path / "l.tif", tmp_path / "o.png"
    assert run(capsys, frame_tif, out, "--overlay", overlay, *FAST)[0] == 0
    rgb = np.asarray(Image.open(overlay)).astype(int)
    labels = tifffile.imread(out)
    assert rgb.shape == (*SHAPE, 3)
    red, green, blue = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    grey = (red == green) & (green == blue)
    assert grey[labels == 0].all(), "background must stay grey"
    assert (green > red)[labels == 1].mean() > 0.95, "cytoplasm is tinted green"
    assert (red > green)[labels == 2].mean() > 0.95, "nuclei are tinted magenta"


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_png_input(tmp_path, capsys, frames, dtype):
    image = np.minimum(frames[0][0], 255).astype(dtype)
    Image.fromarray(image).save(tmp_path / "in.png")
    tifffile.imwrite(tmp_path / "in.tif", image)
    assert run(capsys, tmp_path / "in.png", tmp_path / "a.tif", *FAST)[0] == 0
    assert run(capsys, tmp_path / "in.tif", tmp_path / "b.tif", *FAST)[0] == 0
    np.testing.assert_array_equal(
        tifffile.imread(tmp_path / "a.tif"), tifffile.imread(tmp_path / "b.tif")
    )


def test_blur_segments_the_blurred_frame(tmp_path, capsys, frames, frame_tif):
    from segmentation.segmentation import blur_frame

    tifffile.imwrite(tmp_path / "blurred.tif", blur_frame(frames[0][0]))
    assert run(capsys, frame_tif, tmp_path / "a.tif", "--blur", *FAST)[0] == 0
    assert run(capsys, tmp_path / "blurred.tif", tmp_path / "b.tif", *FAST)[0] == 0
    np.testing.assert_array_equal(
        tifffile.imread(tmp_path / "a.tif"), tifffile.imread(tmp_path / "b.tif")
    )


def test_existing_output_is_kept_without_force(tmp_path, capsys, frame_tif):
    out, overlay = tmp_path / "labels.tif", tmp_path / "o.png"
    overlay.write_bytes(b"keep me")
    status, _, err = run(capsys, frame_tif, out, "--overlay", overlay, *FAST)
    assert status == 2
    assert err.count("\n") == 1 and "exists" in err and "--force" in err
    # Refused before any work: nothing written, not even the labels.
    assert overlay.read_bytes() == b"keep me" and not out.exists()

    assert run(capsys, frame_tif, out, "--overlay", overlay, "--force", *FAST)[0] == 0
    assert Image.open(overlay).size == SHAPE[::-1]


@pytest.mark.parametrize(
    ("array", "name"),
    [
        (np.zeros((20, 20), np.float32), "float32"),
        (np.zeros((20, 20), np.int16), "int16"),
        (np.zeros((20, 20), np.uint32), "uint32"),
    ],
)
def test_unsupported_dtype_is_one_line_naming_it(tmp_path, capsys, array, name):
    source, out = tmp_path / "in.tif", tmp_path / "out.tif"
    tifffile.imwrite(source, array)
    status, _, err = run(capsys, source, out)
    assert status == 1
    assert err.count("\n") == 1 and f"dtype {name}" in err
    # Float and signed images, common after processing, are told how to convert.
    assert ("Image > Type > 16-bit" in err) == (name != "uint32")
    assert not out.exists()


@pytest.mark.parametrize("kind", ["PNG", "JPEG"])
def test_colour_png_and_jpeg_with_a_channel(tmp_path, capsys, frames, kind):
    grey = (frames[0][0] // 4).clip(0, 255).astype(np.uint8)
    rgb = np.stack([np.zeros_like(grey), grey, grey // 2], axis=-1)
    source = tmp_path / f"in.{'png' if kind == 'PNG' else 'jpg'}"
    Image.fromarray(rgb).save(source, quality=95)
    out = tmp_path / "out.tif"
    status, _, err = run(capsys, source, out, *FAST)
    assert status == 1 and "--channel 0 to 2" in err
    assert run(capsys, source, out, "--channel", "1", *FAST)[0] == 0
    with Image.open(source) as picture:
        green = np.asarray(picture)[..., 1].astype(np.uint16)
    np.testing.assert_array_equal(tifffile.imread(out), segment_stack(green[None], max_iter=20)[0])
    # A grey JPEG is read directly, not handed to a plugin.
    Image.fromarray(grey).save(tmp_path / "grey.jpg")
    assert run(capsys, tmp_path / "grey.jpg", tmp_path / "g.tif", *FAST)[0] == 0


@pytest.mark.parametrize(
    ("write", "match"),
    [
        (lambda p: Image.new("P", (8, 8)).save(p.with_suffix(".png")), "mode 'P'"),
        (lambda p: tifffile.imwrite(p, np.zeros((8, 8, 3), np.uint8)), "colour"),
        (
            lambda p: tifffile.imwrite(
                p, np.zeros((2, 8, 8), np.uint16), imagej=True, metadata={"axes": "CYX"}
            ),
            "choose one with --channel 0 to 1",
        ),
        (lambda p: p.write_bytes(b"not a tiff"), "cannot read"),
    ],
)
def test_unusable_input_fails_the_run(tmp_path, capsys, write, match):
    source = tmp_path / "in.tif"
    write(source)
    if not source.exists():
        source = source.with_suffix(".png")
    status, _, err = run(capsys, source, tmp_path / "out.tif")
    assert status == 1 and match in err and err.count("\n") == 1


@pytest.mark.parametrize(
    ("args", "match"),
    [
        ([], "INPUT and OUTPUT"),
        (["{frame}"], "INPUT and OUTPUT"),
        (["{dir}/missing.tif", "{dir}/o.tif"], "no such file"),
        (["{frame}", "{dir}/o.png"], "must end in .tif"),
        (["{frame}", "{dir}/o.tif", "--overlay", "{dir}/o.jpg"], "must end in .png"),
        (["{frame}", "{dir}/o.tif", "--objects", "{dir}/o.tif"], "same file"),
        (["{frame}", "{frame}", "--force"], "overwrite the input"),
        (["{frame}", "{dir}/nowhere/o.tif"], "does not exist"),
        (["{frame}", "{dir}/o.tif", "--max-iter", "0"], "between 1 and 127"),
        (["{frame}", "{dir}/o.tif", "--max-iter", "128"], "between 1 and 127"),
        (["{frame}", "{dir}/o.tif", "--jobs", "0"], "positive"),
        (["{frame}", "{dir}/o.tif", "--var", "-1"], "positive"),
        (["{frame}", "{dir}/o.tif", "--channel", "-1"], "0 or more"),
        (["{frame}", "{dir}/o.tif", "--start", "otsu"], "one of 'image', 'fixed'"),
        (["{frame}", "{dir}/o.tif", "--nuc-size", "big"], "expected an integer"),
        (["{frame}", "{dir}/o.tif", "--colour"], "unrecognized arguments"),
        (["{frame}", "--demo", "{dir}"], "--demo takes no INPUT"),
        (["--demo", "{dir}", "--stats", "{dir}/s.csv"], "--demo writes its own"),
        (["--demo", "{frame}"], "cannot make the folder: File exists"),
        (["{frame}", "{dir}/o.tif", "--channel", "1", "--nuclei-channel", "0"], "not both"),
    ],
)
def test_bad_usage_is_one_line_and_status_2(tmp_path, capsys, frame_tif, args, match):
    args = [a.format(frame=frame_tif, dir=tmp_path) for a in args]
    before = set(os.listdir(tmp_path))
    status, _, err = run(capsys, *args)
    assert status == 2
    assert err.startswith("segment-cells: error: ") and err.count("\n") == 1
    assert match in err
    assert set(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("interrupt", [OSError("disk full"), KeyboardInterrupt()])
def test_outputs_leave_old_file_or_nothing(tmp_path, interrupt):
    target = tmp_path / "out.tif"
    for existed in (False, True):
        if existed:
            target.write_bytes(b"old")
        with pytest.raises(type(interrupt)), OutputSet([target], force=True) as outputs:
            with open(outputs.path(target), "wb") as file:
                file.write(b"half")
            raise interrupt
        assert os.listdir(tmp_path) == (["out.tif"] if existed else [])
        assert not existed or target.read_bytes() == b"old"


def test_outputs_replace_with_normal_permissions(tmp_path):
    target = tmp_path / "out.csv"
    target.write_bytes(b"old")
    with OutputSet([target], force=True) as outputs:
        with open(outputs.path(target), "wb") as file:
            file.write(b"new")
    assert target.read_bytes() == b"new" and os.listdir(tmp_path) == ["out.csv"]
    umask = os.umask(0)
    os.umask(umask)
    assert target.stat().st_mode & 0o777 == 0o666 & ~umask


def test_demo_writes_its_outputs_and_the_accuracy(tmp_path, capsys, demo_outputs):
    target = tmp_path / "demo"
    status, out, err = run(capsys, "--demo", target, "--quiet")
    assert (status, err) == (0, "")
    assert sorted(os.listdir(target)) == demo_outputs
    accuracy = float(out.split("truth: ")[1].split("%")[0])
    assert accuracy > 90
    image, truth = synthetic_cells()
    np.testing.assert_array_equal(tifffile.imread(target / "sample.tif"), image)
    labels = tifffile.imread(target / "labels.tif")
    assert np.mean(labels == truth) == pytest.approx(accuracy / 100, abs=1e-3)
    # A second run replaces the demo's own outputs, as the quick start runs it again...
    assert run(capsys, "--demo", target, "--quiet")[:1] == (0,)
    assert sorted(os.listdir(target)) == demo_outputs
    # ...but not a file of someone else's among them.
    (target / "cells.csv").write_text("mine\n")
    assert run(capsys, "--demo", target)[0] == 2
    assert (target / "cells.csv").read_text() == "mine\n"


def test_module_entry_point_help_and_errors(tmp_path):
    # Run from an empty directory, so that the installed package is the one imported.
    def module(*args):
        return subprocess.run(
            [sys.executable, "-m", "segmentation", *args],
            capture_output=True,
            text=True,
            cwd=tmp_path,
            timeout=120,
        )

    shown = module("--help")
    assert shown.returncode == 0
    assert "python -m segmentation --demo out/" in shown.stdout and "--overlay" in shown.stdout
    failed = module(str(tmp_path / "missing.tif"), str(tmp_path / "out.tif"))
    assert failed.returncode == 2 and "Traceback" not in failed.stderr
    assert failed.stderr.count("\n") == 1


# Ctrl-C in the first second, while the libraries load: as if it came then.
_CTRL_C_WHILE_LOADING = """
import runpy, sys
class Interrupt:
    def find_spec(self, name, path=None, target=None):
        if name == "segmentation.cli":
            raise KeyboardInterrupt
sys.meta_path.insert(0, Interrupt())
sys.argv = ["segmentation", "in.tif", "out.tif"]
runpy.run_module("segmentation", run_name="__main__", alter_sys=True)
"""


def test_ctrl_c_while_the_libraries_load_is_one_line(tmp_path):
    run = subprocess.run(
        [sys.executable, "-c", _CTRL_C_WHILE_LOADING],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert run.returncode == 130 and run.stderr.count("\n") == 1, run.stderr
    assert "interrupted" in run.stderr and not os.listdir(tmp_path)


def test_stats_report_each_fit_and_stderr_names_the_frames_to_check(
    tmp_path, capsys, frames, monkeypatch
):
    from segmentation import _clip

    good = frames[0][0]
    hot = good.copy()
    hot[10, 10] = 65535  # the fit breaks down without clipping
    stack = np.stack([good, np.zeros(SHAPE, np.uint16), hot])
    source, out, stats = tmp_path / "s.tif", tmp_path / "l.tif", tmp_path / "s.csv"
    tifffile.imwrite(source, stack, photometric="minisblack")
    clipped = []
    monkeypatch.setattr(_clip, "clip_outliers", lambda f, **_: clipped.append(f) or f)

    status, _, err = run(capsys, source, out, "--stats", stats, "--no-clip", "-j", 2, "-q")
    assert status == 0 and not clipped
    lines = err.splitlines()
    assert lines[0].endswith(
        "warning: frame 1: the frame is constant; every label is 0 (background)"
    )
    assert "warning: frame 2: the fit broke down in iteration" in lines[1]
    assert len(lines) == 2
    with open(stats, newline="") as file:
        rows = list(csv.DictReader(file))
    assert [r["stop"] for r in rows] == ["converged", "constant", "breakdown"]
    assert [int(r["iterations"]) for r in rows][:2] != [0, 0] and rows[1]["iterations"] == "0"
    assert float(rows[0]["log_likelihood"]) < 0 and float(rows[0]["interaction_strength"]) > 0
    assert rows[2]["log_likelihood"] == "nan"

    assert run(capsys, source, out, "--force", "-j", 2, "-q")[0] == 0
    assert len(clipped) == 3  # clipping is on by default


# ---- batch mode, metadata, objects and progress ------------------------------------


def test_options_anywhere_and_version(tmp_path, capsys, frame_tif):
    out = tmp_path / "labels.tif"
    status, _, err = run(capsys, frame_tif, "--max-iter", "20", out, "-q")
    assert (status, err) == (0, "") and out.exists()
    with pytest.raises(SystemExit) as exit_:
        cli.main(["--version"], prog="segment-cells")
    assert exit_.value.code == 0
    assert capsys.readouterr().out.startswith("segment-cells 0.")


@pytest.mark.parametrize("force", [[], ["--force"]])
def test_a_batch_never_writes_over_one_of_its_inputs(tmp_path, capsys, frames, force):
    # An image of the user's that is named as a.tif's labels would be.
    for name, (image, _) in zip(("a", "a_labels"), frames):
        tifffile.imwrite(tmp_path / f"{name}.tif", image)
    kept = (tmp_path / "a_labels.tif").read_bytes()
    status, out, err = run(capsys, tmp_path, "-o", tmp_path, *force, *FAST, "-q")
    assert status == 1 and err.count("\n") == 1
    assert "a.tif: its output" in err and "is an input of the batch" in err
    assert (tmp_path / "a_labels.tif").read_bytes() == kept
    assert (tmp_path / "a_labels_labels.tif").exists()


def test_batch_goes_on_after_a_bad_file_and_resumes(tmp_path, capsys, frames):
    plate = tmp_path / "plate"
    plate.mkdir()
    for name, (image, _) in zip(("a", "c"), frames):
        tifffile.imwrite(plate / f"{name}.tif", image)
    (plate / "b.tif").write_bytes(b"II*\0broken")
    results = tmp_path / "results"
    argv = [plate, "-o", results, "--stats", "--overlay", *FAST]
    status, out, err = run(capsys, *argv)
    assert status == 1
    assert err.count("\n") == 1 and "b.tif" in err
    assert "2 done, 0 skipped" in out and "1 failed, of 3 files" in out
    assert sorted(os.listdir(results)) == [
        "a_labels.tif",
        "a_overlay.png",
        "c_labels.tif",
        "c_overlay.png",
        "stats.csv",
    ]
    with open(results / "stats.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    assert [os.path.basename(r["file"]) for r in rows] == ["a.tif", "c.tif"]
    assert rows[0]["max_iter"] == "20" and rows[0]["version"]

    # The rerun (a pattern this time) skips the finished files and keeps their rows.
    (results / "a_overlay.png").write_bytes(b"kept")
    status, out, _ = run(capsys, f"{plate}/*.tif", "-o", results, "--stats", "--overlay", "-j", 1)
    assert status == 1 and "0 done, 2 skipped" in out
    assert (results / "a_overlay.png").read_bytes() == b"kept"
    with open(results / "stats.csv", newline="", encoding="utf-8") as file:
        assert len(list(csv.DictReader(file))) == 2
    # With --force they are redone.
    status, out, _ = run(capsys, plate / "a.tif", "-o", results, "--overlay", "--force", *FAST)
    assert status == 0 and "1 done, 0 skipped, 0 failed" in out.replace(
        " (outputs exist; --force redoes them)", ""
    )
    assert Image.open(results / "a_overlay.png").size == SHAPE[::-1]


def test_channel_is_chosen_and_needed(tmp_path, capsys, frames):
    source = tmp_path / "tc.tif"
    stack = np.stack([np.stack([f[0], np.zeros(SHAPE, np.uint16)]) for f in frames[:2]])
    tifffile.imwrite(source, stack, imagej=True, metadata={"axes": "TCYX"})
    status, _, err = run(capsys, source, tmp_path / "no.tif")
    assert status == 1 and "--channel" in err and "axis C" in err
    out = tmp_path / "l.tif"
    assert run(capsys, source, out, "--channel", 0, "-q", *FAST)[0] == 0
    np.testing.assert_array_equal(
        tifffile.imread(out), segment_stack(stack[:, 0], max_iter=20, jobs=1)
    )


def test_metadata_is_kept(tmp_path, capsys, frames):
    source = tmp_path / "t.tif"
    stack = np.stack([f[0] for f in frames])
    tifffile.imwrite(
        source,
        stack,
        imagej=True,
        resolution=(1 / 0.65, 1 / 0.65),
        metadata={"axes": "TYX", "unit": "um"},
    )
    out, objects = tmp_path / "l.tif", tmp_path / "o.tif"
    assert run(capsys, source, out, "--objects", objects, "-q", *FAST)[0] == 0
    from segmentation._io.read import _tiff_pixel_size
    from segmentation._io.tiff import read_provenance

    for path, axes in ((out, "TYX"), (objects, "TCYX")):
        with tifffile.TiffFile(path) as tif:
            assert tif.is_imagej and tif.series[0].axes == axes
            assert _tiff_pixel_size(tif) == ((0.65, 0.65), "µm")
        assert read_provenance(path)["settings"]["max_iter"] == 20


def test_objects_and_measurements(tmp_path, capsys, frames):
    from segmentation import measure, objects

    source = tmp_path / "f.tif"
    tifffile.imwrite(
        source, frames[0][0], imagej=True, resolution=(2.0, 2.0), metadata={"unit": "um"}
    )
    out, objs, table = tmp_path / "l.tif", tmp_path / "o.tif", tmp_path / "cells.csv"
    status, _, err = run(capsys, source, out, "--objects", objs, "--measurements", table, *FAST)
    assert (status, err) == (0, "")
    stored = tifffile.imread(objs)
    assert stored.dtype == np.int32 and stored.shape == (2, *SHAPE)
    nuclei, cells = objects(tifffile.imread(out), frames[0][0])
    np.testing.assert_array_equal(stored[0], nuclei)
    np.testing.assert_array_equal(stored[1], cells)
    with open(table, newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    expected = measure(frames[0][0], nuclei, cells)
    assert list(rows[0])[:3] == ["file", "frame", "id"] and len(rows) == len(expected["id"])
    assert [int(r["cell_area"]) for r in rows] == list(expected["cell_area"])
    # Pixels of 0.5 um: a quarter of a square micrometre each.
    assert float(rows[0]["cell_area_physical"]) == pytest.approx(int(rows[0]["cell_area"]) / 4)
    assert rows[0]["area_unit"] == "µm^2"


@pytest.mark.parametrize(
    "overlay",
    [
        pytest.param("{dir}/missing/o.png", id="folder-missing"),
        pytest.param("{file}/o.png", id="parent-is-a-file"),
    ],
)
def test_unwritable_overlay_leaves_no_output(tmp_path, capsys, frame_tif, overlay):
    (tmp_path / "plain").write_text("x")
    overlay = overlay.format(dir=tmp_path, file=tmp_path / "plain")
    before = set(os.listdir(tmp_path))
    status, _, err = run(
        capsys, frame_tif, tmp_path / "l.tif", "--overlay", overlay, "--stats", tmp_path / "s.csv"
    )
    assert status == 2 and err.count("\n") == 1 and ".part" not in err
    assert set(os.listdir(tmp_path)) == before


def test_plain_progress_lines_without_a_terminal(tmp_path, capsys, frames, monkeypatch):
    from segmentation._batch import progress as _progress

    monkeypatch.setattr(_progress, "PLAIN_INTERVAL", 0.01)
    source = tmp_path / "s.tif"
    tifffile.imwrite(source, np.stack([f[0] for f in frames]), photometric="minisblack")
    status, _, err = run(capsys, source, tmp_path / "l.tif", "-j", 1)
    assert status == 0
    lines = err.splitlines()
    assert lines and all(
        re.fullmatch(r"segment-cells: .*s\.tif: segmenting, \d/3 frames done, \d+ s", line)
        for line in lines
    )


@pytest.mark.parametrize(
    "options, match",
    [
        (["--workers", "2"], "give -o DIR"),
        (["-o", "out", "--workers", "2", "--scheduler", "tcp://h:1"], "not both"),
        (["-o", "out", "--workers", "0"], "must be positive"),
    ],
)
def test_cluster_options_are_checked(tmp_path, capsys, frame_tif, options, match):
    status, _, err = run(capsys, frame_tif, *(tmp_path / o if o == "out" else o for o in options))
    assert status == 2 and err.count("\n") == 1 and match in err
    assert not (tmp_path / "out").exists() or not os.listdir(tmp_path / "out")


@pytest.mark.parametrize("option", [["--workers", "2"], ["--scheduler", "tcp://127.0.0.1:1"]])
def test_cluster_without_dask_names_the_extra(tmp_path, capsys, frame_tif, monkeypatch, option):
    monkeypatch.setitem(sys.modules, "distributed", None)  # as if not installed
    status, _, err = run(capsys, frame_tif, "-o", tmp_path / "out", *option)
    assert status == 2 and err.count("\n") == 1
    assert "pip install 'segmentation[dask]'" in err and option[0] in err
    assert not (tmp_path / "out").exists()
