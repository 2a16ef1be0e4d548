// Fast scalar numerics under the engine: table-driven exponentials, the
// gamma approximation `fastgamma3`, and the floating-point mode.
//
// The exponentials are written as plain arithmetic on a table of powers of
// two so that they stay branch-free in the hot loops and can be
// vectorised by the compiler.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <xmmintrin.h>
#define FMATH_HAVE_MXCSR 1
#endif

// The hot helpers are forced inline so that each compiled path of the
// engine's kernels (baseline and AVX2) gets its own vectorised copy.
#if defined(__GNUC__)
#define FMATH_INLINE inline __attribute__((always_inline))
#else
#define FMATH_INLINE inline
#endif

namespace fmath {

namespace detail {

template <class To, class From>
inline To bit_cast(const From &from) noexcept {
    static_assert(sizeof(To) == sizeof(From), "bit_cast needs equal sizes");
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

constexpr int exp_bits = 10;  // single precision: 2^10 entries

struct Tables {
    float expVar[1 << exp_bits];  // 2^(i/1024)
};

// Defined in fmath.cpp and built by the library's static initialisation,
// when the library is loaded and before any of its functions can run;
// read-only afterwards. A plain object (no function-local static) keeps the
// guard of a lazy initialisation out of the vectorised loops.
extern const Tables tables;

}  // namespace detail

// Natural log of the smallest normal double and of the largest double:
// `expd` is exactly 0 at or below the first and +inf at or above the second.
constexpr double expd_min_arg = -708.3964185322641;
constexpr double expd_max_arg = 709.782712893384;
// Clamp of the single-precision exponential, and the natural log of the
// smallest normal float, below which its result is 0.
constexpr float exp_clamp = 88.0f;
constexpr float exp_zero_below = -87.3365447505531f;

// Switch the calling thread to flush subnormal results to zero and to treat
// subnormal operands as zero. The engine never calls this itself.
inline void set_flush_denormals() noexcept {
#ifdef FMATH_HAVE_MXCSR
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ (bit 15) | DAZ (bit 6)
#endif
}

// Subnormals flushed, as `set_flush_denormals`, for the life of the scope;
// then the thread's own two bits come back, and nothing else is touched, so
// that the status flags the work raised stay raised. A caller's thread is
// often a user's interpreter thread: leaving the mode switched would flush
// the subnormals of every later NumPy computation on it.
class FlushDenormals {
public:
    FlushDenormals() noexcept {
#ifdef FMATH_HAVE_MXCSR
        saved_ = _mm_getcsr() & kBits;
        _mm_setcsr(_mm_getcsr() | kBits);
#endif
    }
    ~FlushDenormals() {
#ifdef FMATH_HAVE_MXCSR
        _mm_setcsr((_mm_getcsr() & ~kBits) | saved_);
#endif
    }
    FlushDenormals(const FlushDenormals &) = delete;
    FlushDenormals &operator=(const FlushDenormals &) = delete;

private:
    static constexpr unsigned kBits = 0x8040u;
    [[maybe_unused]] unsigned saved_ = 0;
};

namespace detail {

// e^x = p 2^q for x inside expd's range: q, plus a bias that keeps it
// non-negative, and p = e^r, with x = q ln2 + r and |r| <= ln2/2.
struct ExpdParts {
    double p;
    std::uint64_t qb;  // q + expd_bias
};
constexpr std::uint64_t expd_bias = 1100;

FMATH_INLINE ExpdParts expd_parts(double x) noexcept {
    constexpr double inv_ln2 = 1.4426950408889634;
    constexpr double ln2_hi = 6.93147180369123816490e-01;  // 32 bits: q * ln2_hi is exact
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    constexpr double shifter = 6755399441055744.0 + double(expd_bias);  // 1.5 * 2^52 + bias
    const double kd = x * inv_ln2 + shifter;
    const std::uint64_t qb = bit_cast<std::uint64_t>(kd) & 0xffffffffu;  // q + bias
    const double qd = kd - shifter;
    const double r = (x - qd * ln2_hi) - qd * ln2_lo;
    double p = 1.0 / 479001600;  // 1/12!
    p = p * r + 1.0 / 39916800;
    p = p * r + 1.0 / 3628800;
    p = p * r + 1.0 / 362880;
    p = p * r + 1.0 / 40320;
    p = p * r + 1.0 / 5040;
    p = p * r + 1.0 / 720;
    p = p * r + 1.0 / 120;
    p = p * r + 1.0 / 24;
    p = p * r + 1.0 / 6;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    return {p, qb};
}

}  // namespace detail

// e^x in double precision, relative error below 3e-16 inside the range.
// x = q ln2 + r with q an integer and |r| <= ln2/2, e^r from its Taylor
// polynomial to r^12 (the remainder is below 2e-16), and 2^q from the
// exponent field. Pure arithmetic, no table, so it vectorises on any
// x86-64 without gathers. Only unsigned 64-bit integer operations are used
// (a bias keeps q non-negative), since packed signed 64-bit shifts and
// conversions are missing from SSE2 and AVX2.
FMATH_INLINE double expd(double x) noexcept {
    constexpr std::uint64_t bias = detail::expd_bias;
    // NaN compares false and is clamped too, so the integer part below is
    // always defined; the result is chosen on the original x at the end.
    double xc = x > expd_min_arg ? x : expd_min_arg;
    xc = xc < expd_max_arg ? xc : expd_max_arg;
    const detail::ExpdParts e = detail::expd_parts(xc);
    // 2^q as two factors, q1 = floor(q / 2) and q - q1, so that each stays
    // in the normal range at both ends of the range.
    const std::uint64_t q1b = e.qb >> 1;  // q1 + bias / 2
    const double s1 = detail::bit_cast<double>((q1b + (1023 - bias / 2)) << 52);
    const double s2 = detail::bit_cast<double>((e.qb - q1b + (1023 - bias / 2)) << 52);
    const double result = e.p * s1 * s2;
    if (x <= expd_min_arg) return 0.0;
    if (x >= expd_max_arg) return std::numeric_limits<double>::infinity();
    return x == x ? result : x;
}

// Where |x| <= expd_within_limit, `expd_within` gives expd's bits for about
// two thirds of its operations: there 2^q is normal and takes one factor,
// and no end of the range needs a test. A NaN gives a NaN. Elsewhere its
// result means nothing, so a pass that takes it gathers the largest |x|
// (NaN aside) and makes its values again with `expd` when that is beyond
// the limit.
constexpr double expd_within_limit = 708.0;

FMATH_INLINE double expd_within(double x) noexcept {
    const detail::ExpdParts e = detail::expd_parts(x);
    // The exponent field of 2^q is q + 1023 = qb - (bias - 1023).
    return e.p * detail::bit_cast<double>((e.qb - (detail::expd_bias - 1023)) << 52);
}

// e^x in single precision with a first-order correction on a 2^10-entry
// table: relative error below 1e-6 on [-87.3, 88]. Arguments below -88 are
// taken as -88, and results below the smallest normal float are 0 whatever
// the thread's floating-point mode.
inline float exp(float x) noexcept {
    if (x != x) return x;
    const float *T = detail::tables.expVar;
    const float xc = x < -exp_clamp ? -exp_clamp : (x > exp_clamp ? exp_clamp : x);
    if (xc < exp_zero_below) return 0.0f;
    constexpr double inv_step = 1477.3197218702985;  // 1024 / ln2
    constexpr double step = 0.0006769015435155716;   // ln2 / 1024
    const double nd = std::nearbyint(xc * inv_step);
    const auto n = static_cast<std::int32_t>(nd);
    const auto t = static_cast<float>(xc - nd * step);
    const float v = T[n & ((1 << detail::exp_bits) - 1)];
    const int q = n >> detail::exp_bits;
    const float scale = detail::bit_cast<float>(static_cast<std::uint32_t>(q + 127) << 23);
    return (v + v * t) * scale;
}

// b^-50.5 from r = 1/b and its square root as r^50 sqrt(r), with r^50 by
// repeated squaring: seven products and a square root instead of a
// logarithm and an exponential. Accurate to about 50 ulp.
FMATH_INLINE double pow_m50_5(double r, double root) noexcept {
    const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4, r16 = r8 * r8, r32 = r16 * r16;
    return r32 * r16 * r2 * root;
}
// The same where sqrt(r) is at hand already.
FMATH_INLINE double pow_m50_5(double r) noexcept { return pow_m50_5(r, std::sqrt(r)); }

// Approximation of the gamma function: a rational fit on [0.01, 1] and
// Stirling's series with ten terms elsewhere up to 171; 0 beyond and for NaN.
inline double fastgamma3(double x) noexcept {
    constexpr double coef1 = 6695695.858330677;
    constexpr double coef2 = 407735.9853009213;
    constexpr double coef3 = 1291424.9266710584;
    constexpr double coef4 = 1.0;
    constexpr double coef5 = 6695580.99277749;
    constexpr double coef6 = 4275716.961028616;
    constexpr double coef7 = -2893916.4241345306;
    constexpr double coef8 = 317457.36715259263;

    constexpr double coef_1 = 0.08333333333333333;
    constexpr double coef_2 = 0.003472222222222222;
    constexpr double coef_3 = -0.0026813271604938273;
    constexpr double coef_4 = -0.00022947209362139917;
    constexpr double coef_5 = 0.0007840392217200666;
    constexpr double coef_6 = 0.00006972813758365857;
    constexpr double coef_7 = -0.0005921664373536939;
    constexpr double coef_8 = -0.00005171790908260592;
    constexpr double coef_9 = 0.0008394987206720873;
    constexpr double coef_10 = 0.00007204895416020011;

    constexpr double one = 1.0;
    constexpr double pi_sqrt = 2.5066282746310002;  // sqrt(2 pi)
    constexpr double lower = static_cast<double>(0.01f);
    constexpr double upper = 171.0;

    if (x >= lower && x <= one) {
        const double num = (coef3 * x + coef2) * x + coef1;
        const double denom = (((coef8 * x + coef7) * x + coef6) * x + coef5) * x + coef4;
        return num / denom;
    }
    if (x <= upper) {
        const double invx = 1.0 / x;
        const double arg = x - 0.5;
        const double power = std::pow(x, arg);
        const double e = static_cast<double>(fmath::exp(-static_cast<float>(x)));
        double result = coef_10;
        result = result * invx + coef_9;
        result = result * invx + coef_8;
        result = result * invx + coef_7;
        result = result * invx + coef_6;
        result = result * invx + coef_5;
        result = result * invx + coef_4;
        result = result * invx + coef_3;
        result = result * invx + coef_2;
        result = result * invx + coef_1;
        result = result * invx + one;
        return (power * e) * (result * pi_sqrt);
    }
    return 0.0;
}

}  // namespace fmath
