// The sums behind the contrast of blobs against their rims, and the
// histograms behind the Otsu threshold of many labels at once: one pass
// over the pixels where NumPy takes a dozen. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rims {

// Sums over the pixels of frames of `size` pixels where `near` is not 0, in
// the frames' order, into arrays of `count` + 1 bins: `area` and `sum` (of
// `grey`) by `own` blob number, `patch_of` the `patch` of the last pixel of
// each number; then, over the pixels of a rim (near != own, no nucleus, a
// patch, the near blob's patch), `rim_area` and `rim_sum` by `near` blob
// number. The sums of doubles come in the order NumPy's bincount takes
// them, so they agree to the bit. False, with nothing summed, if a number
// lies outside 0 to `count`.
template <class Near>
bool blob_sums(std::size_t size, const Near *near, const std::int32_t *own,
               const std::int32_t *patch, const std::int32_t *nucleus, const float *grey,
               std::size_t count, std::int64_t *area, double *sum, std::int64_t *patch_of,
               std::int64_t *rim_area, double *rim_sum);

// For values of labels 0 to `count` (`number`), the least and largest of
// each label (0 for a label without values), then the counts of 256 bins per
// label from its least to its largest (`counts`, (count + 1) x 256), as
// ((value - low) / span * 256) truncated, at most 255, span 1 for a flat
// label: the bins skimage's Otsu threshold takes. False, with nothing
// counted, if a label lies outside 0 to `count`.
bool histograms(const double *values, const std::int64_t *number, std::size_t n, std::size_t count,
                double *low, double *high, std::int64_t *counts);

}  // namespace rims
