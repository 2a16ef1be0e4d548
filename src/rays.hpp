// The highest light along rays out from many centres: what the search for
// nuclei darker than their cytoplasm reads around each dark point. No
// Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rays {

// For each of `n` centres (`centre_rows`, `centre_columns`) and each of
// `rays` rays of `steps` steps (offsets `step_rows`, `step_columns`, rays x
// steps, row-major), the largest `grey` (rows x cols, row-major) over the
// steps the ray takes before it first meets a pixel outside `inside` or
// the frame, counting only the steps where `counted` is not 0; -infinity
// where there are none. Into `top` (n x rays). False, with nothing written,
// if a centre lies outside the frame.
bool tops(const std::uint8_t *inside, const float *grey, std::size_t rows, std::size_t cols,
          const std::int64_t *centre_rows, const std::int64_t *centre_columns, std::size_t n,
          const std::int64_t *step_rows, const std::int64_t *step_columns,
          const std::uint8_t *counted, std::size_t rays, std::size_t steps, float *top);

}  // namespace rays
