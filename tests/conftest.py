"""Shared fixtures of the Python test suite.

The suite runs against the installed package. Run it from outside the
source tree (or with ``--import-mode=importlib``) so that ``import
segmentation`` does not pick up the source directory, which lacks the
compiled module.
"""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest


@pytest.fixture(scope="session")
def seg():
    """The compiled module ``segmentation.segmentation``."""
    try:
        import segmentation.segmentation as module
    except ImportError as exc:  # pragma: no cover - a setup fault, not a test
        import segmentation

        raise RuntimeError(
            f"segmentation.segmentation is not importable (package found at "
            f"{segmentation.__file__}); install the package and run pytest from "
            f"outside the source tree"
        ) from exc
    return module


@pytest.fixture(scope="session")
def reference_model():
    """The plain NumPy transcription of the model (``reference_model.py`` beside this file)."""
    # Loaded by path, so that it is found under every pytest import mode.
    path = Path(__file__).with_name("reference_model.py")
    found = importlib.util.spec_from_file_location("reference_model", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def cells():
    """A small synthetic cell image (64 x 64, uint16), read-only."""
    from segmentation.data import synthetic_cells

    image, _ = synthetic_cells((64, 64), seed=3)
    image.flags.writeable = False
    return image


@pytest.fixture(scope="session")
def cells_truth():
    """A synthetic cell image of 96 x 96 pixels with its true labels, read-only."""
    from segmentation.data import synthetic_cells

    image, truth = synthetic_cells((96, 96), seed=5)
    image.flags.writeable = False
    truth.flags.writeable = False
    return image, truth


@pytest.fixture(scope="session")
def fit(seg):
    """Run ``mixture_model`` and record the posteriors of every iteration.

    Returns a function ``fit(im, **kwargs) -> (labels, posteriors)`` where
    ``posteriors`` is the list of copies of what the progress callable saw.
    """

    def run(im, **kwargs):
        seen = []
        labels, zero = seg.mixture_model(
            im, intermediate_seg_callback=lambda z: seen.append(z.copy()), **kwargs
        )
        assert zero == 0.0
        return labels, seen

    return run


@pytest.fixture
def run_python(tmp_path):
    """Run a Python script in a fresh interpreter, from outside the source tree.

    Returns a function ``run(script, timeout=120) -> CompletedProcess`` with
    text output captured.
    """

    def run(script, timeout=120):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(script)],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


# ---------------------------------------------------------------------------
# Hardening: hypothesis profiles and the tests a sanitizer run must skip

try:
    from hypothesis import HealthCheck, settings
except ImportError:  # pragma: no cover - hypothesis is a test extra
    settings = None

if settings is not None:
    # No deadline: a call's time depends on the machine and, under the
    # sanitizers, is several times longer; hangs are caught by the bounded
    # fit, not by a timer.
    _common = dict(
        deadline=None,
        suppress_health_check=[
            HealthCheck.too_slow,
            HealthCheck.data_too_large,
            # capfd and monkeypatch are meant to span all the examples.
            HealthCheck.function_scoped_fixture,
        ],
    )
    settings.register_profile("ci", max_examples=200, **_common)
    settings.register_profile("thorough", max_examples=5000, **_common)
    settings.load_profile("ci")

# Set by tests/run_sanitized.sh. AddressSanitizer reserves terabytes of
# address space for its shadow memory, so an address-space limit cannot be
# used to provoke out-of-memory under it.
UNDER_SANITIZER = bool(os.environ.get("SEGMENTATION_SANITIZED"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "no_sanitizer: cannot run under AddressSanitizer (skipped by its run)"
    )
    config.addinivalue_line("markers", "qt: draws with Qt; exceptions in its event loop fail it")


def pytest_collection_modifyitems(config, items):
    # pytest-qt (installed for the napari plugin's tests) fails any test in
    # which sys.excepthook runs; the module's tests make it run on purpose
    # (errors raised by progress callables), so only the Qt tests are watched.
    if config.pluginmanager.has_plugin("pytest-qt"):
        quiet = pytest.mark.qt_no_exception_capture
        for item in items:
            if "qt" not in item.keywords:
                item.add_marker(quiet)
    if not UNDER_SANITIZER:
        return
    skip = pytest.mark.skip(reason="cannot run under AddressSanitizer")
    for item in items:
        # Out-of-memory tests in files that do not carry the marker are
        # known by name.
        if "no_sanitizer" in item.keywords or "out_of_memory" in item.name:
            item.add_marker(skip)


@pytest.fixture
def demo_outputs():
    """The files ``segment-cells --demo DIR`` writes, sorted."""
    return ["cells.csv", "labels.tif", "objects.tif", "overlay.png", "sample.tif", "stats.csv"]
