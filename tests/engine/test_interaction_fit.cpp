// The modelled fit of B against the plain ascent it stands in for.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fastmm_stages.hpp"
#include "interaction_fit.hpp"
#include "support.hpp"

namespace {

using fastmm::Model;

// A model after the first iteration's window pass, as `cmm` leaves it for
// the fit.
Model first_iteration(std::uint32_t rows, std::uint32_t cols, unsigned seed) {
    const auto f = testing_support::cell_frame(rows, cols, seed);
    auto mdl = testing_support::setup_model(f, testing_support::default_config());
    fastmm::Sums sums;
    fastmm::estep(mdl, &sums);
    fastmm::reestimate(mdl, sums);
    fastmm::order_components(mdl);
    fastmm::mixing_and_loglike(mdl);
    return mdl;
}

// Whether the modelled fit took the plain one's steps to within its bound;
// returns the plain fit's steps, and the modelled one's exact passes and
// sampling passes in `exact` and `sampled`.
unsigned expect_same_fit(const Model &start, double rate, unsigned *exact = nullptr,
                         unsigned *sampled = nullptr) {
    Model plain = start, modelled = start;
    const unsigned plain_steps = fastmm::fit_interaction_plain(plain, rate);
    const unsigned steps = fastmm::fit_interaction(modelled, rate, fastmm::Watch(), exact, sampled);
    EXPECT_EQ(steps, plain_steps) << "rate " << rate;
    const double scale = std::fmax(1.0, std::fabs(plain.B));
    EXPECT_LE(std::fabs(modelled.B - plain.B), 1e-7 * scale) << "rate " << rate;
    EXPECT_LE(std::fabs(modelled.Bold - plain.Bold), 1e-7 * scale) << "rate " << rate;
    EXPECT_EQ(fastmm::fit_pending(modelled), fastmm::fit_pending(plain));
    return plain_steps;
}

TEST(ModelledFit, MatchesThePlainAscentOnCellFrames) {
    const struct {
        std::uint32_t rows, cols;
        unsigned seed;
    } frames[] = {{1, 1, 1}, {3, 40, 2}, {64, 64, 3}, {200, 150, 4}, {300, 300, 5}};
    unsigned long_fits = 0;
    for (const auto &f : frames) {
        const Model start = first_iteration(f.rows, f.cols, f.seed);
        for (double rate : {0.0, 1e-9, 1e-7, 1e-6, 3e-6, 1e-5, 3e-5, 1e-4, -1e-6}) {
            unsigned exact = 0, sampled = 0;
            const unsigned steps = expect_same_fit(start, rate, &exact, &sampled);
            // A long creeping fit costs a few passes: the two first steps,
            // the last, and a sampling pass (worth about three) per model.
            if (steps >= 30) {
                ++long_fits;
                EXPECT_LE(exact, 4u) << f.rows << "x" << f.cols << " rate " << rate;
                EXPECT_LE(sampled, 3u) << f.rows << "x" << f.cols << " rate " << rate;
            }
            // A model never costs much more than it can save.
            EXPECT_LE(exact + 3 * sampled, steps + 4)
                << f.rows << "x" << f.cols << " rate " << rate;
        }
    }
    EXPECT_GE(long_fits, 2u);
}

TEST(ModelledFit, MatchesThePlainAscentOnAnalyticGradients) {
    // D(B) = a (b - B) + c sin(B): a smooth path to a fixed point, with
    // rates from slow creeping to overshooting oscillation and to the cap.
    // With and without a sampler, whose points then come by exact passes.
    struct Params {
        double a, b, c;
    };
    const auto eval = [](void *p, double B) {
        const auto &q = *static_cast<const Params *>(p);
        return q.a * (q.b - B) + q.c * std::sin(B);
    };
    const auto sample = [](void *p, double first, double h, unsigned count, double *out) {
        const auto &q = *static_cast<const Params *>(p);
        for (unsigned i = 0; i < count; ++i) {
            const double B = first + i * h;
            out[i] = q.a * (q.b - B) + q.c * std::sin(B);
        }
        return true;
    };
    unsigned long_fits = 0;
    for (const bool sampling : {true, false})
        for (const Params p :
             {Params{1e5, 5.0, 1e4}, Params{3e4, -3.0, 0.0}, Params{1e6, 20.0, 1e5}})
            for (double rate : {1e-7, 1e-6, 5e-6, 1.9e-6, 2.5e-5}) {
                Params q = p;
                const fastmm::Gradient D{eval, &q, sampling ? +sample : nullptr};
                const auto plain = fastmm::ascend_plain(D, 12.0, 0.0, rate);
                const auto modelled = fastmm::ascend_modelled(D, 12.0, 0.0, rate);
                EXPECT_EQ(modelled.steps, plain.steps) << p.a << " " << rate;
                const double scale = std::fmax(1.0, std::fabs(plain.B));
                EXPECT_LE(std::fabs(modelled.B - plain.B), 1e-7 * scale) << p.a << " " << rate;
                EXPECT_LE(std::fabs(modelled.Bold - plain.Bold), 1e-7 * scale);
                // A long monotone approach is modelled: a few exact passes.
                if (sampling && plain.steps >= 20 && p.a * rate < 1.0) {
                    ++long_fits;
                    EXPECT_LE(modelled.evaluations, 8u) << p.a << " " << rate;
                }
            }
    EXPECT_GE(long_fits, 1u);
}

TEST(ModelledFit, KeepsThePlainRulesForNaNZeroAndTheCap) {
    const auto nan = [](void *, double) { return std::numeric_limits<double>::quiet_NaN(); };
    const auto zero = [](void *, double) { return 0.0; };
    // Swings between two far values for ever.
    const auto swing = [](void *, double B) { return B > 0 ? -1e9 : 1e9; };
    for (auto f : {+nan, +zero, +swing}) {
        const fastmm::Gradient D{f, nullptr};
        const auto plain = fastmm::ascend_plain(D, 12.0, 0.0, 1e-6);
        const auto modelled = fastmm::ascend_modelled(D, 12.0, 0.0, 1e-6);
        EXPECT_EQ(modelled.steps, plain.steps);
        EXPECT_EQ(modelled.B, plain.B);
        EXPECT_EQ(modelled.Bold, plain.Bold);
        EXPECT_EQ(modelled.evaluations, plain.evaluations);
    }
}

TEST(ModelledFit, SurvivesASwingToTheCap) {
    // Rates at which the plain ascent falls into a swing across the zero of
    // D, between about 2.6 and 5.3, and runs to the cap: a model on either
    // side takes the steps. And rates whose swing does not contract (it
    // turns wild, or settles late), which must cost no more than the plain
    // ascent: a drift past its limit would redo the whole fit.
    const struct {
        std::uint32_t side;
        double rate;
        bool regular;
    } cases[] = {{64, 1e-2, true},
                 {100, 4.096e-3, true},
                 {150, 1.82044e-3, true},
                 {64, 2e-2, false},
                 {100, 8.192e-3, false}};
    for (const auto &c : cases) {
        const Model start = first_iteration(c.side, c.side, 7);
        unsigned exact = 0, sampled = 0;
        const unsigned steps = expect_same_fit(start, c.rate, &exact, &sampled);
        if (c.regular) {
            EXPECT_EQ(steps, fastmm::max_fit_passes) << c.side;
            EXPECT_LE(exact, 8u) << c.side;
            EXPECT_LE(sampled, 4u) << c.side;
        } else {
            EXPECT_LE(exact + 3 * sampled, steps + 4) << c.side;
        }
    }
}

}  // namespace

