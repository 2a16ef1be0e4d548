"""The settings of a run: one table that every way in reads, and the record built from it.

Each row of `SETTINGS` gives a setting's name (the keyword of the
functions), its type, its default, the values allowed, its command-line
flag, its label in the napari widget, and what it changes in the result,
in the flag's help and in the functions' docstrings. The rows are of four
layers:

- ``"model"``: the settings of ``mixture_model``, passed to the engine;
- ``"frame"``: the steps of the per-frame pipeline around the engine
  (clipping, blurring, where the fit starts);
- ``"input"``: how a file is read (channel, resolution level);
- ``"channels"``: the channels of a file that hold the nuclei, the cells and
  the signals to measure;
- ``"pairing"``: the same, for a field stored a file per channel, paired by
  a part of their names (the command line's batch mode);
- ``"run"``: how many frames run at once.

`RunSettings` is the frozen record of one run's settings, with a field per
row; every way in (``segment``, ``segment_stack``, dask arrays,
``segment_zarr``, the command line, ``run_batch`` and the napari widget)
builds one with `RunSettings.checked` and hands it to the per-frame
pipeline, and every output records its `RunSettings.provenance`. A new
setting is a row here and the code that uses it: the functions' keywords
and docstrings, the flag and the widget's field follow from the row.
"""

from __future__ import annotations

import dataclasses
import inspect
import math
import numbers
import operator
import sys
import textwrap
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Callable, Optional, Union

from ._shared.switches import plain_switch

__all__ = [
    "BY_NAME",
    "DEFAULTS",
    "LAYERS",
    "MODEL",
    "SETTINGS",
    "RunSettings",
    "Setting",
    "argument_type",
    "takes_settings",
]

Value = Union[int, float, bool, str, None]

# The engine stores the iteration bound in a signed byte and the sizes in
# signed 32-bit integers.
_INT8_MAX = 127
_INT32_MAX = 2**31 - 1


class _Refused(Exception):
    """A value outside a setting's rule: the exception type and the rule broken."""

    def __init__(self, kind: type[Exception], rule: str) -> None:
        super().__init__(rule)
        self.kind = kind
        self.rule = rule


