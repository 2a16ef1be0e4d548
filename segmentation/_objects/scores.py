"""Object-level agreement between two instance label images."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from .objects import check_instances as _instances

__all__ = ["object_f1"]


def object_f1(truth: npt.ArrayLike, predicted: npt.ArrayLike, threshold: float = 0.5) -> float:
    """F1 score of predicted objects against true ones, matched by overlap.

    A predicted object matches a true one when their intersection over union
    (IoU) is at least `threshold`. Each object takes part in at most one
    match; where several pairs qualify, pairs of higher IoU are matched first.
    With ``threshold`` above 0.5 (and at 0.5 except for exact ties) the
    matching is unique anyway, since an object can overlap more than half of
    its union with only one other object.

    Parameters
    ----------
    truth, predicted : (rows, cols) array_like of int
        Instance label images of the same shape; 0 is no object, and every
        other value is one object (its pixels need not be connected).
    threshold : float, optional
        Smallest IoU that counts as a match, in (0, 1].

    Returns
    -------
    f1 : float
        ``2 * matches / (true objects + predicted objects)``: 1.0 when both
        images are empty, 0.0 when only one is.

    Examples
    --------
    >>> import numpy as np
    >>> truth = np.array([[1, 1, 0, 2, 2]])
    >>> predicted = np.array([[1, 1, 0, 0, 3]])
    >>> object_f1(truth, predicted)  # one match; IoU of 2 with 3 is 1/2
    1.0
    >>> object_f1(truth, predicted, threshold=0.6)
    0.5
    """
    truth = _instances("truth", truth)
    predicted = _instances("predicted", predicted)
    if truth.shape != predicted.shape:
        raise ValueError(
            f"truth and predicted must have the same shape, got {truth.shape} "
            f"and {predicted.shape}"
        )
    threshold = float(threshold)
    if not 0.0 < threshold <= 1.0:
        raise ValueError(f"threshold must be in (0, 1], got {threshold}")

    t = truth.ravel().astype(np.int64)
    p = predicted.ravel().astype(np.int64)
    true_ids = np.unique(t[t > 0])
    predicted_ids = np.unique(p[p > 0])
    total = true_ids.size + predicted_ids.size
    if total == 0:
        return 1.0

    true_area = np.bincount(t)
    predicted_area = np.bincount(p)
    both = (t > 0) & (p > 0)
    pairs, overlap = np.unique(np.stack([t[both], p[both]]), axis=1, return_counts=True)
    iou = overlap / (true_area[pairs[0]] + predicted_area[pairs[1]] - overlap)
    keep = iou >= threshold
    pairs, iou = pairs[:, keep], iou[keep]

    matches = 0
    used_true, used_predicted = set(), set()
    # Almost always every candidate pair is disjoint from the others, so
    # this short loop over pairs (not pixels) accepts them all.
    for index in np.argsort(-iou, kind="stable"):
        a, b = int(pairs[0, index]), int(pairs[1, index])
        if a not in used_true and b not in used_predicted:
            used_true.add(a)
            used_predicted.add(b)
            matches += 1
    return 2.0 * matches / total
