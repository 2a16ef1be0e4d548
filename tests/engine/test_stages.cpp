// The stages of one outer iteration, each on a small model whose expected
// values can be worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fastmm_stages.hpp"
#include "fmath.hpp"
#include "kernels.hpp"
#include "paths.hpp"
#include "support.hpp"

namespace {

using fastmm::Model;

ON_EVERY_KERNEL_PATH(EStep);
ON_EVERY_KERNEL_PATH(WindowAverage);
ON_EVERY_KERNEL_PATH(Reestimation);
ON_EVERY_KERNEL_PATH(InteractionFit);
ON_EVERY_KERNEL_PATH(LogLikelihood);

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Density of sub-distribution plane j at pixel p, as the model holds it: the
// plane's constant factor times the power of a single-precision inverse base,
// held as its square root for 100 degrees of freedom.
double density(const Model &mdl, unsigned j, std::size_t p) {
    const double r = mdl.bases()[j * mdl.N + p];
    return mdl.density_scale[j] * (mdl.density_cauchy[j] ? r : std::pow(r, 101.0));
}

struct FractionCase {
    int nuc_num, nuc_size, cell_size;
    std::size_t N;
    double background, cytoplasm, nucleus;
};

TEST(StartingFractions, Table) {
    const FractionCase cases[] = {
        {1, 10, 30, 100, 1.0 - 0.4, 0.3, 0.1},    // nucleus exactly 0.1 is kept
        {1, 40, 60, 100, 0.1, 0.9 - 0.4, 0.4},    // f = 1 > 0.9: background floor
        {1, 5, 95, 100, 0.7, 0.2, 0.1},           // floor, then nucleus below 0.1
        {1, 95, 0, 100, 0.7, 0.2, 0.1},           // cytoplasm would be negative: defaults
        {1, 90, 5, 100, 0.7, 0.2, 0.1},           // cytoplasm would be exactly 0: defaults
        {1, 89, 10, 100, 0.1, 0.9 - 0.89, 0.89},  // a little cytoplasm is kept as it is
        {0, 210, 1900, 100, 0.7, 0.2, 0.1},       // no nuclei
        {0, 210, 1900, 1 << 20, 0.7, 0.2, 0.1},
        {9, 10, 0, 100, 1.0 - 0.9, 0.0, 0.9},  // f = 0.9 exactly is not above 0.9
        {3, 0, 1900, 10000, 0.7, 0.2, 0.1},    // nucleus size 0
    };
    for (const auto &c : cases) {
        const auto a = fastmm::starting_fractions(c.nuc_num, c.nuc_size, c.cell_size, c.N);
        SCOPED_TRACE(::testing::Message() << c.nuc_num << " " << c.nuc_size << " " << c.cell_size);
        EXPECT_DOUBLE_EQ(a.background, c.background);
        EXPECT_DOUBLE_EQ(a.cytoplasm, c.cytoplasm);
        EXPECT_DOUBLE_EQ(a.nucleus, c.nucleus);
    }
}

struct RoundingCase {
    std::uint16_t im_max, value;
    double expected;
};

TEST(Normalisation, RoundsHalfAwayAndMapsTheMaximumTo65536) {
    const RoundingCase cases[] = {
        {3, 0, 0},     {3, 1, 21845}, {3, 2, 43691},     {3, 3, 65536},
        {200, 1, 328}, {200, 2, 655}, {200, 200, 65536}, {65535, 65535, 65536},
        {65535, 1, 1}, {1, 1, 65536}, {0, 0, 0},  // an all-zero image keeps factor 65536 and stays
                                                  // 0
    };
    for (const auto &c : cases)
        EXPECT_EQ(fastmm::normalised(c.value, fastmm::normalisation_factor(c.im_max)), c.expected)
            << c.im_max << " " << c.value;
    EXPECT_EQ(fastmm::normalisation_factor(0), 65536.0);
}

TEST(InitialMixing, PlanesAreConstantAndSumToOne) {
    const auto f = testing_support::cell_frame(50, 60);
    const auto mdl = testing_support::setup_model(f, testing_support::default_config());
    for (std::size_t p = 0; p < mdl.N; ++p) {
        for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(mdl.MP[k * mdl.N + p], mdl.MP[k * mdl.N]);
        EXPECT_NEAR(mdl.MP[p] + mdl.MP[mdl.N + p] + mdl.MP[2 * mdl.N + p], 1.0, 1e-15);
    }
    EXPECT_EQ(mdl.E[2][0], 1.0);
    EXPECT_EQ(mdl.S[2][1], 0.0);
    EXPECT_EQ(mdl.B, 12.0);
    EXPECT_EQ(mdl.Bold, 0.0);
}

// A model of the pixels `px`, read with a normalisation factor of 1 (each
// normalised value is the pixel's), with the starting parameters, before
// its first E-step. The model reads `px`, which must outlive it.
Model values_model(const std::vector<std::uint16_t> &px, double var = 1e8) {
    Model mdl(1, static_cast<std::uint32_t>(px.size()));
    fastmm::set_initial_parameters(mdl, var);
    fastmm::set_image(mdl, px.data(), 1.0);
    fastmm::set_initial_mixing(mdl, {0.7, 0.2, 0.1});
    return mdl;
}

TEST_P(EStep, CauchyDensityAndScaleWeights) {
    std::vector<std::uint16_t> px{0, 10, 500, 65535};
    Model mdl = values_model(px);
    mdl.S[0][0] = 100.0;  // mu = 0, nu = 1: Cauchy with scale 10
    fastmm::estep(mdl, nullptr);
    const double peak = 1.0 / (10.0 * kPi);
    EXPECT_NEAR(density(mdl, 0, 0) / peak, 1.0, 4e-6);
    EXPECT_NEAR(density(mdl, 0, 1) / peak, 0.5, 2e-6);
    // nu = 100: the normalising constant times the scale is about 0.40.
    px[0] = 17500;
    fastmm::estep(mdl, nullptr);
    const double c3 = std::tgamma(50.5) / (std::tgamma(50.0) * 10.0 * std::sqrt(kPi));
    EXPECT_NEAR(density(mdl, 2, 0) * 1e4 / c3, 1.0, 3e-6);
    // Away from the location, 4.8 scales out: the density of a Student's t
    // with 100 degrees of freedom.
    const double t = (65535.0 - 17500.0) * (65535.0 - 17500.0) / (100 * 1e8);
    EXPECT_NEAR(density(mdl, 2, 3) / (c3 / 1e4 * std::pow(1 + t, -50.5)), 1.0, 4e-6);
}

TEST_P(EStep, PosteriorsAndResponsibilitiesAreNormalised) {
    const auto f = testing_support::cell_frame(40, 45);
    auto mdl = testing_support::setup_model(f, testing_support::default_config());
    fastmm::Sums fused;
    fastmm::estep(mdl, &fused);
    const std::size_t N = mdl.N;
    for (std::size_t p = 0; p < N; ++p)
        EXPECT_NEAR(mdl.Z[p] + mdl.Z[N + p] + mdl.Z[2 * N + p], 1.0, 1e-14);
    // The sums gathered during the E-step equal a separate pass over it.
    fastmm::Sums separate;
    fastmm::accumulate(mdl, separate);
    for (unsigned k = 0; k < 3; ++k) {
        EXPECT_EQ(fused.Q[k], separate.Q[k]);
        for (unsigned m = 0; m < 2; ++m) {
            EXPECT_EQ(fused.P[k][m], separate.P[k][m]);
            EXPECT_EQ(fused.W[k][m], separate.W[k][m]);
            EXPECT_EQ(fused.X1[k][m], separate.X1[k][m]);
            EXPECT_EQ(fused.X2[k][m], separate.X2[k][m]);
        }
    }
    // Each component's weights share its posterior mass: P over Q sums to 1.
    EXPECT_NEAR((fused.P[0][0] + fused.P[0][1]) / fused.Q[0], 1.0, 1e-14);
    EXPECT_NEAR((fused.P[1][0] + fused.P[1][1]) / fused.Q[1], 1.0, 1e-14);
    EXPECT_EQ(fused.P[2][0], fused.Q[2]);
}

TEST_P(EStep, CoincidentSubDistributionsShareEqually) {
    const std::vector<std::uint16_t> px{100, 20000};
    Model mdl = values_model(px);
    mdl.U[1][1] = mdl.U[1][0];
    fastmm::Sums sums;
    fastmm::estep(mdl, &sums);
    // Each pixel's cytoplasm responsibility is split in half.
    EXPECT_DOUBLE_EQ(sums.P[1][0], sums.P[1][1]);
    fastmm::reestimate(mdl, sums);
    EXPECT_DOUBLE_EQ(mdl.E[1][0], 0.5);
    EXPECT_DOUBLE_EQ(mdl.E[1][1], 0.5);
    EXPECT_DOUBLE_EQ(mdl.U[1][0], mdl.U[1][1]);
}

TEST_P(EStep, UnderflowGivesNaNResponsibilitiesAndZeroPosterior) {
    // With a tiny scale the nucleus and cytoplasm densities underflow at
    // a dark pixel, while the Cauchy background does not.
    const std::vector<std::uint16_t> px{0};
    Model mdl = values_model(px, 1.0);
    fastmm::Sums sums;
    fastmm::estep(mdl, &sums);
    EXPECT_EQ(mdl.Z[1 * mdl.N], 0.0);
    EXPECT_EQ(mdl.Z[2 * mdl.N], 0.0);
    EXPECT_DOUBLE_EQ(mdl.Z[0], 1.0);
    // Their responsibilities are 0/0, which reaches the weights.
    EXPECT_TRUE(std::isnan(sums.P[1][0]));
    EXPECT_TRUE(std::isnan(sums.P[2][0]));
    fastmm::reestimate(mdl, sums);
    EXPECT_TRUE(std::isnan(mdl.E[1][0]));
    EXPECT_TRUE(std::isnan(mdl.E[2][0]));
    EXPECT_FALSE(std::isnan(mdl.E[0][0]));
}

TEST_P(EStep, SharedDivisionsMatchTheirOwnAndStepAsideOutOfRange) {
    // Densities and posteriors with the divisions shared, against each one
    // made alone; then background scales so narrow that the product of the
    // bases at a far pixel overflows, where the bases take their own
    // divisions and the background posterior stays a positive number.
    std::vector<std::uint16_t> px{0, 300, 9000, 21000, 40000, 65535};
    for (const double narrow : {0.0, 1e-250}) {
        Model mdl = values_model(px);
        if (narrow > 0.0) mdl.S[0][0] = mdl.S[0][1] = narrow;
        fastmm::Sums sums;
        fastmm::estep(mdl, &sums);
        for (std::size_t p = 0; p < px.size(); ++p) {
            double z[3], total = 0.0;
            for (unsigned k = 0; k < 3; ++k) {
                double g = 0.0;
                for (unsigned m = 0; m < fastmm::component_tdist[k]; ++m) {
                    const double nu = mdl.V[k][m], S = mdl.S[k][m], d = px[p] - mdl.U[k][m];
                    const double r = 1.0 / (1.0 + d * d / (nu * S));
                    const double f = fastmm::density_constant(nu, S) * std::pow(r, (nu + 1) / 2);
                    g += mdl.E[k][m] * f;
                    // The stored single-precision bases of the narrow scales underflow.
                    if (narrow == 0.0) EXPECT_NEAR(density(mdl, 2 * k + m, p) / f, 1.0, 4e-6) << p;
                }
                total += z[k] = mdl.MP[k * mdl.N + p] * g;
            }
            for (unsigned k = 0; k < 3; ++k)
                EXPECT_NEAR(mdl.Z[k * mdl.N + p] / (z[k] / total), 1.0, 1e-12) << p << " " << k;
        }
    }
}

TEST_P(EStep, EmptyImageWritesNothing) {
    Model mdl(0, 7);
    fastmm::set_initial_parameters(mdl, 1e8);
    EXPECT_EQ(mdl.N, 0u);
    EXPECT_TRUE(mdl.Z.empty());
    fastmm::Sums sums;
    fastmm::estep(mdl, &sums);
    EXPECT_EQ(fastmm::mixing_and_loglike(mdl), 0.0);
    fastmm::write_labels(mdl, nullptr);
}

// Window averages and mixing proportions with every posterior of component
// 1 equal to `z1` and the rest shared equally.
Model window_model(std::uint32_t rows, std::uint32_t cols, double z1) {
    Model mdl(rows, cols);
    fastmm::set_initial_parameters(mdl, 1e8);
    const std::size_t N = mdl.N;
    for (std::size_t p = 0; p < N; ++p) {
        mdl.Z[p] = mdl.Z[2 * N + p] = (1.0 - z1) / 2;
        mdl.Z[N + p] = z1;
    }
    fastmm::mixing_and_loglike(mdl);
    return mdl;
}

// Every row of `mdl` at once, for the passes over rows.
fastmm::Rows all_rows(Model &mdl) { return {0, mdl.dim1, mdl.scratch(0)}; }

TEST_P(WindowAverage, CountsOfTheCutWindowOverFortyNine) {
    Model mdl = window_model(10, 10, 1.0);
    const std::vector<double> averages = fastmm::window_averages(mdl);
    const double *A = averages.data() + mdl.N;  // component 1
    auto at = [&](std::size_t i, std::size_t j) { return A[i * 10 + j]; };
    const double w = fastmm::window_divisor;
    struct Case {
        std::size_t i, j;
        double cells;
    } cases[] = {
        {0, 0, 16}, {0, 9, 16}, {9, 0, 16}, {9, 9, 16},  // corners
        {0, 4, 28}, {5, 0, 28}, {9, 5, 28}, {4, 9, 28},  // edges, far from the ends
        {3, 3, 49}, {6, 6, 49}, {3, 6, 49},              // interior
        {1, 2, 30}, {2, 2, 36}, {0, 1, 20},
    };
    for (const auto &c : cases) EXPECT_NEAR(at(c.i, c.j), c.cells * w, 1e-14) << c.i << "," << c.j;
}

TEST_P(WindowAverage, TinyAndThinImages) {
    {
        Model mdl = window_model(1, 1, 0.6);
        const std::vector<double> A = fastmm::window_averages(mdl);
        EXPECT_NEAR(A[1], 0.6 / 49, 1e-16);
        EXPECT_NEAR(A[0], 0.2 / 49, 1e-16);
    }
    {
        Model mdl = window_model(12, 1, 1.0);  // one column: windows of up to 7 rows
        const std::vector<double> averages = fastmm::window_averages(mdl);
        const double *A = averages.data() + mdl.N;
        const double cells[12] = {4, 5, 6, 7, 7, 7, 7, 7, 7, 6, 5, 4};
        for (int i = 0; i < 12; ++i) EXPECT_NEAR(A[i], cells[i] / 49, 1e-15) << i;
    }
    {
        Model mdl = window_model(1, 9, 1.0);  // one row
        const std::vector<double> averages = fastmm::window_averages(mdl);
        const double *A = averages.data() + mdl.N;
        const double cells[9] = {4, 5, 6, 7, 7, 7, 6, 5, 4};
        for (int j = 0; j < 9; ++j) EXPECT_NEAR(A[j], cells[j] / 49, 1e-15) << j;
    }
}

TEST_P(WindowAverage, MatchesDirectSumsAfterAnEStep) {
    // Run after an E-step, which uses the same scratch memory, the window
    // averages still equal plain sums over each cut 7x7 window.
    const auto f = testing_support::cell_frame(23, 31, 5);
    auto mdl = testing_support::setup_model(f, testing_support::default_config());
    fastmm::Sums sums;
    fastmm::estep(mdl, &sums);
    fastmm::mixing_and_loglike(mdl);
    const std::vector<double> A = fastmm::window_averages(mdl);
    const long rows = 23, cols = 31;
    for (unsigned k = 0; k < 3; ++k)
        for (long i = 0; i < rows; ++i)
            for (long j = 0; j < cols; ++j) {
                double R = 0;
                for (long a = std::max(0L, i - 3); a <= std::min(rows - 1, i + 3); ++a)
                    for (long c = std::max(0L, j - 3); c <= std::min(cols - 1, j + 3); ++c)
                        R += mdl.Z[k * mdl.N + a * cols + c];
                ASSERT_NEAR(A[k * mdl.N + i * cols + j], R / 49, 1e-15)
                    << k << " " << i << " " << j;
            }
}

TEST_P(WindowAverage, MixingProportionsAreASoftmax) {
    // Equal posteriors give equal proportions everywhere, border included.
    const Model eq = window_model(9, 11, 1.0 / 3);
    for (double v : eq.MP) EXPECT_NEAR(v, 1.0 / 3, 1e-15);

    Model mdl = window_model(9, 11, 0.8);
    const std::size_t N = mdl.N;
    const std::vector<double> A = fastmm::window_averages(mdl);
    for (std::size_t p = 0; p < N; ++p) {
        EXPECT_NEAR(mdl.MP[p] + mdl.MP[N + p] + mdl.MP[2 * N + p], 1.0, 1e-15);
        const double e0 = std::exp(12.0 * A[p]), e1 = std::exp(12.0 * A[N + p]);
        const double e2 = std::exp(12.0 * A[2 * N + p]);
        EXPECT_NEAR(mdl.MP[N + p], e1 / (e0 + e1 + e2), 1e-13);
    }
    // B = 0 gives a third everywhere.
    mdl.B = 0.0;
    fastmm::mixing_and_loglike(mdl);
    for (double v : mdl.MP) EXPECT_NEAR(v, 1.0 / 3, 1e-15);
}

TEST_P(WindowAverage, ExponentialsBeyondTheFastRangeKeepTheirInfinities) {
    // Posteriors far outside [0, 1], as a callback may leave them: B A_1 is
    // past the range of the fast exponential in some rows, where e^(B A_1) is
    // infinite and the proportions 0, NaN and 0, as the plain form gives.
    Model mdl = window_model(12, 9, 0.0);
    const std::size_t N = mdl.N;
    for (std::size_t p = 0; p < N; ++p) {
        mdl.Z[p] = mdl.Z[2 * N + p] = 0.0;
        mdl.Z[N + p] = p / 9 == 5 ? 1e5 : 0.5;  // one row far out
    }
    fastmm::mixing_and_loglike(mdl);
    const std::vector<double> A = fastmm::window_averages(mdl);
    for (std::size_t p = 0; p < N; ++p) {
        const double x = mdl.B * A[N + p];
        if (x < fmath::expd_max_arg) {
            EXPECT_NEAR(mdl.MP[N + p], fmath::expd(x) / (2.0 + fmath::expd(x)), 1e-13) << p;
        } else {
            EXPECT_EQ(mdl.MP[p], 0.0) << p;
            EXPECT_TRUE(std::isnan(mdl.MP[N + p])) << p;
            EXPECT_EQ(mdl.MP[2 * N + p], 0.0) << p;
        }
    }
    // The fit's shifted form: the infinite exponential makes its sum NaN.
    std::vector<double> scratch(3 * N), out(4);
    const fastmm::Kernels &k = fastmm::kernels();
    const fastmm::Pixels all{0, N};
    k.fit_prepare(mdl, scratch.data(), all_rows(mdl), 0.0);
    EXPECT_TRUE(std::isnan(k.shifted_gradient(mdl, scratch.data(), 12.0, all)));
    k.shifted_gradient_samples(mdl, scratch.data(), 12.0, 0.5, 4, all, out.data());
    for (double v : out) EXPECT_TRUE(std::isnan(v));
}

TEST_P(Reestimation, LocationsWeightsAndTheNucleusWeight) {
    const auto f = testing_support::cell_frame(60, 80);
    auto mdl = testing_support::setup_model(f, testing_support::default_config());
    const Model before = mdl;
    fastmm::Sums sums;
    fastmm::estep(mdl, &sums);
    fastmm::reestimate(mdl, sums);
    EXPECT_EQ(mdl.E[2][0], 1.0);
    EXPECT_NEAR(mdl.E[0][0] + mdl.E[0][1], 1.0, 1e-14);
    EXPECT_NEAR(mdl.E[1][0] + mdl.E[1][1], 1.0, 1e-14);
    // Weighted means and variances, against direct sums of the model's
    // formulas: Y the share of the component's weighted density, u the
    // latent scale weight (nu + 1) / (nu + (y - U)^2 / S).
    for (unsigned k = 0; k < 3; ++k)
        for (unsigned m = 0; m < fastmm::component_tdist[k]; ++m) {
            // The density of (k, n) in full precision, from the E-step's
            // constant factor and parameters.
            const auto y = [&](std::size_t p) {
                return fastmm::normalised(mdl.image[p], mdl.factor);
            };
            auto f = [&](unsigned n, std::size_t p) {
                const double d = y(p) - before.U[k][n], nu = before.V[k][n];
                return mdl.density_scale[2 * k + n] *
                       std::pow(1 + d * d / (nu * before.S[k][n]), -(nu + 1) / 2);
            };
            auto weights = [&](std::size_t p, double &zy, double &zyu) {
                double total = 0;
                for (unsigned n = 0; n < fastmm::component_tdist[k]; ++n)
                    total += before.E[k][n] * f(n, p);
                const double Y = before.E[k][m] * f(m, p) / total;
                const double d = y(p) - before.U[k][m];
                const double u = (before.V[k][m] + 1) / (before.V[k][m] + d * d / before.S[k][m]);
                zy = mdl.Z[k * mdl.N + p] * Y;
                zyu = zy * u;
            };
            double X = 0, W = 0, P = 0;
            for (std::size_t p = 0; p < mdl.N; ++p) {
                double zy, zyu;
                weights(p, zy, zyu);
                X += zyu * y(p);
                W += zyu;
                P += zy;
            }
            const double U = X / W;
            double num = 0;
            for (std::size_t p = 0; p < mdl.N; ++p) {
                double zy, zyu;
                weights(p, zy, zyu);
                num += zyu * (y(p) - U) * (y(p) - U);
            }
            EXPECT_NEAR(mdl.U[k][m], U, 1e-10 * std::fabs(U)) << k << m;
            EXPECT_NEAR(mdl.S[k][m], num / P, 1e-9 * (num / P)) << k << m;
        }
    EXPECT_LT(mdl.U[0][0], mdl.U[1][0]);
    EXPECT_LT(mdl.U[1][1], mdl.U[2][0]);
}

TEST_P(Reestimation, SinglePixel) {
    const std::vector<std::uint16_t> px{30000};
    Model mdl = values_model(px);
    fastmm::Sums sums;
    fastmm::estep(mdl, &sums);
    fastmm::reestimate(mdl, sums);
    for (unsigned k = 0; k < 3; ++k)
        for (unsigned m = 0; m < fastmm::component_tdist[k]; ++m) {
            EXPECT_NEAR(mdl.U[k][m], 30000.0, 1e-9) << k << m;
            // Zero up to the rounding of squared distances of order 1e8.
            EXPECT_NEAR(mdl.S[k][m], 0.0, 1e-6) << k << m;
        }
    fastmm::reestimate(mdl, sums);
    for (unsigned k = 0; k < 3; ++k)
        for (unsigned m = 0; m < fastmm::component_tdist[k]; ++m) EXPECT_EQ(mdl.S[k][m], 500.0);
}

TEST_P(Reestimation, ScaleFloorUsesTheScaleBeforeItsUpdate) {
    const auto f = testing_support::cell_frame(40, 40);
    auto mdl = testing_support::setup_model(f, testing_support::default_config());
    fastmm::Sums sums;
    fastmm::estep(mdl, &sums);
    const double before[] = {500.0, std::nextafter(500.0, 1e9), kNaN, 12.0, 1e7};
    mdl.S[0][0] = before[0];
    mdl.S[0][1] = before[1];
    mdl.S[1][0] = before[2];
    mdl.S[1][1] = before[3];
    mdl.S[2][0] = before[4];
    fastmm::reestimate(mdl, sums);
    EXPECT_EQ(mdl.S[0][0], 500.0);          // at the floor: held there
    EXPECT_NE(mdl.S[0][1], before[1]);      // just above: re-estimated
    EXPECT_FALSE(std::isnan(mdl.S[1][0]));  // NaN: re-estimated, not floored
    EXPECT_NE(mdl.S[1][0], 500.0);
    EXPECT_EQ(mdl.S[1][1], 500.0);  // below: floored
    EXPECT_NE(mdl.S[2][0], 500.0);
}

TEST_P(Reestimation, EmptyImageGivesNaN) {
    Model mdl(0, 3);
    fastmm::set_initial_parameters(mdl, 1e8);
    fastmm::Sums sums;
    fastmm::estep(mdl, &sums);
    fastmm::reestimate(mdl, sums);
    for (unsigned k = 0; k < 3; ++k)
        for (unsigned m = 0; m < fastmm::component_tdist[k]; ++m) {
            EXPECT_TRUE(std::isnan(mdl.U[k][m]));
            EXPECT_TRUE(std::isnan(mdl.E[k][m]));
            EXPECT_TRUE(std::isnan(mdl.S[k][m]));
        }
}

struct OrderCase {
    double U10, U11, U20;
    bool exchanged;
    unsigned maxU1;
};

TEST(Ordering, KeepsTheNucleusBrightest) {
    const OrderCase cases[] = {
        {100, 200, 300, false, 1}, {100, 400, 300, true, 1}, {400, 100, 300, true, 0},
        {400, 400, 300, true, 0},   // equal locations: the first is chosen
        {100, 300, 300, false, 1},  // equal to the nucleus: no exchange
    };
    for (const auto &c : cases) {
        Model mdl(1, 1);
        fastmm::set_initial_parameters(mdl, 1e8);
        mdl.U[1][0] = c.U10;
        mdl.U[1][1] = c.U11;
        mdl.U[2][0] = c.U20;
        mdl.S[1][0] = 11;
        mdl.S[1][1] = 12;
        mdl.S[2][0] = 20;
        mdl.V[1][0] = 101;
        mdl.V[1][1] = 102;
        mdl.V[2][0] = 200;
        mdl.E[1][0] = 0.25;
        mdl.E[1][1] = 0.75;
        fastmm::order_components(mdl);
        const unsigned mx = c.maxU1;
        const double cytU = mx ? c.U11 : c.U10, cytS = mx ? 12 : 11, cytV = mx ? 102 : 101;
        if (c.exchanged) {
            EXPECT_EQ(mdl.U[2][0], cytU);
            EXPECT_EQ(mdl.U[1][mx], c.U20);
            EXPECT_EQ(mdl.S[2][0], cytS);
            EXPECT_EQ(mdl.S[1][mx], 20);
            EXPECT_EQ(mdl.V[2][0], cytV);
            EXPECT_EQ(mdl.V[1][mx], 200);
        } else {
            EXPECT_EQ(mdl.U[2][0], c.U20);
            EXPECT_EQ(mdl.S[2][0], 20);
        }
        EXPECT_EQ(mdl.E[1][0], 0.25);
        EXPECT_EQ(mdl.E[1][1], 0.75);
        EXPECT_EQ(mdl.E[2][0], 1.0);
    }
}

TEST_P(InteractionFit, EqualPosteriorsLeaveBInOnePass) {
    Model mdl = window_model(12, 12, 1.0 / 3);
    EXPECT_EQ(fastmm::fit_interaction(mdl, 1e-6), 1u);
    EXPECT_NEAR(mdl.B, 12.0, 1e-12);
    EXPECT_EQ(mdl.Bold, 12.0);
    // Later iterations skip the fit whatever the posteriors.
    std::fill(mdl.Z.begin(), mdl.Z.end(), 0.9);
    EXPECT_EQ(fastmm::fit_interaction(mdl, 1e-6), 0u);
    EXPECT_NEAR(mdl.B, 12.0, 1e-12);
}

TEST_P(InteractionFit, StepsUntilTheToleranceAndThenHolds) {
    const auto f = testing_support::cell_frame(80, 80);
    auto mdl = testing_support::setup_model(f, testing_support::default_config());
    fastmm::estep(mdl, nullptr);
    fastmm::mixing_and_loglike(mdl);
    Model copy = mdl;
    const unsigned passes = fastmm::fit_interaction(mdl, 1e-3);
    EXPECT_GE(passes, 1u);
    EXPECT_LT(passes, fastmm::max_fit_passes);
    EXPECT_LE(std::fabs(mdl.B - mdl.Bold), fastmm::fit_tolerance);
    EXPECT_NE(mdl.B, 12.0);
    const double fitted = mdl.B;
    EXPECT_EQ(fastmm::fit_interaction(mdl, 1e-3), 0u);
    EXPECT_EQ(mdl.B, fitted);

    // A rate so small that the first step is within the tolerance: one pass.
    EXPECT_EQ(fastmm::fit_interaction(copy, 1e-12), 1u);
    EXPECT_NE(copy.B, 12.0);
    EXPECT_NEAR(copy.B, 12.0, 1e-3);
    // A rate of 0: one pass, B stays, Bold becomes B.
    Model zero = mdl;
    zero.B = 12.0;
    zero.Bold = 0.0;
    EXPECT_EQ(fastmm::fit_interaction(zero, 0.0), 1u);
    EXPECT_EQ(zero.B, 12.0);
    EXPECT_EQ(zero.Bold, 12.0);
}

TEST_P(InteractionFit, EndsOnANonFiniteStepOrAfterTheCap) {
    {
        Model mdl = window_model(8, 8, 0.5);
        mdl.Z[17] = kNaN;  // a NaN posterior makes the step NaN
        EXPECT_EQ(fastmm::fit_interaction(mdl, 1e-6), 1u);
        EXPECT_EQ(mdl.B, 12.0);
        EXPECT_EQ(mdl.Bold, 12.0);
        EXPECT_EQ(fastmm::fit_interaction(mdl, 1e-6), 0u);
    }
    {
        Model mdl = window_model(8, 8, 0.5);
        const unsigned passes = fastmm::fit_interaction(mdl, 1e300);
        EXPECT_GE(passes, 1u);
        EXPECT_LE(passes, fastmm::max_fit_passes);
        EXPECT_TRUE(std::isfinite(mdl.B));
    }
    {
        // A rate far too large for the curvature: B swings between two
        // saturated values, every step stays finite and above the
        // tolerance, and only the cap ends the fit.
        Model mdl = window_model(8, 8, 0.5);
        EXPECT_EQ(fastmm::fit_interaction(mdl, 100.0), fastmm::max_fit_passes);
        EXPECT_TRUE(std::isfinite(mdl.B));
        EXPECT_GT(std::fabs(mdl.B - mdl.Bold), fastmm::fit_tolerance);
    }
}

TEST_P(InteractionFit, SamplingPassMatchesExactPasses) {
    // 64 x 70 pixels: not a whole number of the pass's blocks.
    const auto f = testing_support::cell_frame(64, 70);
    auto mdl = testing_support::setup_model(f, testing_support::default_config());
    fastmm::estep(mdl, nullptr);
    fastmm::mixing_and_loglike(mdl);
    const fastmm::Kernels &k = fastmm::kernels();
    std::vector<double> scratch(3 * mdl.N);
    const fastmm::Pixels all{0, mdl.N};
    const double C = k.fit_prepare(mdl, scratch.data(), all_rows(mdl), 0.0);
    const auto exact_at = [&](double B) {
        return C - k.shifted_gradient(mdl, scratch.data(), B, all);
    };
    const struct {
        double first, h;
        unsigned count;
    } cases[] = {{12.0, -0.25, 17},
                 {-3.0, 0.1, 5},
                 {0.5, 1.0, 3},
                 {4.0, 0.0, 4},
                 {fastmm::sampled_fit_limit, -2.5, fastmm::max_gradient_samples},
                 {79.0, 0.5, 1}};
    for (const auto &c : cases) {
        std::vector<double> out(c.count);
        k.shifted_gradient_samples(mdl, scratch.data(), c.first, c.h, c.count, all, out.data());
        double size = 0.0;
        for (unsigned i = 0; i < c.count; ++i)
            size = std::fmax(size, std::fabs(exact_at(c.first + i * c.h)));
        for (unsigned i = 0; i < c.count; ++i) {
            const double exact = exact_at(c.first + i * c.h);
            EXPECT_NEAR(C - out[i], exact, 1e-13 * size) << c.first << " " << c.h << " point " << i;
        }
    }
}

TEST_P(LogLikelihood, UsesTheNewWeightsAndProportionsWithTheStoredDensities) {
    Model mdl = window_model(4, 5, 0.6);
    const std::size_t N = mdl.N;
    // Inverse bases of 100 degrees of freedom in every plane but one, stored
    // as their square roots.
    for (unsigned j = 0; j < 5; ++j) {
        mdl.density_scale[j] = 1e-3 * (j + 2);
        mdl.density_cauchy[j] = j == 1;
        for (std::size_t p = 0; p < N; ++p)
            mdl.bases()[j * N + p] = static_cast<float>(0.1 * (j + 1) + 0.01 * p);
    }
    const double E[3][2] = {{0.25, 0.75}, {0.5, 0.5}, {1.0, 0.0}};
    std::memcpy(mdl.E, E, sizeof E);
    const double LogLike = fastmm::mixing_and_loglike(mdl);
    // MP now holds the proportions made in the same pass.
    double want = 0;
    for (std::size_t p = 0; p < N; ++p) {
        const auto f = [&](unsigned j) { return density(mdl, j, p); };
        want += std::log(mdl.MP[p] * (0.25 * f(0) + 0.75 * f(1)) +
                         mdl.MP[N + p] * (0.5 * f(2) + 0.5 * f(3)) + mdl.MP[2 * N + p] * f(4));
    }
    EXPECT_NEAR(LogLike, want, 1e-13 * std::fabs(want));
}

TEST_P(LogLikelihood, WideRowsMatchAPlainSumOfLogs) {
    // Rows longer than one block of the mantissa products, with densities
    // over many orders of magnitude: at each pixel one plane, whose constant
    // factor runs from 1e-260 to 1e260, has a density of one degree of
    // freedom (the stored base itself) down to 1e-37.
    Model mdl = window_model(3, 1300, 0.4);
    const std::size_t N = mdl.N;
    for (unsigned j = 0; j < 5; ++j) {
        mdl.density_scale[j] = std::pow(10.0, -260.0 + 130.0 * j);
        mdl.density_cauchy[j] = true;
    }
    for (std::size_t p = 0; p < N; ++p) {
        const unsigned live = (p * 7919) % 5;
        for (unsigned j = 0; j < 5; ++j)
            mdl.bases()[j * N + p] =
                j == live ? static_cast<float>(std::pow(10.0, -double((p * 7919 / 5) % 38))) : 0.0f;
    }
    const double LogLike = fastmm::mixing_and_loglike(mdl);
    double want = 0;
    for (std::size_t p = 0; p < N; ++p) {
        const auto f = [&](unsigned j) { return density(mdl, j, p); };
        want += std::log(mdl.MP[p] * (mdl.E[0][0] * f(0) + mdl.E[0][1] * f(1)) +
                         mdl.MP[N + p] * (mdl.E[1][0] * f(2) + mdl.E[1][1] * f(3)) +
                         mdl.MP[2 * N + p] * mdl.E[2][0] * f(4));
    }
    EXPECT_NEAR(LogLike, want, 1e-12 * std::fabs(want));
}

TEST_P(LogLikelihood, SpecialDensitiesGiveWhatLogGives) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double density, expected;  // at one pixel, the others ordinary
    } cases[] = {
        {0.0, -inf}, {1e-310, -inf}, {inf, inf}, {-1.0, kNaN}, {kNaN, kNaN},
    };
    for (const auto &c : cases) {
        Model mdl = window_model(4, 5, 0.6);
        // A subnormal density comes from a power within float range times
        // a tiny constant factor, which leaves the other pixels normal.
        const bool subnormal = std::isfinite(c.density) && c.density != 0 &&
                               std::fabs(c.density) < std::numeric_limits<double>::min();
        const double scale = subnormal ? 1e-300 : 1.0;
        std::fill(mdl.density_scale, mdl.density_scale + 5, scale);
        std::fill(mdl.density_cauchy, mdl.density_cauchy + 5, true);  // the density is scale r
        std::fill(mdl.bases(), mdl.bases() + 5 * mdl.N, 1e-4f);
        for (unsigned j = 0; j < 5; ++j)
            mdl.bases()[j * mdl.N + 7] = static_cast<float>(c.density / scale);
        ASSERT_EQ(std::fpclassify(density(mdl, 0, 7)), std::fpclassify(c.density)) << c.density;
        const double LogLike = fastmm::mixing_and_loglike(mdl);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(LogLike)) << c.density;
        else
            EXPECT_EQ(LogLike, c.expected) << c.density;
    }
    // A pixel of zero density and one of infinite density: NaN, as inf - inf.
    Model mdl = window_model(4, 5, 0.6);
    std::fill(mdl.density_scale, mdl.density_scale + 5, 1.0);
    std::fill(mdl.density_cauchy, mdl.density_cauchy + 5, true);
    std::fill(mdl.bases(), mdl.bases() + 5 * mdl.N, 1e-4f);
    for (unsigned j = 0; j < 5; ++j) {
        mdl.bases()[j * mdl.N + 3] = 0.0f;
        mdl.bases()[j * mdl.N + 11] = static_cast<float>(inf);
    }
    EXPECT_TRUE(std::isnan(fastmm::mixing_and_loglike(mdl)));
}

