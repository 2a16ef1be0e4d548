// The flood of seeds over a mask, lowest elevation first: the watershed that
// cuts touching nuclei and shares cytoplasm between cells. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flood {

enum class Neighbours { four, eight };

// Grows the seeds of `labels` (rows x cols, row-major: 0 for none, else the
// seed's number) over the pixels where `mask` is not 0, in place. Seeds
// outside the mask are cleared first.
//
// Pixels wait in one priority queue, lowest level first and, of equal
// levels, the one queued first; a pixel takes the label of the pixel that
// queued it, when it is queued, and waits at its elevation or at the level
// of that pixel, whichever is higher. The seeds are queued in row-major order
// all at once, as equals in time, so ties among equal seeds go by the
// queue's binary-heap layout: this is the order scikit-image's watershed
// keeps, which the objects were tuned with and must not change.
void grow(const double *elevation, const std::uint8_t *mask, std::int32_t *labels, std::size_t rows,
          std::size_t cols, Neighbours neighbours);

}  // namespace flood
