"""What a biologist would count on the real images, with the defaults.

Prints the nuclei found and their agreement with the hand-made mask where
there is one: the DSB 2018 frame and HT29 Hoechst read as nuclear stains,
HT29 in two channels (nuclei from Hoechst, cells from actin), and BBBC014 in
one channel (nuclei, the largest nucleus against the median, the foreground
left in no cell), then the built-in sample's object F1 and the translocation
sample's object F1 and N/C ratios; each beside its target.

    python benchmarks/bench_real_images.py
"""

from __future__ import annotations

import sys
import warnings

import numpy as np
from _common import data_folder, read_frame

from segmentation import segment, segment_channels
from segmentation._objects import object_f1
from segmentation.data import synthetic_cells, translocation_cells


def main() -> int:
    folder = data_folder()
    if not (folder / "bbbc014_a01_nfkb.tif").exists():
        print(f"the real images are not in {folder}; set SEGMENTATION_DATA")
        return 1
    warnings.simplefilter("ignore", RuntimeWarning)
    image = read_frame(folder / "dsb2018_nuclei.tif")
    mask = read_frame(folder / "dsb2018_nuclei_mask.tif")
    _, nuclei, _ = segment(image, objects=True, stain="nuclear")
    print(
        f"dsb2018, stain nuclear: {nuclei.max()} nuclei ({len(np.unique(mask)) - 1} in the "
        f"mask), nucleus F1 at IoU 0.5 {object_f1(mask, nuclei):.3f} (target >= 0.80)"
    )
    hoechst, actin = read_frame(folder / "ht29_hoechst.tif"), read_frame(folder / "ht29_actin.tif")
    _, nuclei, _ = segment(hoechst, objects=True, stain="nuclear")
    print(f"ht29_hoechst, stain nuclear: {nuclei.max()} nuclei (target >= 250)")
    found = segment_channels(hoechst, actin)
    print(
        f"ht29 hoechst + actin: {found.nuclei.max()} nuclei (target >= 250), "
        f"{len(found.table['id'])} cells"
    )
    image = read_frame(folder / "bbbc014_a01_nfkb.tif")
    labels, nuclei, cells = segment(image, objects=True)
    areas = np.bincount(nuclei.ravel())[1:]
    areas = areas[areas > 0]
    median = np.median(areas)
    print(
        f"bbbc014: {nuclei.max()} nuclei (target >= 400); the largest {areas.max()} px, "
        f"{areas.max() / median:.1f} times the median {median:.0f} px; "
        f"{np.count_nonzero(areas > 3 * median)} over 3 times the median; foreground in "
        f"no cell {100 * np.mean(cells[labels > 0] == 0):.1f}% (target < 3%)"
    )
    image, _, true_nuclei, true_cells = synthetic_cells(return_objects=True)
    _, nuclei, cells = segment(image, objects=True)
    print(
        f"sample: nucleus F1 {object_f1(true_nuclei, nuclei):.3f}, "
        f"cell F1 {object_f1(true_cells, cells):.3f} (unchanged: 1.000, 1.000)"
    )
    assay = translocation_cells()
    found = segment_channels(assay.nuclear, assay.whole_cell, measure={"nfkb": assay.measured})
    # Each true cell's ratio against that of the found cell it mostly lies in.
    ratio = np.full(int(assay.cells.max()), np.nan)
    for cell, value in zip(found.table["id"], found.table["nfkb_nc_ratio"]):
        truth = assay.cells[found.cells == cell]
        truth = truth[truth > 0]
        if truth.size:
            ratio[np.bincount(truth).argmax() - 1] = value
    error = np.nanmedian(np.abs(ratio - assay.nc_ratio) / assay.nc_ratio)
    print(
        f"translocation sample: nucleus F1 {object_f1(assay.nuclei, found.nuclei):.3f} "
        f"(target >= 0.95), cell F1 {object_f1(assay.cells, found.cells):.3f} (>= 0.9), "
        f"median N/C error {error:.2%} (<= 5%)"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