@dataclass(frozen=True)
class Setting:
    """One setting of a run.

    Attributes
    ----------
    name : str
        Keyword of the functions and field of `RunSettings`.
    kind : type
        ``float``, ``int``, ``bool`` or ``str`` (one of `choices`).
    default : int, float, bool, str or None
        The value when the setting is not given; for the model's settings
        the engine's own.
    layer : str
        ``"model"``, ``"frame"``, ``"input"`` or ``"run"`` (see the module).
    flag : str
        Command-line option.
    help : str
        What the setting changes in the result, in the user's words, for
        the flag's help and the widget's tooltip.
    doc : str
        The same for the functions' docstrings, where ``{frame}`` stands
        for the frame or frames the function segments.
    label : str
        The widget's label of the field.
    metavar : str
        Placeholder of the flag's value in the help.
    low, high : int or None
        Smallest and largest integer allowed (no largest for None); real
        numbers must be positive and finite.
    choices : tuple of str
        The values of a ``str`` setting.
    optional : bool
        None is a value of its own ("not given": no channel chosen, the
        cores decide), not a stand-in for the default.
    negated : bool
        The flag turns a setting that is on by default off (``--no-clip``).
    tuning : bool
        Rarely needed: listed apart in the help and the widget.
    used_with : tuple of (str, str), optional
        The setting has an effect only when the named setting has this
        value (``("start", "fixed")``); the widget disables its field
        otherwise and says why.
    recorded : bool
        Part of the provenance that outputs record. Settings that change
        only the speed of a run are not.
    """

    name: str
    kind: type
    default: Value
    layer: str
    flag: str
    help: str
    doc: str
    label: str
    metavar: str = ""
    low: int = 1
    high: int | None = None
    choices: tuple[str, ...] = ()
    optional: bool = False
    negated: bool = False
    tuning: bool = False
    used_with: tuple[str, str] | None = None
    recorded: bool = True
    # A ``str`` setting without choices: its rule, and what checks it.
    text_rule: str = ""
    validate: Callable[[str], bool] | None = None

    @property
    def rule(self) -> str:
        """The values allowed, as a phrase."""
        if self.kind is bool:
            return "true or false"
        if self.kind is str:
            return self.text_rule or "one of " + ", ".join(map(repr, self.choices))
        if self.kind is int:
            if self.high is None:
                return (
                    "a positive integer" if self.low == 1 else f"an integer of {self.low} or more"
                )
            return f"an integer from {self.low} to {self.high}"
        return "a positive finite number"

    @property
    def shown_default(self) -> str:
        """The default as a user would write it: ``1e-6``, ``1e8``, ``210``, ``image``."""
        if self.kind is float:
            return f"{self.default:g}".replace("e+0", "e").replace("e-0", "e-").replace("e+", "e")
        return str(self.default)

    def help_text(self, cores: object = "the") -> str:
        """The flag's help and the widget's tooltip, with the default and the cores filled in."""
        return self.help.format(cores=cores, default=self.shown_default)

    @property
    def annotation(self) -> str:
        """The type of the keyword, as a signature shows it."""
        name = self.kind.__name__
        return f"{name} | None" if self.optional or self.layer == "model" else name

    def _convert(self, value: Any) -> Value:
        if self.kind is bool:
            # Only what plainly says yes or no (see `plain_switch`).
            switch = plain_switch(value)
            if switch is None:
                raise _Refused(TypeError, f"must be True or False, got {value!r}")
            return switch
        if self.kind is str:
            rule = f"must be {self.rule}, got {value!r}"
            if not isinstance(value, str):
                raise _Refused(TypeError, rule)
            allowed = self.validate(value) if self.validate else value in self.choices
            if not allowed:
                raise _Refused(ValueError, rule)
            return value
        if self.kind is float:
            if isinstance(value, (bool, str)) or not isinstance(value, numbers.Real):
                raise _Refused(TypeError, f"must be a real number, got {value!r}")
            value = float(value)
            # A subnormal is refused as not positive: the fit runs with
            # subnormals counted as zero, so it would read the value as 0.
            if not (math.isfinite(value) and value >= sys.float_info.min):
                raise _Refused(ValueError, f"must be a positive finite number, got {value!r}")
            return value
        try:
            if isinstance(value, bool):
                raise TypeError
            value = operator.index(value)
        except TypeError:
            raise _Refused(TypeError, f"must be an integer, got {value!r}") from None
        if self.high is None and value < self.low:
            least = "positive" if self.low == 1 else f"{self.low} or more"
            raise _Refused(ValueError, f"must be {least}, got {value}")
        if self.high is not None and not self.low <= value <= self.high:
            raise _Refused(ValueError, f"must be between {self.low} and {self.high}, got {value}")
        return value

    def check(self, value: Any) -> Value:
        """`value` converted to the setting's type; TypeError or ValueError if not allowed.

        None gives the default, except for an optional setting, whose None
        means "not given".
        """
        if value is None:
            return None if self.optional else self.default
        try:
            return self._convert(value)
        except _Refused as refused:
            raise refused.kind(f"{self.name} {refused.rule}") from None

    def parse(self, text: str) -> Value:
        """A value typed by a user; the message of a ValueError says what is wrong."""
        if self.kind is bool:
            raise ValueError("takes no value")
        if self.kind is str:
            value: Any = text
        else:
            try:
                value = self.kind(text)
            except ValueError:
                name = "an integer" if self.kind is int else "a number"
                raise ValueError(f"expected {name}, got {text!r}") from None
        try:
            return self._convert(value)
        except _Refused as refused:
            raise ValueError(refused.rule) from None


def _is_name_part(text: str) -> bool:
    """Whether `text` can be a part of a file's name: no folder, no pattern."""
    return bool(text.strip()) and not any(c in text for c in "/\\*?[")


