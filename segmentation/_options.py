"""The settings of the model: one table that the functions and the command line read.

Besides the model's own settings, the choices of the layer above it (where
the fit starts) are defined here once, for the functions and the flag.

Each row gives a setting's name (the keyword of ``mixture_model``, of
:func:`segmentation.segment` and of :func:`segmentation.segment_stack`), its
type, its default (the engine's), the values allowed, its command-line flag
and what it changes in the result, in the flag's help and in the functions'
docstrings. Adding a setting means adding a row here and teaching the engine
and its binding to read it.
"""

from __future__ import annotations

import math
import numbers
import operator
import textwrap
from dataclasses import dataclass
from typing import Any, Callable, Union

__all__ = [
    "SETTINGS",
    "NAMES",
    "DEFAULTS",
    "START",
    "Choice",
    "Setting",
    "check_settings",
    "documented",
    "effective",
]

Value = Union[int, float, bool]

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
    """One setting of the model.

    Attributes
    ----------
    name : str
        Keyword of the functions.
    kind : type
        ``float``, ``int`` or ``bool``.
    default : int, float or bool
        The engine's value when the setting is not given.
    flag : str
        Command-line option.
    metavar : str
        Placeholder of the option's value in the help.
    help : str
        What the setting changes in the result, in the user's words.
    doc : str
        The same for the functions' docstrings, where ``{frame}`` stands
        for the frame or frames the function segments.
    high : int or None
        Largest integer allowed; integers start at 1, real numbers must be
        positive and finite.
    tuning : bool
        Rarely needed: listed apart in the command-line help.
    """

    name: str
    kind: type
    default: Value
    flag: str
    metavar: str
    help: str
    doc: str = ""
    high: int | None = None
    tuning: bool = False

    @property
    def rule(self) -> str:
        """The values allowed, as a phrase."""
        if self.kind is bool:
            return "true or false"
        if self.kind is int:
            return f"an integer from 1 to {self.high}"
        return "a positive finite number"

    def _convert(self, value: Any) -> Value:
        if self.kind is bool:
            return bool(value)
        if self.kind is float:
            if isinstance(value, (bool, str)) or not isinstance(value, numbers.Real):
                raise _Refused(TypeError, f"must be a real number, got {value!r}")
            value = float(value)
            # Compared as written, not with a tiny lower bound: once the engine
            # is loaded, subnormal floats count as zero on its threads.
            if not (math.isfinite(value) and value > 0):
                raise _Refused(ValueError, f"must be a positive finite number, got {value!r}")
            return value
        try:
            if isinstance(value, bool):
                raise TypeError
            value = operator.index(value)
        except TypeError:
            raise _Refused(TypeError, f"must be an integer, got {value!r}") from None
        if not 1 <= value <= self.high:
            raise _Refused(ValueError, f"must be between 1 and {self.high}, got {value}")
        return value

    def check(self, value: Any) -> Value:
        """`value` converted to the setting's type; TypeError or ValueError if not allowed."""
        try:
            return self._convert(value)
        except _Refused as refused:
            raise refused.kind(f"{self.name} {refused.rule}") from None

    def parse(self, text: str) -> Value:
        """A command-line value; the message of a ValueError says what is wrong."""
        try:
            number = self.kind(text)
        except ValueError:
            name = "an integer" if self.kind is int else "a number"
            raise ValueError(f"expected {name}, got {text!r}") from None
        try:
            return self._convert(number)
        except _Refused as refused:
            raise ValueError(refused.rule) from None


SETTINGS: tuple[Setting, ...] = (
    Setting(
        "learning_rate",
        float,
        1e-6,
        "--learning-rate",
        "R",
        "how far the fit may move the strength with which neighbouring pixels "
        "share a class from its start; larger values smooth the labels more or "
        "less as the image suggests (default 1e-6)",
        doc="Step factor of the fit of how strongly neighbouring pixels share a "
        "class. Rarely needed.",
        tuning=True,
    ),
    Setting(
        "var",
        float,
        1e8,
        "--var",
        "V",
        "the spread of grey levels each class starts from with --start fixed; a "
        "small value can make the fit lock onto a few grey levels and break down "
        "(default 1e8)",
        doc="Squared spread of grey levels that every class starts from with "
        '``start="fixed"``. Rarely needed; a small value can make the fit break down.',
        tuning=True,
    ),
    Setting(
        "nuc_size",
        int,
        210,
        "--nuc-size",
        "PX",
        "typical area of one nucleus in pixels; with the number of bright "
        "spots it sets how much of the image the fit first takes for nuclei "
        "when it starts from the fixed values (--start fixed). Set it near your "
        "nuclei's area when they are much larger or smaller (default 210)",
        doc="Typical area of one nucleus in pixels. With the number of bright spots "
        "it sets how much of {frame} the fit first takes for nuclei, when the fit "
        'starts from the fixed values (``start="fixed"``).',
        high=_INT32_MAX,
    ),
    Setting(
        "cell_size",
        int,
        1900,
        "--cell-size",
        "PX",
        "typical area of the cytoplasm of one cell in pixels; sets how much "
        "of the image the fit first takes for cytoplasm with --start fixed "
        "(default 1900)",
        doc="Typical area of the cytoplasm of one cell in pixels; sets how much of "
        '{frame} the fit first takes for cytoplasm, with ``start="fixed"``.',
        high=_INT32_MAX,
    ),
    Setting(
        "max_iter",
        int,
        100,
        "--max-iter",
        "N",
        "at most N rounds of fitting per frame, 1 to 127; fewer is faster but "
        "may stop before the labels settle (default 100)",
        doc="Most rounds of fitting per frame, 1 to 127.",
        high=_INT8_MAX,
    ),
    Setting(
        "debug",
        bool,
        False,
        "--debug",
        "",
        "print the fit's figures at every round on standard output",
        doc="Print the engine's line per round on standard output.",
    ),
)

