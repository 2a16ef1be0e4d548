// The grey reconstruction by dilation: values spread under the mask, corner
// to corner too, and no higher than the mask lets them.
#include <gtest/gtest.h>

#include <vector>

#include "reconstruct.hpp"

namespace {

TEST(Reconstruct, RisesUnderTheMaskAlongEightNeighbours) {
    // A seed of 5 in the top left corner; the mask lets it through a corner
    // to the bottom right, lowered to 3 on the way, and not into the 0s.
    std::vector<double> level = {5, 0, 0,  //
                                 0, 0, 0,  //
                                 0, 0, 0};
    const std::vector<double> mask = {5, 0, 0,  //
                                      0, 3, 0,  //
                                      0, 0, 9};
    reconstruct::dilate(level.data(), mask.data(), 3, 3);
    EXPECT_EQ(level, (std::vector<double>{5, 0, 0, 0, 3, 0, 0, 0, 3}));
}

TEST(Reconstruct, ReachesBackAgainstTheRasterOrder) {
    // A winding path from the bottom right, which neither raster pass alone
    // crosses.
    std::vector<double> level(12, 0.0);
    level[11] = 7;
    const std::vector<double> mask = {8, 8, 8, 8,  //
                                      0, 0, 0, 8,  //
                                      8, 8, 8, 8};
    reconstruct::dilate(level.data(), mask.data(), 3, 4);
    EXPECT_EQ(level, (std::vector<double>{7, 7, 7, 7, 0, 0, 0, 7, 7, 7, 7, 7}));
}

}  // namespace
