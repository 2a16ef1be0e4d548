"""Starting values for the mixture model, estimated from the image itself.

The model's fixed start puts the background at the dark end of the range,
the cytoplasm around a third of it and the nucleus near the top, and counts
nuclei above a fixed grey level of 110. That suits images with a dark background whose
nuclei are much brighter than their cytoplasm, in the 8-bit range. When the
classes sit elsewhere (a bright background, a nucleus only slightly brighter
than the cytoplasm, heavy noise), the fit settles on a wrong answer and says
nothing. Here the start comes from a three-class multi-Otsu split of the
image instead: each class gives its mean, its spread and its share of the
pixels, and the model's sub-distributions start from those. All of it is
computed from the histogram of the grey levels, so the start costs one
counting pass over the frame.

Everything is on the model's normalised scale, on which the brightest pixel
of the image is 65536.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._cancel import raise_if_set
from ._settings import DEFAULTS

__all__ = ["StartingEstimates", "fixed_estimates", "initial_estimates"]

# The model's own fixed start, for images that cannot be split.
_FIXED_U = ((0.0, 500.0), (17500.0, 22500.0), (50000.0,))
_FIXED_VAR = DEFAULTS["var"]
_NUCLEUS_THRESHOLD = 110

_NORMALISED_MAX = 65536.0
# A squared scale at or below this is pinned there by the model's updates for
# the rest of the fit, so a start must stay above it or the sub-distribution
# could never widen again.
_SCALE_FLOOR = 500.0
# Offset of each of a class's two sub-distributions from the class mean, in
# class standard deviations (see `_two_around`).
_SPLIT = 0.5
# A threshold split cuts each class's distribution where it meets the next
# one, so the variance of the pixels in a slice underestimates the spread of
# the class: a normal cut at its mean keeps 1 - 2/pi = 0.36 of its variance,
# one cut at one standard deviation on both sides 0.29. The starting squared
# scales are widened by this factor to make up for part of that. On noisy and
# blurred frames, where classes overlap most, a start as narrow as the slices
# leaves edge pixels to the wrong class; a much wider start (4 and more)
# begins to let the cytoplasm swallow dim nuclei.
_WIDEN = 2.0
# No class starts with less than this share of the pixels: a prior fraction
# near 0 would make the class all but unreachable in the first E-step.
_MIN_FRACTION = 0.02
# Fewer pixels than this give no meaningful histogram to split.
_MIN_PIXELS = 16


@dataclass(frozen=True)
class StartingEstimates:
    """Starting values of the mixture model, on the normalised scale.

    Attributes
    ----------
    U : tuple of 5 floats
        Locations of the sub-distributions in the order background 0,
        background 1, cytoplasm 0, cytoplasm 1, nucleus, on the scale on which
        the image maximum is 65536. Non-decreasing.
    S : tuple of 5 floats
        Squared scales of the same sub-distributions, same order and scale.
    fractions : tuple of 3 floats
        Starting share of the image of background, cytoplasm and nucleus;
        positive, summing to 1.
    source : str
        ``"image"`` when estimated from the image, ``"fixed"`` when the
        image could not be split and the model's fixed start is returned.
    reason : str
        Why the fixed start was returned; empty for ``"image"``.
    """

    U: tuple[float, float, float, float, float]
    S: tuple[float, float, float, float, float]
    fractions: tuple[float, float, float]
    source: str = "image"
    reason: str = ""


def fixed_estimates(
    image,
    *,
    nuc_size=DEFAULTS["nuc_size"],
    cell_size=DEFAULTS["cell_size"],
    var=_FIXED_VAR,
    reason="",
):
    """The model's fixed start for `image`, in the same form.

    The fractions come from the number of regions brighter than 110 grey
    levels and the expected nucleus and cell areas, with the model's clamps,
    so that running the model from these values is running it from its own
    fixed start; except that where those clamps would leave a negative
    cytoplasm share, the shares are their default 0.7 / 0.2 / 0.1.
    """
    im = np.asarray(image)
    n = max(im.size, 1)
    nuc_num = _count_regions(im > _NUCLEUS_THRESHOLD) if im.size else 0
    nucleus = nuc_num * float(nuc_size) / n
    cytoplasm = nuc_num * float(cell_size) / n
    f = (float(nuc_size) + float(cell_size)) * nuc_num / n
    background = 1.0 - f
    if f > 0.9:
        background, cytoplasm = 0.1, 0.9 - nucleus
    if nucleus < 0.1 or cytoplasm <= 0.0:
        # The second test departs from the model's rule, which leaves a
        # negative cytoplasm share when counted nuclei would cover more than
        # 90% of the frame; a negative prior weight is no start at all.
        background, cytoplasm, nucleus = 0.7, 0.2, 0.1
    U = tuple(u for pair in _FIXED_U for u in pair)
    return StartingEstimates(
        U=U,
        S=(float(var),) * 5,
        fractions=(background, cytoplasm, nucleus),
        source="fixed",
        reason=reason,
    )


def initial_estimates(
    image,
    *,
    nuc_size=DEFAULTS["nuc_size"],
    cell_size=DEFAULTS["cell_size"],
    cancel=None,
    split="otsu",
):
    """Estimate the model's starting values from the image.

    Parameters
    ----------
    image : (rows, cols) ndarray of uint16
        The frame as it will be segmented (already clipped of isolated hot
        pixels, which would otherwise set the scale and squeeze every class
        into the bottom of the range).
    nuc_size, cell_size : int, optional
        Expected nucleus and cytoplasm areas per cell in pixels; used only
        by the fixed start that is returned when the image cannot be split.
    cancel : Cancellation, optional
        Looked at between the passes over the image.
    split : {"otsu", "mixture"}, optional
        Where the classes are cut: ``"otsu"``, a three-class multi-Otsu
        split; ``"mixture"``, where neighbouring components of a
        three-component Gaussian mixture of the grey levels meet (see
        `_mixture_thresholds`). The classes' moments and shares give the
        start either way.

    Returns
    -------
    StartingEstimates
        Locations, squared scales and fractions. For an image with fewer
        than 16 pixels, fewer than three distinct grey levels, or a split
        that leaves a class empty, the model's fixed start, with
        ``source="fixed"`` and the reason.

    Raises
    ------
    KeyboardInterrupt
        Once `cancel` is set.
    """
    im = np.asarray(image)
    if im.ndim != 2:
        raise ValueError(f"image must be two-dimensional, got {im.ndim} dimensions")

    def fixed(reason):
        return fixed_estimates(im, nuc_size=nuc_size, cell_size=cell_size, reason=reason)

    if im.size < _MIN_PIXELS:
        return fixed(f"too few pixels to split ({im.size})")
    # Everything below is computed from the histogram of the frame's grey
    # levels: one counting pass over the pixels, then work on at most 65536
    # levels. The normalisation is monotone and maps distinct levels to
    # distinct normalised values (its factor exceeds 1), so each class's
    # pixels are whole levels and its moments follow from their counts.
    raise_if_set(cancel)
    counts = np.bincount(im.ravel())
    raise_if_set(cancel)
    levels = np.flatnonzero(counts)
    if levels.size < 3:
        return fixed("fewer than three distinct grey levels")
    weights = counts[levels]
    # The model's normalised levels, rounded as the model rounds them.
    values = np.floor(levels * (_NORMALISED_MAX / float(levels[-1])) + 0.5)
    if split not in ("otsu", "mixture"):
        raise ValueError(f"split must be 'otsu' or 'mixture', got {split!r}")
    try:
        t1, t2 = _multiotsu_thresholds(values, weights)
    except ValueError as error:  # too few histogram levels for three classes
        return fixed(f"no three-class split ({error})")
    if split == "mixture":
        t1, t2 = _mixture_thresholds(values, weights, t1, t2)
    classes = (values <= t1, (values > t1) & (values <= t2), values > t2)
    counts = [int(weights[c].sum()) for c in classes]
    if min(counts) == 0:
        return fixed("a three-class split leaves a class empty")

    U, S = [], []
    for k, c in enumerate(classes):
        v, w = values[c], weights[c]
        mean = float(np.dot(v, w) / counts[k])
        sd = float(np.sqrt(np.dot((v - mean) ** 2, w) / counts[k]))
        locations, scale = _two_around(mean, sd, float(v[0]), float(v[-1]))
        U.extend(locations if k < 2 else (mean,))
        S.extend((scale, scale) if k < 2 else (max(_WIDEN * sd * sd, 2 * _SCALE_FLOOR),))

    # The shares of the three slices are the starting fractions. They measure
    # the nucleus area directly instead of estimating it as a count of
    # regions times an expected size, so they need neither the fixed
    # threshold nor the expected areas, and they hold for nuclei of any
    # size. (Counting regions above the upper threshold and applying the
    # expected areas did worse on blurred and noisy frames, where speckle
    # above the threshold inflates the count.)
    fractions = np.maximum(np.asarray(counts, dtype=np.float64) / im.size, _MIN_FRACTION)
    fractions /= fractions.sum()
    return StartingEstimates(
        U=tuple(float(u) for u in U),
        S=tuple(float(s) for s in S),
        fractions=tuple(float(f) for f in fractions),
    )


def _multiotsu_thresholds(values, weights):
    """The two thresholds of a three-class multi-Otsu split of the pixels.

    `values` are the distinct normalised grey levels, increasing, and
    `weights` how many pixels hold each. The 256 bins over the range and the
    normalised counts are those scikit-image builds from the pixels
    themselves, so the thresholds are the same to the bit.
    """
    from skimage.filters import threshold_multiotsu

    binned, edges = np.histogram(values, bins=256, range=(values[0], values[-1]), weights=weights)
    # The weighted counts are whole numbers below 2**53, hence exact.
    share = binned / np.sum(binned)
    centres = (edges[:-1] + edges[1:]) / 2.0
    t1, t2 = threshold_multiotsu(hist=(share, centres), classes=3)
    return float(t1), float(t2)


# EM rounds of the Gaussian mixture of the grey levels; it works on at most
# 256 bins, so these cost well under a millisecond.
_MIXTURE_ROUNDS = 100


def _mixture_thresholds(values, weights, t1, t2):
    """Where a three-component Gaussian mixture of the grey levels cuts them.

    Fitted by EM on the 256-bin histogram of the normalised levels, started
    from the multi-Otsu classes `t1`, `t2`. A threshold split favours
    classes of equal spread, so beside a large, narrow background it cuts a
    wide, dim cytoplasm or dim cells into the background; the mixture gives
    each class its own spread. Each threshold is the last bin between two
    neighbouring components' means where the darker one is the likelier;
    the multi-Otsu thresholds are kept when the mixture does not give two
    ordered thresholds.
    """
    binned, edges = np.histogram(values, bins=256, range=(values[0], values[-1]), weights=weights)
    x = (edges[:-1] + edges[1:]) / 2.0
    keep = binned > 0
    x, w = x[keep], binned[keep]
    parts = np.digitize(x, (t1, t2), right=True)
    if any(not np.any(parts == k) for k in range(3)):
        return t1, t2
    floor = (x[-1] - x[0]) / 256.0  # a component no narrower than a bin
    n = np.array([w[parts == k].sum() for k in range(3)])
    mean = np.array([np.dot(x[parts == k], w[parts == k]) for k in range(3)]) / n
    var = (
        np.array([np.dot((x[parts == k] - mean[k]) ** 2, w[parts == k]) for k in range(3)]) / n
        + floor**2
    )
    share = n / n.sum()
    for _ in range(_MIXTURE_ROUNDS):
        log = -0.5 * (x[:, None] - mean) ** 2 / var - 0.5 * np.log(var) + np.log(share)
        log -= log.max(axis=1, keepdims=True)
        r = np.exp(log)
        r *= (w / r.sum(axis=1))[:, None]
        n = r.sum(axis=0)
        if np.any(n <= 0):
            return t1, t2
        mean = (r * x[:, None]).sum(axis=0) / n
        var = (r * (x[:, None] - mean) ** 2).sum(axis=0) / n + floor**2
        share = n / n.sum()
    order = np.argsort(mean)
    mean, var, share = mean[order], var[order], share[order]
    density = share * np.exp(-0.5 * (x[:, None] - mean) ** 2 / var) / np.sqrt(var)
    cuts = []
    for k in (0, 1):
        between = np.flatnonzero((x >= mean[k]) & (x <= mean[k + 1]))
        darker = between[density[between, k] >= density[between, k + 1]]
        if not darker.size:
            return t1, t2
        cuts.append(float(x[darker[-1]]))
    if not cuts[0] < cuts[1]:
        return t1, t2
    return cuts[0], cuts[1]


def _two_around(mean, sd, low, high):
    """Two equally weighted sub-distributions with the class's mean and variance.

    Two components at mean -/+ h with squared scale s each have the mixture
    variance s + h^2; with h = sd/2 and s = 3/4 sd^2 the pair reproduces the
    class's first two moments while giving the fit one darker and one
    brighter member to pull apart. The squared scale is then widened (see
    `_WIDEN`) and kept clear of the floor. Both locations are kept within the
    class's own grey levels [`low`, `high`]: a skewed class could otherwise
    put a member beyond the threshold, among the next class's pixels, and
    the classes' locations would no longer be in order.
    """
    h = _SPLIT * sd
    scale = max(_WIDEN * (1.0 - _SPLIT * _SPLIT) * sd * sd, 2 * _SCALE_FLOOR)
    return (max(mean - h, low), min(mean + h, high)), scale


def _count_regions(mask):
    from skimage.measure import label

    return int(label(mask, return_num=True)[1])
