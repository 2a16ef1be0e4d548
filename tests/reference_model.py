"""A plain NumPy transcription of the segmentation model, for testing the engine.

The engine is written for speed: fused passes, reciprocals, vectorised sums
and table-driven exponentials. This module writes the same model down the
way one would on paper, one whole-array expression per formula, so that the
engine's posteriors, labels and iteration counts can be checked against it.
It keeps the engine's names (`U`, `S`, `V`, `E`, `Z`, `MP`, `B`, `AveLocZ`,
`StudPDFVal`, `im_ad`) and its order of stages inside an iteration, since
which values of `B`, `E`, `MP` and `S` a stage sees decides the result.

Arrays are shaped for reading rather than for the engine's flat layout:
per-component planes are (3, rows, cols), per-sub-distribution planes are
(3, 2, rows, cols) indexed [k, m]; the plane [2, 1] belongs to no
sub-distribution and stays 0.

Examples
--------
>>> from segmentation.data import synthetic_cells
>>> image, truth = synthetic_cells((48, 64), seed=0)
>>> labels, iterations, loglike = run(image, max_iter=1)
>>> labels.shape, iterations, len(loglike)
((48, 64), 1, 1)
"""

from __future__ import annotations

import numpy as np

__all__ = [
    "ReferenceModel",
    "count_nuclei",
    "expd",
    "fastgamma3",
    "run",
    "run_from",
    "starting_fractions",
]

COMPONENT_TDIST = (2, 2, 1)  # background, cytoplasm, nucleus
INITIAL_B = 12.0
SCALE_FLOOR = 500.0
FIT_TOLERANCE = 0.05
MAX_FIT_PASSES = 1000
CONVERGED_CHANGE = 3000.0
WINDOW_RADIUS = 3
WINDOW_FACTOR = 0.02040816326530612  # 1/49, also where the border cuts the window
NUCLEUS_THRESHOLD = 110

EXPD_MIN_ARG = -708.3964185322641


# --- numeric approximations ------------------------------------------------


def fastgamma3(x):
    """Gamma function approximation of the engine, for a Python float.

    A rational fit on [0.01, 1], Stirling's series with ten terms above 1
    (and below 0.01) up to 171, and 0 beyond 171 and for NaN. The factor
    e^-x of the series is taken in single precision, as the engine does.
    """
    x = float(x)
    if 0.009999999776482582 <= x <= 1.0:
        num = (1291424.9266710584 * x + 407735.9853009213) * x + 6695695.858330677
        denom = (
            (((317457.36715259263 * x + -2893916.4241345306) * x + 4275716.961028616) * x)
            + 6695580.99277749
        ) * x + 1.0
        return num / denom
    if x <= 171.0:
        coef = (
            0.08333333333333333,
            0.003472222222222222,
            -0.0026813271604938273,
            -0.00022947209362139917,
            0.0007840392217200666,
            0.00006972813758365857,
            -0.0005921664373536939,
            -0.00005171790908260592,
            0.0008394987206720873,
            0.00007204895416020011,
        )
        invx = 1.0 / x
        power = x ** (x - 0.5)
        e = float(np.exp(-np.float32(x)))
        result = coef[9]
        for c in coef[8::-1]:
            result = result * invx + c
        result = result * invx + 1.0
        return (power * e) * (result * 2.5066282746310002)
    return 0.0


def expd(x):
    """e^x in double precision, exactly 0 at and below the smallest normal's log."""
    x = np.asarray(x, dtype=np.float64)
    with np.errstate(over="ignore"):
        return np.where(x <= EXPD_MIN_ARG, 0.0, np.exp(x))


# --- initial estimates -----------------------------------------------------


def count_nuclei(im):
    """Number of 8-connected regions brighter than the nucleus threshold."""
    from skimage.measure import label

    return int(label(np.greater(im, NUCLEUS_THRESHOLD), return_num=True)[1])


