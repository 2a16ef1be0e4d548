// Exact Euclidean distances on a grid, and how far a patch's cytoplasm
// reaches beyond its nuclei. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace distance {

// The squared Euclidean distance of every pixel of a rows x cols grid
// (row-major) to the nearest pixel where `is_zero` is not 0; 0 there. The
// values are exact integers. Without any such pixel every value is
// (rows + cols)^2 or more.
std::vector<std::int64_t> squared_to_zeros(const std::uint8_t *is_zero, std::size_t rows,
                                           std::size_t cols);

// One patch's box: rows [top, bottom) and columns [left, right) of the
// arrays given to `reach`.
struct Box {
    std::size_t top, bottom, left, right;
};

// The two distances that say how far the patch `number` of `numbers`
// reaches beyond its core (its pixels where `nucleus` is not 0), both within
// `box` alone: the largest distance of a pixel of the patch from the core,
// and the largest distance of a core pixel from the pixels that are not
// core. `numbers` and `nucleus` are row-major with `stride` elements a row.
struct Reach {
    double beyond, inner;
};
Reach reach(const std::int32_t *numbers, const std::uint8_t *nucleus, std::size_t stride,
            const Box &box, std::int32_t number);

}  // namespace distance
