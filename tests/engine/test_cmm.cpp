// Whole runs of `cmm`: the loop, the callback protocol, the labels and the
// failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fastmm.hpp"
#include "fastmm_stages.hpp"
#include "fmath.hpp"
#include "paths.hpp"
#include "support.hpp"

namespace {

using testing_support::cell_frame;
using testing_support::default_config;
using testing_support::Frame;

// One callback invocation as the engine made it. The saved `Z` pointer is only compared
// afterwards, not read, because the engine works in one buffer for the whole run; a test that
// needs the numbers of a given iteration takes them from `values`.
struct Call {
    int iter;
    double *Z;
    int planes, rows, cols;
    void *user;
    std::vector<double> values;
};

// Logs the callback's invocations in order. The engine takes a plain function pointer, so
// `callback` is static and finds its recorder through `user`; whoever registers it must pass the
// recorder's own address there.
struct Recorder {
    std::vector<Call> calls;
    bool keep_values = false;
    static void callback(int iter, double *Z, int planes, int rows, int cols, void *user) {
        auto *self = static_cast<Recorder *>(user);
        Call c{iter, Z, planes, rows, cols, user, {}};
        // Copying has to happen here, before the engine goes on and overwrites the buffer. An
        // empty image comes with a null `Z`, which leaves `values` empty, and the size is widened
        // first so that the product is not made in int.
        if (self->keep_values && Z) c.values.assign(Z, Z + std::size_t(planes) * rows * cols);
        self->calls.push_back(std::move(c));
    }
};

class Cmm : public ::testing::Test {
protected:
    // Labels one frame through `cmm`. The output starts at 0xAB, which is no label, so a pixel the
    // engine skipped would fail the tests that compare labels or bound them by 2.
    std::vector<std::uint8_t> run(const Frame &f, CmmConfig config, Recorder *rec = nullptr) {
        std::vector<std::uint8_t> out(f.im.size(), 0xAB);
        // Without a recorder both the callback and its user pointer are null, which is the plain
        // run other tests compare against.
        cmm(f.im.data(), out.data(), f.rows, f.cols, f.nuclei, config,
            rec ? &Recorder::callback : nullptr, rec);
        return out;
    }
};

// The frame holds six cells, centred on rows 30 and 102 and columns 30, 102 and 174. Of its 33000
// pixels fewer than 990 may differ from the true class.
TEST_F(Cmm, SegmentsACellFrame) {
    const Frame f = cell_frame(150, 220);
    Recorder rec;
    const auto labels = run(f, default_config(), &rec);
    std::size_t agree = 0;
    for (std::size_t p = 0; p < labels.size(); ++p) agree += labels[p] == f.truth[p];
    EXPECT_GT(double(agree) / labels.size(), 0.97);
    // The callback runs once per iteration, so the number of calls stands for the number of
    // iterations.
    EXPECT_GE(rec.calls.size(), 2u);
    EXPECT_LT(rec.calls.size(), 100u);  // converged before the cap
}

// At 50 rows no cell fits, as 30 + 26 is not below 50, so this frame is noisy background with a
// nuclei count of 0. The protocol has to hold there too.
TEST_F(Cmm, CallbackProtocol) {
    const Frame f = cell_frame(50, 70);
    Recorder rec;
    run(f, default_config(), &rec);
    // The checks below sit in a loop over the calls and would pass on an empty list.
    ASSERT_FALSE(rec.calls.empty());
    for (std::size_t n = 0; n < rec.calls.size(); ++n) {
        const Call &c = rec.calls[n];
        EXPECT_EQ(c.iter, static_cast<int>(n));  // 0, 1, 2, ... without gaps
        EXPECT_EQ(c.Z, rec.calls[0].Z);          // one buffer for the whole call
        EXPECT_NE(c.Z, nullptr);
        EXPECT_EQ(c.planes, 3);
        EXPECT_EQ(c.rows, 50);
        EXPECT_EQ(c.cols, 70);
        EXPECT_EQ(c.user, &rec);
    }
}

// Limits of zero or less run no iteration but still write labels; -128 is the lowest value a
// signed char holds. Limits 1 and 2 are reached exactly, since the stop rule does not end the loop
// before the second iteration.
TEST_F(Cmm, IterationLimits) {
    const Frame f = cell_frame(40, 40);
    struct Case {
        signed char max_iterations;
        std::size_t calls;
    } cases[] = {{0, 0}, {-1, 0}, {-128, 0}, {1, 1}, {2, 2}};
    for (const auto &c : cases) {
        Recorder rec;
        const auto labels = run(f, default_config(c.max_iterations), &rec);
        EXPECT_EQ(rec.calls.size(), c.calls) << int(c.max_iterations);
        if (c.calls == 0)
            for (auto l : labels) ASSERT_EQ(l, 0);  // from the initial, all-zero posteriors
        for (auto l : labels) ASSERT_LE(l, 2);
    }
    // Beyond two, the stop rule may end the loop before the limit.
    for (signed char limit : {3, 127}) {
        // 127 is the largest limit the signed char can carry. The count is bounded on both sides
        // only, because where the fit converges depends on the frame.
        Recorder rec;
        run(f, default_config(limit), &rec);
        EXPECT_GE(rec.calls.size(), 2u);
        EXPECT_LE(rec.calls.size(), static_cast<std::size_t>(limit));
    }
}

// The labels must not depend on whether anyone is watching: the first run has a null callback and
// a null user pointer, the second one calls the recorder at every iteration.
TEST_F(Cmm, NullCallbackGivesTheSameLabelsAsAReadingOne) {
    const Frame f = cell_frame(64, 48, 3);
    Recorder rec;
    EXPECT_EQ(run(f, default_config(), nullptr), run(f, default_config(), &rec));
}

TEST_F(Cmm, DeterministicAcrossCalls) {
    const Frame f = cell_frame(45, 55, 7);
    Recorder a, b;
    // Set before the runs, as the posteriors can only be copied while the callback is running.
    // They are compared exactly, with no tolerance, and a NaN in them would count as a difference.
    a.keep_values = b.keep_values = true;
    const auto la = run(f, default_config(), &a);
    const auto lb = run(f, default_config(), &b);
    EXPECT_EQ(la, lb);
    // This must be an assertion that ends the test, since the loop indexes both lists by the first
    // one's length.
    ASSERT_EQ(a.calls.size(), b.calls.size());
    for (std::size_t n = 0; n < a.calls.size(); ++n)
        EXPECT_EQ(a.calls[n].values, b.calls[n].values);
}

TEST_F(Cmm, WritesThroughThePosteriorPointerTakePart) {
    // One iteration whose callback makes every pixel a nucleus: the labels
    // come from the posteriors as the callback left them.
    const Frame f = cell_frame(30, 30);
    auto all_nucleus = [](int, double *Z, int planes, int rows, int cols, void *) {
        const std::size_t N = std::size_t(rows) * cols;
        // The planes lie one after another, so the third class starts at 2 * N. For this 30 x 30
        // frame N is 900: elements 0 to 1799 become 0 and 1800 to 2699 become 1, which makes label
        // 2 win everywhere.
        for (std::size_t p = 0; p < N * planes; ++p) Z[p] = p >= 2 * N ? 1.0 : 0.0;
    };
    std::vector<std::uint8_t> out(f.im.size());
    // The limit of 1 matters: a further iteration would compute the posteriors anew and replace
    // what the callback wrote.
    cmm(f.im.data(), out.data(), f.rows, f.cols, f.nuclei, default_config(1), all_nucleus, nullptr);
    for (auto l : out) ASSERT_EQ(l, 2);
}

// With no pixels the image pointer may be null, the callback still runs twice with a null `Z`, and
// the output byte must keep its value. The log-likelihood is an empty sum, so both printed
// likelihood figures are zero.
TEST_F(Cmm, EmptyImageRunsTwoIterationsOverNothing) {
    for (auto dims : {std::pair<std::uint32_t, std::uint32_t>{0, 5}, {5, 0}, {0, 0}}) {
        Recorder rec;
        std::uint8_t untouched = 0x5A;
        CmmConfig config = default_config(10);
        config.debug = true;
        ::testing::internal::CaptureStdout();
        cmm(nullptr, &untouched, dims.first, dims.second, 0, config, &Recorder::callback, &rec);
        // Pushes out what C stdio still holds in its buffer before the captured text is read.
        std::fflush(stdout);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(rec.calls.size(), 2u);
        for (const Call &c : rec.calls) EXPECT_EQ(c.Z, nullptr);
        EXPECT_EQ(untouched, 0x5A);
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. It stops at "Time=" because the figure after it differs from run to run.
        EXPECT_EQ(
            out.rfind("Iterations = 1 LogLikelihood = 0.000000 DiffLikelihood = 0.000000 Time=", 0),
            0u)
            << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    }
}

// The first iteration has no earlier likelihood to be compared with and prints nothing, so a limit
// of 1 gives no line and a limit of 2 gives one.
TEST_F(Cmm, DebugPrintsOneLinePerIterationAfterTheFirst) {
    const Frame f = cell_frame(40, 40);
    for (signed char iters : {1, 2, 5}) {
        Recorder rec;
        CmmConfig config = default_config(iters);
        config.debug = true;
        ::testing::internal::CaptureStdout();
        run(f, config, &rec);
        std::fflush(stdout);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const auto lines = std::count(out.begin(), out.end(), '\n');
        // The expected count comes from the recorder and not from `iters`, because the limit of 5
        // may not be reached. Every limit here is at least 1, so there is at least one call and
        // the subtraction cannot wrap.
        EXPECT_EQ(static_cast<std::size_t>(lines), rec.calls.size() - 1) << out;
        if (iters == 2) {
            EXPECT_EQ(out.rfind("Iterations = 1 LogLikelihood = ", 0), 0u) << out;
            EXPECT_NE(out.find(" DiffLikelihood = "), std::string::npos);
            EXPECT_NE(out.find("ms\n"), std::string::npos);
        }
    }
}

// The exception leaves through `cmm` to the caller. It is thrown at iteration 1, the second call,
// so one full iteration has already passed and still no label may have been written.
TEST_F(Cmm, ThrowingCallbackLeavesTheLabelsUntouched) {
    const Frame f = cell_frame(30, 40);
    std::vector<std::uint8_t> out(f.im.size(), 0xCD);
    auto thrower = [](int iter, double *, int, int, int, void *) {
        if (iter == 1) throw std::runtime_error("stop");
    };
    EXPECT_THROW(
        cmm(f.im.data(), out.data(), f.rows, f.cols, f.nuclei, default_config(), thrower, nullptr),
        std::runtime_error);
    for (auto l : out) ASSERT_EQ(l, 0xCD);
}

// Each image is filled with a single value, down to one pixel and up to the largest 16-bit value.
// The fill of 0xEE is above 2, so a pixel left unlabelled fails.
TEST_F(Cmm, TinyAndDegenerateImages) {
    struct Case {
        std::uint32_t rows, cols;
        std::uint16_t value;
    } cases[] = {{1, 1, 500}, {1, 1, 0}, {1, 9, 7}, {9, 1, 7}, {3, 3, 65535}, {16, 16, 0}};
    for (const auto &c : cases) {
        std::vector<std::uint16_t> im(std::size_t(c.rows) * c.cols, c.value);
        std::vector<std::uint8_t> out(im.size(), 0xEE);
        cmm(im.data(), out.data(), c.rows, c.cols, 0, default_config(), nullptr, nullptr);
        for (auto l : out) ASSERT_LE(l, 2) << c.rows << "x" << c.cols;
    }
}

// In each pair the first number is the side of a square image and the second its pixel value. No
// iteration means no callback, so the labels cannot come from a fit, and the report has its own
// stop reason for it.
TEST_F(Cmm, ConstantFramesAreBackgroundWithoutIterating) {
    for (auto c : {std::pair<std::uint32_t, std::uint16_t>{1, 7}, {8, 0}, {8, 65535}}) {
        std::vector<std::uint16_t> im(std::size_t(c.first) * c.first, c.second);
        std::vector<std::uint8_t> out(im.size(), 0xEE);
        Recorder rec;
        CmmReport report{};
        cmm_run(im.data(), out.data(), c.first, c.first, 0, default_config(), &Recorder::callback,
                &rec, nullptr, nullptr, &report);
        for (auto l : out) ASSERT_EQ(l, 0);
        EXPECT_TRUE(rec.calls.empty());
        EXPECT_EQ(report.stop, CmmStop::constant);
        EXPECT_EQ(report.iterations, 0);
    }
}

// The same frame is driven to three endings by the limit and the starting scale alone: 100
// iterations are enough to converge, 2 are not, and a scale of 1.0 breaks the sums down.
TEST_F(Cmm, ReportSaysHowTheFitEnded) {
    const Frame f = cell_frame(60, 80);
    struct Case {
        signed char max_iterations;
        double var;
        CmmStop stop;
    } cases[] = {{100, 1e8, CmmStop::converged},
                 {2, 1e8, CmmStop::iteration_limit},
                 {100, 1.0, CmmStop::breakdown}};
    for (const auto &c : cases) {
        CmmConfig config = default_config(c.max_iterations);
        config.var = c.var;
        Recorder rec;
        CmmReport report{};
        std::vector<std::uint8_t> out(f.im.size());
        cmm_run(f.im.data(), out.data(), f.rows, f.cols, f.nuclei, config, &Recorder::callback,
                &rec, nullptr, nullptr, &report);
        EXPECT_EQ(report.stop, c.stop) << int(c.max_iterations) << " " << c.var;
        EXPECT_EQ(report.iterations, static_cast<int>(rec.calls.size()));
        // Both sides are truth values, so this checks two directions at once: a breakdown must
        // report a NaN likelihood and at least one NaN pixel, and the other endings must report
        // neither.
        EXPECT_EQ(std::isnan(report.log_likelihood), c.stop == CmmStop::breakdown);
        EXPECT_EQ(report.nan_pixels > 0, c.stop == CmmStop::breakdown);
        EXPECT_GE(report.seconds, 0.0);
    }
}

// The scales reach from 1e-300 to 1e300. Nothing is asked of the quality of the labels, only that
// the run stays within the default limit of 100 and gives values from 0 to 2.
TEST_F(Cmm, NumericalBreakdownEndsWithLabels) {
    // A tiny starting scale makes densities underflow and the sums NaN; the
    // run still ends and labels every pixel.
    const Frame f = cell_frame(40, 40);
    for (double var : {1e-300, 1.0, 1e300}) {
        CmmConfig config = default_config();
        config.var = var;
        Recorder rec;
        const auto labels = run(f, config, &rec);
        EXPECT_LE(rec.calls.size(), 100u);
        for (auto l : labels) ASSERT_LE(l, 2) << var;
    }
}

}  // namespace

