"""The "Segment cells" widget: settings, a worker thread, and the result as
Labels layers."""

from __future__ import annotations

import functools
import math
import re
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
    TextEdit,
    create_widget,
)
from qtpy.QtCore import QTimer

from segmentation._cancel import Cancellation
from segmentation._settings import BY_NAME, LAYERS, SETTINGS, RunSettings, Setting

from ._layers import class_layer_kwargs
from ._work import (
    KEEP,
    SCALE,
    Conversion,
    as_frame,
    conversions,
    find_objects,
    frame_warnings,
    needs_conversion,
    plan_conversion,
    segment_frames,
    stoppable,
)

if TYPE_CHECKING:
    import napari
    import napari.layers

    from segmentation._report import SegmentationReport

# What the engine warns of itself; the widget says it again per frame, so
# the engine's own line would be a duplicate without the frame's number.
_ENGINE_WARNINGS = ("the image is constant", "the fit broke down")
_RGB = ("red", "green", "blue")
# The key of the metadata that links a layer the widget made to its source.
_LINK = "segmentation_layer"
# The settings the widget offers, from the table.
_FIELDS = tuple(s for s in SETTINGS if s.layer in LAYERS["widget"])


class _Frames:
    """The frames of an image layer of any number of dimensions, read lazily.

    A 2-D layer is one frame; the leading axes of a 3-D or higher one are
    flattened in order, without loading the data (which may be a dask or
    zarr array). An RGB layer gives the frames of one of its channels;
    a layer of a type the model cannot take gives its frames converted to
    uint16 once `plan` has measured the range of its values.
    """

    def __init__(
        self, data: Any, *, channel: int | None = None, method: str | None = None
    ) -> None:
        self.data = data
        shape = tuple(int(n) for n in data.shape)
        self.channel = channel
        self.shape = shape[:-1] if channel is not None else shape
        self.leading = self.shape[:-2]
        self.method = method
        self.conversion: Conversion | None = None

    def __len__(self) -> int:
        return math.prod(self.leading)

    def raw(self, index: int) -> Any:
        """The frame as the layer holds it (one channel of an RGB layer)."""
        frame = self.data[np.unravel_index(index, self.leading)] if self.leading else self.data
        return frame if self.channel is None else frame[..., self.channel]

    def __getitem__(self, index: int) -> Any:
        frame = self.raw(index)
        return frame if self.conversion is None else self.conversion(frame)

    def plan(self, cancelled: Cancellation) -> None:
        """Measure the values for the conversion chosen, if any; ValueError if it cannot be."""
        if self.method is not None:
            self.conversion = plan_conversion(
                [self.raw(i) for i in range(len(self))], self.method, cancelled
            )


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
    refused: str = ""


def _planned(frames: _Frames, others: list[_Frames], cancelled: Cancellation) -> str:
    """Plan the conversions of the run's frames; the reason when one cannot be made."""
    try:
        for layer in (frames, *others):
            layer.plan(cancelled)
    except KeyboardInterrupt:
        if not cancelled.is_set():
            raise
    except ValueError as error:
        return str(error)
    return ""


def _worker_class():
    """napari's generator worker, whose quit also sets the run's token.

    napari quits the workers it knows of when its window closes; the fit
    itself only stops on the token, so without it the process would wait
    for the whole fit before it could exit.
    """
    from napari.qt.threading import GeneratorWorker

    class _Worker(GeneratorWorker):
        token: Cancellation | None = None

        def quit(self) -> None:
            if self.token is not None:
                self.token.set()
            super().quit()

    return _Worker


def _close_watcher(stop):
    """A Qt event filter that calls `stop` when its widget closes or leaves its window.

    napari removes a dock widget by taking it out of its dock (its parent
    becomes None) rather than by closing it, so both count.
    """
    from qtpy.QtCore import QEvent, QObject

    class _Watch(QObject):
        def eventFilter(self, watched, event):  # noqa: N802 (Qt's name)
            kind = event.type()
            if kind == QEvent.Type.Close or (
                kind == QEvent.Type.ParentChange and watched.parent() is None
            ):
                stop()
            return False

    return _Watch()


