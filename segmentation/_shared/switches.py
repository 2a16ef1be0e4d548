"""Keywords that turn something on or off."""

from __future__ import annotations

import numbers
from collections.abc import Mapping
from typing import Any

import numpy as np

__all__ = ["check_objects", "check_switch", "plain_switch"]


def plain_switch(value: Any) -> bool | None:
    """`value` as a bool if it plainly says yes or no, else None.

    Only bools (NumPy's too) and the integers 0 and 1: ``bool("no")`` is
    True, which would turn on what the caller meant to turn off, and for
    ``force`` overwrite what they meant to keep.
    """
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Integral) and value in (0, 1):
        return bool(value)
    return None


def check_switch(name: str, value: Any) -> bool:
    """`value` as a bool; TypeError naming the keyword `name` if it is not plainly one."""
    switch = plain_switch(value)
    if switch is None:
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return switch


def check_objects(value: Any) -> Any:
    """`objects=` of the ways in: their options as a mapping, else a switch."""
    if isinstance(value, Mapping):
        return value
    switch = plain_switch(value)
    if switch is None:
        raise TypeError(
            f"objects must be True, False or a dict of the objects' options, got {value!r}"
        )
    return switch
