// The table behind fmath's single-precision exponential.
#include "fmath.hpp"

#include <cmath>

namespace fmath::detail {

namespace {

Tables build_tables() noexcept {
    Tables r;
    for (int i = 0; i < (1 << exp_bits); ++i)
        r.expVar[i] = static_cast<float>(std::exp2(i / double(1 << exp_bits)));
    return r;
}

}  // namespace

const Tables tables = build_tables();

}  // namespace fmath::detail