def _work(
    frames: _Frames,
    settings: RunSettings,
    cancelled: Cancellation,
    *,
    with_objects: bool,
    counter: np.ndarray | None = None,
):
    """The worker's body: yields ``(steps done, steps)``, returns a `_Result`."""
    count = len(frames)
    steps = count * (2 if with_objects else 1)
    result = _Result(np.zeros((count, *frames.shape[-2:]), np.uint8), [None] * count)
    yield 0, steps
    result.refused = _planned(frames, [], cancelled)
    if result.refused or cancelled.is_set():
        result.cancelled = cancelled.is_set()
        return result
    for index, labels, report in segment_frames(frames, settings, cancelled, counter):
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
            try:
                nuclei, cells, table = stoppable(
                    find_objects, cancelled, image, result.labels[index], first, settings.stain
                )
            except KeyboardInterrupt:
                if not cancelled.is_set():
                    raise
                result.cancelled = True
                return result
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
    result.refused = _planned(frames, [] if cells is None else [cells], cancelled)
    if result.refused or cancelled.is_set():
        result.cancelled = cancelled.is_set()
        return result
    for index in range(count):
        try:
            found = stoppable(
                functools.partial(
                    segment_channels,
                    as_frame(frames[index]),
                    None if cells is None else as_frame(cells[index]),
                    measure={name: np.asarray(layer[index]) for name, layer in measured.items()},
                    cancel=cancelled,
                    **settings,
                ),
                cancelled,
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
        table = dict(found.table)
        table = {"index": table.pop("id") + shift, **table}
        if count > 1:
            table = {"frame": np.full(len(table["index"]), index), **table}
        tables.append(table)
        first += len(table["index"])
        result.done += 1
        yield result.done, count
    result.table = {name: np.concatenate([t[name] for t in tables]) for name in tables[0]}
    return result


class _EngineLines:
    """The engine's lines on standard output while a run prints them.

    The engine prints its line per iteration with C's stdio on file
    descriptor 1, out of reach of Python's ``sys.stdout``. For the run the
    descriptor is a pipe: what comes through is kept for the widget's log
    and passed on to where standard output went before. Where the C
    library cannot be reached (no ``fflush`` to call), nothing is captured
    and the lines go to standard output alone.
    """

    def __init__(self) -> None:
        import ctypes
        import os
        import sys
        import threading

        self._lines: list[str] = []
        self._lock = threading.Lock()
        self._saved = -1
        try:
            self._fflush = ctypes.CDLL(None).fflush
            self._flush()
            if sys.stdout is not None:
                sys.stdout.flush()
            saved = os.dup(1)  # OSError without a standard output
        except (OSError, AttributeError, TypeError, ValueError):
            return
        self._saved = saved
        self._read, write = os.pipe()
        os.dup2(write, 1)
        os.close(write)
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _flush(self) -> None:
        self._fflush(None)  # every C stream: the engine's buffered lines

    def _pump(self) -> None:
        import os

        rest = b""
        while chunk := os.read(self._read, 65536):
            os.write(self._saved, chunk)
            *lines, rest = (rest + chunk).split(b"\n")
            with self._lock:
                self._lines.extend(line.decode(errors="replace") for line in lines)
        if rest:
            with self._lock:
                self._lines.append(rest.decode(errors="replace"))

    def take(self) -> list[str]:
        """The lines printed since the last call."""
        if self._saved >= 0:
            self._flush()
        with self._lock:
            lines, self._lines = self._lines, []
        return lines

    def close(self) -> list[str]:
        """Give standard output back; the last lines."""
        import os
        import sys

        if self._saved >= 0:
            self._flush()
            if sys.stdout is not None:
                sys.stdout.flush()
            os.dup2(self._saved, 1)  # the pipe's last writer goes: the pump ends
            self._thread.join(5)
            os.close(self._read)
            os.close(self._saved)
            self._saved = -1
        return self.take()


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
        # Shown for the layers that need them: a channel of an RGB layer,
        # and a conversion of a layer that is not 8 or 16 bit unsigned.
        self._rgb_channel = ComboBox(
            label="channel",
            choices=_RGB,
            visible=False,
            tooltip="the channel of the RGB image to segment",
        )
        self._convert = ComboBox(
            label="convert",
            # A callable, so that napari's resets of the widget's choices
            # (whenever a layer is added) keep the ones of the chosen layer.
            choices=self._conversions_offered,
            visible=False,
            tooltip=f"the model takes 8-bit and 16-bit unsigned grey levels. {SCALE!r}: "
            "the image's range, from 0 (or its most negative value) to its maximum, "
            f"mapped linearly onto 0..65535, NaN as 0; {KEEP!r}: integer values as "
            "they are, when all lie in 0..65535. The labels layer records the conversion",
        )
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
        # A list of a few rows, not the dock's whole height.
        self._measure_in.native.setMaximumHeight(90)
        self._more = CheckBox(value=False, text="more settings")
        self._run_button = PushButton(text="Segment")
        self._cancel_button = PushButton(text="Cancel", enabled=False)
        self._progress = ProgressBar(value=0, max=1, label="progress", visible=False)
        self._status = Label(value="")
        # The engine's line per iteration, when "print each iteration" is on.
        self._log = TextEdit(value="", visible=False, tooltip="the fit's figures, per iteration")
        self._log.read_only = True
        self._counter: np.ndarray | None = None
        self._lines: _EngineLines | None = None
        self._max_iter_run = 0
        self._poll = QTimer()
        self._poll.setInterval(250)
        self._poll.timeout.connect(self._read_progress)
        self._rare = tuple(self._fields[s.name] for s in _FIELDS if s.tuning)
        common = [self._fields[s.name] for s in _FIELDS if not s.tuning]
        self.extend(
            [
                self._image,
                self._rgb_channel,
                self._convert,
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
                self._log,
            ]
        )
        for widget in self._rare:
            widget.visible = False
        self._more.changed.connect(self._show_more)
        self._run_button.changed.connect(self.start)
        self._cancel_button.changed.connect(self.cancel)
        self._watch_closing()
        self._image.changed.connect(self._follow_layer)
        self._follow_layer()
        # Fields that matter only with another field's value follow it.
        for name in {s.used_with[0] for s in _FIELDS if s.used_with}:
            self._fields[name].changed.connect(self._follow_settings)
        self._follow_settings()

    def _follow_layer(self, *_: Any) -> None:
        """Offer a channel choice for RGB layers and a conversion for other types."""
        layer = self._image.value
        rgb = bool(layer is not None and layer.rgb)
        self._rgb_channel.visible = rgb
        self._convert.reset_choices()
        self._convert.visible = self._needs_conversion()

    def _needs_conversion(self) -> bool:
        layer = self._image.value
        return layer is not None and needs_conversion(_layer_data(layer).dtype)

    def _conversions_offered(self, *_: Any) -> tuple[str, ...]:
        layer = self._image.value
        return (layer is not None and conversions(_layer_data(layer).dtype)) or (SCALE,)

    def _follow_settings(self, *_: Any) -> None:
        """Disable the fields the chosen values ignore, and say why in their tooltips."""
        for setting in _FIELDS:
            if setting.used_with is None:
                continue
            name, needed = setting.used_with
            chosen = self._fields[name].value
            field_ = self._fields[setting.name]
            field_.enabled = chosen == needed
            label = BY_NAME[name].label
            why = (
                ""
                if field_.enabled
                else f"Not used with {label} {chosen!r}, only with {label} {needed!r}. "
            )
            field_.tooltip = why + _tooltip(setting)

    def _watch_closing(self) -> None:
        """Cancel a run when the widget, its viewer or the application goes away.

        A fit left running keeps the process alive after its window has
        gone, and its result would land in a viewer no one sees.
        """
        from qtpy.QtWidgets import QApplication

        self._watcher = _close_watcher(self._stop_on_close)
        self._watched: set[int] = set()
        self.native.installEventFilter(self._watcher)
        self.native.destroyed.connect(self._stop_on_close)
        app = QApplication.instance()
        if app is not None:
            app.aboutToQuit.connect(self._stop_on_close)

    def _watch_window(self) -> None:
        """Also watch the window the widget sits in (known once it is docked)."""
        window = self.native.window()
        if window is self.native or id(window) in self._watched:
            return
        self._watched.add(id(window))
        window.installEventFilter(self._watcher)
        window.destroyed.connect(self._stop_on_close)

    def _stop_on_close(self, *_: Any) -> None:
        # Touches no Qt widget: they may be half destroyed by now.
        if self._cancel is not None:
            self._cancel.set()

    def _show_more(self, shown: bool) -> None:
        for widget in self._rare:
            widget.visible = bool(shown)

    def settings(self) -> RunSettings:
        """The run's settings from the fields; ValueError names a bad one."""
        values: dict[str, Any] = {}
        for setting in _FIELDS:
            value = self._fields[setting.name].value
            if setting.kind is int and setting.optional and value == setting.low - 1:
                value = None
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
        from napari.utils.notifications import show_info

        if self.worker is not None:
            return
        layer = self._image.value
        if layer is None:
            show_info("Segment cells: open an image first")
            return
        data = _layer_data(layer)
        try:
            if 0 in data.shape:
                raise ValueError(f"the image is empty, shape {tuple(data.shape)}")
            settings = self.settings()
        except (TypeError, ValueError) as error:
            self._refuse(f"Segment cells: {layer.name}: {error}")
            return
        frames = self._frames_of(layer)
        try:
            others = self._other_channels(layer, data)
        except ValueError as error:
            self._refuse(f"Segment cells: {error}")
            return
        self._watch_window()
        self._cancel = token = Cancellation()
        # A single frame's bar counts its iterations, which the engine
        # stores as it goes; a stack's counts its frames.
        self._counter = np.zeros(1, np.uint32) if len(frames) == 1 and others is None else None
        if others is None:
            worker = create_worker(
                _work,
                frames,
                settings,
                self._cancel,
                with_objects=bool(self._objects.value),
                counter=self._counter,
                _start_thread=False,
                _worker_class=_worker_class(),
            )
        else:
            from segmentation._settings import taken

            keep = {s.name for s in taken("segment_channels")}
            given = {k: v for k, v in settings.given().items() if k in keep}
            worker = create_worker(
                _work_channels,
                frames,
                *others,
                given,
                self._cancel,
                _start_thread=False,
                _worker_class=_worker_class(),
            )
        worker.token = token
        # The widget names the frame of each warning the engine gives, so
        # the worker's warnings reach the viewer through a filter.
        with suppress(AttributeError, TypeError, RuntimeError):
            worker.warned.disconnect(worker._relay_warning)
        worker.warned.connect(_relay_other_warnings)
        recorded = settings.provenance()
        worker.yielded.connect(self._show_progress)
        worker.returned.connect(
            lambda result: self._finish(layer, frames, recorded, result, token)
        )
        worker.finished.connect(self._idle)
        self.worker = worker
        self._run_button.enabled = False
        self._cancel_button.enabled = True
        # Never a busy bar without steps: its animation alone, drawn by
        # software OpenGL, can cost more CPU than the fit.
        self._progress.value = 0
        self._progress.max = settings.max_iter if self._counter is not None else len(frames)
        self._progress.visible = True
        self._max_iter_run = settings.max_iter
        self._status.value = f"segmenting {layer.name} ..."
        self._log.value = ""
        self._log.visible = bool(settings.debug)
        self._lines = _EngineLines() if settings.debug else None
        self._started = time.perf_counter()
        worker.start()
        self._poll.start()

    def _channel_of(self, layer: napari.layers.Image) -> int | None:
        return _RGB.index(self._rgb_channel.value) if layer.rgb else None

    def _frames_of(self, layer: napari.layers.Image) -> _Frames:
        """The frames to segment: the channel and the conversion chosen in the widget."""
        data = _layer_data(layer)
        method = self._convert.value if needs_conversion(data.dtype) else None
        return _Frames(data, channel=self._channel_of(layer), method=method)

    def _refuse(self, message: str) -> None:
        """Say why nothing runs, in a notification and in the status line."""
        from napari.utils.notifications import show_error

        show_error(message)
        self._status.value = "not run: see the notification"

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
            values = _layer_data(other)
            if tuple(values.shape) != tuple(data.shape):
                raise ValueError(
                    f"{other.name} has shape {tuple(values.shape)}, not that of "
                    f"{layer.name} {tuple(data.shape)}: choose layers of the same field"
                )
            if not segmented:
                return _Frames(values)
            # The cells layer takes the conversion chosen for the image when
            # it needs one, scaled over its own range.
            method = self._convert.value if needs_conversion(values.dtype) else None
            if method not in conversions(values.dtype):
                method = SCALE if method is not None else None
            return _Frames(values, channel=self._channel_of(other), method=method)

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
        with suppress(RuntimeError):  # the widget closed as the frame ended
            if self._counter is None:
                self._progress.max = steps
                self._progress.value = done
            elif done >= 1:  # the fit of the single frame is over
                self._counter = None
                self._progress.max, self._progress.value = steps, done
                if done < steps:
                    self._status.value = "finding the nuclei and cells ..."

    def _read_progress(self) -> None:
        """Every quarter second of a run: the iteration reached, and the engine's lines."""
        with suppress(RuntimeError):  # the widget closed during the run
            if self._counter is not None and self.worker is not None:
                done = int(self._counter[0])
                self._progress.value = min(done, self._progress.max)
                if done:
                    self._status.value = f"iteration {done} of at most {self._max_iter_run} ..."
            if self._lines is not None:
                self._show_lines(self._lines.take())

    def _show_lines(self, lines: list[str], status: bool = True) -> None:
        if lines:
            self._log.value = "\n".join([*filter(None, [self._log.value]), *lines])
            if status:
                self._status.value = lines[-1]

    def _idle(self) -> None:
        self.worker = None
        self._cancel = None
        self._poll.stop()
        if self._lines is not None:
            lines, self._lines = self._lines.close(), None
            with suppress(RuntimeError):
                self._show_lines(lines, status=False)  # the status has the run's end
        with suppress(RuntimeError):  # the widget closed during the run
            self._show_idle()

    def _show_idle(self) -> None:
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
        token: Cancellation,
    ) -> None:
        from napari.utils.notifications import show_info, show_warning

        count = len(frames)
        # A token set as the last frame ended (the viewer closing) adds nothing either.
        if result.cancelled or token.is_set():
            with suppress(RuntimeError):
                self._status.value = f"cancelled after {result.done} of {count} frames"
            show_info(
                f"Segment cells: cancelled after {result.done} of {count} frames; no layer added"
            )
            return
        if result.refused:
            self._refuse(f"Segment cells: {source.name}: {result.refused}")
            return
        for line in frame_warnings(result.labels, result.reports):
            show_warning(f"Segment cells: {source.name}: {line}")
        began = time.perf_counter()
        shape = frames.shape
        placed = {"scale": source.scale, "translate": source.translate}
        if frames.conversion is not None:
            provenance = {**provenance, "conversion": frames.conversion.record()}
        if frames.channel is not None:
            provenance = {**provenance, "channel": _RGB[frames.channel]}
        outputs = {
            "labels": (
                result.labels.reshape(shape),
                {**class_layer_kwargs(), **placed},
            )
        }
        if result.nuclei is not None and result.cells is not None:
            for role, data in (("nuclei", result.nuclei), ("cells", result.cells)):
                # Outlines only, so that the classes beneath stay visible.
                look = {"features": result.table, "contour": 1, "opacity": 1.0}
                outputs[role] = (data.reshape(shape), {**placed, **look})
        self._replace_outputs(source, outputs, provenance)
        seconds = time.perf_counter() - self._started
        shown = time.perf_counter() - began
        self._status.value = (
            f"segmented {count} frame{'s' * (count != 1)} in {seconds - shown:.1f} s "
            f"(and {shown:.1f} s to show the layers)"
        )

    def _replace_outputs(
        self,
        source: napari.layers.Image,
        outputs: dict[str, tuple[np.ndarray, dict[str, Any]]],
        provenance: dict[str, Any],
    ) -> None:
        """Put a run's layers in place of those an earlier run made of `source`.

        The layers a run adds are linked to their source layer in their
        metadata. A rerun updates each of them in place (keeping where the
        user put it and how it is shown), adds what is new, and removes what
        the run no longer makes, so that no layer is left that disagrees
        with the classes.
        """
        import napari.layers

        key = str(source.unique_id)
        earlier = {}
        for layer in list(self._viewer.layers):
            link = layer.metadata.get(_LINK) if isinstance(layer, napari.layers.Labels) else None
            if isinstance(link, dict) and link.get("source") == key:
                earlier[link.get("role")] = layer
        for role, (data, kwargs) in outputs.items():
            metadata = {"segmentation": provenance, _LINK: {"source": key, "role": role}}
            old = earlier.pop(role, None)
            if old is not None and old.data.shape == data.shape:
                old.data = data
                old.metadata = metadata
                for name in ("features", "scale", "translate"):
                    if name in kwargs:
                        setattr(old, name, kwargs[name])
                continue
            if old is not None:
                self._viewer.layers.remove(old)
            kwargs = dict(kwargs)
            contour = kwargs.pop("contour", 0)  # not a keyword of add_labels
            added = self._viewer.add_labels(
                data, name=f"{source.name} {role}", metadata=metadata, **kwargs
            )
            added.contour = contour
        for old in earlier.values():
            self._viewer.layers.remove(old)