def starting_fractions(nuc_num, nuc_size, cell_size, n_pixels):
    """Starting fraction of the image in (background, cytoplasm, nucleus)."""
    n = float(n_pixels)
    nucleus = float(nuc_num) * float(nuc_size) / n
    cytoplasm = float(nuc_num) * float(cell_size) / n
    f = (float(nuc_size) + float(cell_size)) * float(nuc_num) / n
    background = 1.0 - f
    if f > 0.9:
        background = 0.1
        cytoplasm = 0.9 - nucleus
        if cytoplasm <= 0.0:  # no probability: start from the default shares
            return 0.7, 0.2, 0.1
    if nucleus < 0.1:
        background, cytoplasm, nucleus = 0.7, 0.2, 0.1
    return background, cytoplasm, nucleus


def window_sums(Zk):
    """Sum of `Zk` over the 7x7 window around every pixel, cut at the border.

    A summed-area table with a leading row and column of zeros gives every
    window sum from four reads.
    """
    rows, cols = Zk.shape
    table = np.zeros((rows + 1, cols + 1))
    table[1:, 1:] = np.cumsum(np.cumsum(Zk, axis=0), axis=1)
    i = np.arange(rows)
    j = np.arange(cols)
    a = np.maximum(i - WINDOW_RADIUS, 0)[:, None]
    b = np.minimum(i + WINDOW_RADIUS, rows - 1)[:, None] + 1
    c = np.maximum(j - WINDOW_RADIUS, 0)[None, :]
    d = np.minimum(j + WINDOW_RADIUS, cols - 1)[None, :] + 1
    return table[b, d] - table[a, d] - table[b, c] + table[a, c]


