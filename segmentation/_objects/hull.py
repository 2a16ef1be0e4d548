"""Convex hulls of many objects at once, from their pixels."""

from __future__ import annotations

import numpy as np


def upper_chain(number: np.ndarray, y: np.ndarray, x: np.ndarray) -> tuple[np.ndarray, ...]:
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


def square_hull_areas(
    number: np.ndarray, rows: np.ndarray, columns: np.ndarray, size: int
) -> np.ndarray:
    """The area of the convex hull of each number's pixels taken as unit
    squares (numbers 0 to `size` - 1; 0 for a number without pixels).

    Only the ends of each row of an object can be corners of its hull: on
    doubled coordinates, which put every corner of the squares on integers,
    the right ends give the upper chain of the hull's right side and the
    negated left ends that of its left side, and the area between the two
    chains is a sum of exact trapezoids.
    """
    area = np.zeros(size)
    if not number.size:
        return area
    number = number.astype(np.int64, copy=False)
    order = np.lexsort((rows, number))
    number, rows, columns = number[order], rows[order], columns[order]
    new_row = np.ones(number.size, bool)
    new_row[1:] = (number[1:] != number[:-1]) | (rows[1:] != rows[:-1])
    first = np.flatnonzero(new_row)
    owner, row = number[first], rows[first].astype(np.int64)
    left = np.minimum.reduceat(columns, first).astype(np.int64)
    right = np.maximum.reduceat(columns, first).astype(np.int64)
    # Each row's square spans y from 2 row - 1 to 2 row + 1.
    owner2 = np.repeat(owner, 2)
    y = (2 * np.repeat(row, 2)).reshape(-1, 2) + np.array([-1, 1])
    y = y.ravel()
    twice = np.zeros(size, np.int64)
    for x in (2 * right + 1, -(2 * left - 1)):
        chain_owner, chain_y, chain_x = upper_chain(owner2, y, np.repeat(x, 2))
        same = chain_owner[1:] == chain_owner[:-1]
        strip = (chain_x[1:] + chain_x[:-1]) * (chain_y[1:] - chain_y[:-1])
        twice += np.bincount(chain_owner[1:][same], weights=strip[same], minlength=size).astype(
            np.int64
        )
    # Twice the area on doubled coordinates: eight times the area.
    area[:] = twice / 8
    return area
