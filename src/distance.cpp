// Distances by the separable algorithm of Meijster, Roerdink and Hesselink:
// one pass down each column for the distance to the nearest zero there, then
// along each row the lower envelope of the parabolas those distances give.
// Every step is integer arithmetic, so the squared distances are exact and
// their square roots are the ones any exact transform gives, to the bit.
#include "distance.hpp"

#include <algorithm>
#include <cmath>

namespace distance {

namespace {

// Floor of a / b for b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

std::vector<std::int64_t> squared_to_zeros(const std::uint8_t *is_zero, std::size_t rows,
                                           std::size_t cols) {
    std::vector<std::int64_t> out(rows * cols);
    if (rows == 0 || cols == 0) return out;
    // Farther than any pixel can be; its square stays far from overflow.
    const auto far = static_cast<std::int64_t>(rows + cols);
    // Down each column: the distance to the nearest zero above or below.
    std::vector<std::int64_t> g(rows * cols);
    for (std::size_t c = 0; c < cols; ++c) {
        std::int64_t d = far;
        for (std::size_t r = 0; r < rows; ++r) {
            d = is_zero[r * cols + c] ? 0 : std::min(d + 1, far);
            g[r * cols + c] = d;
        }
        d = far;
        for (std::size_t r = rows; r-- > 0;) {
            d = is_zero[r * cols + c] ? 0 : std::min(d + 1, far);
            g[r * cols + c] = std::min(g[r * cols + c], d);
        }
    }
    // Along each row: the least (x - i)^2 + g(i)^2 over the columns i.
    std::vector<std::int64_t> start(cols), from(cols);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int64_t *row = g.data() + r * cols;
        auto f = [row](std::int64_t x, std::int64_t i) {
            return (x - i) * (x - i) + row[i] * row[i];
        };
        // Where the parabola of column u comes to lie below that of i < u.
        auto sep = [row](std::int64_t i, std::int64_t u) {
            return floor_div(u * u - i * i + row[u] * row[u] - row[i] * row[i], 2 * (u - i));
        };
        const auto n = static_cast<std::int64_t>(cols);
        std::int64_t q = 0;
        start[0] = 0;  // the column whose parabola is segment q
        from[0] = 0;   // the first x of segment q
        for (std::int64_t u = 1; u < n; ++u) {
            while (q >= 0 && f(from[q], start[q]) > f(from[q], u)) --q;
            if (q < 0) {
                q = 0;
                start[0] = u;
            } else {
                const std::int64_t w = 1 + sep(start[q], u);
                if (w < n) {
                    ++q;
                    start[q] = u;
                    from[q] = w;
                }
            }
        }
        for (std::int64_t x = n - 1; x >= 0; --x) {
            out[r * cols + static_cast<std::size_t>(x)] = f(x, start[q]);
            if (x == from[q]) --q;
        }
    }
    return out;
}

Reach reach(const std::int32_t *numbers, const std::uint8_t *nucleus, std::size_t stride,
            const Box &box, std::int32_t number) {
    const std::size_t rows = box.bottom - box.top, cols = box.right - box.left;
    std::vector<std::uint8_t> core(rows * cols), other(rows * cols), patch(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t at = (box.top + r) * stride + box.left + c, i = r * cols + c;
            patch[i] = numbers[at] == number;
            core[i] = patch[i] && nucleus[at];
            other[i] = !core[i];
        }
    const std::vector<std::int64_t> to_core = squared_to_zeros(core.data(), rows, cols);
    const std::vector<std::int64_t> to_other = squared_to_zeros(other.data(), rows, cols);
    std::int64_t beyond = 0, inner = 0;
    for (std::size_t i = 0; i < rows * cols; ++i) {
        if (patch[i]) beyond = std::max(beyond, to_core[i]);
        if (core[i]) inner = std::max(inner, to_other[i]);
    }
    return {std::sqrt(static_cast<double>(beyond)), std::sqrt(static_cast<double>(inner))};
}

}  // namespace distance
