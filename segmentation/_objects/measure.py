"""Measurements per cell: areas, intensities, the N/C ratio and the shape of the nucleus."""

from __future__ import annotations

import textwrap
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .hull import upper_chain as _upper_chain
from .objects import _check_labels, check_image, check_instances
from .pixels import median as _median

__all__ = ["COLUMNS", "Column", "measure"]


@dataclass(frozen=True)
class Column:
    """One column of `measure`'s table: its name, its type and what it holds.

    A column `per_channel` holds grey levels: with a dict of channels it
    comes once per channel NAME, as ``NAME_`` + `name`.
    """

    name: str
    dtype: str
    doc: str
    per_channel: bool = False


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
    Column(
        "nucleus_mean",
        "float64",
        "Mean grey level of the nucleus; NaN if it has no pixel.",
        per_channel=True,
    ),
    Column(
        "nucleus_integrated",
        "float64",
        "Sum of the grey levels of the nucleus; 0 if it has none.",
        per_channel=True,
    ),
    Column(
        "cytoplasm_mean",
        "float64",
        "Mean grey level of the cytoplasm; NaN if it has no pixel.",
        per_channel=True,
    ),
    Column(
        "cytoplasm_integrated",
        "float64",
        "Sum of the grey levels of the cytoplasm; 0 if it has none.",
        per_channel=True,
    ),
    Column(
        "nc_ratio",
        "float64",
        "``nucleus_mean / cytoplasm_mean``, the nuclear-to-cytoplasmic ratio of "
        "the raw means: no background is subtracted from either, so a dim cell's "
        "ratio is pulled towards 1. For a ratio of the signal above background, "
        "take ``(nucleus_mean - background) / (cytoplasm_mean - background)``, "
        "all three of one channel. NaN "
        "when the cell has no nucleus or no cytoplasm, or when its cytoplasm's mean "
        "is 0, so that a ratio is never infinite and such cells drop out of "
        "``nanmedian`` and the like.",
        per_channel=True,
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
    # Last, so that the columns before it keep the places they always had.
    Column(
        "background",
        "float64",
        "Median grey level of the background, the same on every row of a frame: "
        "of the pixels of class 0 when `labels` is given, else of the pixels in "
        "no cell. NaN if there are none. The median, so that stray bright "
        "pixels and unsegmented debris barely move it.",
        per_channel=True,
    ),
)

# Where measure's docstring takes the columns' entries.
_PLACE = "{columns}"


def _document_columns(function):
    indent = " " * 8

    def title(column: Column) -> str:
        if column.per_channel:
            return f"``{column.name}`` or ``NAME_{column.name}`` ({column.dtype})"
        return f"``{column.name}`` ({column.dtype})"

    entries = "\n".join(
        f"{indent}{title(c)}\n"
        + textwrap.fill(
            c.doc, 79, initial_indent=indent + "    ", subsequent_indent=indent + "    "
        )
        for c in COLUMNS
    )
    function.__doc__ = function.__doc__.replace(indent + _PLACE, entries)
    return function


def _layout(channels: list[str] | None) -> list[tuple[str, Column, str | None]]:
    """The table's columns in order: name, column and the channel it is of.

    With one image, `COLUMNS` as they stand; with channels, the columns of
    shape once, then each channel's grey-level columns.
    """
    if channels is None:
        return [(c.name, c, None) for c in COLUMNS]
    shape = [(c.name, c, None) for c in COLUMNS if not c.per_channel]
    grey = [c for c in COLUMNS if c.per_channel]
    return shape + [(f"{name}_{c.name}", c, name) for name in channels for c in grey]


