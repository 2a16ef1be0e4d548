// Connected regions of a mask: their numbering and their holes, the steps
// the objects take on every frame several times. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace regions {

enum class Neighbours { four, eight };

// Numbers the connected regions of the pixels where `mask` (rows x cols,
// row-major) is not 0 from 1 to n in the order of their first pixels, the
// rest 0, into `labels`; returns n. This is the numbering of
// scipy.ndimage.label, which the objects' numbers follow.
std::int32_t label(const std::uint8_t *mask, std::int32_t *labels, std::size_t rows,
                   std::size_t cols, Neighbours neighbours);

// Sets `filled` to `mask` with its holes filled: the pixels outside the mask
// that no path of side neighbours outside it joins to the frame's edge.
void fill_holes(const std::uint8_t *mask, std::uint8_t *filled, std::size_t rows, std::size_t cols);

// The bounding box of each number 1 to n of `labels` (rows x cols,
// row-major), as first row, last row + 1, first column, last column + 1, 4
// values a number into `boxes` (n of them, all -1 for a number without
// pixels); numbers outside 1 to n are passed by.
void boxes(const std::int32_t *labels, std::size_t rows, std::size_t cols, std::int64_t *boxes,
           std::size_t n);

// `out[i] = table[numbers[i]]` for the `size` numbers given; false, with
// nothing written, if a number lies outside 0 to `entries` - 1.
bool renumber(const std::int32_t *numbers, std::size_t size, const std::int32_t *table,
              std::size_t entries, std::int32_t *out);

}  // namespace regions
