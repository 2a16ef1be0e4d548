"""The lock-free count gives what numpy.bincount gives."""

from __future__ import annotations

import numpy as np
import pytest

from segmentation._counting import bincount
from segmentation.segmentation import _bincount

rng = np.random.default_rng(7)


@pytest.mark.parametrize(
    "values",
    [
        rng.integers(0, 65536, 5001, dtype=np.uint16),
        np.full(9, 65535, np.uint16),  # the top of the table
        rng.integers(0, 256, (31, 7), dtype=np.uint8),
        rng.integers(0, 3000, (64, 65), dtype=np.int32)[:, ::2],  # strided
        np.repeat(np.arange(5, dtype=np.int64), 3),  # runs of equal values
        np.array([0], np.int32),
        np.zeros(0, np.uint16),
        np.zeros((0, 4), np.int32),
        np.array([3, 1], np.int16),  # counted by NumPy
        np.array([5, 0, 5], ">u2"),  # swapped bytes: counted by NumPy
        np.arange(7, dtype=np.dtype("u2").newbyteorder("<")),  # an explicit byte order
        np.frombuffer(bytes(range(21)), "<u2", offset=1),  # unaligned: counted by NumPy
    ],
    ids=lambda v: f"{v.dtype.str}{v.shape}",
)
@pytest.mark.parametrize("minlength", [0, 1, 6, 70000])
def test_counts_equal_numpys(values, minlength):
    expected = np.bincount(values.ravel(), minlength=minlength)
    counted = bincount(values, minlength)
    assert counted.dtype == expected.dtype
    np.testing.assert_array_equal(counted, expected)


@pytest.mark.parametrize(
    "values, minlength, error, message",
    [
        (np.array([2, -1], np.int32), 0, ValueError, "no negative elements"),
        (np.array([-(2**40)], np.int64), 0, ValueError, "no negative elements"),
        (np.array([1], np.uint16), -1, ValueError, "must not be negative"),
        (np.array([1.0]), 0, TypeError, "uint8, uint16, int32 or int64"),
        (np.arange(4, dtype=np.int32)[::2], 0, ValueError, "not C-contiguous"),
        (np.frombuffer(bytes(9), "<u2", offset=1), 0, ValueError, "aligned"),
    ],
)
def test_the_native_count_refuses_what_it_cannot_count(values, minlength, error, message):
    with pytest.raises(error, match=message):
        _bincount(values, minlength)


def test_a_count_too_large_for_memory_is_a_memory_error():
    with pytest.raises(MemoryError):
        _bincount(np.array([2**62], np.int64))
