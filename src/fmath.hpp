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

namespace fmath {

namespace detail {

template <class To, class From>
inline To bit_cast(const From &from) noexcept {
    static_assert(sizeof(To) == sizeof(From), "bit_cast needs equal sizes");
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

constexpr int exp_bits = 10;   // single precision: 2^10 entries
constexpr int expd_bits = 11;  // double precision: 2^11 entries

struct Tables {
    float expVar[1 << exp_bits];     // 2^(i/1024)
    double expdVar[1 << expd_bits];  // 2^(i/2048)
};

// Built on first use under the language's thread-safe static
// initialisation, and read-only afterwards. `init_tables` forces it at load
// time so no engine call ever pays for it.
inline const Tables &tables() noexcept {
    static const Tables t = [] {
        Tables r;
        for (int i = 0; i < (1 << exp_bits); ++i)
            r.expVar[i] = static_cast<float>(std::exp2(i / double(1 << exp_bits)));
        for (int i = 0; i < (1 << expd_bits); ++i)
            r.expdVar[i] = std::exp2(i / double(1 << expd_bits));
        return r;
    }();
    return t;
}

// 2^q for -1022 <= q <= 1023, built from the exponent field.
inline double pow2i(std::int64_t q) noexcept {
    return bit_cast<double>(static_cast<std::uint64_t>(q + 1023) << 52);
}

}  // namespace detail

// Natural log of the smallest normal double and of the largest double:
// `expd` is exactly 0 at or below the first and +inf at or above the second.
constexpr double expd_min_arg = -708.3964185322641;
constexpr double expd_max_arg = 709.782712893384;
// Clamp of the single-precision exponential, and the natural log of the
// smallest normal float, below which its result is 0.
constexpr float exp_clamp = 88.0f;
constexpr float exp_zero_below = -87.3365447505531f;

inline void init_tables() noexcept { (void)detail::tables(); }

// Switch the calling thread to flush subnormal results to zero and to treat
// subnormal operands as zero. The engine never calls this itself.
inline void set_flush_denormals() noexcept {
#ifdef FMATH_HAVE_MXCSR
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ (bit 15) | DAZ (bit 6)
#endif
}

// e^x in double precision, relative error about 3e-16 inside the range.
// x = (n + t') * ln2/2048 with n an integer, so e^x = 2^(n/2048) * e^t
// where |t| <= ln2/4096; a cubic in t is then accurate to 4e-17.
inline double expd(double x) noexcept {
    const double *T = detail::tables().expdVar;
    constexpr double inv_step = 2954.639443740597;        // 2048 / ln2
    constexpr double step_hi = 0.00033845077166461124;    // ln2/2048, 32 bits
    constexpr double step_lo = 9.317455709329042e-14;     // remainder
    constexpr double shifter = 6755399441055744.0;        // 1.5 * 2^52
    // NaN compares false and is clamped too, so the integer part below is
    // always defined; the result is chosen on the original x at the end.
    double xc = x > expd_min_arg ? x : expd_min_arg;
    xc = xc < expd_max_arg ? xc : expd_max_arg;
    const double kd = xc * inv_step + shifter;
    const auto n = static_cast<std::int32_t>(detail::bit_cast<std::uint64_t>(kd));
    const double nd = kd - shifter;
    const double t = (xc - nd * step_hi) - nd * step_lo;
    const double p = t + t * t * (0.5 + t * (1.0 / 6.0));
    const double v = T[n & ((1 << detail::expd_bits) - 1)];
    const std::int64_t q = n >> detail::expd_bits;  // floor(n / 2048)
    const std::int64_t q1 = q >> 1;
    // Two factors keep each power of two in the normal range at both ends.
    const double r = (v + v * p) * detail::pow2i(q1) * detail::pow2i(q - q1);
    if (x <= expd_min_arg) return 0.0;
    if (x >= expd_max_arg) return std::numeric_limits<double>::infinity();
    return x == x ? r : x;
}

// e^x in single precision with a first-order correction on a 2^10-entry
// table: relative error below 1e-6 on [-87.3, 88]. Arguments below -88 are
// taken as -88, and results below the smallest normal float are 0 whatever
// the thread's floating-point mode.
inline float exp(float x) noexcept {
    if (x != x) return x;
    const float *T = detail::tables().expVar;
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