namespace {

TEST(ModelledFit, TakesTheLastFewStepsOfASlideExactly) {
    // D bends towards its zero: a slide of steps near -1.5 that ends within
    // a few steps, shrinking much faster than their geometric decay says, as
    // on large frames from the image start. A model there would cost more
    // passes than the exact steps it saves, so none is built, and the fit
    // is the plain ascent's to the bit.
    struct Params {
        double height, zero, bend;
    };
    const auto eval = [](void *p, double B) {
        const auto &q = *static_cast<const Params *>(p);
        return -q.height * std::expm1(q.bend * (B - q.zero)) / std::exp(q.bend * (B - q.zero));
    };
    const auto sample = [](void *p, double first, double h, unsigned count, double *out) {
        const auto &q = *static_cast<const Params *>(p);
        for (unsigned i = 0; i < count; ++i) {
            const double B = first + i * h;
            out[i] =
                -q.height * std::expm1(q.bend * (B - q.zero)) / std::exp(q.bend * (B - q.zero));
        }
        return true;
    };
    for (const Params p : {Params{1.53e6, 4.9, 0.59}, Params{1.53e6, 4.9, 0.8}}) {
        Params q = p;
        const fastmm::Gradient D{eval, &q, +sample};
        const auto plain = fastmm::ascend_plain(D, 12.0, 0.0, 1e-6);
        const auto modelled = fastmm::ascend_modelled(D, 12.0, 0.0, 1e-6);
        EXPECT_GE(plain.steps, 7u) << p.bend;
        EXPECT_LE(plain.steps, 12u) << p.bend;
        EXPECT_EQ(modelled.samplings, 0u) << p.bend;
        EXPECT_EQ(modelled.evaluations, plain.evaluations) << p.bend;
        EXPECT_EQ(modelled.steps, plain.steps) << p.bend;
        EXPECT_EQ(modelled.B, plain.B) << p.bend;
        EXPECT_EQ(modelled.Bold, plain.Bold) << p.bend;
    }
}

}  // namespace
