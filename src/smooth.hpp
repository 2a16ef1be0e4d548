// The Gaussian smoothing of the objects' grey levels, to the bit as
// scipy.ndimage.gaussian_filter gives it into float32 with its default
// (reflected) edge. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace smooth {

// Correlates `in` (rows x cols, row-major) with `weights` (2 radius + 1 of
// them, symmetric) along the rows' direction, then along the columns', into
// `out`. Each pass sums in doubles in SciPy's order (the centre, then the
// pairs of pixels from the farthest in) and rounds to float32, as SciPy
// does when the output is float32. `out` may be the same array as `in` only
// for float input.
void gaussian(const std::uint16_t *in, float *out, std::size_t rows, std::size_t cols,
              const double *weights, std::size_t radius);
void gaussian(const float *in, float *out, std::size_t rows, std::size_t cols,
              const double *weights, std::size_t radius);

}  // namespace smooth
