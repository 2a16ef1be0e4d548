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
from ._counting import bincount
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

    if split not in ("otsu", "mixture"):
        raise ValueError(f"split must be 'otsu' or 'mixture', got {split!r}")
    otsu, mixture = _split_estimates(im, fixed, cancel, mixture=split == "mixture")
    return otsu if mixture is None else mixture


def start_candidates(
    image,
    *,
    nuc_size=DEFAULTS["nuc_size"],
    cell_size=DEFAULTS["cell_size"],
    cancel=None,
):
    """The multi-Otsu start and the mixture start of `image`, from one histogram.

    Returns
    -------
    otsu : StartingEstimates
        As ``initial_estimates(image)``.
    mixture : StartingEstimates or None
        As ``initial_estimates(image, split="mixture")``; None when it would
        be the same start (the mixture kept the multi-Otsu cuts) or when the
        frame could not be split at all.
    """
    im = np.asarray(image)
    if im.ndim != 2:
        raise ValueError(f"image must be two-dimensional, got {im.ndim} dimensions")

    def fixed(reason):
        return fixed_estimates(im, nuc_size=nuc_size, cell_size=cell_size, reason=reason)

    otsu, mixture = _split_estimates(im, fixed, cancel, mixture=True, both=True)
    if mixture is None or mixture.source != "image" or mixture == otsu:
        return otsu, None
    return otsu, mixture


def _split_estimates(im, fixed, cancel, *, mixture, both=False):
    """(multi-Otsu start, mixture start or None) of `im`; see `initial_estimates`.

    With `both` the multi-Otsu start is built too when the mixture is asked
    for; otherwise only the one asked for is (the other is None).
    """
    if im.size < _MIN_PIXELS:
        return fixed(f"too few pixels to split ({im.size})"), None
    # Everything below is computed from the histogram of the frame's grey
    # levels: one counting pass over the pixels, then work on at most 65536
    # levels. The normalisation is monotone and maps distinct levels to
    # distinct normalised values (its factor exceeds 1), so each class's
    # pixels are whole levels and its moments follow from their counts.
    raise_if_set(cancel)
    counts = bincount(im)
    raise_if_set(cancel)
    levels = np.flatnonzero(counts)
    if levels.size < 3:
        return fixed("fewer than three distinct grey levels"), None
    weights = counts[levels]
    # The model's normalised levels, rounded as the model rounds them.
    values = np.floor(levels * (_NORMALISED_MAX / float(levels[-1])) + 0.5)
    try:
        t1, t2 = _multiotsu_thresholds(values, weights)
    except ValueError as error:  # too few histogram levels for three classes
        return fixed(f"no three-class split ({error})"), None
    otsu = None
    if both or not mixture:
        otsu = _estimates_of_split(values, weights, t1, t2, im.size, fixed)
    if not mixture:
        return otsu, None
    m1, m2 = _mixture_thresholds(values, weights, t1, t2)
    if both and (m1, m2) == (t1, t2):
        return otsu, None
    return otsu, _estimates_of_split(values, weights, m1, m2, im.size, fixed)


