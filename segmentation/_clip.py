"""Keep a few isolated extreme pixels from setting the image's normalisation."""

from __future__ import annotations

import numpy as np


def clip_outliers(frame: np.ndarray) -> np.ndarray:
    """Return `frame` with isolated extreme pixels clipped (for now: unchanged)."""
    return frame
