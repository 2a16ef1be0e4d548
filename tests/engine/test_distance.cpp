// Exact squared distances to the nearest zero, against counting them all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "distance.hpp"

namespace {

// The slow reference: for each pixel it tries every zero and keeps the smallest squared distance,
// at a cost of (rows * cols) squared. A nonzero byte in `zero` marks a zero; without any, the
// results stay at -1.
std::vector<std::int64_t> by_every_pair(const std::vector<std::uint8_t> &zero, std::size_t rows,
                                        std::size_t cols) {
    std::vector<std::int64_t> out(rows * cols, -1);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            for (std::size_t i = 0; i < rows; ++i)
                for (std::size_t j = 0; j < cols; ++j) {
                    if (!zero[i * cols + j]) continue;
                    // Converted to signed before subtracting, as 0 - 1 in size_t would wrap.
                    const auto dr = static_cast<std::int64_t>(r) - static_cast<std::int64_t>(i);
                    const auto dc = static_cast<std::int64_t>(c) - static_cast<std::int64_t>(j);
                    const std::int64_t d = dr * dr + dc * dc;
                    std::int64_t &o = out[r * cols + c];
                    // A negative value means nothing found yet, so the first distance is taken as
                    // it is.
                    o = o < 0 || d < o ? d : o;
                }
    return out;
}

struct Grid {
    std::size_t rows, cols;
    double zeros;  // share of the pixels that are zeros
};

class SquaredDistances : public ::testing::TestWithParam<Grid> {};

TEST_P(SquaredDistances, EqualThoseOfEveryPair) {
    const Grid g = GetParam();
    // Seeded from the grid's size, so a failing grid repeats.
    std::mt19937 random(static_cast<unsigned>(g.rows * 131 + g.cols));
    std::bernoulli_distribution is_zero(g.zeros);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::uint8_t> zero(g.rows * g.cols);
        for (auto &z : zero) z = is_zero(random);
        // Forces at least one zero, because the reference's -1 is not what the function gives
        // without any. At a share of 0.02 a 9 x 13 grid would otherwise often have none.
        zero[random() % zero.size()] = 1;
        EXPECT_EQ(distance::squared_to_zeros(zero.data(), g.rows, g.cols),
                  by_every_pair(zero, g.rows, g.cols));
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, SquaredDistances,
                         ::testing::Values(Grid{1, 17, 0.1}, Grid{17, 1, 0.1}, Grid{9, 13, 0.02},
                                           Grid{23, 19, 0.05}, Grid{16, 16, 0.5},
                                           Grid{31, 7, 0.9}));

// In a 3 x 4 grid the farthest two pixels are 2 * 2 + 3 * 3 = 13 apart, well below the bound of (3
// + 4) squared.
TEST(SquaredDistances, WithoutZerosAreFartherThanAnyPixel) {
    const std::vector<std::uint8_t> zero(12, 0);
    for (std::int64_t d : distance::squared_to_zeros(zero.data(), 3, 4)) EXPECT_GE(d, 49);
}

TEST(Reach, MeasuresThePatchWithinItsBox) {
    // A 1 x 5 core inside a 3 x 9 patch, in a box one wider on every side;
    // another patch's pixels in the box are neither patch nor core.
    const std::size_t rows = 5, cols = 11;
    std::vector<std::int32_t> numbers(rows * cols, 0);
    std::vector<std::uint8_t> nucleus(rows * cols, 0);
    for (std::size_t r = 1; r < 4; ++r)
        for (std::size_t c = 1; c < 10; ++c) numbers[r * cols + c] = 7;
    for (std::size_t c = 3; c < 8; ++c) nucleus[2 * cols + c] = 1;
    numbers[0] = 3;
    nucleus[0] = 1;
    const distance::Reach reach =
        distance::reach(numbers.data(), nucleus.data(), cols, distance::Box{0, 5, 0, 11}, 7);
    EXPECT_DOUBLE_EQ(reach.beyond, std::sqrt(5.0));  // (1, 1) from (2, 3)
    // The core is one row high, so its pixels touch the patch above and below: (2, 5) is 1 from
    // (1, 5).
    EXPECT_DOUBLE_EQ(reach.inner, 1.0);
}

}  // namespace
