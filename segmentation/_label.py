"""Connected patches of a large frame labelled on threads, numbered as SciPy numbers them.

`scipy.ndimage.label` runs on one core, without the interpreter lock. A
frame of tens of millions of pixels is cut into bands of rows, each
labelled on a thread of its own; the patches that cross from one band into
the next are then joined through the pairs of numbers that meet at the
bands' borders. The numbers of a band's patches follow their first pixels
in row order, and a band's come after the bands above it, so a joined
patch's lowest number is that of its first pixel: numbered in that order,
every patch gets the number the whole-frame labelling gives it, and the
frame of numbers is the same to the pixel whatever the number of threads.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np

__all__ = ["label"]

# Fewest rows a band takes: on smaller frames, the threads and the join cost
# more than they save.
_MIN_BAND_ROWS = 256


def _connectivity(structure) -> int | None:
    """4 or 8 for the side or the full 3 x 3 neighbourhood, None for any other."""
    if structure is None:
        return 4
    s = np.asarray(structure, bool)
    if s.shape != (3, 3):
        return None
    if s.all():
        return 8
    cross = np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]], bool)
    return 4 if np.array_equal(s, cross) else None


def label(
    mask: np.ndarray, structure=None, output=None, threads: int = 1
) -> tuple[np.ndarray, int]:
    """``scipy.ndimage.label(mask, structure, output)`` on `threads` threads.

    Parameters
    ----------
    mask : (rows, columns) ndarray
        Pixels that belong to a patch are true.
    structure : None or (3, 3) array_like of bool
        None or the cross for patches joined by sides, all true for
        corners too; another structure is labelled on one thread.
    output : (rows, columns) C-contiguous ndarray of int32, optional
        Where the numbers go; a new array by default.
    threads : int
        Threads that share the labelling.

    Returns
    -------
    numbers : ndarray of int32
        `output`: 0 outside the patches, each patch its number from 1.
    count : int
        The number of patches.
    """
    from scipy import ndimage as ndi

    mask = np.asarray(mask)
    if output is None:
        output = np.empty(mask.shape, np.int32)
    connectivity = _connectivity(structure) if mask.ndim == 2 else None
    bands = min(threads, mask.shape[0] // _MIN_BAND_ROWS) if connectivity else 1
    if bands <= 1:
        return output, int(ndi.label(mask, structure=structure, output=output))
    edges = [mask.shape[0] * i // bands for i in range(bands + 1)]
    parts = [slice(edges[i], edges[i + 1]) for i in range(bands)]
    with ThreadPoolExecutor(bands) as pool:
        counts = list(
            pool.map(
                lambda s: int(ndi.label(mask[s], structure=structure, output=output[s])), parts
            )
        )
        offsets = np.concatenate([[0], np.cumsum(counts)])
        joined, order = _join(output, edges, offsets, connectivity)

        def renumber(i):
            # Band i's number k is patch order[offsets[i] + k].
            lookup = order[offsets[i] : offsets[i + 1] + 1].copy()
            lookup[0] = 0
            band = output[parts[i]]
            np.take(lookup, band, out=band, mode="clip")

        list(pool.map(renumber, range(bands)))
    return output, joined


def _join(numbers, edges, offsets, connectivity):
    """The patches' count, and the final number of every band-wide number (0 first).

    Band i's numbers k become offsets[i] + k; the pairs that touch across
    a border are joined, and the joined patches numbered in the order of
    their lowest numbers.
    """
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    total = int(offsets[-1])
    firsts, seconds = [], []
    for i in range(1, len(edges) - 1):
        above = numbers[edges[i] - 1].astype(np.int64)
        below = numbers[edges[i]].astype(np.int64)
        shifts = ((0, 0),) if connectivity == 4 else ((0, 0), (0, 1), (1, 0))
        for a0, b0 in shifts:
            n = above.size - max(a0, b0)
            a, b = above[a0 : a0 + n], below[b0 : b0 + n]
            both = (a > 0) & (b > 0)
            firsts.append(a[both] + offsets[i - 1])
            seconds.append(b[both] + offsets[i])
    first = np.concatenate(firsts) if firsts else np.zeros(0, np.int64)
    second = np.concatenate(seconds) if seconds else np.zeros(0, np.int64)
    graph = coo_matrix(
        (np.ones(first.size, np.int8), (first, second)), shape=(total + 1, total + 1)
    ).tocsr()
    # Components are numbered in the order of their lowest node, node 0 (no
    # patch) alone and first.
    count, order = connected_components(graph, directed=False)
    return count - 1, order.astype(np.int32)