SETTINGS: tuple[Setting, ...] = (
    # The model's settings come first, in the order of mixture_model's keywords.
    Setting(
        "learning_rate",
        float,
        1e-6,
        "model",
        "--learning-rate",
        "how far the fit may move the strength with which neighbouring pixels "
        "share a class from its start; larger values smooth the labels more or "
        "less as the image suggests (default {default})",
        doc="Step factor of the fit of how strongly neighbouring pixels share a "
        "class. Rarely needed.",
        label="learning rate",
        metavar="R",
        tuning=True,
    ),
    Setting(
        "var",
        float,
        1e8,
        "model",
        "--var",
        "the spread of grey levels each class starts from with --start fixed; a "
        "small value can make the fit lock onto a few grey levels and break down "
        "(default {default})",
        doc="Squared spread of grey levels that every class starts from with "
        '``start="fixed"``. Rarely needed; a small value can make the fit break down.',
        label="initial variance",
        metavar="V",
        tuning=True,
        used_with=("start", "fixed"),
    ),
    Setting(
        "nuc_size",
        int,
        210,
        "model",
        "--nuc-size",
        "typical area of one nucleus in pixels; with the number of bright "
        "spots it sets how much of the image the fit first takes for nuclei "
        "when it starts from the fixed values (--start fixed). Set it near your "
        "nuclei's area when they are much larger or smaller (default {default})",
        doc="Typical area of one nucleus in pixels. With the number of bright spots "
        "it sets how much of {frame} the fit first takes for nuclei, when the fit "
        'starts from the fixed values (``start="fixed"``).',
        label="nucleus area (px)",
        metavar="PX",
        high=_INT32_MAX,
        used_with=("start", "fixed"),
    ),
    Setting(
        "cell_size",
        int,
        1900,
        "model",
        "--cell-size",
        "typical area of the cytoplasm of one cell in pixels; sets how much "
        "of the image the fit first takes for cytoplasm with --start fixed "
        "(default {default})",
        doc="Typical area of the cytoplasm of one cell in pixels; sets how much of "
        '{frame} the fit first takes for cytoplasm, with ``start="fixed"``.',
        label="cytoplasm area (px)",
        metavar="PX",
        high=_INT32_MAX,
        used_with=("start", "fixed"),
    ),
    Setting(
        "max_iter",
        int,
        100,
        "model",
        "--max-iter",
        "at most N rounds of fitting per frame, 1 to 127; fewer is faster but "
        "may stop before the labels settle (default {default})",
        doc="Most rounds of fitting per frame, 1 to 127.",
        label="max. iterations",
        metavar="N",
        high=_INT8_MAX,
    ),
    Setting(
        "debug",
        bool,
        False,
        "model",
        "--debug",
        "print the fit's figures at every round on standard output",
        doc="Print the engine's line per round on standard output.",
        label="print each iteration",
        tuning=True,
    ),
    # The steps around the engine, in the order they run.
    Setting(
        "clip_outliers",
        bool,
        True,
        "frame",
        "--no-clip",
        "keep isolated extreme pixels (hot pixels) as they are; by default "
        "they are clipped so that they cannot decide a frame's labels",
        doc="Clip isolated extreme pixels of {frame} before the fit, so that a hot "
        "or saturated pixel cannot set the normalisation (see "
        ":func:`segmentation._clip.clip_outliers`). False, with "
        '``start="fixed"``, no blur and ``smooth=False``, gives exactly the labels of '
        "``mixture_model(image, ...)[0]``.",
        label="clip outliers",
        negated=True,
    ),
    Setting(
        "blur",
        bool,
        False,
        "frame",
        "--blur",
        "smooth every frame (Gaussian, sigma 2) first: fewer speckles in "
        "noisy images, slightly rounder outlines",
        doc="Smooth {frame} with a Gaussian of standard deviation 2 pixels "
        "(``blur_frame``) after clipping and before the fit: fewer speckles in "
        "noisy images, slightly rounder outlines. The objects are still found "
        "on the grey levels as given.",
        label="blur first",
    ),
    Setting(
        "smooth",
        bool,
        True,
        "frame",
        "--no-smooth",
        "never smooth a frame; by default a frame whose pixel noise swamps the "
        "gap between its classes (read noise over a few photons) is smoothed, "
        "just enough, before the fit",
        doc="Smooth {frame} before the fit, only where its pixel noise swamps the "
        "gap between its classes, as when a camera's read noise dominates a few "
        "photons, and by the narrowest Gaussian that brings the classes apart "
        "(see :mod:`segmentation._smooth`); other frames are left as they are. "
        "The report's ``smoothing`` gives the Gaussian used (0 for none). The "
        "objects are still found on the grey levels as given.",
        label="smooth noisy frames",
        negated=True,
    ),
    Setting(
        "start",
        str,
        "auto",
        "frame",
        "--start",
        "where the fit starts: 'auto' from whichever of the 'image' and 'mixture' "
        "starts a short trial fit on a sixteenth of each frame's pixels explains "
        "better (the report says which); 'image' from the classes of a "
        "three-class threshold split of each frame, which suits any brightness of "
        "background, cytoplasm and nucleus; 'mixture' the same, cut where a "
        "Gaussian mixture of the grey levels cuts them, for a dim, wide cytoplasm "
        "or dim cells beside a large background; 'fixed' from the plain model's "
        "fixed values, which suit a dark background with nuclei much brighter than "
        "the cytoplasm, in the 8-bit range (default {default})",
        doc='Where the fit starts. ``"image"``: the locations, spreads and shares of '
        "the three classes of a three-class multi-Otsu split of {frame} as the "
        "engine sees it (clipped, blurred, smoothed), so that the fit also finds classes "
        "that sit away from the fixed start's grey levels: a bright background, a "
        'nucleus barely brighter than the cytoplasm, strong noise. ``"mixture"``: as '
        '``"image"``, but the classes are cut where the components '
        "of a three-component Gaussian mixture of the grey levels meet, which suits "
        "a wide, dim cytoplasm or dim cells beside a large, narrow background (a "
        "threshold split cuts those into the background), and not a background "
        "clipped at 0, wide noise or blurred cell edges. "
        '``"auto"``: the ``"mixture"`` start where the frame\'s background is '
        "not piled at its lowest grey level, its cell edges are sharp, and a "
        "short fit of the model on every fourth pixel of every fourth row explains "
        'that sub-sample clearly better from it than from the ``"image"`` start; '
        'the ``"image"`` start otherwise (see :func:`segmentation._start.choose_start`). '
        "The report's ``start`` names the one used. "
        '``"fixed"``: the plain model\'s start (background at the dark end, '
        "cytoplasm at about a third of the range, nuclei near the top, their share "
        "from the number of spots above 110 grey levels). A frame that cannot be "
        "split (fewer than three grey levels) starts from the fixed values; the "
        "report says so.",
        label="start",
        metavar="{auto,image,fixed,mixture}",
        choices=("image", "fixed", "mixture", "auto"),
    ),
    Setting(
        "refine_nuclei",
        bool,
        True,
        "frame",
        "--no-refine-nuclei",
        "keep the fit's nuclei as they are; by default a cell the fit took "
        "almost whole for nucleus (bright cells beside dim ones, when the "
        "nucleus is barely brighter than its cytoplasm) is split again into "
        "nucleus and cytoplasm by its own grey levels",
        doc="After the fit, split again each region of foreground of {frame} that "
        "the fit took almost whole for nucleus (more than half of it), by an "
        "Otsu threshold of its own grey levels: where cells differ in "
        "brightness more than a nucleus stands out of its cytoplasm, a bright "
        "cell's cytoplasm is brighter than a dim cell's nucleus and no split of "
        "the whole frame parts them (see :mod:`segmentation._refine`). The "
        "outlines of the cells do not change. Not applied to a fit from the "
        'fixed start (``start="fixed"``), whose labels are the plain model\'s. '
        "The report's ``refined`` counts the regions split.",
        label="refine nuclei of bright cells",
        negated=True,
    ),
    Setting(
        "stain",
        str,
        "whole-cell",
        "frame",
        "--stain",
        "what the channel shows: 'whole-cell' (nuclei brightest, cytoplasm dimmer: "
        "nuclei and the cells around them) or 'nuclear' (a nuclear stain alone: "
        "every foreground object is a nucleus, touching ones split, and no "
        "cytoplasm); the labels keep the model's classes either way "
        "(default {default})",
        doc='What the channel shows. ``"whole-cell"``: nuclei are the brightest '
        "structures and the cytoplasm is dimmer; the nuclei are the nucleus "
        'class and the cells grow around them. ``"nuclear"``: a nuclear stain '
        "alone; every foreground object (cytoplasm and nucleus classes together) "
        "is a nucleus, touching nuclei are split, and a cell is its nucleus (no "
        "cytoplasm). The labels hold the model's classes either way.",
        label="stain",
        metavar="{whole-cell,nuclear}",
        choices=("whole-cell", "nuclear"),
    ),
    # Reading files.
    Setting(
        "channel",
        int,
        None,
        "input",
        "--channel",
        "segment channel N (0 is the first) of a file with several channels "
        "or colours; such files need it",
        doc="The channel to segment (0 is the first) of a file with several "
        "channels or colour samples; such files need it.",
        label="channel",
        metavar="N",
        low=0,
        optional=True,
    ),
    Setting(
        "level",
        int,
        0,
        "input",
        "--level",
        "the resolution level of an OME-Zarr input, 0 (full resolution) by default",
        doc="The resolution level of an OME-Zarr image, 0 for full resolution.",
        label="level",
        metavar="N",
        low=0,
    ),
    # A field in several channels of one file.
    Setting(
        "nuclei_channel",
        int,
        None,
        "channels",
        "--nuclei-channel",
        "find the nuclei in channel N of a file with channels (a nuclear stain: "
        "DAPI, Hoechst), every foreground object there a nucleus; the labels "
        "are that channel's classes",
        doc="The channel of a nuclear stain, in which the nuclei are found.",
        label="nuclei channel",
        metavar="N",
        low=0,
        optional=True,
    ),
    Setting(
        "cells_channel",
        int,
        None,
        "channels",
        "--cells-channel",
        "with --nuclei-channel: grow the cells from the nuclei over the foreground "
        "of channel M (a whole-cell or cytoplasmic stain); without it each cell is "
        "its nucleus",
        doc="The channel in which the whole cells show; the cells grow over its "
        "foreground from the nuclei.",
        label="cells channel",
        metavar="M",
        low=0,
        optional=True,
    ),
    Setting(
        "measure_channels",
        str,
        None,
        "channels",
        "--measure-channels",
        "with --nuclei-channel: also measure every cell in these channels, 'all' "
        "or a list such as 1,3 (the measurements get columns chN_... per channel)",
        doc="The channels to measure every cell in besides the segmented ones: "
        '``"all"`` or a comma-separated list such as ``"1,3"``.',
        label="measure channels",
        metavar="all|LIST",
        optional=True,
        text_rule="'all' or a comma-separated list of channel numbers",
        validate=lambda text: (
            text == "all" or all(part.strip().isdigit() for part in text.split(","))
        ),
    ),
    # A field stored a channel per file, paired by a part of their names.
    Setting(
        "nuclei_files",
        str,
        None,
        "pairing",
        "--nuclei-files",
        "batch mode, a field's channels in files of their own: the files whose name "
        "holds TEXT (e.g. _d0 or _w1DAPI) hold the nuclei; each pairs with the files "
        "named alike but for --cells-files and --measure-files",
        doc="The part of the names of the files that hold the nuclei, when a field "
        "is stored a file per channel.",
        label="nuclei files",
        metavar="TEXT",
        optional=True,
        text_rule="a part of a file name",
        validate=_is_name_part,
    ),
    Setting(
        "cells_files",
        str,
        None,
        "pairing",
        "--cells-files",
        "with --nuclei-files: the part of the name of the files that hold the whole "
        "cells (e.g. _d2 or _w2GFP)",
        doc="The part of the names of the files that hold the whole cells.",
        label="cells files",
        metavar="TEXT",
        optional=True,
        text_rule="a part of a file name",
        validate=_is_name_part,
    ),
    Setting(
        "measure_files",
        str,
        None,
        "pairing",
        "--measure-files",
        "with --nuclei-files: the parts of the names of the files to measure every "
        "cell in, comma-separated (columns named after each part)",
        doc="The parts of the names of the files to measure every cell in, comma-separated.",
        label="measure files",
        metavar="LIST",
        optional=True,
        text_rule="comma-separated parts of file names",
        validate=lambda text: all(_is_name_part(part) for part in text.split(",")),
    ),
    # Threads within a frame: a step of the pipeline, so every way in takes it.
    Setting(
        "threads",
        int,
        None,
        "frame",
        "--threads",
        "threads that share the fit of each frame (default: when there are fewer "
        "frames than usable cores, a frame of a million pixels or more gets the cores "
        "that the frames at once leave over; else 1)",
        doc="Threads that share the fit of {frame}. By default, when there are fewer "
        "frames than usable cores, a frame of a million pixels or more gets the cores "
        "that the frames segmented at the same time leave over, within the memory "
        "available; otherwise one. The labels are the same whatever the number.",
        label="threads per frame",
        metavar="N",
        optional=True,
        tuning=True,
        # The same labels whatever the number: it changes only the speed.
        recorded=False,
    ),
    # Running.
    Setting(
        "jobs",
        int,
        None,
        "run",
        "--jobs",
        "frames segmented at once (default: all {cores} usable cores, fewer when memory is short)",
        doc="Most frames segmented at the same time. The default is the number of "
        "cores this process may use. Fewer run at once when the memory available "
        "cannot hold that many frames (a given `jobs` is then lowered with a "
        "RuntimeWarning); the progress bar shows it.",
        label="frames at once",
        metavar="N",
        optional=True,
        # The same labels whatever the number: it changes only the speed.
        recorded=False,
    ),
)