def _layer_data(layer: napari.layers.Image) -> Any:
    """The full-resolution data of an image layer."""
    return layer.data[0] if layer.multiscale else layer.data


def _field(setting: Setting) -> Any:
    """The field of a setting: its default, its range or choices, and its help as a tooltip."""
    common = {"tooltip": _tooltip(setting)}
    if setting.kind is bool:
        return CheckBox(value=setting.default, text=setting.label, **common)
    if setting.choices:
        return ComboBox(
            value=setting.default, choices=setting.choices, label=setting.label, **common
        )
    if setting.kind is int:
        # An optional number ("not given": the run chooses) is the value
        # below its range, shown as "auto".
        unset = setting.optional and setting.default is None
        box = SpinBox(
            value=setting.low - 1 if unset else setting.default,
            min=setting.low - 1 if unset else setting.low,
            max=setting.high if setting.high is not None else 2**31 - 1,
            label=setting.label,
            **common,
        )
        if unset:
            box.native.setSpecialValueText("auto")
        return box
    return LineEdit(value=f"{setting.default:g}", label=setting.label, **common)


def _tooltip(setting: Setting) -> str:
    """The flag's help in the widget's words: fields named by their labels."""
    text = setting.help_text()
    if setting.negated:  # the help describes the flag, which turns the field off
        text = "unchecked: " + text
    if setting.name == "debug":  # the widget shows the lines itself
        text = text.replace("on standard output", "in a log below the status line")
    for other in _FIELDS:
        for choice in other.choices:
            text = text.replace(f"{other.flag} {choice}", f"{other.label} {choice!r}")
        text = re.sub(rf"{re.escape(other.flag)}\b", repr(other.label), text)
    return text[:1].upper() + text[1:]


def _relay_other_warnings(args: tuple) -> None:
    """Pass a worker's warnings to the viewer, but those the widget repeats per frame."""
    from napari.utils.notifications import notification_manager

    message, category = args[0], args[1]
    if issubclass(category, RuntimeWarning) and str(message).startswith(_ENGINE_WARNINGS):
        return
    notification_manager.receive_warning(*args)
