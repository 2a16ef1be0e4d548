"""The "Segment cells" widget: settings, a worker thread, and the result as
Labels layers."""

from __future__ import annotations

import math
import time
from contextlib import suppress
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Optional

import numpy as np
from magicgui.widgets import (
    CheckBox,
    ComboBox,
    Container,
    Label,
    LineEdit,
    ProgressBar,
    PushButton,
    SpinBox,
    create_widget,
)

from segmentation._cancel import Cancellation
from segmentation._settings import LAYERS, SETTINGS, RunSettings, Setting

from ._layers import class_layer_kwargs
from ._work import as_frame, find_objects, frame_warnings, segment_frames

if TYPE_CHECKING:
    import napari
    import napari.layers

    from segmentation._report import SegmentationReport

# What the engine warns of itself; the widget says it again per frame, so
# the engine's own line would be a duplicate without the frame's number.
_ENGINE_WARNINGS = ("the image is constant", "the fit broke down")
# The settings the widget offers, from the table.
_FIELDS = tuple(s for s in SETTINGS if s.layer in LAYERS["widget"])


class _Frames:
    """The frames of an image layer of any number of dimensions, read lazily.

    A 2-D layer is one frame; the leading axes of a 3-D or higher one are
    flattened in order, without loading the data (which may be a dask or
    zarr array).
    """

    def __init__(self, data: Any) -> None:
        self.data = data
        self.shape = tuple(int(n) for n in data.shape)
        self.leading = self.shape[:-2]

    def __len__(self) -> int:
        return math.prod(self.leading)

    def __getitem__(self, index: int) -> Any:
        return self.data[np.unravel_index(index, self.leading)] if self.leading else self.data


@dataclass
class _Result:
    """What a run gives back to the main thread."""

    labels: np.ndarray
    reports: list[SegmentationReport | None]
    done: int = 0
    cancelled: bool = False
    nuclei: np.ndarray | None = None
    cells: np.ndarray | None = None
    table: dict[str, np.ndarray] = field(default_factory=dict)


def _work(frames: _Frames, settings: RunSettings, cancelled: Cancellation, *, with_objects: bool):
    """The worker's body: yields ``(steps done, steps)``, returns a `_Result`."""
    count = len(frames)
    steps = count * (2 if with_objects else 1)
    result = _Result(np.zeros((count, *frames.shape[-2:]), np.uint8), [None] * count)
    yield 0, steps
    for index, labels, report in segment_frames(frames, settings, cancelled):
        result.labels[index] = labels
        result.reports[index] = report
        result.done += 1
        yield result.done, steps
    if result.done < count:
        result.cancelled = True
        return result
    if with_objects:
        result.nuclei = np.zeros(result.labels.shape, np.int32)
        result.cells = np.zeros(result.labels.shape, np.int32)
        tables = []
        first = 1
        for index in range(count):
            if cancelled.is_set():
                result.cancelled = True
                return result
            image = np.asarray(frames[index])
            nuclei, cells, table = find_objects(image, result.labels[index], first, settings.stain)
            result.nuclei[index], result.cells[index] = nuclei, cells
            if count > 1:
                table = {"frame": np.full(len(table["index"]), index), **table}
            tables.append(table)
            first += len(table["index"])
            yield count + index + 1, steps
        result.table = {name: np.concatenate([t[name] for t in tables]) for name in tables[0]}
    return result


