"""Type stub of the native module segmentation.segmentation."""

from collections.abc import Callable, Sequence
from typing import Any, SupportsFloat, SupportsInt

import numpy as np
import numpy.typing as npt

# Any writable object of the buffer protocol (bytearray, a uint8 array, ...).
Buffer = Any

# The module also binds `np` (numpy) and the scikit-image functions below
# in its namespace; they are looked up there at every call.
gaussian: Callable[..., np.ndarray]
label: Callable[..., Any]
__test__: dict[str, Any]

def mixture_model(
    im: npt.NDArray[np.uint16] | None,
    learning_rate: SupportsFloat | None = None,
    var: SupportsFloat | None = None,
    nuc_size: SupportsInt | None = None,
    cell_size: SupportsInt | None = None,
    max_iter: SupportsInt | None = None,
    debug: object = None,
    intermediate_seg_callback: Callable[[npt.NDArray[np.float64]], object] | None = None,
) -> tuple[npt.NDArray[np.uint8], float]: ...
def _segment(
    im: npt.NDArray[np.uint16] | None,
    learning_rate: SupportsFloat | None = None,
    var: SupportsFloat | None = None,
    nuc_size: SupportsInt | None = None,
    cell_size: SupportsInt | None = None,
    max_iter: SupportsInt | None = None,
    debug: object = None,
    intermediate_seg_callback: Callable[[npt.NDArray[np.float64]], object] | None = None,
    *,
    cancel: Buffer | None = None,
    start: Sequence[SupportsFloat] | Sequence[Sequence[SupportsFloat]] | None = None,
    progress: Buffer | None = None,
    workspace: _Workspace | None = None,
    threads: int | None = None,
    spare: _SpareCores | None = None,
) -> tuple[npt.NDArray[np.uint8], dict[str, Any]]: ...
def blur_frame(fr: npt.ArrayLike, /) -> npt.NDArray[np.uint16]: ...
def blur_channel(channel: np.ndarray, /) -> None: ...
def _working_bytes(rows: int, cols: int, threads: int = 1, /) -> int: ...
def _flood(
    elevation: npt.NDArray[np.float64],
    labels: npt.NDArray[np.int32],
    mask: npt.NDArray[np.bool_],
    connectivity: int,
    /,
) -> None: ...
def _reconstruct(level: npt.NDArray[np.float64], mask: npt.NDArray[np.float64], /) -> None: ...
def _bincount(values: np.ndarray, minlength: int = 0, /) -> npt.NDArray[np.int64]: ...
def _rim_reaches(
    numbers: np.ndarray,
    nucleus: np.ndarray,
    window: tuple[int, int, int, int],
    chosen: Sequence[int],
    /,
) -> list[float]: ...
def _label(
    mask: npt.NDArray[np.bool_], labels: npt.NDArray[np.int32], connectivity: int, /
) -> int: ...
def _fill_holes(mask: npt.NDArray[np.bool_], filled: npt.NDArray[np.bool_], /) -> None: ...
def _gaussian(
    image: np.ndarray, out: npt.NDArray[np.float32], weights: npt.NDArray[np.float64], /
) -> None: ...
def _window_max(values: np.ndarray, out: np.ndarray, size: int, /) -> None: ...
def _boxes(labels: npt.NDArray[np.int32], boxes: npt.NDArray[np.int64], /) -> None: ...
def _distance(mask: npt.NDArray[np.bool_], out: npt.NDArray[np.float64], /) -> None: ...
def _blob_sums(
    near: np.ndarray,
    own: npt.NDArray[np.int32],
    patch: npt.NDArray[np.int32],
    nucleus: npt.NDArray[np.int32],
    grey: npt.NDArray[np.float32],
    area: npt.NDArray[np.int64],
    sum: npt.NDArray[np.float64],
    patch_of: npt.NDArray[np.int64],
    rim_area: npt.NDArray[np.int64],
    rim_sum: npt.NDArray[np.float64],
    /,
) -> None: ...
def _histograms(
    values: npt.NDArray[np.float64],
    number: npt.NDArray[np.int64],
    low: npt.NDArray[np.float64],
    high: npt.NDArray[np.float64],
    counts: npt.NDArray[np.int64],
    /,
) -> None: ...
def _ray_tops(
    inside: npt.NDArray[np.bool_],
    grey: npt.NDArray[np.float32],
    centre_rows: npt.NDArray[np.int64],
    centre_columns: npt.NDArray[np.int64],
    step_rows: npt.NDArray[np.int64],
    step_columns: npt.NDArray[np.int64],
    counted: npt.NDArray[np.bool_],
    top: npt.NDArray[np.float32],
    /,
) -> None: ...
def _renumber(
    numbers: npt.NDArray[np.int32], table: npt.NDArray[np.int32], out: npt.NDArray[np.int32], /
) -> None: ...

class _Workspace:
    """Working memory one worker keeps from frame to frame (see `_segment`)."""

    @property
    def nbytes(self) -> int: ...
    def release(self) -> None: ...

class _SpareCores:
    """Cores of a run of frames that no frame uses now, for the running frames' teams."""

    def __init__(self, most: int) -> None: ...
    @property
    def available(self) -> int: ...
    @property
    def most(self) -> int: ...
    def give(self, cores: int, /) -> None: ...
