// Runs that keep their working memory in a `CmmWorkspace`: whatever the
// kept arrays hold when a run starts, it gives exactly what a run with
// arrays of its own gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "fastmm.hpp"
#include "fastmm_stages.hpp"
#include "support.hpp"

namespace {

using testing_support::cell_frame;
using testing_support::default_config;
using testing_support::Frame;

// Everything a run shows: labels, report and the posteriors of every
// iteration, compared bit for bit.
struct Outcome {
    std::vector<std::uint8_t> labels;
    std::vector<double> posteriors;  // every iteration's, one after another
    CmmReport report{};
};

void record(int, double *Z, int planes, int rows, int cols, void *user) {
    auto *posteriors = static_cast<std::vector<double> *>(user);
    if (Z) posteriors->insert(posteriors->end(), Z, Z + std::size_t(planes) * rows * cols);
}

// One way of running a frame.
struct Case {
    const char *name;
    signed char max_iterations;
    bool watched;  // a callback that reads the posteriors (the E-step then gathers no sums)
    bool started;  // from a given start
    unsigned threads = 1;
};

Outcome run(const Frame &f, const Case &c, CmmWorkspace *workspace) {
    Outcome o;
    o.labels.assign(f.im.size(), 0xAB);
    const CmmStart start{{10, 300, 9000, 14000, 40000}, {4e5, 1e6, 4e6, 4e6, 9e6}, {0.6, 0.3, 0.1}};
    CmmControl control{nullptr, nullptr, nullptr};
    control.threads = c.threads;
    cmm_run(f.im.data(), o.labels.data(), f.rows, f.cols, f.nuclei,
            default_config(c.max_iterations), c.watched ? record : nullptr, &o.posteriors,
            c.started ? &start : nullptr, &control, &o.report, workspace);
    return o;
}

void expect_same(const Outcome &kept, const Outcome &fresh, const char *what) {
    EXPECT_EQ(kept.labels, fresh.labels) << what;
    ASSERT_EQ(kept.posteriors.size(), fresh.posteriors.size()) << what;
    // Unwatched runs record none, and memcmp may not be handed no memory.
    if (!kept.posteriors.empty())
        EXPECT_EQ(0, std::memcmp(kept.posteriors.data(), fresh.posteriors.data(),
                                 kept.posteriors.size() * sizeof(double)))
            << what;
    EXPECT_EQ(kept.report.iterations, fresh.report.iterations) << what;
    EXPECT_EQ(kept.report.stop, fresh.report.stop) << what;
    EXPECT_EQ(kept.report.nan_pixels, fresh.report.nan_pixels) << what;
    EXPECT_EQ(
        0, std::memcmp(&kept.report.log_likelihood, &fresh.report.log_likelihood, sizeof(double)))
        << what;
    EXPECT_EQ(0, std::memcmp(&kept.report.interaction_strength, &fresh.report.interaction_strength,
                             sizeof(double)))
        << what;
}

// Every kept value, to its capacity, set to `value`.
void fill_kept(CmmWorkspace &workspace, double value) {
    for (fastmm::Plane &plane : workspace.arrays().planes)
        std::fill(plane.data(), plane.data() + plane.capacity(), value);
}

class Workspace : public ::testing::TestWithParam<fastmm::KernelPath> {
protected:
    void SetUp() override {
        if (!fastmm::kernel_path_available(GetParam())) GTEST_SKIP() << "path not available";
        fastmm::set_kernel_path(GetParam());
    }
    void TearDown() override { fastmm::set_kernel_path(fastmm::KernelPath::automatic); }
};

// Frames of two sizes and odd widths, one after the other in both orders,
// with the kept arrays holding the last frame's values, NaNs or huge
// numbers when each run starts.
TEST_P(Workspace, RunsGiveWhatFreshRunsGive) {
    const std::vector<Frame> frames = {cell_frame(150, 220, 1), cell_frame(97, 131, 2),
                                       cell_frame(150, 220, 3)};
    const Case cases[] = {
        {"plain", 100, false, false},
        {"watched", 100, true, false},
        {"given start", 100, false, true},
        {"one iteration", 1, true, false},
        {"no iteration", 0, false, false},
        {"three threads", 100, false, false, 3},
        {"three threads, watched", 100, true, false, 3},
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double fills[] = {nan, 1e300, -0.0};
    for (const Case &c : cases) {
        std::vector<Outcome> fresh;
        for (const Frame &f : frames) fresh.push_back(run(f, c, nullptr));
        CmmWorkspace workspace;
        const int order[] = {0, 1, 2, 1, 0, 2, 0};
        for (unsigned step = 0; step < sizeof order / sizeof *order; ++step) {
            const int i = order[step];
            // The first steps start from what the last frame left, the later
            // ones from a fill as well.
            if (step >= 3) fill_kept(workspace, fills[step % 3]);
            expect_same(run(frames[i], c, &workspace), fresh[i], c.name);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Workspace,
                         ::testing::Values(fastmm::KernelPath::baseline, fastmm::KernelPath::avx2,
                                           fastmm::KernelPath::avx512));

// A workspace grows to its largest frame and keeps that for smaller ones;
// a run that ends by an exception leaves it as usable as any other.
TEST(WorkspaceMemory, GrowsKeepsAndSurvivesFailedRuns) {
    const Frame small = cell_frame(40, 50), large = cell_frame(120, 90);
    CmmWorkspace workspace;
    EXPECT_EQ(workspace.bytes(), 0u);
    const Case plain{"plain", 100, false, false};
    run(small, plain, &workspace);
    const std::size_t after_small = workspace.bytes();
    EXPECT_GT(after_small, 0u);
    EXPECT_LE(after_small, cmm_working_bytes(small.rows, small.cols));
    run(large, plain, &workspace);
    const std::size_t after_large = workspace.bytes();
    EXPECT_GT(after_large, after_small);
    EXPECT_LE(after_large, cmm_working_bytes(large.rows, large.cols));
    expect_same(run(small, plain, &workspace), run(small, plain, nullptr), "smaller again");
    EXPECT_EQ(workspace.bytes(), after_large);

    // A callback that throws, then a stop from the control.
    std::vector<std::uint8_t> out(large.im.size(), 0xAB);
    const auto throwing = [](int iter, double *, int, int, int, void *) {
        if (iter == 2) throw std::runtime_error("stop");
    };
    EXPECT_THROW(
        cmm_run(large.im.data(), out.data(), large.rows, large.cols, large.nuclei, default_config(),
                throwing, nullptr, nullptr, nullptr, nullptr, &workspace),
        std::runtime_error);
    const CmmControl now{nullptr, [](void *) { return true; }, nullptr};
    EXPECT_THROW(cmm_run(large.im.data(), out.data(), large.rows, large.cols, large.nuclei,
                         default_config(), nullptr, nullptr, nullptr, &now, nullptr, &workspace),
                 CmmCancelled);
    for (auto l : out) ASSERT_EQ(l, 0xAB);
    EXPECT_EQ(workspace.bytes(), after_large);
    expect_same(run(large, plain, &workspace), run(large, plain, nullptr), "after failures");

    workspace.release();
    EXPECT_EQ(workspace.bytes(), 0u);
    expect_same(run(small, plain, &workspace), run(small, plain, nullptr), "released");
}

}  // namespace
