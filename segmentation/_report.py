"""The report of how one fit of the model ended."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from ._shared.classes import Classes

if TYPE_CHECKING:
    import numpy as np

__all__ = ["SegmentationReport"]


@dataclass(frozen=True)
class SegmentationReport:
    """How the fit of one frame ended.

    Attributes
    ----------
    iterations : int
        Outer iterations run (0 for a constant frame).
    stop : str
        Why the fit ended: ``"converged"`` (the log-likelihood changed by
        less than the tolerance), ``"iteration_limit"`` (``max_iter``
        iterations ran), ``"breakdown"`` (the log-likelihood became NaN; the
        labels are not reliable) or ``"constant"`` (every pixel has the same
        value; no fit was made and every label is 0).
    log_likelihood : float
        Log-likelihood of the last iteration; NaN when none ran or the fit
        broke down.
    interaction_strength : float
        The fitted interaction strength of the spatial prior.
    nan_pixels : int
        Pixels whose final posteriors hold a NaN; their labels are not
        reliable.
    seconds : float
        Wall-clock time the engine took.
    start : str
        Where the fit started: ``"image"`` (values estimated from the frame),
        ``"mixture"`` (the same, from a Gaussian mixture's split),
        ``"fixed"`` (the plain model's start, as asked) or ``"fixed
        (fallback: REASON)"`` when the frame could not be split into three
        classes to estimate a start from (too few pixels or grey levels).
    smoothing : float
        Standard deviation in pixels of the Gaussian the frame was smoothed
        by before the fit because its noise swamped its classes; 0.0 when it
        was not (see the ``smooth`` setting).
    refined : int
        Regions of foreground that the fit took almost whole for nucleus and
        that were split again by their own brightness (see the
        ``refine_nuclei`` setting); 0 when none were.
    settings : RunSettings or None
        The settings the frame was segmented with; their ``provenance()``
        is what outputs record. None for a report made by hand.
    advice : tuple of Advice
        What in the labels suggests the frame does not suit the model (a
        nuclear stain read as whole-cell, cells without nuclei, merged
        nuclei), each with what to try; empty when nothing does.
    """

    iterations: int
    stop: str
    log_likelihood: float
    interaction_strength: float
    nan_pixels: int
    seconds: float
    start: str = "fixed"
    smoothing: float = 0.0
    refined: int = 0
    settings: Any = None
    advice: tuple = ()

    @property
    def reliable(self) -> bool:
        """False when the fit broke down, left NaN posteriors or had nothing to fit."""
        return self.stop not in ("breakdown", "constant") and self.nan_pixels == 0

    def problem(self, pixels: int) -> str | None:
        """One sentence on why the labels cannot be trusted, or None.

        Said of a constant frame and of NaN posteriors, as
        ``mixture_model``'s warning says it. A NaN log-likelihood alone
        (``stop == "breakdown"`` with no NaN posterior) is left to the
        report: a scale that collapsed onto saturated pixels ends the fit
        that way with sound labels.

        `pixels` is the number of pixels of the frame.
        """
        if self.stop == "constant":
            return (
                f"the image is constant: no iteration ran and all of its {pixels} "
                "pixels (100%) are labelled 0 (background)"
            )
        if self.nan_pixels:
            share = 100.0 * self.nan_pixels / pixels if pixels else math.nan
            # A share below a tenth of a percent (one hot pixel) keeps two digits.
            shown = f"{share:.1f}" if share >= 0.1 else f"{share:.2g}"
            return (
                f"the fit broke down in iteration {self.iterations}: the posteriors of "
                f"{shown}% of the pixels are NaN, and their labels are not reliable"
            )
        return None

    def warning(self, labels: np.ndarray) -> str | None:
        """One short line on why a frame's `labels` need a look, or None.

        For the command line's and the widget's messages, which name the
        frame themselves. Besides what `problem` says, a NaN log-likelihood
        (the labels may still be sound) and labels of a single class (the
        image may not suit the model) are worth a look.
        """
        import numpy as np

        if self.stop == "constant":
            return "the frame is constant; every label is 0 (background)"
        if self.nan_pixels:
            return (
                f"the fit broke down in iteration {self.iterations}; its labels are not reliable"
            )
        if self.stop == "breakdown":  # a NaN log-likelihood, the posteriors still numbers
            return (
                f"the fit broke down in iteration {self.iterations}; "
                "its labels may not be reliable"
            )
        present = np.flatnonzero(np.bincount(labels.ravel(), minlength=len(Classes)))
        if present.size == 1:
            return (
                f"every pixel is labelled {Classes(int(present[0])).label}; "
                "check that the image suits the model"
            )
        return None