class ReferenceModel:
    """State of one segmentation and the stages of an outer iteration.

    Parameters
    ----------
    im : (rows, cols) ndarray of uint16
        The image.
    nuc_num : int
        Number of nuclei, normally from :func:`count_nuclei`.
    learning_rate, var : float
        Step factor of the fit of `B`, and the starting squared scale.
    nuc_size, cell_size : int
        Expected nucleus area and cytoplasm area per cell, in pixels.
    """

    def __init__(self, im, nuc_num, learning_rate=1e-6, var=1e8, nuc_size=210, cell_size=1900):
        im = np.asarray(im)
        self.learning_rate = float(learning_rate)
        rows, cols = im.shape

        self.U = np.array([[0.0, 500.0], [17500.0, 22500.0], [50000.0, 0.0]])
        self.S = np.array([[var, var], [var, var], [var, 0.0]], dtype=np.float64)
        self.V = np.array([[1.0, 1.0], [100.0, 100.0], [100.0, 0.0]])
        self.E = np.array([[0.5, 0.5], [0.5, 0.5], [1.0, 0.0]])
        self.B = INITIAL_B
        self.Bold = 0.0

        area = starting_fractions(nuc_num, nuc_size, cell_size, rows * cols)
        im_max = int(im.max()) if im.size else 0
        factor = 65536.0 / im_max if im_max else 65536.0
        # Values are non-negative: adding a half and flooring rounds halves up.
        self.im_ad = np.floor(im.astype(np.float64) * factor + 0.5)
        self.MP = np.empty((3, rows, cols))
        for k in range(3):
            self.MP[k] = area[k]

        self.StudPDFVal = np.zeros((3, 2, rows, cols))
        self.Y = np.zeros((3, 2, rows, cols))
        self.u = np.zeros((3, 2, rows, cols))
        self.Z = np.zeros((3, rows, cols))
        self.AveLocZ = np.zeros((3, rows, cols))
        self.fit_passes = 0

    # -- E-step ---------------------------------------------------------

    def estep(self):
        """Student's t densities, within-component responsibilities `Y`,
        latent scale weights `u` and posteriors `Z`."""
        y = self.im_ad
        for k in range(3):
            weighted = np.zeros_like(y)
            for m in range(COMPONENT_TDIST[k]):
                nu, S, mu = self.V[k, m], self.S[k, m], self.U[k, m]
                exponent = (nu + 1) / 2
                dofcovar = nu * S
                c3 = fastgamma3(exponent) / (np.sqrt(S) * fastgamma3(nu / 2) * np.sqrt(np.pi * nu))
                t1 = (y - mu) ** 2
                self.StudPDFVal[k, m] = c3 * (1 + t1 / dofcovar) ** -exponent
                self.Y[k, m] = self.StudPDFVal[k, m] * self.E[k, m]
                self.u[k, m] = (nu + 1) / (nu + t1 / S)
                weighted = weighted + self.Y[k, m]
            self.Z[k] = self.MP[k] * weighted
            self.Y[k, : COMPONENT_TDIST[k]] /= weighted
        self.Z /= self.Z.sum(axis=0)

    # -- M-step and spatial prior ---------------------------------------

    def location_weight(self, k):
        """Locations `U[k]` and within-component weights `E[k]`."""
        n_sub = COMPONENT_TDIST[k]
        Q = np.sum(self.Y[k, :n_sub].sum(axis=0) * self.Z[k])
        for m in range(n_sub):
            w = self.Z[k] * self.Y[k, m]
            P = np.sum(w)
            w = w * self.u[k, m]
            self.U[k, m] = np.sum(w * self.im_ad) / np.sum(w)
            self.E[k, m] = P / Q

    def window_average(self, k, sumMP):
        """7x7 window average of `Z[k]` (divisor 49 everywhere) and the
        unnormalised mixing proportion of component `k`."""
        self.AveLocZ[k] = window_sums(self.Z[k]) * WINDOW_FACTOR
        self.MP[k] = expd(self.B * self.AveLocZ[k])
        sumMP += self.MP[k]

    def scale_update(self, k):
        """Squared scales `S[k]`; a scale at or below the floor is pinned to it.

        The test reads the scale this iteration's E-step used, so a NaN
        scale is re-estimated and a re-estimate below the floor is used once.
        """
        for m in range(COMPONENT_TDIST[k]):
            if self.S[k, m] > SCALE_FLOOR or np.isnan(self.S[k, m]):
                d = self.im_ad - self.U[k, m]
                zy = self.Z[k] * self.Y[k, m]
                self.S[k, m] = np.sum(zy * self.u[k, m] * d**2) / np.sum(zy)
            else:
                self.S[k, m] = SCALE_FLOOR

    def order_components(self):
        """Keep the nucleus location above the brighter cytoplasm location."""
        maxU1 = 1 if self.U[1, 1] > self.U[1, 0] else 0
        if self.U[1, maxU1] > self.U[2, 0]:
            for P in (self.U, self.S, self.V):
                P[2, 0], P[1, maxU1] = P[1, maxU1], P[2, 0]

    def fit_interaction(self):
        """Gradient ascent on `B` until a step of at most the tolerance.

        `Bold` persists across iterations, so only the first iteration fits.
        A non-finite step ends the fit with `B` at its last finite value.
        """
        if abs(self.B - self.Bold) <= FIT_TOLERANCE:
            return
        A = self.AveLocZ
        for _ in range(MAX_FIT_PASSES):
            self.fit_passes += 1
            self.Bold = self.B
            e = expd(self.B * A)
            Abar = (A * e).sum(axis=0) / e.sum(axis=0)
            D = np.sum(self.Z * (A - Abar))
            B = self.Bold + self.learning_rate * D
            if not np.isfinite(B):
                self.B = self.Bold
                return
            self.B = B
            if abs(self.B - self.Bold) <= FIT_TOLERANCE:
                return

    def log_likelihood(self):
        """Sum of the log mixture densities: this iteration's densities with
        the new weights `E` and mixing proportions `MP`."""
        g = np.stack(
            [
                sum(self.E[k, m] * self.StudPDFVal[k, m] for m in range(COMPONENT_TDIST[k]))
                for k in range(3)
            ]
        )
        with np.errstate(divide="ignore", invalid="ignore"):
            return float(np.sum(np.log((self.MP * g).sum(axis=0))))

    def iterate(self, callback=None):
        """One outer iteration; returns its log-likelihood.

        Numerical breakdown is not an error: zero densities, NaNs and
        infinities go through the arrays as IEEE arithmetic decides.
        """
        with np.errstate(all="ignore"):
            return self._iterate(callback)

    def _iterate(self, callback):
        self.estep()
        if callback is not None:
            callback(self.Z)
        sumMP = np.zeros_like(self.im_ad)
        for k in range(3):
            self.location_weight(k)
            self.window_average(k, sumMP)
        for k in range(3):
            self.MP[k] = self.MP[k] / sumMP
            self.scale_update(k)
        self.order_components()
        self.fit_interaction()
        return self.log_likelihood()

    def labels(self):
        """Component of the largest posterior; ties go to the lower component,
        and a NaN in the background or nucleus posterior gives 2."""
        z0, z1, z2 = self.Z
        label = np.where(z1 > z0, 1, 0).astype(np.uint8)
        best = np.where(z1 > z0, z1, z0)
        label[~(best >= z2)] = 2
        return label