def _check_channels(
    image: npt.ArrayLike | Mapping[str, npt.ArrayLike], shape: tuple[int, ...]
) -> dict[str | None, np.ndarray]:
    """The grey-level images by channel name, the key None for a lone image."""
    if not isinstance(image, Mapping):
        return {None: check_image(image, shape, "cells")}
    if not image:
        raise ValueError("measure needs at least one channel, got an empty dict")
    channels: dict[str | None, np.ndarray] = {}
    for name, values in image.items():
        if not isinstance(name, str):
            raise TypeError(f"channel names must be strings, got {name!r}")
        if not name:
            raise ValueError("channel names must not be empty: they prefix the columns")
        try:
            channels[name] = check_image(values, shape, "cells")
        except (TypeError, ValueError) as error:
            raise type(error)(f"channel {name!r}: {error}") from None
    names: dict[str, None] = {}
    for name, _, _ in _layout(list(channels)):
        if name in names:
            raise ValueError(
                f"the channel names {list(channels)!r} make the column {name!r} twice; "
                "rename a channel"
            )
        names[name] = None
    return channels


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
    image: npt.ArrayLike | Mapping[str, npt.ArrayLike],
    nuclei: npt.ArrayLike,
    cells: npt.ArrayLike,
    *,
    labels: npt.ArrayLike | None = None,
    as_frame: bool = False,
) -> dict[str, np.ndarray] | Any:
    """Measure every cell: areas, intensities, N/C ratio and nucleus shape.

    The nucleus of cell ``i`` is the set of pixels labelled ``i`` in both
    `nuclei` and `cells`; its cytoplasm is the rest of the cell. With the
    images from :func:`objects` the nucleus is the whole of nucleus ``i``.

    Parameters
    ----------
    image : (rows, cols) array_like of real, or dict of str to such arrays
        Grey levels, finite. A dict names several channels of one field,
        e.g. ``{"dapi": a, "nfkb": b}``: the cells are measured in each.
    nuclei, cells : (rows, cols) array_like of int
        Instance label images of the same shape as `image`, 0 for none, as
        returned by :func:`objects`.
    labels : (rows, cols) array_like of int, optional
        The classes (0 background, 1 cytoplasm, 2 nucleus) the objects came
        from. The background is then measured over class 0; without them,
        over the pixels in no cell, which include any pixels of cytoplasm
        left out of every cell.
    as_frame : bool, optional
        Return a :class:`pandas.DataFrame` (pandas must be installed).

    Returns
    -------
    table : dict of str to ndarray, or pandas.DataFrame
        One row per cell, in increasing order of id. With one image the
        columns are those below, in this order. With a dict of channels the
        columns that do not depend on grey levels come once, then for each
        channel NAME, in the dict's order, its grey-level columns
        ``NAME_nucleus_mean`` ... ``NAME_background``:

        {columns}

    Raises
    ------
    ValueError
        If the images are not 2-D of one shape, if labels are negative or
        `labels` holds other values than 0, 1, 2, if `image` has non-finite
        values, or if a dict of channels is empty, has an empty name, or
        names that would give two columns one name.
    TypeError
        If `image` (or a channel) is not real, the label images not integer,
        or a channel's name is not a string.
    ImportError
        If `as_frame` is set and pandas is not installed.

    Examples
    --------
    >>> import numpy as np
    >>> image = np.array([[10, 10, 40, 40, 10, 2]], np.uint16)
    >>> cells = np.array([[1, 1, 1, 1, 1, 0]])
    >>> nuclei = np.array([[0, 0, 1, 1, 0, 0]])
    >>> table = measure(image, nuclei, cells)
    >>> float(table["nc_ratio"][0]), int(table["cytoplasm_area"][0])
    (4.0, 3)
    >>> float(table["background"][0])
    2.0
    >>> table = measure({"dapi": image, "nfkb": 50 - image}, nuclei, cells)
    >>> float(table["nfkb_nc_ratio"][0]), float(table["nfkb_background"][0])
    (0.25, 48.0)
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
    channels = _check_channels(image, cells.shape)
    if labels is not None:
        labels = _check_labels(labels)
        if labels.shape != cells.shape:
            raise ValueError(
                f"labels and cells must have the same shape, got {labels.shape} and {cells.shape}"
            )
        outside = (labels == 0).ravel()
    else:
        outside = (cells == 0).ravel()

    # Everything below works on the list of the cells' pixels only, which
    # spares passes over the whole frame; means, centroids and moments follow
    # exactly from sums per id over it.
    where = np.flatnonzero(cells)
    rows = where // max(cells.shape[1], 1)
    columns = where - rows * cells.shape[1]
    number = cells.ravel()[where].astype(np.int64)
    nuclear = nuclei.ravel()[where] == number
    names = None
    if number.size and number.max() > cells.size:
        # Sparse numbers far above the pixel count: count over their ranks.
        names, number = np.unique(number, return_inverse=True)
        number = number.reshape(-1) + 1
    size = int(number.max()) + 1 if number.size else 1

    # Nucleus and cytoplasm of cell i in bins 2i + 1 and 2i of one count.
    parts = 2 * number + nuclear

    def by_part(weights: np.ndarray | None = None) -> tuple[np.ndarray, np.ndarray]:
        both = np.bincount(parts, weights=weights, minlength=2 * size).reshape(size, 2)
        return both[ids, 1], both[ids, 0]

    cell_area = np.bincount(number, minlength=size)
    ids = np.flatnonzero(cell_area[1:]) + 1
    cell_area = cell_area[ids]
    nucleus_area, cytoplasm_area = by_part()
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
        centroid_row = np.bincount(number, rows, minlength=size)[ids] / cell_area
        centroid_column = np.bincount(number, columns, minlength=size)[ids] / cell_area

    found: dict[tuple[str, str | None], np.ndarray] = {
        (name, None): values
        for name, values in (
            ("id", ids if names is None else names[ids - 1]),
            ("centroid_row", centroid_row),
            ("centroid_column", centroid_column),
            ("nucleus_area", nucleus_area),
            ("cytoplasm_area", cytoplasm_area),
            ("cell_area", cell_area),
            ("nucleus_eccentricity", eccentricity),
            ("nucleus_solidity", solidity),
        )
    }
    # Only the grey levels differ between channels: the same pixel lists and
    # the same `parts` give each channel's sums.
    for channel, values in channels.items():
        grey = values.ravel()[where]
        nucleus_sum, cytoplasm_sum = by_part(grey)
        with np.errstate(divide="ignore", invalid="ignore"):
            nucleus_mean = np.where(nucleus_area > 0, nucleus_sum / nucleus_area, np.nan)
            cytoplasm_mean = np.where(cytoplasm_area > 0, cytoplasm_sum / cytoplasm_area, np.nan)
            ratio = np.where(cytoplasm_mean != 0, nucleus_mean / cytoplasm_mean, np.nan)
        background = _median(values.ravel()[outside])
        found.update(
            {
                ("nucleus_mean", channel): nucleus_mean,
                ("nucleus_integrated", channel): nucleus_sum,
                ("cytoplasm_mean", channel): cytoplasm_mean,
                ("cytoplasm_integrated", channel): cytoplasm_sum,
                ("nc_ratio", channel): ratio,
                ("background", channel): np.full(ids.size, background),
            }
        )
    layout = _layout(None if None in channels else list(channels))
    table = {
        name: found[column.name, channel].astype(column.dtype, copy=False)
        for name, column, channel in layout
    }
    if as_frame:
        return pandas.DataFrame(table)
    return table