BY_NAME: dict[str, Setting] = {setting.name: setting for setting in SETTINGS}
DEFAULTS: dict[str, Value] = {setting.name: setting.default for setting in SETTINGS}
# The engine's settings, in the order of mixture_model's keywords.
MODEL: tuple[str, ...] = tuple(s.name for s in SETTINGS if s.layer == "model")

# The layers of settings that each way in takes.
LAYERS: dict[str, tuple[str, ...]] = {
    "segment": ("model", "frame"),
    "segment_stack": ("model", "frame", "channels", "run"),
    "segment_dask": ("model", "frame", "channels"),
    "segment_zarr": ("model", "frame", "input"),
    "segment_channels": ("model", "frame"),
    "run_batch": ("model", "frame", "input", "channels", "run"),
    "command line": ("model", "frame", "input", "channels", "pairing", "run"),
    "widget": ("model", "frame"),
}


# Settings a way in leaves out of its layers: segment_channels knows what
# each of its channels shows.
EXCLUDED: dict[str, tuple[str, ...]] = {"segment_channels": ("stain",)}


def taken(caller: str, layers: tuple[str, ...] | None = None) -> list[Setting]:
    """The rows of the settings that `caller` takes, in the table's order."""
    layers = LAYERS.get(caller, LAYERS["run_batch"]) if layers is None else layers
    left_out = EXCLUDED.get(caller, ())
    return [s for s in SETTINGS if s.layer in layers and s.name not in left_out]


