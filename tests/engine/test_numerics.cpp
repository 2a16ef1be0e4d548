// Sweeps of the fast numerics against the standard library, with the
// bounds the engine relies on as named constants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "fastmm.hpp"
#include "fmath.hpp"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif

namespace {

// The rational fit peaks at 2.01e-6 at both ends of [0.01, 1].
constexpr double kRationalBound = 2.02e-6;
constexpr double kStirlingBound = 8.0e-6;    // fastgamma3 on [2, 87]
constexpr double kStirlingBound51 = 4.0e-6;  // fastgamma3 on [2, 51]
constexpr double kDofBound = 3.0e-6;         // at the engine's arguments 50 and 50.5
constexpr double kExpdBound = 1.0e-13;
constexpr double kExpBound = 1.0e-5;

// The error is relative, so 1.0005 against 1 gives 5e-4. `want` must not be zero, which is why
// expected zeros and infinities are compared with EXPECT_EQ instead.
double rel(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

class Numerics : public ::testing::Test {};

TEST_F(Numerics, GammaRationalBranchSweep) {
    double worst = 0;
    for (double x = 0.01; x <= 1.0; x += 1.0 / 4096)
        worst = std::fmax(worst, rel(fmath::fastgamma3(x), std::tgamma(x)));
    EXPECT_LE(worst, kRationalBound);
    // Starting from 0.01, the sweep's last point is about 0.99999, so the upper end 1.0 needs its
    // own check. The first value is 0.01 rounded to single precision, a little below where the
    // sweep starts.
    for (double x : {0.009999999776482582, 0.5, 1.0})
        EXPECT_LE(rel(fmath::fastgamma3(x), std::tgamma(x)), kRationalBound) << x;
}

TEST_F(Numerics, GammaStirlingBranchSweep) {
    double worst = 0, worst51 = 0;
    // A step of 1/64 is exact in binary, so x lands exactly on 50, 50.5, 51 and 87.
    for (double x = 2.0; x <= 87.0; x += 1.0 / 64) {
        const double e = rel(fmath::fastgamma3(x), std::tgamma(x));
        worst = std::fmax(worst, e);
        if (x <= 51.0) worst51 = std::fmax(worst51, e);
    }
    EXPECT_LE(worst, kStirlingBound);
    EXPECT_LE(worst51, kStirlingBound51);
    // For 100 degrees of freedom, nu / 2 is 50 and (nu + 1) / 2 is 50.5. These two points are held
    // to a tighter bound than the sweep around them.
    EXPECT_LE(rel(fmath::fastgamma3(50.0), std::tgamma(50.0)), kDofBound);
    EXPECT_LE(rel(fmath::fastgamma3(50.5), std::tgamma(50.5)), kDofBound);
}

TEST_F(Numerics, GammaBranchStepAboveOne) {
    // The series takes over just above 1, where it is 5e-4 off.
    const double above = fmath::fastgamma3(std::nextafter(1.0, 2.0));
    // The true value here is 1 to within rounding, so this pins the size of the jump: results from
    // 1.0004 to 1.0006 pass, and a smaller or larger step fails.
    EXPECT_NEAR(above, 1.0 + 5e-4, 1e-4);
    EXPECT_NEAR(fmath::fastgamma3(1.0), 1.0, kRationalBound);
}

TEST_F(Numerics, GammaOutsideRangeIsZero) {
    // The true gamma of 171.5, about 9.5e307, still fits a double, yet 0 is expected. NaN gives 0
    // as well, so a caller cannot recognise a bad argument by testing the result for NaN.
    for (double x : {171.5, 172.0, 1e300, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(fmath::fastgamma3(x), 0.0) << x;
}

TEST_F(Numerics, ExpdSweepAndLimits) {
    double worst = 0;
    // Both ends stay just inside the arguments whose exponential is a normal, finite double.
    for (double x = -708.39; x < 709.78; x += 0.0137)
        worst = std::fmax(worst, rel(fmath::expd(x), std::exp(x)));
    // The coarse step of 0.0137 puts at most one point in this interval, so the neighbourhood of
    // zero gets a finer grid.
    for (double x = -1e-3; x < 1e-3; x += 1.1e-6)
        worst = std::fmax(worst, rel(fmath::expd(x), std::exp(x)));
    EXPECT_LT(worst, kExpdBound);

    // Both limits are exclusive: the limit itself already gives 0 or infinity, while the next
    // double towards zero must still meet the accuracy bound.
    const double lo = fmath::expd_min_arg, hi = fmath::expd_max_arg;
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(fmath::expd(lo), 0.0);
    EXPECT_EQ(fmath::expd(-1000.0), 0.0);
    EXPECT_EQ(fmath::expd(-inf), 0.0);
    EXPECT_GT(fmath::expd(std::nextafter(lo, 0.0)), 0.0);
    EXPECT_LT(rel(fmath::expd(std::nextafter(lo, 0.0)), std::exp(std::nextafter(lo, 0.0))),
              kExpdBound);
    EXPECT_EQ(fmath::expd(hi), inf);
    EXPECT_EQ(fmath::expd(1e6), inf);
    EXPECT_EQ(fmath::expd(inf), inf);
    EXPECT_LT(rel(fmath::expd(std::nextafter(hi, 0.0)), std::exp(std::nextafter(hi, 0.0))),
              kExpdBound);
    EXPECT_EQ(fmath::expd(0.0), 1.0);
    EXPECT_LT(rel(fmath::expd(12.0), std::exp(12.0)), 1e-13);
    EXPECT_TRUE(std::isnan(fmath::expd(std::numeric_limits<double>::quiet_NaN())));
}

TEST_F(Numerics, ExpdWithinGivesExpdsBitsInsideItsLimit) {
    const double limit = fmath::expd_within_limit;
    std::vector<double> xs = {
        0.0,   -0.0,   limit, -limit, 1e-300, -1e-300, 0.5 * 0.6931471805599453,
        700.0, -700.0, 12.0,  -12.0};
    for (double x = -limit; x <= limit; x += 0.00731) xs.push_back(x);
    for (double x = -1e-3; x < 1e-3; x += 1.7e-6) xs.push_back(x);
    for (int q = -1021; q <= 1021; ++q) {  // either side of each multiple of ln2
        const double x = q * 0.6931471805599453;
        if (std::fabs(x) > limit) continue;
        // The second argument only sets the direction. For q = 0 the two neighbours are the
        // smallest subnormals of either sign.
        xs.push_back(std::nextafter(x, -1e9));
        xs.push_back(std::nextafter(x, 1e9));
    }
    for (double x : xs) {
        const double a = fmath::expd_within(x), b = fmath::expd(x);
        // Comparing bytes demands identical bits, where a tolerance would let a last-digit
        // difference through. NaN is checked apart, for being NaN only.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << x << " " << a << " " << b;
    }
    EXPECT_TRUE(std::isnan(fmath::expd_within(std::numeric_limits<double>::quiet_NaN())));
}

TEST_F(Numerics, SinglePrecisionExpSweepAndClamp) {
    double worst = 0;
    // The reference takes the same float widened to double, so rounding in the accumulated x does
    // not count as error.
    for (float x = -87.3f; x <= 0.0f; x += 0.00731f)
        worst = std::fmax(worst, rel(fmath::exp(x), std::exp(static_cast<double>(x))));
    EXPECT_LT(worst, kExpBound);
    // Below the smallest normal float the result is 0, whatever the mode;
    // below -88 the argument is clamped, which changes nothing then.
    for (float x : {-87.5f, -88.0f, -100.0f, -1e30f}) EXPECT_EQ(fmath::exp(x), 0.0f) << x;
    EXPECT_GT(fmath::exp(-87.3f), 0.0f);
}

TEST(SafeIsNan, BitPatternTable) {
    const float inf = std::numeric_limits<float>::infinity();
    const float qnan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        int expected;
    } cases[] = {
        {qnan, 1},
        {-qnan, 1},
        {std::numeric_limits<float>::signaling_NaN(), 1},
        {inf, 0},
        {-inf, 0},
        {0.0f, 0},
        {-0.0f, 0},
        {std::numeric_limits<float>::max(), 0},
        {std::numeric_limits<float>::denorm_min(), 0},
        // A double beyond the float range narrows to infinity, not NaN.
        {static_cast<float>(1e300), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(safeisnan(c.value), c.expected) << c.value;
}

TEST(FloatingPointMode, FlushesSubnormalsOnTheCallingThreadOnly) {
#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
    // valgrind's simulated processor keeps subnormals whatever the mode.
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "the floating-point mode is not simulated";
#endif
#endif
    // volatile keeps the division at run time, where the thread's mode applies. Half the smallest
    // normal double is subnormal, so it shows whether flushing is on.
    volatile double tiny = std::numeric_limits<double>::min();
    bool flushed = false;
    // The mode is set on a short-lived thread, so later tests keep theirs. Joining it first makes
    // `flushed` ready to read.
    std::thread([&] {
        fmath::set_flush_denormals();
        volatile double half = tiny / 2.0;
        flushed = half == 0.0;
    }).join();
#if defined(__x86_64__)
    EXPECT_TRUE(flushed);
#endif
    // The same division on the test's own thread must still give a subnormal, which shows the mode
    // did not spread.
    volatile double half_here = tiny / 2.0;
    EXPECT_GT(half_here, 0.0);
}

}  // namespace
