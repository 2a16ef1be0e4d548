// The grey reconstruction by dilation (see reconstruct.hpp).
//
// One forward and one backward raster pass carry most values as far as they
// go; the pixels that could still raise a neighbour then spread through a
// first-in first-out queue (Vincent's hybrid method). The fixed point does
// not depend on the order in which pixels rise, only on the values.
#include "reconstruct.hpp"

#include <deque>
#include <limits>
#include <vector>

namespace reconstruct {

void dilate(double *level, const double *mask, std::size_t rows, std::size_t cols) {
    if (rows == 0 || cols == 0) return;
    // A border that never rises and raises nothing, all round.
    constexpr double kOutside = -std::numeric_limits<double>::infinity();
    const std::size_t width = cols + 2, size = (rows + 2) * width;
    std::vector<double> J(size, kOutside), I(size, kOutside);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            J[(r + 1) * width + c + 1] = level[r * cols + c];
            I[(r + 1) * width + c + 1] = mask[r * cols + c];
        }
    }
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width);
    // The neighbours met before a pixel in raster order, and those after.
    const std::ptrdiff_t earlier[4] = {-w - 1, -w, -w + 1, -1};
    const std::ptrdiff_t later[4] = {1, w - 1, w, w + 1};
    const auto raise = [&](std::size_t p, const std::ptrdiff_t *steps) {
        double best = J[p];
        for (int k = 0; k < 4; ++k) {
            const double v = J[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + steps[k])];
            if (v > best) best = v;
        }
        if (best > I[p]) best = I[p];
        if (best > J[p]) J[p] = best;
    };
    for (std::size_t r = 1; r <= rows; ++r)
        for (std::size_t c = 1; c <= cols; ++c) raise(r * width + c, earlier);
    std::deque<std::size_t> queue;
    for (std::size_t r = rows; r >= 1; --r) {
        for (std::size_t c = cols; c >= 1; --c) {
            const std::size_t p = r * width + c;
            raise(p, later);
            for (int k = 0; k < 4; ++k) {
                const std::size_t q =
                    static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + later[k]);
                if (J[q] < J[p] && J[q] < I[q]) {
                    queue.push_back(p);
                    break;
                }
            }
        }
    }
    const std::ptrdiff_t all[8] = {-w - 1, -w, -w + 1, -1, 1, w - 1, w, w + 1};
    while (!queue.empty()) {
        const std::size_t p = queue.front();
        queue.pop_front();
        for (int k = 0; k < 8; ++k) {
            const std::size_t q = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + all[k]);
            if (J[q] < J[p] && J[q] < I[q]) {
                J[q] = J[p] < I[q] ? J[p] : I[q];
                queue.push_back(q);
            }
        }
    }
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) level[r * cols + c] = J[(r + 1) * width + c + 1];
}

}  // namespace reconstruct