namespace {

// Every compiled path of the pixel kernels computes the same fit: labels
// equal, posteriors equal to rounding, the same number of iterations.
// A control that asks to stop at its `stop_at`-th look, setting the flag
// byte from the poll as another thread would.
struct StopAt {
    // `looks` goes up by one at each poll, so after a run it tells how often the engine looked.
    // Left at 0, `stop_at` would stop at the first look.
    int looks = 0, stop_at = 0;
    unsigned char flag = 0;
    static bool poll(void *self) {
        auto *s = static_cast<StopAt *>(self);
        // The flag is the only data shared, with nothing else published through it, so relaxed
        // order is enough.
        if (++s->looks >= s->stop_at) __atomic_store_n(&s->flag, 1, __ATOMIC_RELAXED);
        // Returning false leaves the flag as the only sign to stop. The tests expect `looks` to
        // equal `stop_at`, so the engine must read the flag after the poll within the same look.
        return false;
    }
};

TEST_F(Cmm, ControlStopsTheRunWithNothingWritten) {
    const Frame f = cell_frame(60, 80);
    // Before the first pass, in the middle, and at the last look, after the
    // last pass; with and without a callable.
    for (bool watched : {false, true}) {
        StopAt counter;
        // Far more looks than a run makes, so this first run finishes and its count gives the
        // position of the last look.
        counter.stop_at = 1 << 30;
        const CmmControl counting{&counter.flag, &StopAt::poll, &counter};
        Recorder rec;
        std::vector<std::uint8_t> out(f.im.size());
        cmm_run(f.im.data(), out.data(), f.rows, f.cols, f.nuclei, default_config(),
                watched ? &Recorder::callback : nullptr, &rec, nullptr, &counting, nullptr);
        // More than four looks keep the three stopping points apart: with 5 they would be 1, 2 and
        // 5.
        ASSERT_GT(counter.looks, 4);
        for (int stop_at : {1, counter.looks / 2, counter.looks}) {
            StopAt s;
            s.stop_at = stop_at;
            const CmmControl control{&s.flag, &StopAt::poll, &s};
            Recorder rec;
            CmmReport report{};
            // A value no run reports, so that a cancelled run which touched the report would show.
            report.iterations = -7;
            std::vector<std::uint8_t> out(f.im.size(), 0xAB);
            EXPECT_THROW(
                cmm_run(f.im.data(), out.data(), f.rows, f.cols, f.nuclei, default_config(),
                        watched ? &Recorder::callback : nullptr, &rec, nullptr, &control, &report),
                CmmCancelled)
                << stop_at;
            EXPECT_EQ(s.looks, stop_at);
            for (auto l : out) ASSERT_EQ(l, 0xAB);
            EXPECT_EQ(report.iterations, -7);
        }
    }
    // A poll that says stop at once, and a control that never stops.
    const CmmControl now{nullptr, [](void *) { return true; }, nullptr};
    std::vector<std::uint8_t> out(f.im.size(), 0xAB);
    EXPECT_THROW(cmm_run(f.im.data(), out.data(), f.rows, f.cols, f.nuclei, default_config(),
                         nullptr, nullptr, nullptr, &now, nullptr),
                 CmmCancelled);
    const unsigned char clear = 0;
    const CmmControl never{&clear, nullptr, nullptr};
    // `out` still holds 0xAB from the cancelled run above, so equal labels prove that this run
    // wrote every pixel. Its control has a clear flag and no poll function.
    cmm_run(f.im.data(), out.data(), f.rows, f.cols, f.nuclei, default_config(), nullptr, nullptr,
            nullptr, &never, nullptr);
    EXPECT_EQ(out, run(f, default_config()));
}

// A stop asked for while a pass runs is seen at the pass's next band.
TEST_F(Cmm, ControlStopsWithinAPass) {
    // Sixty rows in bands of 8 make eight bands, the last of 4 rows. A pass looks between bands
    // and not before the first, hence 7 looks.
    const Frame f = cell_frame(60, 80);
    const std::size_t band = 8;  // rows: bands start at rows 0, 8, ..., 56
    const std::size_t looks_per_pass = 7;
    auto mdl = testing_support::setup_model(f, default_config());
    {
        // A control that never stops counts the looks of each pass.
        StopAt counter;
        counter.stop_at = 1 << 30;
        const CmmControl control{&counter.flag, &StopAt::poll, &counter};
        // The watch takes its band size in pixels: 8 * 80 = 640, which `band_rows` divides by the
        // 80 columns to get 8 rows again.
        const fastmm::Watch watch(&control, band * f.cols);
        ASSERT_EQ(watch.band_rows(f.cols), band);
        fastmm::Sums sums;
        fastmm::estep(mdl, &sums, watch);
        // The counter runs on through all three passes, so the expected totals are 7, 14 and 21.
        EXPECT_EQ(counter.looks, int(looks_per_pass));
        fastmm::accumulate(mdl, sums, watch);
        EXPECT_EQ(counter.looks, int(2 * looks_per_pass));
        fastmm::mixing_and_loglike(mdl, watch);
        EXPECT_EQ(counter.looks, int(3 * looks_per_pass));
    }
    // Stops each pass at its first, middle and last look. The model is used again after cancelled
    // passes, which is fine here because only the exception and the number of looks are checked,
    // not its contents.
    for (int pass = 0; pass < 3; ++pass)
        for (int stop_at : {1, 4, int(looks_per_pass)}) {
            StopAt s;
            s.stop_at = stop_at;
            const CmmControl control{&s.flag, &StopAt::poll, &s};
            const fastmm::Watch watch(&control, band * f.cols);
            fastmm::Sums sums;
            if (pass == 0) EXPECT_THROW(fastmm::estep(mdl, &sums, watch), CmmCancelled);
            if (pass == 1) EXPECT_THROW(fastmm::accumulate(mdl, sums, watch), CmmCancelled);
            if (pass == 2) EXPECT_THROW(fastmm::mixing_and_loglike(mdl, watch), CmmCancelled);
            EXPECT_EQ(s.looks, stop_at) << pass;
        }
    // A whole run on a frame of two bands: the second look is the one
    // between the bands of the first E-step, before the callable's first
    // call.
    const Frame wide = cell_frame(1100, 1000);
    // With the default band size 1100 rows split into 1048 and 52, so exactly one look falls
    // inside each pass.
    ASSERT_EQ(fastmm::Watch(nullptr).band_rows(wide.cols), 1048u);
    StopAt s;
    s.stop_at = 2;
    const CmmControl control{&s.flag, &StopAt::poll, &s};
    Recorder rec;
    CmmReport report{};
    report.iterations = -7;
    std::vector<std::uint8_t> out(wide.im.size(), 0xAB);
    EXPECT_THROW(cmm_run(wide.im.data(), out.data(), wide.rows, wide.cols, wide.nuclei,
                         default_config(), &Recorder::callback, &rec, nullptr, &control, &report),
                 CmmCancelled);
    EXPECT_EQ(s.looks, 2);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(report.iterations, -7);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t l) { return l == 0xAB; }));
}

