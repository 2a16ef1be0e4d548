"""The napari plugin: the widget, the sample, the writer and the manifest.

Run on a real viewer; without a display a virtual X server is started
(see virtual_display.py), and the module is skipped when napari, pytest-qt
or a usable display is missing.
"""

from __future__ import annotations

import os
import time
import warnings

import numpy as np
import pytest

pytest.importorskip("napari", reason="the napari extra is not installed")
pytest.importorskip("pytestqt", reason="pytest-qt (the napari-test extra) is not installed")

from virtual_display import ensure_display  # noqa: E402

# Qt and OpenGL libraries are not built with the sanitizers; known before a
# display is made for them.
if os.environ.get("SEGMENTATION_SANITIZED"):
    pytest.skip("Qt cannot run under AddressSanitizer", allow_module_level=True)
_why_not = ensure_display()
if _why_not is not None:
    pytest.skip(f"no display for Qt: {_why_not}", allow_module_level=True)

from segmentation import Cancellation, RunSettings, measure, objects, segment  # noqa: E402
from segmentation._napari import _work as _run  # noqa: E402
from segmentation.data import synthetic_cells  # noqa: E402

pytestmark = [pytest.mark.no_sanitizer, pytest.mark.qt]

PLUGIN = "segmentation"
GREEN, MAGENTA = (0, 230, 80), (255, 0, 220)
# A cancelled fit stops within a pass (well under a tenth of a second at
# 2048 x 2048); generous against a shared machine and the event loop.
STOP_BOUND = 1.0


@pytest.fixture
def viewer(make_napari_viewer):
    # Shown: a hidden viewer's screenshots are black.
    return make_napari_viewer(show=True)


@pytest.fixture
def widget(viewer):
    _, widget = viewer.window.add_plugin_dock_widget(PLUGIN, "Segment cells")
    return widget


def run(widget, qtbot, layer, timeout=30_000):
    """Run the widget on `layer` and wait until its worker is done."""
    widget._image.value = layer
    widget.start()
    worker = widget.worker
    assert worker is not None
    # Not a wait for the worker's signal: a run refused at once can end
    # before a wait would be connected to it.
    qtbot.waitUntil(lambda: widget.worker is None, timeout=timeout)
    return worker


def colours(picture):
    """Distinct RGB colours of a screenshot (alpha is 255 even when black)."""
    rgb = picture[..., :3].reshape(-1, 3)
    return np.unique(rgb, axis=0)


def test_sample_segmented_in_the_viewer(viewer, widget, qtbot, tmp_path):
    """The sample, the widget's three classes and objects, and a screenshot."""
    viewer.open_sample(PLUGIN, "synthetic_cells")
    image = viewer.layers["synthetic cells"]
    truth = viewer.layers["synthetic cells truth"]
    assert not truth.visible
    np.testing.assert_array_equal(image.data, synthetic_cells()[0])

    widget._objects.value = True
    run(widget, qtbot, image)

    labels = viewer.layers["synthetic cells labels"]
    expected = segment(image.data)
    np.testing.assert_array_equal(labels.data, expected)
    # The command line's colours, background see-through, and class names.
    mapped = labels.colormap.map(np.array([0, 1, 2]))
    assert mapped[0][3] == 0
    np.testing.assert_allclose(mapped[1:, :3] * 255, [GREEN, MAGENTA], atol=1)
    assert list(labels.features["class"]) == ["background", "cytoplasm", "nucleus"]
    assert labels.metadata["segmentation"] == RunSettings().provenance()

    nuclei, cells = objects(expected, image.data)[:2]
    np.testing.assert_array_equal(viewer.layers["synthetic cells nuclei"].data, nuclei)
    layer = viewer.layers["synthetic cells cells"]
    np.testing.assert_array_equal(layer.data, cells)
    table = measure(image.data, nuclei, cells)
    assert len(table["id"]) > 10
    np.testing.assert_array_equal(layer.features["index"], table["id"])
    assert "id" not in layer.features  # one id column, the one napari reads
    np.testing.assert_allclose(layer.features["nc_ratio"], table["nc_ratio"])
    # Hovering over a cell shows its values.
    row, column = np.argwhere(cells == table["id"][0])[0]
    status = layer.get_status((row, column), world=True)
    assert "nc_ratio" in str(status)

    viewer.layers["synthetic cells nuclei"].visible = False
    layer.visible = False
    picture = viewer.screenshot(canvas_only=False, flash=False)
    assert len(colours(picture)) > 50
    rgb = picture[..., :3].astype(int)
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    assert np.count_nonzero((g > r + 40) & (g > b + 40)) > 1000  # cytoplasm
    assert np.count_nonzero((r > g + 60) & (b > g + 60)) > 200  # nuclei

    shot = os.environ.get("SEGMENTATION_NAPARI_SCREENSHOT")
    if shot:  # for the README
        from PIL import Image

        Image.fromarray(picture).save(shot, optimize=True)


