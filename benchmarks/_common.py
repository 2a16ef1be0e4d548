"""Helpers the benchmark scripts share.

The scripts run as ``python benchmarks/NAME.py``, which puts this folder on
the import path, so they import this module by its bare name. The peak-memory
probe lives apart in ``peak_memory.py``, since it is also the script that the
fresh measuring process runs.
"""

from __future__ import annotations

import importlib.util
import os
from pathlib import Path

import numpy as np

# The cores this process may run on (its affinity, e.g. under taskset), as the
# package counts them.
from segmentation._shared.environment import usable_cores  # noqa: F401

REPO = Path(__file__).resolve().parent.parent


def load_reference_model():
    """The plain NumPy transcription of the model, ``tests/reference_model.py``.

    Loaded from its file, since the tests folder is not a package.
    """
    path = REPO / "tests" / "reference_model.py"
    found = importlib.util.spec_from_file_location("reference_model", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def data_folder() -> Path:
    """The folder of the real microscope images.

    The one named by ``SEGMENTATION_DATA`` when set and not empty, else
    ``shared/data`` beside the repository.
    """
    named = os.environ.get("SEGMENTATION_DATA")
    return Path(named) if named else REPO.parent / "shared" / "data"


def read_frame(path: Path) -> np.ndarray:
    """A TIFF image as a 16-bit frame; 8-bit files are widened by value."""
    import tifffile

    return tifffile.imread(path).astype(np.uint16)