NAMES: tuple[str, ...] = tuple(setting.name for setting in SETTINGS)
DEFAULTS: dict[str, Value] = {setting.name: setting.default for setting in SETTINGS}
BY_NAME: dict[str, Setting] = {setting.name: setting for setting in SETTINGS}


def check_settings(values: dict[str, Any], caller: str = "segment_stack") -> dict[str, Value]:
    """Check settings by the table; keep those that differ from the engine's defaults.

    Every mistake is caught here, before any frame is segmented. The engine
    reads 0 as "use the default" and would silently misbehave on negative
    sizes, so only the values of each row's rule are accepted. None, and a
    value equal to the default, are left for the engine to apply.

    Raises
    ------
    TypeError
        For an unknown setting or a value of the wrong type.
    ValueError
        For a value outside the setting's range.
    """
    unknown = sorted(set(values) - set(NAMES))
    if unknown:
        names = ", ".join(repr(name) for name in unknown)
        raise TypeError(
            f"{caller}() got unknown setting{'s' if len(unknown) > 1 else ''} {names}; "
            f"the settings are {', '.join(NAMES)}"
        )
    checked: dict[str, Value] = {}
    for name in NAMES:
        value = values.get(name)
        if value is None:
            continue
        value = BY_NAME[name].check(value)
        # The engine applies its defaults itself.
        if value != DEFAULTS[name]:
            checked[name] = value
    return checked


# Where a function's docstring takes the settings' entries of its Parameters.
_PLACE = "{settings}"


def documented(frame: str) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Put the settings' numpydoc entries in a function's docstring, from the table.

    The docstring holds a line ``{settings}`` among its Parameters; the
    entries take its place at its indentation, `frame` (e.g. ``"each
    frame"``) standing for the frame or frames the function segments.
    """

    def entry(setting: Setting, indent: str) -> str:
        text = textwrap.fill(
            setting.doc.format(frame=frame),
            width=79 - len(indent),
            initial_indent="    ",
            subsequent_indent="    ",
        )
        lines = [f"{setting.name} : {setting.kind.__name__}, optional", *text.splitlines()]
        return "\n".join(indent + line for line in lines)

    def document(function: Callable[..., Any]) -> Callable[..., Any]:
        doc = function.__doc__ or ""
        lines = doc.splitlines()
        (row,) = [i for i, line in enumerate(lines) if line.strip() == _PLACE]
        indent = lines[row][: len(lines[row]) - len(lines[row].lstrip())]
        lines[row] = "\n".join(entry(setting, indent) for setting in SETTINGS)
        function.__doc__ = "\n".join(lines)
        return function

    return document


def effective(checked: dict[str, Value]) -> dict[str, Value]:
    """Every setting's value in a run, the defaults filled in; for records of a run."""
    return {name: checked.get(name, DEFAULTS[name]) for name in NAMES}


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


@dataclass(frozen=True)
class Choice:
    """A setting of :func:`segmentation.segment` (not of ``mixture_model``) with named values.

    Attributes
    ----------
    name : str
        Keyword of the functions.
    choices : tuple of str
        The values allowed.
    default : str
        The value when the setting is not given.
    flag : str
        Command-line option.
    help : str
        What the setting changes in the result, in the user's words.
    """

    name: str
    choices: tuple[str, ...]
    default: str
    flag: str
    help: str

    def check(self, value: Any) -> str:
        """`value` if allowed; TypeError for a non-string, ValueError for another string."""
        if not isinstance(value, str):
            raise TypeError(
                f"{self.name} must be one of {', '.join(map(repr, self.choices))}, got {value!r}"
            )
        if value not in self.choices:
            raise ValueError(
                f"{self.name} must be one of {', '.join(map(repr, self.choices))}, got {value!r}"
            )
        return value


START = Choice(
    "start",
    ("image", "fixed"),
    "image",
    "--start",
    "where the fit starts: 'image' from the classes of a three-class threshold "
    "split of each frame, which suits any brightness of background, cytoplasm "
    "and nucleus; 'fixed' from the plain model's fixed values, which suit a dark "
    "background with nuclei much brighter than the cytoplasm, in the 8-bit range "
    "(default %(default)s)",
)
