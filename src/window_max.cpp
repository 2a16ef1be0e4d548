// The largest value of each pixel's square window (see window_max.hpp).
//
// Down the columns, then along the rows; each pass takes the maximum of the
// window's values pixel by pixel over whole rows, which runs on vectors.
// Maxima only pick values, so the result is exact whatever the order.
#include "window_max.hpp"

#include <algorithm>
#include <vector>

namespace window_max {

namespace {

template <class T>
inline T larger(T a, T b) {
    return b > a ? b : a;
}

template <class T>
void run(const T *in, T *out, std::size_t rows, std::size_t cols, std::size_t size) {
    if (rows == 0 || cols == 0) return;
    const std::size_t half = size / 2;
    // Down the columns: each output row from the input rows within reach.
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t top = r >= half ? r - half : 0;
        const std::size_t bottom = std::min(rows - 1, r + half);
        T *__restrict o = out + r * cols;
        std::copy(in + top * cols, in + (top + 1) * cols, o);
        for (std::size_t k = top + 1; k <= bottom; ++k) {
            const T *__restrict x = in + k * cols;
            for (std::size_t c = 0; c < cols; ++c) o[c] = larger(o[c], x[c]);
        }
    }
    // Along the rows, through a copy of each row.
    std::vector<T> line(cols);
    for (std::size_t r = 0; r < rows; ++r) {
        T *__restrict o = out + r * cols;
        std::copy(o, o + cols, line.data());
        const T *__restrict x = line.data();
        for (std::size_t step = 1; step <= half && step < cols; ++step) {
            for (std::size_t c = 0; c + step < cols; ++c) o[c] = larger(o[c], x[c + step]);
            for (std::size_t c = step; c < cols; ++c) o[c] = larger(o[c], x[c - step]);
        }
    }
}

}  // namespace

void filter(const std::uint8_t *in, std::uint8_t *out, std::size_t rows, std::size_t cols,
            std::size_t size) {
    run(in, out, rows, cols, size);
}
void filter(const std::int16_t *in, std::int16_t *out, std::size_t rows, std::size_t cols,
            std::size_t size) {
    run(in, out, rows, cols, size);
}
void filter(const std::int32_t *in, std::int32_t *out, std::size_t rows, std::size_t cols,
            std::size_t size) {
    run(in, out, rows, cols, size);
}
void filter(const float *in, float *out, std::size_t rows, std::size_t cols, std::size_t size) {
    run(in, out, rows, cols, size);
}
void filter(const double *in, double *out, std::size_t rows, std::size_t cols, std::size_t size) {
    run(in, out, rows, cols, size);
}

}  // namespace window_max
