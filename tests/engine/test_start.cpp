// Runs of `cmm_run` from given starting estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fastmm.hpp"
#include "support.hpp"

namespace {

using testing_support::cell_frame;
using testing_support::default_config;
using testing_support::Frame;

struct StartRun {
    std::vector<std::uint8_t> labels;
    std::vector<std::vector<double>> posteriors;  // per iteration
    CmmReport report{};
};

void record(int, double *Z, int planes, int rows, int cols, void *user) {
    auto *posteriors = static_cast<std::vector<std::vector<double>> *>(user);
    posteriors->emplace_back(Z, Z + std::size_t(planes) * rows * cols);
}

StartRun run_from(const Frame &f, const CmmConfig &config, const CmmStart *start, int nuc_num) {
    StartRun r;
    r.labels.assign(f.im.size(), 0xAB);
    cmm_run(f.im.data(), r.labels.data(), f.rows, f.cols, nuc_num, config, record, &r.posteriors,
            start, nullptr, &r.report);
    return r;
}

// The built-in start written out as a given one.
CmmStart built_in(const Frame &f, const CmmConfig &config) {
    const fastmm::Areas a =
        fastmm::starting_fractions(f.nuclei, config.m_nuc_size, config.m_cell_size, f.im.size());
    const double v = config.var;
    return CmmStart{
        {0, 500, 17500, 22500, 50000}, {v, v, v, v, v}, {a.background, a.cytoplasm, a.nucleus}};
}

// `f` with its classes moved to the grey levels `level`, with noise of
// standard deviation `sd` (deterministic).
Frame remapped(Frame f, const double (&level)[3], double sd) {
    std::uint32_t state = 77u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / double(1u << 24);
    };
    for (std::size_t p = 0; p < f.im.size(); ++p) {
        const double noise = (next() + next() + next() - 1.5) * 2.0 * sd;
        f.im[p] = static_cast<std::uint16_t>(std::lround(level[f.truth[p]] + noise));
    }
    return f;
}

double accuracy(const std::vector<std::uint8_t> &labels, const std::vector<std::uint8_t> &truth) {
    std::size_t same = 0;
    for (std::size_t p = 0; p < labels.size(); ++p) same += labels[p] == truth[p];
    return double(same) / double(labels.size());
}

void expect_same_run(const StartRun &a, const StartRun &b) {
    EXPECT_EQ(a.labels, b.labels);
    // Bit for bit in every iteration, NaNs included.
    ASSERT_EQ(a.posteriors.size(), b.posteriors.size());
    for (std::size_t n = 0; n < a.posteriors.size(); ++n) {
        ASSERT_EQ(a.posteriors[n].size(), b.posteriors[n].size());
        EXPECT_EQ(std::memcmp(a.posteriors[n].data(), b.posteriors[n].data(),
                              a.posteriors[n].size() * sizeof(double)),
                  0)
            << "iteration " << n;
    }
    EXPECT_EQ(a.report.iterations, b.report.iterations);
    EXPECT_EQ(a.report.stop, b.report.stop);
    EXPECT_EQ(a.report.nan_pixels, b.report.nan_pixels);
    // Equal bits, NaN included.
    EXPECT_EQ(std::memcmp(&a.report.log_likelihood, &b.report.log_likelihood, sizeof(double)), 0);
    EXPECT_EQ(a.report.interaction_strength, b.report.interaction_strength);
}

TEST(GivenStart, TheBuiltInOneWrittenOutGivesTheSameRun) {
    const Frame f = cell_frame(100, 120);
    CmmConfig few = default_config(4);
    CmmConfig small_scale = default_config();
    small_scale.var = 1e4;
    CmmConfig breakdown = default_config();
    breakdown.var = 1.0;
    // Default shares (few nuclei counted), counted shares, and a fit that
    // breaks down.
    for (const CmmConfig &config : {default_config(), few, small_scale, breakdown}) {
        for (int nuclei : {f.nuclei, 1, 40}) {
            Frame counted = f;
            counted.nuclei = nuclei;
            const CmmStart start = built_in(counted, config);
            const StartRun plain = run_from(counted, config, nullptr, nuclei);
            // The count is not read when a start is given.
            const StartRun given = run_from(counted, config, &start, -12345);
            expect_same_run(plain, given);
            EXPECT_GT(plain.report.iterations, 0);
        }
    }
}

TEST(GivenStart, IsUsedAndMendsAFrameTheBuiltInStartFails) {
    // A bright background, with the nucleus well above the cytoplasm: the
    // built-in start puts the background at the dark end of the range,
    // where there are no pixels.
    const double level[3] = {1000.0, 1200.0, 3000.0};
    const Frame f = remapped(cell_frame(144, 144), level, 25.0);
    const CmmConfig config = default_config();
    const StartRun fixed = run_from(f, config, nullptr, f.nuclei);

    // A start near each class's grey level, on the normalised scale.
    double im_max = 0;
    for (auto v : f.im) im_max = std::fmax(im_max, v);
    const double n = 65536.0 / im_max, sd2 = 25.0 * 25.0 * n * n;
    const CmmStart start{{(level[0] - 10) * n, (level[0] + 10) * n, (level[1] - 10) * n,
                          (level[1] + 10) * n, level[2] * n},
                         {2 * sd2, 2 * sd2, 2 * sd2, 2 * sd2, 2 * sd2},
                         {0.6, 0.3, 0.1}};
    const StartRun given = run_from(f, config, &start, f.nuclei);

    EXPECT_LT(accuracy(fixed.labels, f.truth), 0.8);
    EXPECT_GT(accuracy(given.labels, f.truth), 0.95);
    EXPECT_EQ(given.report.stop, CmmStop::converged);
    ASSERT_FALSE(given.posteriors.empty());
    // The first posteriors already come from the given start.
    EXPECT_NE(given.posteriors.front(), fixed.posteriors.front());
}

TEST(GivenStart, ConstantFramesStayConstant) {
    std::vector<std::uint16_t> im(64, 7);
    std::vector<std::uint8_t> out(64, 0xAB);
    const CmmStart start{{0, 1, 2, 3, 4}, {1e3, 1e3, 1e3, 1e3, 1e3}, {0.5, 0.3, 0.2}};
    CmmReport report{};
    cmm_run(im.data(), out.data(), 8, 8, 0, default_config(), nullptr, nullptr, &start, nullptr,
            &report);
    EXPECT_EQ(report.stop, CmmStop::constant);
    EXPECT_EQ(out, std::vector<std::uint8_t>(64, 0));
}

}  // namespace
