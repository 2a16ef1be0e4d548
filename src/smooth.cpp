// The Gaussian smoothing of the objects (see smooth.hpp).
//
// Both passes work a row at a time on doubles, the loop over the weights
// outside the loop over the pixels, so that it runs on vectors while each
// pixel still sums its terms in SciPy's order.
#include "smooth.hpp"

#include <vector>

namespace smooth {

namespace {

// The place of index `i` of a line of `n` values extended by reflection
// (d c b a | a b c d | d c b a), however far out.
std::size_t reflect(std::ptrdiff_t i, std::size_t n) {
    const auto period = static_cast<std::ptrdiff_t>(2 * n);
    std::ptrdiff_t m = i % period;
    if (m < 0) m += period;
    return static_cast<std::size_t>(m < static_cast<std::ptrdiff_t>(n) ? m : period - 1 - m);
}

template <class T>
void down_columns(const T *in, float *out, std::size_t rows, std::size_t cols, const double *centre,
                  std::size_t radius) {
    // Each input row is read as doubles once, into a ring of the 2 radius + 1
    // rows around the output row (by their reflected places).
    const auto r = static_cast<std::ptrdiff_t>(radius);
    const std::size_t span = 2 * radius + 1;
    std::vector<double> ring(span * cols);
    std::vector<std::ptrdiff_t> held(span, -1);
    const auto row_of = [&](std::ptrdiff_t k) -> const double * {
        const std::size_t place = reflect(k, rows);
        double *slot = ring.data() + (place % span) * cols;
        if (held[place % span] != static_cast<std::ptrdiff_t>(place)) {
            const T *source = in + place * cols;
            for (std::size_t c = 0; c < cols; ++c) slot[c] = static_cast<double>(source[c]);
            held[place % span] = static_cast<std::ptrdiff_t>(place);
        }
        return slot;
    };
    std::vector<double> sum(cols);
    std::vector<const double *> at(span);
    for (std::size_t i = 0; i < rows; ++i) {
        // The rows around i lie within 2 radius + 1 reflected places, which
        // may repeat near the ends but never collide in the ring unless they
        // are the same row.
        for (std::ptrdiff_t j = -r; j <= r; ++j)
            at[static_cast<std::size_t>(j + r)] = row_of(static_cast<std::ptrdiff_t>(i) + j);
        const double *middle = at[radius];
        double *s = sum.data();
        for (std::size_t c = 0; c < cols; ++c) s[c] = middle[c] * centre[0];
        for (std::ptrdiff_t j = -r; j < 0; ++j) {
            const double *a = at[static_cast<std::size_t>(j + r)];
            const double *b = at[static_cast<std::size_t>(r - j)];
            const double w = centre[j];
            for (std::size_t c = 0; c < cols; ++c) s[c] += (a[c] + b[c]) * w;
        }
        float *o = out + i * cols;
        for (std::size_t c = 0; c < cols; ++c) o[c] = static_cast<float>(s[c]);
    }
}

void along_rows(float *data, std::size_t rows, std::size_t cols, const double *centre,
                std::size_t radius) {
    std::vector<double> ext(cols + 2 * radius), sum(cols);
    const auto r = static_cast<std::ptrdiff_t>(radius);
    for (std::size_t i = 0; i < rows; ++i) {
        float *line = data + i * cols;
        for (std::size_t c = 0; c < cols; ++c) ext[radius + c] = line[c];
        for (std::size_t k = 0; k < radius; ++k) {
            ext[k] = line[reflect(static_cast<std::ptrdiff_t>(k) - r, cols)];
            ext[radius + cols + k] = line[reflect(static_cast<std::ptrdiff_t>(cols + k), cols)];
        }
        const double *x = ext.data() + radius;
        double *s = sum.data();
        for (std::size_t c = 0; c < cols; ++c) s[c] = x[c] * centre[0];
        for (std::ptrdiff_t j = -r; j < 0; ++j) {
            const double *a = x + j, *b = x - j;
            const double w = centre[j];
            for (std::size_t c = 0; c < cols; ++c) s[c] += (a[c] + b[c]) * w;
        }
        for (std::size_t c = 0; c < cols; ++c) line[c] = static_cast<float>(s[c]);
    }
}

template <class T>
void run(const T *in, float *out, std::size_t rows, std::size_t cols, const double *weights,
         std::size_t radius) {
    if (rows == 0 || cols == 0) return;
    const double *centre = weights + radius;
    // The first pass reads the input whole before writing a row only when
    // it is not the output: a float input smoothed in place goes through a
    // copy.
    if (static_cast<const void *>(in) == static_cast<const void *>(out)) {
        std::vector<T> copy(in, in + rows * cols);
        down_columns(copy.data(), out, rows, cols, centre, radius);
    } else {
        down_columns(in, out, rows, cols, centre, radius);
    }
    along_rows(out, rows, cols, centre, radius);
}

}  // namespace

void gaussian(const std::uint16_t *in, float *out, std::size_t rows, std::size_t cols,
              const double *weights, std::size_t radius) {
    run(in, out, rows, cols, weights, radius);
}

void gaussian(const float *in, float *out, std::size_t rows, std::size_t cols,
              const double *weights, std::size_t radius) {
    run(in, out, rows, cols, weights, radius);
}

}  // namespace smooth