def _estimates_of_split(values, weights, t1, t2, size, fixed):
    """The start from the classes that thresholds `t1`, `t2` cut the levels into."""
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
    fractions = np.maximum(np.asarray(counts, dtype=np.float64) / size, _MIN_FRACTION)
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
# Share of the pixels at the frame's lowest grey level above which the
# mixture takes them for a background piled at a floor (see
# `_mixture_thresholds`).
_FLOOR_SHARE = 0.01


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
    if weights[0] > _FLOOR_SHARE * np.sum(weights):
        # A background piled at the frame's lowest level (a camera's zero
        # under few photons or wide noise) is a tail cut off there, not a
        # narrow component: fitted as one, it drags the background's
        # Gaussian down and widens it, and the cut between background and
        # cytoplasm then falls deep into the background. The lowest bin,
        # which holds them, is left out of the fit; the cut still gives its
        # pixels to the background.
        binned[0] = 0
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
    # The cuts fall on bin centres, so once no mean moves by a thousandth
    # of a bin in a round, the rounds left would not move them.
    settled = floor * 1e-3
    # Component by bin, so that every sum runs along a row.
    for _ in range(_MIXTURE_ROUNDS):
        d = x - mean[:, None]
        log = d * d * (-0.5 / var)[:, None] + (np.log(share) - 0.5 * np.log(var))[:, None]
        log -= log.max(axis=0)
        r = np.exp(log)
        r *= w / r.sum(axis=0)
        n = r.sum(axis=1)
        if np.any(n <= 0):
            return t1, t2
        moved = mean
        mean = r @ x / n
        d = x - mean[:, None]
        var = np.einsum("ij,ij->i", r, d * d) / n + floor**2
        share = n / n.sum()
        if np.max(np.abs(mean - moved)) < settled:
            break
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


# --- the choice between the two starts ---------------------------------------
#
# A threshold split favours classes of equal spread: beside a large, narrow
# background it cuts a wide, dim cytoplasm, or dim cells, into the
# background, and the fit stays where it started. The mixture's cuts give
# each class its own spread and find those classes, but on other frames
# (few photons, wide noise, blurred edges, bright cytoplasm between
# clustered nuclei) they cut a class's tail into its neighbour and the fit
# stays there instead. Each start is tried by a short fit of the model
# itself on a sub-sample of the frame, and the one whose fit explains the
# sub-sample clearly better is kept, except where the likelihood is known
# to mislead (see `choose_start`).

# Every `_STRIDE`-th pixel of every `_STRIDE`-th row: a 16th of the pixels,
# whose noise is that of the frame (block means would hide the noise that
# decides between the starts), so each trial costs about a 16th of one
# iteration of the full fit.
_STRIDE = 4
# The sub-sample keeps at least this many rows and columns; a smaller frame
# is tried at a smaller stride.
_MIN_SIDE = 32
# Iterations of each trial fit. On a 16th of the pixels the fit's stop rule
# ends it after two or three in most frames; its log-likelihood has then
# stopped moving.
_TRIAL_ITERATIONS = 3
# The mixture start is kept only when its trial's log-likelihood beats the
# multi-Otsu trial's by this much per pixel (in nats). Where the two starts
# lead to the same classes their likelihoods differ by less, and the
# multi-Otsu start is kept as it was.
_MARGIN = 0.03
# Starts whose locations all lie within this share of the scale of each
# other are taken as the same (the read-noise frame's two starts, once
# smoothed, differ by a thousandth; frames whose trials part them, by 1% and
# more).
_SAME = 0.005
# Growth of the frame's structure function from 4 to 8 pixels apart (see
# `edge_blur`), above which the mixture start is not tried. Sharp cell edges
# make the mean squared difference of pixels grow about linearly with their
# distance (a ratio near 7/3; 2.3 to 2.6 measured on frames of sharp cells);
# edges blurred over several pixels make it grow nearer the square of it (up
# to 63/15; 3.2 under a blur of 2 pixels, 3.8 under 4). On such frames the
# mixture's wide classes take the blurred rims of the cells, which the model
# then explains better, and its likelihood no longer says which start labels
# better.
_BLUR_LIMIT = 2.8


def edge_blur(frame):
    """How much faster than linearly the frame's differences grow from 4 to 8 pixels apart.

    ``(D(8) - D(1)) / (D(4) - D(1))`` with ``D(d)`` the mean squared
    difference of pixels `d` apart along every fourth row; subtracting
    ``D(1)`` takes out the pixel noise. About 7/3 when the cells have sharp
    edges, towards 63/15 when their edges are blurred over several pixels;
    0.0 for a frame too narrow or too flat to say.
    """
    rows = np.asarray(frame)[::4].astype(np.float32)
    if rows.shape[0] == 0 or rows.shape[1] <= 8:
        return 0.0
    D = {
        d: float(np.mean(np.square(rows[:, d:] - rows[:, :-d]), dtype=np.float64))
        for d in (1, 4, 8)
    }
    if not D[4] > D[1]:
        return 0.0
    return (D[8] - D[1]) / (D[4] - D[1])


