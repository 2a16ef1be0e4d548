// One pass over the pixels for the blobs' rims and the labels' histograms
// (see rims.hpp).
#include "rims.hpp"

#include <limits>

namespace rims {

// Each number is checked before a bin is cleared, so a false return leaves the output arrays as
// they were. Pixels with near 0 are skipped in all three passes, so what their own number holds
// does not matter.
template <class Near>
bool blob_sums(std::size_t size, const Near *near, const std::int32_t *own,
               const std::int32_t *patch, const std::int32_t *nucleus, const float *grey,
               std::size_t count, std::int64_t *area, double *sum, std::int64_t *patch_of,
               std::int64_t *rim_area, double *rim_sum) {
    for (std::size_t at = 0; at < size; ++at) {
        if (!near[at]) continue;
        if (own[at] < 0 || static_cast<std::size_t>(own[at]) > count || near[at] < 0 ||
            static_cast<std::size_t>(near[at]) > count)
            return false;
    }
    for (std::size_t k = 0; k <= count; ++k) {
        area[k] = rim_area[k] = patch_of[k] = 0;
        sum[k] = rim_sum[k] = 0.0;
    }
    for (std::size_t at = 0; at < size; ++at) {
        if (!near[at]) continue;
        const auto o = static_cast<std::size_t>(own[at]);
        ++area[o];
        sum[o] += static_cast<double>(grey[at]);
        patch_of[o] = patch[at];
    }
    // The rims need every blob's patch first.
    for (std::size_t at = 0; at < size; ++at) {
        if (!near[at]) continue;
        const auto b = static_cast<std::size_t>(near[at]);
        // With near 3, own 0, nucleus 0 and patch 2, a pixel adds to bin 3 only if patch_of[3] is
        // 2. A blob without pixels of its own keeps patch_of 0, which no positive patch equals, so
        // it gets no rim.
        if (b == static_cast<std::size_t>(own[at]) || nucleus[at] != 0 || patch[at] <= 0 ||
            patch_of[b] != patch[at])
            continue;
        ++rim_area[b];
        rim_sum[b] += static_cast<double>(grey[at]);
    }
    return true;
}

// The template's body is in this source file, so a type of near needs its instantiation here to
// link elsewhere.
template bool blob_sums<std::int16_t>(std::size_t, const std::int16_t *, const std::int32_t *,
                                      const std::int32_t *, const std::int32_t *, const float *,
                                      std::size_t, std::int64_t *, double *, std::int64_t *,
                                      std::int64_t *, double *);
template bool blob_sums<std::int32_t>(std::size_t, const std::int32_t *, const std::int32_t *,
                                      const std::int32_t *, const std::int32_t *, const float *,
                                      std::size_t, std::int64_t *, double *, std::int64_t *,
                                      std::int64_t *, double *);

bool histograms(const double *values, const std::int64_t *number, std::size_t n, std::size_t count,
                double *low, double *high, std::int64_t *counts) {
    for (std::size_t i = 0; i < n; ++i)
        if (number[i] < 0 || static_cast<std::size_t>(number[i]) > count) return false;
    for (std::size_t k = 0; k <= count; ++k) {
        // From the infinities, the first finite value sets both ends. A label without values still
        // holds them after the pass and is then set to 0.
        low[k] = std::numeric_limits<double>::infinity();
        high[k] = -std::numeric_limits<double>::infinity();
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(number[i]);
        if (values[i] < low[k]) low[k] = values[i];
        if (values[i] > high[k]) high[k] = values[i];
    }
    for (std::size_t k = 0; k <= count; ++k) {
        if (low[k] == std::numeric_limits<double>::infinity()) low[k] = 0.0;
        if (high[k] == -std::numeric_limits<double>::infinity()) high[k] = 0.0;
    }
    for (std::size_t k = 0; k < 256 * (count + 1); ++k) counts[k] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(number[i]);
        // A flat label would divide 0 by 0; with span 1 its values all fall into bin 0.
        const double span = high[k] > low[k] ? high[k] - low[k] : 1.0;
        // With low 10 and high 20, the value 15 gives 0.5 * 256, bin 128, while 20 gives 256, one
        // past the end, which the cap brings to 255.
        auto bin = static_cast<std::int64_t>((values[i] - low[k]) / span * 256);
        if (bin > 255) bin = 255;
        ++counts[256 * k + static_cast<std::size_t>(bin)];
    }
    return true;
}

}  // namespace rims
