"""Measurements per cell: areas, intensities, the N/C ratio and the shape of the nucleus."""

from __future__ import annotations

import textwrap
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .objects import check_image, check_instances

__all__ = ["COLUMNS", "Column", "measure"]


@dataclass(frozen=True)
class Column:
    """One column of `measure`'s table: its name, its type and what it holds."""

    name: str
    dtype: str
    doc: str


# The columns of `measure`, in order; its docstring is made from them.
COLUMNS: tuple[Column, ...] = (
    Column("id", "int64", "Number of the cell in `cells`, which is also its nucleus's."),
    Column("centroid_row", "float64", "Row of the cell's centre of mass, in pixels."),
    Column("centroid_column", "float64", "Column of the cell's centre of mass, in pixels."),
    Column("nucleus_area", "int64", "Pixels of the nucleus."),
    Column(
        "cytoplasm_area",
        "int64",
        "Pixels of the cytoplasm: the cell minus its nucleus; with the nucleus's "
        "they add up to the cell's.",
    ),
    Column("cell_area", "int64", "Pixels of the cell."),
    Column("nucleus_mean", "float64", "Mean grey level of the nucleus; NaN if it has no pixel."),
    Column(
        "nucleus_integrated", "float64", "Sum of the grey levels of the nucleus; 0 if it has none."
    ),
    Column(
        "cytoplasm_mean", "float64", "Mean grey level of the cytoplasm; NaN if it has no pixel."
    ),
    Column(
        "cytoplasm_integrated",
        "float64",
        "Sum of the grey levels of the cytoplasm; 0 if it has none.",
    ),
    Column(
        "nc_ratio",
        "float64",
        "``nucleus_mean / cytoplasm_mean``, the nuclear-to-cytoplasmic ratio. NaN "
        "when the cell has no nucleus or no cytoplasm, or when its cytoplasm's mean "
        "is 0, so that a ratio is never infinite and such cells drop out of "
        "``nanmedian`` and the like.",
    ),
    Column(
        "nucleus_eccentricity",
        "float64",
        "Eccentricity of the ellipse with the nucleus's second moments: 0 for a "
        "circle, towards 1 for elongated shapes. NaN without nucleus.",
    ),
    Column(
        "nucleus_solidity",
        "float64",
        "Nucleus area over the area of its convex hull: 1 for convex shapes, lower "
        "for lobed or notched ones. NaN without nucleus.",
    ),
)

# Where measure's docstring takes the columns' entries.
_PLACE = "{columns}"


def _document_columns(function):
    indent = " " * 8
    entries = "\n".join(
        f"{indent}``{c.name}`` ({c.dtype})\n"
        + textwrap.fill(
            c.doc, 79, initial_indent=indent + "    ", subsequent_indent=indent + "    "
        )
        for c in COLUMNS
    )
    function.__doc__ = function.__doc__.replace(indent + _PLACE, entries)
    return function


def _eccentricity(number: np.ndarray, rows, columns, ids, size) -> np.ndarray:
    """Eccentricity of the ellipse with the second central moments of each
    nucleus, from the numbers and coordinates of its pixels; NaN if empty."""

    def per_id(weights=None):
        return np.bincount(number, weights=weights, minlength=size)

    area = per_id()
    with np.errstate(divide="ignore", invalid="ignore"):
        # Offsets from each nucleus's own centre keep the moments precise
        # far from the origin.
        dr = rows - (per_id(rows) / area)[number]
        dc = columns - (per_id(columns) / area)[number]
        a, b, c = (per_id(w)[ids] / area[ids] for w in (dr * dr, dr * dc, dc * dc))
        half_sum, half_gap = (a + c) / 2, np.sqrt(((a - c) / 2) ** 2 + b * b)
        major, minor = half_sum + half_gap, half_sum - half_gap
        out = np.where(major > 0, np.sqrt(np.clip(1 - minor / major, 0, 1)), 0.0)
    return np.where(area[ids] > 0, out, np.nan)