def _trial(sample, estimates, factor, cancel, threads=1, workspace=None):
    """Log-likelihood per pixel of a short fit of `sample` from `estimates`.

    On `threads` threads, which change no bit of it, in the frame's
    `workspace` when given (the fit that follows takes the same pages).
    """
    from .segmentation import _segment

    U = tuple(u * factor for u in estimates.U)
    S = tuple(s * factor * factor for s in estimates.S)
    _, info = _segment(
        sample,
        max_iter=_TRIAL_ITERATIONS,
        start=(U, S, estimates.fractions),
        cancel=None if cancel is None else cancel.buffer,
        **({} if threads == 1 else {"threads": threads}),
        **({} if workspace is None else {"workspace": workspace}),
    )
    return float(info["log_likelihood"]) / sample.size


def choose_start(frame, otsu, mixture, cancel=None, threads=1, workspace=None):
    """The start to fit `frame` from, and its name: ``"image"`` or ``"mixture"``.

    Parameters
    ----------
    frame : (rows, cols) ndarray of uint16
        The frame as the engine will see it, C-contiguous.
    otsu, mixture : StartingEstimates
        Its multi-Otsu and mixture starts (`start_candidates`); `mixture`
        None when there is no other start to try.

    The mixture start is taken when its nucleus class is smaller than its
    cytoplasm class but no smaller than the multi-Otsu start's, the frame's
    cell edges are sharp (`edge_blur` at most
    `_BLUR_LIMIT`), and a short fit of the model on a sub-sample of the
    frame from it reaches a log-likelihood higher by
    `_MARGIN` nats a pixel than one from the multi-Otsu start; otherwise
    the multi-Otsu start. A trial whose log-likelihood is not finite loses.
    """
    if mixture is None or otsu.source != "image":
        return otsu, "image"
    # A nucleus takes less of a cell than the cytoplasm around it. A
    # mixture whose nucleus class would hold more of the frame than its
    # cytoplasm class has cut the bright cytoplasm between clustered nuclei
    # into the nuclei, and a fit from there merges them.
    if mixture.fractions[2] >= mixture.fractions[1]:
        return otsu, "image"
    # The mixture is tried for where it cuts the background from the
    # cytoplasm. Where it also gives the nuclei less than the threshold split
    # does, its narrow nucleus class has cut small or dim nuclei down to
    # their cores, and the fit's window prior erodes them further.
    if mixture.fractions[2] < otsu.fractions[2]:
        return otsu, "image"
    # Starts this close lead the fit to the same classes; no trial needed.
    if max(abs(a - b) for a, b in zip(mixture.U, otsu.U)) < _SAME * _NORMALISED_MAX:
        return otsu, "image"
    raise_if_set(cancel)
    if edge_blur(frame) > _BLUR_LIMIT:
        return otsu, "image"
    stride = _STRIDE
    while stride > 1 and min(frame.shape) // stride < _MIN_SIDE:
        stride //= 2
    sample = np.ascontiguousarray(frame[::stride, ::stride])
    top = int(sample.max())
    if top == 0:
        return otsu, "image"
    # The engine maps the sample's brightest pixel to the top of its scale.
    factor = float(frame.max()) / top
    raise_if_set(cancel)
    first = _trial(sample, otsu, factor, cancel, threads, workspace)
    raise_if_set(cancel)
    second = _trial(sample, mixture, factor, cancel, threads, workspace)
    if np.isfinite(second) and (not np.isfinite(first) or second > first + _MARGIN):
        return mixture, "mixture"
    return otsu, "image"
