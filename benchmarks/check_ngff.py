"""The NGFF label image checked by an independent validator, at NGFF 0.4 and 0.5.

Needs two packages that the project does not depend on: ``ome-zarr`` (a
writer of NGFF images, which makes the image) and ``ome-zarr-models`` (a
validator of NGFF metadata)::

    pip install ome-zarr ome-zarr-models
    python benchmarks/check_ngff.py          # a few seconds

For each NGFF version it writes a stack of three 512x512 frames with
ome-zarr's own pyramid (five levels, each with its translation), segments
it at level 0 and at level 2 with `segment_zarr`, and validates the image
and the label image with ome-zarr-models. The exit status is 1 when any
fails.
"""

from __future__ import annotations

import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np


def main() -> int:
    try:
        import zarr
        from ome_zarr.format import FormatV04, FormatV05
        from ome_zarr.writer import write_image
        from ome_zarr_models import open_ome_zarr
    except ImportError as error:
        print(f"skipped: {error}; pip install ome-zarr ome-zarr-models")
        return 0
    import segmentation
    from segmentation.data import synthetic_cells

    frames = np.stack([synthetic_cells((512, 512), seed=s)[0] for s in range(3)])
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        for fmt, zarr_format in ((FormatV04(), 2), (FormatV05(), 3)):
            path = str(Path(folder) / f"image-{fmt.version}.zarr")
            root = zarr.open_group(path, mode="w", zarr_format=zarr_format)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                write_image(frames, root, axes="tyx", fmt=fmt)
            for level in (0, 2):
                written = segmentation.segment_zarr(path, level=level, max_iter=10, force=True)
                for target, what in ((path, "image"), (written, "label image")):
                    try:
                        model = open_ome_zarr(zarr.open_group(target, mode="r"))
                        verdict = f"valid ({type(model).__name__})"
                    except Exception as error:  # the validator's own errors
                        verdict, failed = f"INVALID: {str(error)[:400]}", True
                    print(f"NGFF {fmt.version}, labels of level {level}, {what}: {verdict}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
