"""Deprecated: the settings' table is `segmentation._settings` (and `segmentation.RunSettings`).

Kept for one release for code that read ``segmentation._options.SETTINGS``;
every name here warns with a DeprecationWarning when used.
"""

from __future__ import annotations

import warnings
from typing import Any

from . import _settings

_MODEL = tuple(_settings.BY_NAME[name] for name in _settings.MODEL)


def _check_settings(values: dict[str, Any], caller: str = "segment_stack") -> dict[str, Any]:
    model = _settings.LAYERS["segment"][:1]
    return _settings.RunSettings.checked(values, caller, layers=model).engine_options()


def _effective(checked: dict[str, Any]) -> dict[str, Any]:
    return {name: checked.get(name, _settings.DEFAULTS[name]) for name in _settings.MODEL}


# The old names: the model's settings alone, as this module held them.
_MOVED = {
    "SETTINGS": lambda: _MODEL,
    "NAMES": lambda: _settings.MODEL,
    "DEFAULTS": lambda: {s.name: s.default for s in _MODEL},
    "BY_NAME": lambda: {s.name: s for s in _MODEL},
    "START": lambda: _settings.BY_NAME["start"],
    "Setting": lambda: _settings.Setting,
    "Choice": lambda: _settings.Setting,
    "check_settings": lambda: _check_settings,
    "effective": lambda: _effective,
    "argument_type": lambda: _settings.argument_type,
}


def __getattr__(name: str) -> Any:
    if name not in _MOVED:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    warnings.warn(
        f"segmentation._options.{name} is deprecated and will be removed in the next "
        "release; use segmentation._settings (the table) or segmentation.RunSettings",
        DeprecationWarning,
        stacklevel=2,
    )
    return _MOVED[name]()
