// Runs the tests of a suite once on every kernel path the processor has.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fastmm_stages.hpp"

namespace testing_support {

inline std::vector<fastmm::KernelPath> available_paths() {
    std::vector<fastmm::KernelPath> paths;
    for (fastmm::KernelPath p :
         {fastmm::KernelPath::baseline, fastmm::KernelPath::avx2, fastmm::KernelPath::avx512})
        if (fastmm::kernel_path_available(p)) paths.push_back(p);
    return paths;
}

inline std::string path_name(const ::testing::TestParamInfo<fastmm::KernelPath> &info) {
    switch (info.param) {
        case fastmm::KernelPath::avx2:
            return "avx2";
        case fastmm::KernelPath::avx512:
            return "avx512";
        default:
            return "baseline";
    }
}

// Sets the path of the test's parameter for the test, and restores the one
// that was active afterwards.
class OnEveryPath : public ::testing::TestWithParam<fastmm::KernelPath> {
protected:
    void SetUp() override {
        initial_ = fastmm::active_kernel_path();
        fastmm::set_kernel_path(GetParam());
        ASSERT_EQ(fastmm::active_kernel_path(), GetParam());
    }
    void TearDown() override { fastmm::set_kernel_path(initial_); }

private:
    fastmm::KernelPath initial_ = fastmm::KernelPath::automatic;
};

}  // namespace testing_support

// A suite whose tests (TEST_P) run on every available kernel path.
#define ON_EVERY_KERNEL_PATH(Suite)                                                   \
    class Suite : public testing_support::OnEveryPath {};                             \
    INSTANTIATE_TEST_SUITE_P(Paths, Suite,                                            \
                             ::testing::ValuesIn(testing_support::available_paths()), \
                             testing_support::path_name)