def _work_channels(
    frames: _Frames,
    cells: _Frames | None,
    measured: dict[str, _Frames],
    settings: dict[str, Any],
    cancelled: Cancellation,
):
    """The worker's body for a field in channels: nuclei in `frames`, cells in `cells`.

    Yields ``(frames done, frames)``; returns a `_Result` whose labels are
    the nuclear channel's classes.
    """
    from segmentation._channels import segment_channels

    count = len(frames)
    result = _Result(np.zeros((count, *frames.shape[-2:]), np.uint8), [None] * count)
    result.nuclei = np.zeros(result.labels.shape, np.int32)
    result.cells = np.zeros(result.labels.shape, np.int32)
    tables = []
    first = 1
    yield 0, count
    for index in range(count):
        try:
            found = segment_channels(
                as_frame(frames[index]),
                None if cells is None else as_frame(cells[index]),
                measure={name: np.asarray(layer[index]) for name, layer in measured.items()},
                cancel=cancelled,
                **settings,
            )
        except KeyboardInterrupt:
            if not cancelled.is_set():
                raise
            result.cancelled = True
            return result
        shift = np.int32(first - 1)
        result.labels[index] = found.labels["nuclear"]
        result.reports[index] = found.reports["nuclear"]
        result.nuclei[index] = np.where(found.nuclei > 0, found.nuclei + shift, 0)
        result.cells[index] = np.where(found.cells > 0, found.cells + shift, 0)
        table = {"index": found.table["id"] + shift, **found.table}
        table["id"] = table["index"]
        if count > 1:
            table = {"frame": np.full(len(table["index"]), index), **table}
        tables.append(table)
        first += len(table["index"])
        result.done += 1
        yield result.done, count
    result.table = {name: np.concatenate([t[name] for t in tables]) for name in tables[0]}
    return result