def _upper_chain(number: np.ndarray, y: np.ndarray, x: np.ndarray) -> tuple[np.ndarray, ...]:
    """Vertices of the least concave function of y above the points (y, x) of
    each number, the points sorted by number then y."""
    # Of the points on one line y, only the one furthest out can be a vertex.
    last = np.ones(number.size, bool)
    last[:-1] = (number[1:] != number[:-1]) | (y[1:] != y[:-1])
    start = np.flatnonzero(np.concatenate(([True], last[:-1])))
    x = np.maximum.reduceat(x, start)
    number, y = number[last], y[last]
    # A point on or below the chord of its two neighbours lies inside the
    # hull whatever the other points: drop all such points at once, and again
    # until every turn left is convex.
    while number.size > 2:
        inner = (number[1:-1] == number[:-2]) & (number[1:-1] == number[2:])
        dy0, dy1 = y[1:-1] - y[:-2], y[2:] - y[:-2]
        below = (x[1:-1] - x[:-2]) * dy1 <= (x[2:] - x[:-2]) * dy0
        drop = inner & below
        if not drop.any():
            break
        keep = np.concatenate(([True], ~drop, [True]))
        number, y, x = number[keep], y[keep], x[keep]
    return number, y, x


def _convex_areas(number: np.ndarray, rows: np.ndarray, columns: np.ndarray, size: int):
    """Pixels whose centres lie in the convex hull of each number's pixels,
    the pixels taken as diamonds reaching the middles of their edges; the
    pixels given in raster order."""
    order = np.argsort(number, kind="stable")
    number, rows, columns = number[order], rows[order], columns[order]
    new_row = np.ones(number.size, bool)
    new_row[1:] = (number[1:] != number[:-1]) | (rows[1:] != rows[:-1])
    first = np.flatnonzero(new_row)
    last = np.concatenate((first[1:], [number.size])) - 1
    owner, row = number[first], rows[first]
    # Doubled coordinates keep every corner of the diamonds on integers, so
    # that the counts below are exact. In the rows only the pixels at the
    # ends can be corners of the hull.
    owner3 = np.repeat(owner, 3)
    y = (2 * np.repeat(row, 3)).reshape(-1, 3) + np.array([-1, 0, 1])
    y = y.ravel()
    tip = np.array([0, 1, 0])
    ends = [
        _upper_chain(owner3, y, ((2 * reach)[:, None] + tip).ravel())
        for reach in (columns[last], -columns[first])
    ]
    # Every row from the top of each number to its bottom crosses the hull;
    # its pixel centres run from the left chain to the right one.
    top = np.full(size, np.iinfo(np.int64).max)
    bottom = np.full(size, -1)
    np.minimum.at(top, owner, row)
    np.maximum.at(bottom, owner, row)
    held = np.flatnonzero(bottom >= 0)
    span = bottom[held] - top[held] + 1
    query_owner = np.repeat(held, span)
    query_y = 2 * (np.arange(span.sum()) - np.repeat(np.cumsum(span) - span - top[held], span))
    stride = 2 * (int(rows.max()) + 2)
    query = query_owner * stride + query_y + 1
    count = np.ones(query.size, np.int64)
    for chain_owner, chain_y, chain_x in ends:
        key = chain_owner * stride + chain_y + 1
        # Each row lies strictly between the first and last vertex of its
        # own chain, so both neighbours found here are of the same number.
        at = np.searchsorted(key, query)
        exact = key[at] == query
        y0, x0, y1, x1 = chain_y[at - 1], chain_x[at - 1], chain_y[at], chain_x[at]
        dy = np.where(exact, 1, y1 - y0)
        reach = np.where(exact, x1, x0 * dy + (x1 - x0) * (query_y - y0))
        # Pixel centres sit at even x: floor(x / 2) of them past the middle.
        count += reach // (2 * dy)
    return np.bincount(query_owner, weights=count, minlength=size)


