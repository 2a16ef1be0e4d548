// The highest light along rays (see rays.hpp).
#include "rays.hpp"

#include <limits>

namespace rays {

bool tops(const std::uint8_t *inside, const float *grey, std::size_t rows, std::size_t cols,
          const std::int64_t *centre_rows, const std::int64_t *centre_columns, std::size_t n,
          const std::int64_t *step_rows, const std::int64_t *step_columns,
          const std::uint8_t *counted, std::size_t rays, std::size_t steps, float *top) {
    // Signed like the offsets, so that a position above or left of the frame stays negative and
    // fails the range tests.
    const auto height = static_cast<std::int64_t>(rows), width = static_cast<std::int64_t>(cols);
    // A pass of its own, so that a bad last centre is found before `top` is touched.
    for (std::size_t k = 0; k < n; ++k)
        if (centre_rows[k] < 0 || centre_rows[k] >= height || centre_columns[k] < 0 ||
            centre_columns[k] >= width)
            return false;
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t ray = 0; ray < rays; ++ray) {
            float best = -std::numeric_limits<float>::infinity();
            for (std::size_t s = 0; s < steps; ++s) {
                // Offsets count from the centre, not from the step before.
                const std::int64_t r = centre_rows[k] + step_rows[ray * steps + s];
                const std::int64_t c = centre_columns[k] + step_columns[ray * steps + s];
                if (r < 0 || r >= height || c < 0 || c >= width) break;
                const auto at = static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c);
                if (!inside[at]) break;
                // `counted` goes by step, alike for all rays, and an uncounted step can still end
                // the ray above. Greys 3, 9, 5 with `counted` 1, 0, 1 and the third pixel outside
                // give 3.
                if (counted[s] && grey[at] > best) best = grey[at];
            }
            top[k * rays + ray] = best;
        }
    }
    return true;
}

}  // namespace rays