ON_EVERY_KERNEL_PATH(Bands);

// A pass made in bands computes exactly what one band over the whole image
// does: the sums and the log-likelihood are added in the same order, and
// the window's column sums are carried across the bands.
TEST_P(Bands, GiveWhatOnePassGives) {
    // 61 rows do not divide evenly by 2, 3, 7 or 60, so these bands end in a short one: 60 leaves
    // a single row and 7 leaves five.
    const Frame f = cell_frame(61, 83);
    struct Result {
        std::vector<double> Z, StudPDFVal, MP, terms;
        fastmm::Sums fused, separate;
        double log_like, B;
    };
    // Runs the stages in the order an iteration needs them, as the later ones read what the E-step
    // left in the model. The copies are taken before the interaction fit, which reuses
    // `StudPDFVal` for its terms.
    const auto run_stages = [&](std::size_t band_rows) {
        auto mdl = testing_support::setup_model(f, default_config());
        const fastmm::Watch watch(nullptr, band_rows * f.cols);
        Result r;
        fastmm::estep(mdl, &r.fused, watch);
        fastmm::accumulate(mdl, r.separate, watch);
        r.log_like = fastmm::mixing_and_loglike(mdl, watch);
        r.Z.assign(mdl.Z.begin(), mdl.Z.end());
        r.StudPDFVal.assign(mdl.StudPDFVal.begin(), mdl.StudPDFVal.end());
        r.MP.assign(mdl.MP.begin(), mdl.MP.end());
        // The fit's terms, made from Z band by band, replace the densities.
        fastmm::fit_interaction(mdl, default_config().learning_rate, watch);
        r.terms.assign(mdl.StudPDFVal.begin(), mdl.StudPDFVal.end());
        r.B = mdl.B;
        return r;
    };
    const Result whole = run_stages(f.rows);
    for (std::size_t band :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{60}}) {
        SCOPED_TRACE(band);
        const Result r = run_stages(band);
        EXPECT_EQ(r.Z, whole.Z);
        EXPECT_EQ(r.StudPDFVal, whole.StudPDFVal);
        EXPECT_EQ(r.MP, whole.MP);
        EXPECT_EQ(r.terms, whole.terms);
        EXPECT_EQ(r.log_like, whole.log_like);
        EXPECT_EQ(r.B, whole.B);
        // Both sets of sums are held against the E-step's own from the single band, so
        // `accumulate` must also agree with the E-step. Comparing bytes is stricter than ==, as it
        // tells 0.0 from -0.0.
        for (const auto *sums : {&r.fused, &r.separate})
            EXPECT_EQ(std::memcmp(sums, &whole.fused, sizeof(fastmm::Sums)), 0);
    }
}

