// The objects' flood: lowest level first, ties by the queue, the mask kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flood.hpp"

namespace {

using flood::Neighbours;

TEST(Flood, SeedsShareAPlateauHalfWay) {
    // One row of six equal pixels, a seed at each end: each takes its half.
    const std::vector<double> elevation(6, 1.0);
    const std::vector<std::uint8_t> mask(6, 1);
    std::vector<std::int32_t> labels = {1, 0, 0, 0, 0, 2};
    flood::grow(elevation.data(), mask.data(), labels.data(), 1, 6, Neighbours::four);
    EXPECT_EQ(labels, (std::vector<std::int32_t>{1, 1, 1, 2, 2, 2}));
}

TEST(Flood, WaterStandsAsHighAsWhereItCameFrom) {
    // The seed of 2 sits on a ridge: the low pixel beside seed 1's is still
    // reached by seed 1, but the pixel past it waits at 1's level and seed 2,
    // queued as early, takes it (the seeds' tie goes by the heap).
    const std::vector<double> elevation = {1, 1, 0, 1};
    const std::vector<std::uint8_t> mask(4, 1);
    std::vector<std::int32_t> labels = {1, 2, 0, 0};
    flood::grow(elevation.data(), mask.data(), labels.data(), 2, 2, Neighbours::four);
    EXPECT_EQ(labels, (std::vector<std::int32_t>{1, 2, 1, 2}));
}

TEST(Flood, KeepsToTheMaskAndItsNeighbours) {
    // A seed outside the mask is dropped; a pixel joined by a corner alone is
    // reached with eight neighbours only.
    const std::vector<double> elevation(9, 0.0);
    const std::vector<std::uint8_t> mask = {1, 0, 0,  //
                                            0, 1, 0,  //
                                            0, 0, 0};
    for (Neighbours n : {Neighbours::four, Neighbours::eight}) {
        std::vector<std::int32_t> labels = {3, 0, 0, 0, 0, 0, 0, 0, 4};
        flood::grow(elevation.data(), mask.data(), labels.data(), 3, 3, n);
        const std::int32_t corner = n == Neighbours::eight ? 3 : 0;
        EXPECT_EQ(labels, (std::vector<std::int32_t>{3, 0, 0, 0, corner, 0, 0, 0, 0}));
    }
}

TEST(Flood, EmptyFrameIsLeftAlone) {
    flood::grow(nullptr, nullptr, nullptr, 0, 5, Neighbours::eight);
}

}  // namespace