@_document_columns
def measure(
    image: npt.ArrayLike,
    nuclei: npt.ArrayLike,
    cells: npt.ArrayLike,
    *,
    as_frame: bool = False,
) -> dict[str, np.ndarray] | Any:
    """Measure every cell: areas, intensities, N/C ratio and nucleus shape.

    The nucleus of cell ``i`` is the set of pixels labelled ``i`` in both
    `nuclei` and `cells`; its cytoplasm is the rest of the cell. With the
    images from :func:`objects` the nucleus is the whole of nucleus ``i``.

    Parameters
    ----------
    image : (rows, cols) array_like of real
        Grey levels, finite.
    nuclei, cells : (rows, cols) array_like of int
        Instance label images of the same shape as `image`, 0 for none, as
        returned by :func:`objects`.
    as_frame : bool, optional
        Return a :class:`pandas.DataFrame` (pandas must be installed).

    Returns
    -------
    table : dict of str to ndarray, or pandas.DataFrame
        One row per cell, in increasing order of id, with these columns:

        {columns}

    Raises
    ------
    ValueError
        If the three images are not 2-D of one shape, if labels are negative,
        or if `image` has non-finite values.
    TypeError
        If `image` is not real or the label images not integer.
    ImportError
        If `as_frame` is set and pandas is not installed.

    Examples
    --------
    >>> import numpy as np
    >>> image = np.array([[10, 10, 40, 40, 10]], np.uint16)
    >>> cells = np.array([[1, 1, 1, 1, 1]])
    >>> nuclei = np.array([[0, 0, 1, 1, 0]])
    >>> table = measure(image, nuclei, cells)
    >>> float(table["nc_ratio"][0]), int(table["cytoplasm_area"][0])
    (4.0, 3)
    """
    if as_frame:
        try:
            import pandas
        except ImportError as exc:
            raise ImportError(
                "measure(..., as_frame=True) needs pandas, which is not installed; "
                "install it (pip install pandas) or leave as_frame off to get a dict "
                "of NumPy arrays"
            ) from exc
    cells = check_instances("cells", cells)
    nuclei = check_instances("nuclei", nuclei)
    if nuclei.shape != cells.shape:
        raise ValueError(
            f"nuclei and cells must have the same shape, got {nuclei.shape} and {cells.shape}"
        )
    image = check_image(image, cells.shape, "cells")

    # Everything below works on the list of the cells' pixels only, which
    # spares passes over the whole frame; means, centroids and moments follow
    # exactly from sums per id over it.
    where = np.flatnonzero(cells)
    number = cells.ravel()[where].astype(np.int64)
    nuclear = nuclei.ravel()[where] == number
    names = None
    if number.size and number.max() > cells.size:
        # Sparse numbers far above the pixel count: count over their ranks.
        names, number = np.unique(number, return_inverse=True)
        number = number.reshape(-1) + 1
    size = int(number.max()) + 1 if number.size else 1
    rows, columns = np.divmod(where, cells.shape[1]) if where.size else (where, where)
    grey = image.ravel()[where]

    # Nucleus and cytoplasm of cell i in bins 2i + 1 and 2i of one count.
    parts = 2 * number + nuclear

    def by_part(weights: np.ndarray | None = None) -> tuple[np.ndarray, np.ndarray]:
        both = np.bincount(parts, weights=weights, minlength=2 * size).reshape(size, 2)
        return both[ids, 1], both[ids, 0]

    cell_area = np.bincount(number, minlength=size)
    ids = np.flatnonzero(cell_area[1:]) + 1
    cell_area = cell_area[ids]
    nucleus_area, cytoplasm_area = by_part()
    nucleus_sum, cytoplasm_sum = by_part(grey)
    # The moments behind the eccentricity and the convex hulls behind the
    # solidity come from the same pixel lists, for all nuclei at once: one
    # hull at a time costs far more than all the sums.
    inner = number[nuclear]
    inner_rows, inner_columns = rows[nuclear], columns[nuclear]
    eccentricity = _eccentricity(
        inner, inner_rows.astype(np.float64), inner_columns.astype(np.float64), ids, size
    )
    if inner.size:
        hull = _convex_areas(inner, inner_rows, inner_columns, size)[ids]
    else:
        hull = np.zeros(ids.size)
    with np.errstate(divide="ignore", invalid="ignore"):
        solidity = np.where(nucleus_area > 0, nucleus_area / hull, np.nan)

    with np.errstate(divide="ignore", invalid="ignore"):
        centroid_row = np.bincount(number, rows, minlength=size)[ids] / cell_area
        centroid_column = np.bincount(number, columns, minlength=size)[ids] / cell_area
        nucleus_mean = np.where(nucleus_area > 0, nucleus_sum / nucleus_area, np.nan)
        cytoplasm_mean = np.where(cytoplasm_area > 0, cytoplasm_sum / cytoplasm_area, np.nan)
        ratio = np.where(cytoplasm_mean != 0, nucleus_mean / cytoplasm_mean, np.nan)

    found = {
        "id": ids if names is None else names[ids - 1],
        "centroid_row": centroid_row,
        "centroid_column": centroid_column,
        "nucleus_area": nucleus_area,
        "cytoplasm_area": cytoplasm_area,
        "cell_area": cell_area,
        "nucleus_mean": nucleus_mean,
        "nucleus_integrated": nucleus_sum,
        "cytoplasm_mean": cytoplasm_mean,
        "cytoplasm_integrated": cytoplasm_sum,
        "nc_ratio": ratio,
        "nucleus_eccentricity": eccentricity,
        "nucleus_solidity": solidity,
    }
    table = {c.name: found[c.name].astype(c.dtype, copy=False) for c in COLUMNS}
    if as_frame:
        return pandas.DataFrame(table)
    return table