def test_a_rerun_replaces_its_own_layers(viewer, widget, qtbot):
    """A rerun finds its layers by their link, not their names, and leaves none stale."""
    image = viewer.add_image(synthetic_cells((128, 128), seed=7)[0], name="field")
    widget._objects.value = True
    run(widget, qtbot, image)
    labels = viewer.layers["field labels"]
    # The objects are outlines over the classes.
    assert viewer.layers["field nuclei"].contour > 0 and viewer.layers["field cells"].contour > 0
    labels.name = "renamed"
    mine = viewer.add_labels(np.zeros((128, 128), np.uint8), name="field nuclei [mine]")

    widget._objects.value = False
    widget._max_iter.value = 2
    run(widget, qtbot, image)
    assert [x.name for x in viewer.layers] == ["field", "renamed", "field nuclei [mine]"]
    assert viewer.layers["renamed"] is labels and viewer.layers[-1] is mine
    np.testing.assert_array_equal(labels.data, segment(image.data, max_iter=2))

    widget._objects.value = True
    run(widget, qtbot, image)
    nuclei, cells = objects(labels.data, image.data)[:2]
    np.testing.assert_array_equal(viewer.layers["field nuclei"].data, nuclei)
    np.testing.assert_array_equal(viewer.layers["field cells"].data, cells)
    assert len(viewer.layers) == 5


def test_blur_and_settings_reach_the_engine(viewer, widget, qtbot):
    from segmentation._clip import clip_outliers
    from segmentation.segmentation import blur_frame

    frames = np.stack([synthetic_cells((128, 128), seed=s)[0] for s in (1, 2)])
    layer = viewer.add_image(frames, name="stack")
    widget._blur.value = True
    widget._nuc_size.value = 150
    widget._more.value = True
    widget._var.value = "2e8"
    widget._debug.value = True
    run(widget, qtbot, layer)
    # The engine's line per iteration reaches the widget's log.
    assert widget._log.visible and "LogLikelihood" in widget._log.value
    for index, frame in enumerate(frames):
        expected = segment(
            blur_frame(clip_outliers(frame)), clip_outliers=False, nuc_size=150, var=2e8
        )
        np.testing.assert_array_equal(viewer.layers["stack labels"].data[index], expected)


def test_cancel_a_long_run(viewer, widget, qtbot, monkeypatch):
    """Cancel after the first frame: the run stops early and adds nothing."""
    import segmentation._shared.environment

    # One frame at a time, so that most of the stack has not started.
    monkeypatch.setattr(segmentation._shared.environment, "usable_cores", lambda: 1)
    stack = np.stack([synthetic_cells(seed=s)[0] for s in range(8)])
    layer = viewer.add_image(stack, name="long")
    widget._image.value = layer
    seen = []

    def step(progress):
        seen.append(progress)
        if progress[0] == 1:
            widget.cancel()

    widget.start()
    worker = widget.worker
    worker.yielded.connect(step)
    with qtbot.waitSignal(worker.finished, timeout=60_000):
        pass
    done = max(d for d, _ in seen)
    assert 1 <= done <= 3, seen
    assert [x.name for x in viewer.layers] == ["long"]
    assert "cancelled" in widget._status.value
    assert widget._run_button.enabled and not widget._cancel_button.enabled


