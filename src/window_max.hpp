// The largest value of each pixel's square window, cut off at the frame's
// edge: what the objects take a dozen times a frame. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace window_max {

// `out` (rows x cols, row-major) takes the largest value of `in` in each
// pixel's `size` x `size` window (`size` odd), the window cut off at the
// frame's edge. Values must not be NaN (which no maximum here would keep
// in place); `out` must not be `in`.
void filter(const std::uint8_t *in, std::uint8_t *out, std::size_t rows, std::size_t cols,
            std::size_t size);
void filter(const std::int16_t *in, std::int16_t *out, std::size_t rows, std::size_t cols,
            std::size_t size);
void filter(const std::int32_t *in, std::int32_t *out, std::size_t rows, std::size_t cols,
            std::size_t size);
void filter(const float *in, float *out, std::size_t rows, std::size_t cols, std::size_t size);
void filter(const double *in, double *out, std::size_t rows, std::size_t cols, std::size_t size);

}  // namespace window_max