TEST(StopRule, ToleranceIsStrict) {
    EXPECT_FALSE(fastmm::change_converged(3000.0));
    EXPECT_TRUE(fastmm::change_converged(std::nextafter(3000.0, 0.0)));
    EXPECT_TRUE(fastmm::change_converged(0.0));
    EXPECT_FALSE(fastmm::change_converged(kNaN));
    EXPECT_FALSE(fastmm::change_converged(std::numeric_limits<double>::infinity()));
}

struct LabelCase {
    double z0, z1, z2;
    int label;
};

TEST(Labels, LargestPosteriorWithOrderedTiesAndNaN) {
    const double third = 1.0 / 3;
    const LabelCase cases[] = {
        {0.2, 0.4, 0.4, 1},  {0.4, 0.2, 0.4, 0},  {third, third, third, 0}, {0.1, 0.2, 0.7, 2},
        {0.0, 0.0, 0.0, 0},  {0.5, 0.5, 0.0, 0},  {0.1, 0.1, kNaN, 2},      {kNaN, 0.1, 0.1, 2},
        {0.5, kNaN, 0.2, 0}, {0.2, kNaN, 0.5, 2}, {kNaN, kNaN, kNaN, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fastmm::label_of(c.z0, c.z1, c.z2), c.label)
            << c.z0 << " " << c.z1 << " " << c.z2;
}

}  // namespace