@pytest.mark.parametrize("how", ["cancel", "widget closed", "viewer closed"])
def test_cancel_or_close_stops_a_single_long_frame(viewer, widget, qtbot, how):
    """Cancel, or closing the widget or the viewer, stops the frame in the engine.

    A fit left running would keep the process alive long after its window
    has gone; no layer is added either way.
    """
    layer = viewer.add_image(synthetic_cells((2048, 2048), seed=3)[0], name="big")
    widget._max_iter.value = 127
    # On one thread: on all of them this frame ends within a second, before
    # the stop below could land in it.
    widget._threads.value = 1
    widget._image.value = layer
    widget.start()
    worker = widget.worker
    # Well inside the fit (which alone would take several seconds here).
    qtbot.wait(500)
    assert widget.worker is worker
    assert widget._progress.max == 127  # a bar over the iterations, not a busy one
    added = []
    viewer.layers.events.inserted.connect(lambda event: added.append(event.value.name))
    started = time.monotonic()
    with qtbot.waitSignal(worker.finished, timeout=30_000):
        if how == "cancel":
            widget.cancel()
        elif how == "widget closed":
            viewer.window.remove_dock_widget(widget.native)
        else:
            viewer.close()
            # Napari's own teardown of the window takes 0.7-1.1 s here and is
            # not the stop's: the frame must end within the bound after it.
            started = time.monotonic()
    assert time.monotonic() - started < STOP_BOUND
    qtbot.wait(100)  # anything the worker's end would still add
    assert added == []
    if how == "cancel":
        assert widget._status.value == "cancelled after 0 of 1 frames"
        assert widget._run_button.enabled and not widget._cancel_button.enabled


def test_the_fields_come_from_the_table_at_its_defaults(widget):
    from segmentation import RunSettings
    from segmentation._settings import LAYERS, SETTINGS

    assert widget.settings() == RunSettings()
    for setting in SETTINGS:
        field = getattr(widget, f"_{setting.name}", None)
        assert (field is not None) == (setting.layer in LAYERS["widget"]), setting.name
        if field is not None:
            assert field.tooltip, setting.name
            assert "--" not in field.tooltip, field.tooltip  # no flag the widget lacks
    # The areas and the variance set only the fixed start: with the default
    # start their fields are off, and say why.
    assert widget._start.value == "auto"
    ignored = [widget._nuc_size, widget._cell_size, widget._var]
    for field in ignored:
        assert not field.enabled
        assert field.tooltip.startswith("Not used with start 'auto', only with start 'fixed'")
    widget._start.value = "fixed"
    for field in ignored:
        assert field.enabled and not field.tooltip.startswith("Not used")
    widget._nuc_size.value = 150
    assert widget.settings() == RunSettings(start="fixed", nuc_size=150)