def run(
    im,
    max_iter=100,
    learning_rate=1e-6,
    var=1e8,
    nuc_size=210,
    cell_size=1900,
    callback=None,
    nuc_num=None,
):
    """Segment `im` with the transcription of the model.

    The arguments are the engine's settings as they reach it (no defaulting
    of false values as the Python binding does).

    Parameters
    ----------
    im : (rows, cols) ndarray of uint16
        Image with at least one row and one column.
    max_iter : int, optional
        Upper bound on the number of outer iterations; 0 or less runs none.
    learning_rate, var, nuc_size, cell_size : optional
        As for the engine.
    callback : callable, optional
        Called once per iteration, right after the E-step, with the
        posteriors, a (3, rows, cols) float64 array that the model goes on
        using (copy it to keep it; writes to it change the rest of the fit).
    nuc_num : int, optional
        Number of nuclei; by default counted as the binding does.

    Returns
    -------
    labels : (rows, cols) ndarray of uint8
        0 background, 1 cytoplasm, 2 nucleus.
    iterations : int
        Number of outer iterations run.
    loglike : list of float
        Log-likelihood of every iteration run.
    """
    im = np.asarray(im)
    if im.size and im.min() == im.max():
        # Nothing to fit: every label is background and no iteration runs.
        return np.zeros(im.shape, np.uint8), 0, []
    if nuc_num is None:
        nuc_num = count_nuclei(im)
    model = ReferenceModel(im, nuc_num, learning_rate, var, nuc_size, cell_size)
    return _fit(model, max_iter, callback)


def run_from(im, estimates, max_iter=100, callback=None):
    """Segment `im` with the transcription, started from given estimates.

    Parameters
    ----------
    im : (rows, cols) ndarray of uint16
        Image with at least two grey levels.
    estimates : object
        Has ``U`` and ``S`` (five values each, background's two, cytoplasm's
        two, nucleus's one) and ``fractions`` (three), as
        ``segmentation._start.initial_estimates`` returns; they replace the
        fixed start.
    max_iter, callback : optional
        As for `run`.

    Returns
    -------
    labels, iterations, loglike
        As for `run`.
    """
    model = ReferenceModel(im, 0)
    U, S = estimates.U, estimates.S
    model.U = np.array([[U[0], U[1]], [U[2], U[3]], [U[4], 0.0]])
    model.S = np.array([[S[0], S[1]], [S[2], S[3]], [S[4], 0.0]])
    for k in range(3):
        model.MP[k] = estimates.fractions[k]
    return _fit(model, max_iter, callback)


def _fit(model, max_iter, callback):
    """Iterate `model` until the log-likelihood settles or `max_iter` rounds have run."""
    loglike = []
    while len(loglike) < max_iter:
        loglike.append(model.iterate(callback))
        if len(loglike) > 1:
            change = abs(loglike[-2] - loglike[-1])
            if change < CONVERGED_CHANGE or np.isnan(np.float32(loglike[-1])):
                break
    return model.labels(), len(loglike), loglike
