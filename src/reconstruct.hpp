// The grey reconstruction by dilation under a mask, 8-connected: what the
// shape cut of touching nuclei lowers its distance maps with. No Python here.
#pragma once

#include <cstddef>

namespace reconstruct {

// Raises `level` (rows x cols, row-major, at most `mask` everywhere) in place
// to its reconstruction under `mask`: each pixel takes the highest value
// among itself and its eight neighbours, never above `mask`, until nothing
// rises. Only values given are picked, so the result is exact.
void dilate(double *level, const double *mask, std::size_t rows, std::size_t cols);

}  // namespace reconstruct