def test_warnings_name_the_frame(viewer, widget, qtbot, monkeypatch):
    import napari.utils.notifications as notifications

    shown = []
    monkeypatch.setattr(notifications, "show_warning", shown.append)
    frames = np.stack([np.full((64, 64), 500, np.uint16), synthetic_cells((64, 64), seed=3)[0]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        run(widget, qtbot, viewer.add_image(frames, name="flat"))
    assert any("frame 0: the frame is constant" in line for line in shown), shown
    assert not any("frame 1" in line for line in shown)


def test_float_signed_and_rgb_layers_are_converted_in_the_widget(viewer, widget, qtbot):
    """A conversion or a channel is offered and recorded; a refusal names what to choose."""
    import napari.utils.notifications as notifications

    frame = synthetic_cells((96, 96), seed=4)[0]
    scaled = np.rint(frame * (65535 / frame.max())).astype(np.uint16)
    # Float images in [0, 1], the commonest kind after processing.
    floats = viewer.add_image(frame / float(frame.max()), name="float")
    widget._image.value = floats
    assert widget._convert.visible and widget._convert.value == "scale to 16 bit"
    assert not widget._rgb_channel.visible
    run(widget, qtbot, floats)
    labels = viewer.layers["float labels"]
    np.testing.assert_array_equal(labels.data, segment(scaled))
    conversion = labels.metadata["segmentation"]["conversion"]
    assert conversion["method"] == "scale to 16 bit" and conversion["from"] == "float64"
    assert conversion["factor"] == pytest.approx(65535)

    # An RGB layer: the channel chosen.
    rgb = np.zeros((96, 96, 3), np.uint8)
    rgb[..., 1] = (frame * (255 / frame.max())).astype(np.uint8)
    layer = viewer.add_image(rgb, rgb=True, name="rgb")
    widget._image.value = layer
    assert widget._rgb_channel.visible and not widget._convert.visible
    widget._rgb_channel.value = "green"
    run(widget, qtbot, layer)
    np.testing.assert_array_equal(
        viewer.layers["rgb labels"].data, segment(rgb[..., 1].astype(np.uint16))
    )
    assert viewer.layers["rgb labels"].metadata["segmentation"]["channel"] == "green"

    # Signed values kept as they are only when they fit; the refusal names
    # the conversion that works, and the status forgets the last run.
    signed = viewer.add_image(frame.astype(np.int32) - 100, name="signed")
    widget._image.value = signed
    viewer.add_image(frame, name="added later")  # napari resets the widget's choices
    assert widget._convert.choices == ("scale to 16 bit", "keep values")
    widget._convert.value = "keep values"
    errors = []
    original = notifications.show_error
    notifications.show_error = errors.append
    try:
        run(widget, qtbot, signed)
    finally:
        notifications.show_error = original
    assert "choose 'scale to 16 bit'" in errors[0]
    assert "signed labels" not in viewer.layers
    assert not widget._status.value.startswith("segmented")


def test_writer_writes_what_the_reader_reads(viewer, tmp_path):
    from segmentation._io.read import read_image
    from segmentation._io.tiff import read_provenance
    from segmentation._napari._writer import write_class_layer as write_labels

    labels = segment(synthetic_cells((96, 96), seed=5)[0])
    stack = np.stack([labels, 2 - labels])
    settings = {"nuc_size": 150, "blur": True}
    for data, name in ((labels, "one.tif"), (stack, "stack.ome.tif")):
        layer = viewer.add_labels(data, metadata={"segmentation": {"settings": settings}})
        path = tmp_path / name
        written = layer.save(str(path), plugin=PLUGIN)
        assert written == [str(path)]
        frames, info = read_image(path)
        np.testing.assert_array_equal(frames, data.reshape(-1, 96, 96))
        assert read_provenance(path)["settings"] == settings

    # Instance labels are refused, through napari and directly, and nothing is
    # written; napari keeps the writer's exception, so the reason is a notification.
    import napari.utils.notifications as notifications

    cells = np.arange(96 * 96, dtype=np.int32).reshape(96, 96)
    errors = []
    original = notifications.show_error
    notifications.show_error = errors.append
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # napari's "not a valid writer"
            layer = viewer.add_labels(cells, name="cells")
            assert layer.save(str(tmp_path / "cells.tif"), plugin=PLUGIN) == []
    finally:
        notifications.show_error = original
    assert errors and "cells: this writer saves the classes" in errors[0]
    # So is a write that fails (here a folder that is not there).
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        notifications.show_error = errors.append
        try:
            classes = viewer.add_labels(labels, name="classes")
            assert classes.save(str(tmp_path / "gone" / "x.tif"), plugin=PLUGIN) == []
        finally:
            notifications.show_error = original
    assert len(errors) == 2 and "folder" in errors[1] and "does not exist" in errors[1]
    with pytest.raises(ValueError, match="classes 0 background"):
        write_labels(str(tmp_path / "cells.tif"), cells, {"name": "cells"})
    assert sorted(p.name for p in tmp_path.iterdir()) == ["one.tif", "stack.ome.tif"]


def test_manifest_validates():
    """The installed manifest loads (which validates it) and its commands import."""
    from npe2 import PluginManifest

    manifest = PluginManifest.from_distribution("segmentation")
    manifest.validate_imports()
    contributions = manifest.contributions
    assert [w.display_name for w in contributions.widgets] == ["Segment cells"]
    assert [s.key for s in contributions.sample_data] == ["synthetic_cells"]
    assert [w.layer_types for w in contributions.writers] == [["labels"]]
    # Also under Layers > Segment, beside napari's own segmentation tools.
    entries = contributions.menus["napari/layers/segment"]
    assert [e.command for e in entries] == ["segmentation.segment_cells"]


@pytest.mark.parametrize("cancel_at", [None, 1])
def test_segment_frames_stops_between_frames(cancel_at):
    frames = np.stack([synthetic_cells((64, 64), seed=s)[0] for s in range(5)])
    cancelled = Cancellation()
    seen = []
    for index, labels, _ in _run.segment_frames(frames, RunSettings(jobs=1), cancelled):
        seen.append(index)
        np.testing.assert_array_equal(labels, segment(frames[index]))
        if cancel_at is not None and len(seen) == cancel_at:
            cancelled.set()
    assert seen == (list(range(5)) if cancel_at is None else [0])


def test_an_engine_stopped_by_the_token_ends_the_run(monkeypatch):
    """A KeyboardInterrupt from a cancelled engine ends the run; any other propagates."""
    import segmentation._stack

    frames = np.zeros((3, 8, 8), np.uint16)
    cancelled = Cancellation()

    def interrupted(frame, settings, **keywords):
        raise KeyboardInterrupt

    monkeypatch.setattr(segmentation._stack, "segment_frame", interrupted)
    with pytest.raises(KeyboardInterrupt):
        list(_run.segment_frames(frames, RunSettings(jobs=1), cancelled))
    cancelled.set()
    assert list(_run.segment_frames(frames, RunSettings(jobs=1), cancelled)) == []


def test_a_field_in_channels_nuclei_in_one_cells_in_another(viewer, widget, qtbot):
    from segmentation import segment_channels
    from segmentation.data import translocation_cells

    sample = translocation_cells((160, 192), seed=6)
    nuclear = viewer.add_image(sample.nuclear, name="dapi")
    whole = viewer.add_image(sample.whole_cell, name="actin")
    signal = viewer.add_image(sample.measured, name="nfkb")
    widget._cells_image.value = whole
    # napari offers every image layer, the ones added since the widget opened too.
    assert signal in widget._measure_in.choices
    widget._measure_in.value = [signal]
    run(widget, qtbot, nuclear)
    expected = segment_channels(
        sample.nuclear, sample.whole_cell, measure={"nfkb": sample.measured}
    )
    np.testing.assert_array_equal(viewer.layers["dapi labels"].data, expected.labels["nuclear"])
    np.testing.assert_array_equal(viewer.layers["dapi nuclei"].data, expected.nuclei)
    cells = viewer.layers["dapi cells"]
    np.testing.assert_array_equal(cells.data, expected.cells)
    np.testing.assert_allclose(cells.features["nfkb_nc_ratio"], expected.table["nfkb_nc_ratio"])

    # A layer of another field is named, and nothing runs.
    errors = []
    import napari.utils.notifications as notifications

    original = notifications.show_error
    notifications.show_error = errors.append
    try:
        widget._cells_image.value = viewer.add_image(sample.whole_cell[:, :100], name="other")
        widget.start()
    finally:
        notifications.show_error = original
    assert widget.worker is None and "other has shape" in errors[0]


def test_advice_in_the_widget_names_its_fields():
    """The advice's functions and flags become the widget's fields."""
    from segmentation._report import SegmentationReport
    from segmentation._suitability import _TRY_CHANNELS, Advice

    nuclei = np.zeros((200, 200), np.int32)
    for k in range(6):
        nuclei[10 + 30 * k : 20 + 30 * k, 10:20] = k + 1
    nuclei[10:110, 100:150] = 7  # a clump 50 times the median nucleus
    labels = np.where(nuclei > 0, 2, 0).astype(np.uint8)
    from segmentation._suitability import advise

    advice = (*advise(labels, nuclei), Advice("channels", _TRY_CHANNELS))
    assert len(advice) == 2
    report = SegmentationReport(
        iterations=5,
        stop="converged",
        log_likelihood=-1.0,
        interaction_strength=1.0,
        nan_pixels=0,
        seconds=0.1,
        start="image",
        advice=advice,
    )
    lines = _run.frame_warnings(labels[None], [report])
    assert len(lines) == 2
    for line in lines:
        assert "--" not in line and "segment_channels" not in line and "stain=" not in line
        assert "'cells image'" in line