class SegmentCells(Container):
    """Segment an image layer into background, cytoplasm and nucleus.

    The result is a Labels layer of the three classes, coloured as in the
    command line's overlays; optionally also the nuclei and the cells, whose
    measurements are the layers' features (shown when hovering over a cell).
    The work runs on a worker thread; Cancel stops it within a pass over
    the frames running, and adds no layer.
    """

    def __init__(self, viewer: napari.viewer.Viewer) -> None:
        super().__init__(labels=True)
        self._viewer = viewer
        self._cancel: Cancellation | None = None
        self.worker = None  # the running worker, for tests and scripts

        self._image = create_widget(annotation="napari.layers.Image", label="image")
        # A field per setting of the table, named after it (``self._nuc_size``).
        self._fields = {setting.name: _field(setting) for setting in _FIELDS}
        for name, field_ in self._fields.items():
            setattr(self, f"_{name}", field_)
        self._objects = CheckBox(value=False, text="add nuclei and cells, with measurements")
        # A field in several channels: the image above is then the nuclear
        # stain, the cells grow over this one, and every cell is measured in
        # each layer chosen below.
        self._cells_image = create_widget(
            value=None,
            annotation=Optional["napari.layers.Image"],
            label="cells image",
            options={
                "tooltip": "a whole-cell channel of the same field: the image "
                "above is then read as a nuclear stain, and the cells grow over this one"
            },
        )
        self._measure_in = create_widget(
            annotation=list["napari.layers.Image"],
            widget_type="Select",
            label="measure in",
            options={
                "tooltip": "layers of the same field to measure every cell in",
                # The viewer's image layers, asked again whenever napari resets
                # the widget's choices (a layer added or removed).
                "choices": self._image_layers,
            },
        )
        self._more = CheckBox(value=False, text="more settings")
        self._run_button = PushButton(text="Segment")
        self._cancel_button = PushButton(text="Cancel", enabled=False)
        self._progress = ProgressBar(value=0, max=1, label="progress", visible=False)
        self._status = Label(value="")
        self._rare = tuple(self._fields[s.name] for s in _FIELDS if s.tuning)
        common = [self._fields[s.name] for s in _FIELDS if not s.tuning]
        self.extend(
            [
                self._image,
                self._cells_image,
                self._measure_in,
                *common,
                self._objects,
                self._more,
                *self._rare,
                self._run_button,
                self._cancel_button,
                self._progress,
                self._status,
            ]
        )
        for widget in self._rare:
            widget.visible = False
        self._more.changed.connect(self._show_more)
        self._run_button.changed.connect(self.start)
        self._cancel_button.changed.connect(self.cancel)

    def _show_more(self, shown: bool) -> None:
        for widget in self._rare:
            widget.visible = bool(shown)

    def settings(self) -> RunSettings:
        """The run's settings from the fields; ValueError names a bad one."""
        values: dict[str, Any] = {}
        for setting in _FIELDS:
            value = self._fields[setting.name].value
            if setting.kind is float:
                try:
                    value = setting.parse(str(value))
                except ValueError as error:
                    raise ValueError(f"{setting.label}: {error}") from None
            values[setting.name] = value
        return RunSettings.checked(values, caller="widget")

    def start(self) -> None:
        """Segment the chosen layer on a worker thread."""
        from napari.qt.threading import create_worker
        from napari.utils.notifications import show_error, show_info

        if self.worker is not None:
            return
        layer = self._image.value
        if layer is None:
            show_info("Segment cells: open an image first")
            return
        data = layer.data[0] if layer.multiscale else layer.data
        try:
            if layer.rgb:
                raise ValueError(
                    "the image is RGB; segment a single channel (split it with Layers > Split RGB)"
                )
            as_frame(np.zeros((1, 1), data.dtype))  # refuses the dtype before any work
            if 0 in data.shape:
                raise ValueError(f"the image is empty, shape {tuple(data.shape)}")
            settings = self.settings()
        except (TypeError, ValueError) as error:
            show_error(f"Segment cells: {layer.name}: {error}")
            return
        frames = _Frames(data)
        try:
            others = self._other_channels(layer, data)
        except ValueError as error:
            show_error(f"Segment cells: {error}")
            return
        self._cancel = Cancellation()
        if others is None:
            worker = create_worker(
                _work,
                frames,
                settings,
                self._cancel,
                with_objects=bool(self._objects.value),
                _start_thread=False,
            )
        else:
            from segmentation._settings import taken

            keep = {s.name for s in taken("segment_channels")}
            given = {k: v for k, v in settings.given().items() if k in keep}
            worker = create_worker(
                _work_channels, frames, *others, given, self._cancel, _start_thread=False
            )
        # The widget names the frame of each warning the engine gives, so
        # the worker's warnings reach the viewer through a filter.
        with suppress(AttributeError, TypeError, RuntimeError):
            worker.warned.disconnect(worker._relay_warning)
        worker.warned.connect(_relay_other_warnings)
        recorded = settings.provenance()
        worker.yielded.connect(self._show_progress)
        worker.returned.connect(lambda result: self._finish(layer, frames, recorded, result))
        worker.finished.connect(self._idle)
        self.worker = worker
        self._run_button.enabled = False
        self._cancel_button.enabled = True
        self._progress.value = 0
        # A single frame has no steps to count; the bar just shows it is busy.
        self._progress.max = 0 if len(frames) == 1 and not self._objects.value else 1
        self._progress.visible = True
        self._status.value = f"segmenting {layer.name} ..."
        self._started = time.perf_counter()
        worker.start()

    def _image_layers(self, _widget: Any = None) -> list[Any]:
        import napari.layers

        return [layer for layer in self._viewer.layers if isinstance(layer, napari.layers.Image)]

    def _other_channels(
        self, layer: napari.layers.Image, data: Any
    ) -> tuple[_Frames | None, dict[str, _Frames]] | None:
        """The cells' layer and the layers to measure, as frames; None for one channel.

        ValueError names a layer that is not of the nuclear layer's shape or
        cannot be segmented.
        """
        cells = self._cells_image.value
        measured = [m for m in self._measure_in.value or () if m is not layer]
        if cells is None and not measured:
            return None

        def frames_of(other: napari.layers.Image, segmented: bool) -> _Frames:
            values = other.data[0] if other.multiscale else other.data
            if tuple(values.shape) != tuple(data.shape):
                raise ValueError(
                    f"{other.name} has shape {tuple(values.shape)}, not that of "
                    f"{layer.name} {tuple(data.shape)}: choose layers of the same field"
                )
            if segmented:
                as_frame(np.zeros((1, 1), values.dtype))
            return _Frames(values)

        return (
            None if cells is None else frames_of(cells, True),
            {m.name: frames_of(m, False) for m in measured if m is not cells},
        )

    def cancel(self) -> None:
        """Stop the run: the frames running stop within a pass, no new one starts."""
        if self._cancel is not None:
            self._cancel.set()
            self._status.value = "cancelling ..."
            self._cancel_button.enabled = False

    def _show_progress(self, step: tuple[int, int]) -> None:
        done, steps = step
        if self._progress.max:
            self._progress.max = steps
            self._progress.value = done

    def _idle(self) -> None:
        self.worker = None
        self._cancel = None
        self._run_button.enabled = True
        self._cancel_button.enabled = False
        self._progress.visible = False
        if self._status.value.endswith("..."):
            self._status.value = ""

    def _finish(
        self,
        source: napari.layers.Image,
        frames: _Frames,
        provenance: dict[str, Any],
        result: _Result,
    ) -> None:
        from napari.utils.notifications import show_info, show_warning

        count = len(frames)
        if result.cancelled:
            self._status.value = f"cancelled after {result.done} of {count} frames"
            show_info(
                f"Segment cells: cancelled after {result.done} of {count} frames; no layer added"
            )
            return
        for line in frame_warnings(result.labels, result.reports):
            show_warning(f"Segment cells: {source.name}: {line}")
        shape = frames.shape
        placed = {"scale": source.scale, "translate": source.translate}
        metadata = {"segmentation": provenance}
        self._put(
            f"{source.name} labels",
            result.labels.reshape(shape),
            {**class_layer_kwargs(), **placed, "metadata": metadata},
        )
        if result.nuclei is not None and result.cells is not None:
            for name, data in (("nuclei", result.nuclei), ("cells", result.cells)):
                self._put(
                    f"{source.name} {name}",
                    data.reshape(shape),
                    {**placed, "features": result.table, "opacity": 0.6},
                )
        seconds = time.perf_counter() - self._started
        self._status.value = f"segmented {count} frame{'s' * (count != 1)} in {seconds:.1f} s"

    def _put(self, name: str, data: np.ndarray, kwargs: dict[str, Any]) -> None:
        """Add a Labels layer, or update the one of that name a run added before."""
        import napari.layers

        if name in self._viewer.layers:
            old = self._viewer.layers[name]
            if isinstance(old, napari.layers.Labels) and old.data.shape == data.shape:
                old.data = data
                for key in ("features", "metadata", "scale", "translate"):
                    if key in kwargs:
                        setattr(old, key, kwargs[key])
                return
        self._viewer.add_labels(data, name=name, **kwargs)


def _field(setting: Setting) -> Any:
    """The field of a setting: its default, its range or choices, and its help as a tooltip."""
    common = {"tooltip": setting.help_text()}
    if setting.kind is bool:
        return CheckBox(value=setting.default, text=setting.label, **common)
    if setting.choices:
        return ComboBox(
            value=setting.default, choices=setting.choices, label=setting.label, **common
        )
    if setting.kind is int:
        return SpinBox(
            value=setting.default,
            min=setting.low,
            max=setting.high if setting.high is not None else 2**31 - 1,
            label=setting.label,
            **common,
        )
    return LineEdit(value=f"{setting.default:g}", label=setting.label, **common)


def _relay_other_warnings(args: tuple) -> None:
    """Pass a worker's warnings to the viewer, but those the widget repeats per frame."""
    from napari.utils.notifications import notification_manager

    message, category = args[0], args[1]
    if issubclass(category, RuntimeWarning) and str(message).startswith(_ENGINE_WARNINGS):
        return
    notification_manager.receive_warning(*args)