class _Record:
    """The methods of `RunSettings`; its fields are the table's rows."""

    @classmethod
    def checked(
        cls,
        values: Mapping[str, Any] | None = None,
        caller: str = "segment",
        layers: tuple[str, ...] | None = None,
    ) -> RunSettings:
        """The record of `values`, each checked by its row; the rest at their defaults.

        Every mistake is caught here, before any frame is segmented. The
        engine reads 0 as "use the default" and would silently misbehave on
        negative sizes, so only the values of each row's rule are accepted.
        None keeps a setting's default.

        Parameters
        ----------
        values : mapping of str, optional
            Settings by name; a `RunSettings` is taken as it is.
        caller : str, optional
            The function named in messages; its row of `LAYERS` says which
            settings it takes, unless `layers` is given.
        layers : tuple of str, optional
            The layers of settings allowed.

        Raises
        ------
        TypeError
            For an unknown setting or a value of the wrong type.
        ValueError
            For a value outside the setting's range.
        """
        if isinstance(values, RunSettings):
            return values
        values = dict(values or {})
        allowed = [s.name for s in taken(caller, layers)]
        unknown = sorted(set(values) - set(allowed))
        if unknown:
            names = ", ".join(repr(name) for name in unknown)
            # Python's own words for a keyword a function does not take.
            several = (
                "unexpected keyword arguments"
                if len(unknown) > 1
                else ("an unexpected keyword argument")
            )
            raise TypeError(
                f"{caller}() got {several} {names}; the settings are {', '.join(allowed)}"
            )
        return cls(**{name: BY_NAME[name].check(value) for name, value in values.items()})

    def replace(self, **changes: Any) -> RunSettings:
        """A copy with `changes`, checked by the table."""
        every = tuple(dict.fromkeys(s.layer for s in SETTINGS))
        return self.checked({**self.given(), **changes}, layers=every)

    def given(self) -> dict[str, Value]:
        """Every setting whose value is not its default."""
        return {
            s.name: getattr(self, s.name) for s in SETTINGS if getattr(self, s.name) != s.default
        }

    def engine_options(self) -> dict[str, Value]:
        """The keywords of the engine's call: the model's settings that differ from its defaults.

        The engine applies its defaults itself.
        """
        given = self.given()
        return {name: given[name] for name in MODEL if name in given}

    def provenance(self) -> dict[str, Any]:
        """What every output records of the run: the package version and every setting.

        The same keys whatever the way in: ``{"version": ..., "settings":
        {name: value}}`` with every recorded row of the table, in its order
        (None where a setting does not apply, e.g. no channel chosen).
        """
        from ._shared.environment import package_version

        settings = {s.name: getattr(self, s.name) for s in SETTINGS if s.recorded}
        return {"version": package_version(), "settings": settings}