// A band is the whole number of rows that fit its pixels, but at least one: 1000 / 300 gives 3,
// and 1000 / 5000 is raised from 0 to 1. Zero columns count as one, which avoids dividing by zero.
TEST(Bands, RowsOfABand) {
    const fastmm::Watch watch(nullptr, 1000);
    EXPECT_EQ(watch.band_rows(1), 1000u);
    EXPECT_EQ(watch.band_rows(300), 3u);
    EXPECT_EQ(watch.band_rows(1000), 1u);
    EXPECT_EQ(watch.band_rows(5000), 1u);  // a row wider than a band is a band
    EXPECT_EQ(watch.band_rows(0), 1000u);  // rows without pixels
    EXPECT_EQ(fastmm::Watch(nullptr, 0).band_rows(7), 1u);
    EXPECT_EQ(fastmm::Watch().band_rows(4096), 256u);
}

TEST(KernelPaths, AgreeWithTheBaseline) {
    // The path is state of the whole process, so it is kept here and put back at the end for the
    // tests that follow.
    const auto initial = fastmm::active_kernel_path();
    EXPECT_NE(initial, fastmm::KernelPath::automatic);
    for (fastmm::KernelPath path : {fastmm::KernelPath::avx2, fastmm::KernelPath::avx512}) {
        if (!fastmm::kernel_path_available(path)) {
            std::printf("kernel path %d not available on this processor\n", int(path));
            continue;
        }
        for (unsigned seed : {1u, 2u}) {
            // The seed also changes the size, giving 151 x 219 and 152 x 218. Neither width is a
            // multiple of the 4 or 8 doubles that an AVX2 or AVX-512 register holds.
            const Frame f = cell_frame(150 + seed, 220 - seed, seed);
            std::vector<std::uint8_t> labels[2];
            Recorder rec[2];
            const fastmm::KernelPath paths[2] = {fastmm::KernelPath::baseline, path};
            for (int p = 0; p < 2; ++p) {
                fastmm::set_kernel_path(paths[p]);
                ASSERT_EQ(fastmm::active_kernel_path(), paths[p]);
                rec[p].keep_values = true;
                labels[p].assign(f.im.size(), 0xAB);
                cmm(f.im.data(), labels[p].data(), f.rows, f.cols, f.nuclei, default_config(),
                    &Recorder::callback, &rec[p]);
            }
            EXPECT_EQ(labels[0], labels[1]);
            // Labels and iteration counts must match exactly, while posteriors may differ by 1e-9,
            // since the paths may round differently. Equal counts are also needed before both
            // lists are indexed together.
            ASSERT_EQ(rec[0].calls.size(), rec[1].calls.size());
            for (std::size_t n = 0; n < rec[0].calls.size(); ++n)
                for (std::size_t p = 0; p < rec[0].calls[n].values.size(); ++p)
                    ASSERT_NEAR(rec[0].calls[n].values[p], rec[1].calls[n].values[p], 1e-9)
                        << "path " << int(path) << " iteration " << n << " element " << p;
        }
    }
    fastmm::set_kernel_path(initial);
}

}  // namespace
