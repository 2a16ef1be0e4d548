"""What the package knows of where it runs: its version, the cores it may use."""

from __future__ import annotations

import os

__all__ = ["package_version", "usable_cores"]


def package_version() -> str:
    """The installed version of this package, or ``'unknown'`` when not installed."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("segmentation")
    except PackageNotFoundError:
        return "unknown"


def usable_cores() -> int:
    """Number of cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not offered on macOS and Windows
        return os.cpu_count() or 1