def _record_type() -> type:
    fields = [(s.name, Optional[s.kind], dataclasses.field(default=s.default)) for s in SETTINGS]
    record = dataclasses.make_dataclass("RunSettings", fields, bases=(_Record,), frozen=True)
    # Where pickle finds it, so that a cluster's workers can be sent one.
    record.__module__ = __name__
    lines = "\n".join(
        f"{s.name} : {s.kind.__name__}{' or None' if s.optional else ''}\n"
        + textwrap.indent(textwrap.fill(s.doc.format(frame="each frame"), 72), "    ")
        for s in SETTINGS
    )
    record.__doc__ = (
        "The settings of one run, checked: a field per row of the settings table.\n\n"
        "Build one with `RunSettings.checked`; its `provenance` is what the outputs "
        "record.\n\nAttributes\n----------\n" + lines
    )
    return record


RunSettings: Any = _record_type()


# Where a function's docstring takes the settings' entries of its Parameters.
_PLACE = "{settings}"


def takes_settings(caller: str, frame: str) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Give a function taking ``**settings`` the table's keywords, in its docs and signature.

    The function's signature gets a keyword-only parameter per row of the
    layers `caller` takes (see `LAYERS`), with its default, in place of
    ``**settings``; its docstring holds a line ``{settings}`` among its
    Parameters, where the rows' numpydoc entries go, `frame` (e.g. ``"each
    frame"``) standing for the frame or frames the function segments.
    """
    rows = taken(caller)

    def entry(setting: Setting, indent: str) -> str:
        text = textwrap.fill(
            setting.doc.format(frame=frame),
            width=79 - len(indent),
            initial_indent="    ",
            subsequent_indent="    ",
        )
        kind = f"{{{', '.join(map(repr, setting.choices))}}}" if setting.choices else ""
        lines = [f"{setting.name} : {kind or setting.kind.__name__}, optional", *text.splitlines()]
        return "\n".join(indent + line for line in lines)

    def decorate(function: Callable[..., Any]) -> Callable[..., Any]:
        doc = function.__doc__ or ""
        lines = doc.splitlines()
        (row,) = [i for i, line in enumerate(lines) if line.strip() == _PLACE]
        indent = lines[row][: len(lines[row]) - len(lines[row].lstrip())]
        lines[row] = "\n".join(entry(setting, indent) for setting in rows)
        function.__doc__ = "\n".join(lines)

        signature = inspect.signature(function)
        before, after = [], []
        for parameter in signature.parameters.values():
            if parameter.kind is inspect.Parameter.VAR_KEYWORD:
                continue
            (after if parameter.kind is inspect.Parameter.KEYWORD_ONLY else before).append(
                parameter
            )
        keywords = [
            inspect.Parameter(
                s.name, inspect.Parameter.KEYWORD_ONLY, default=s.default, annotation=s.annotation
            )
            for s in rows
        ]
        function.__signature__ = signature.replace(  # type: ignore[attr-defined]
            parameters=[*before, *keywords, *after]
        )
        return function

    return decorate


def argument_type(setting: Setting) -> Callable[[str], Value]:
    """An argparse `type` for a setting's flag, with the table's rule."""
    import argparse

    def parse(text: str) -> Value:
        try:
            return setting.parse(text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None

    parse.__name__ = setting.kind.__name__
    return parse
