// The segmentation engine. `cmm` at the bottom reads as the outline of the
// algorithm; the stages above it are a few fused passes over the image.
//
// An outer iteration makes two passes over the image when nothing watches
// the posteriors: the E-step, which also gathers every sum the
// re-estimation needs, and the window pass, which makes the next mixing
// proportions and the log-likelihood. Working memory is 15 doubles a pixel.
//
// No division is guarded and no value is checked: NaN and infinity flow
// through the arrays as IEEE arithmetic decides, and a NaN log-likelihood
// ends the loop. Sums are vectorised with `omp simd` reductions, which is
// the only reassociation the engine allows itself.
#include "fastmm.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <new>

#include "fastmm_stages.hpp"
#include "fmath.hpp"
#include "interaction_fit.hpp"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define FASTMM_AVX2_PATH 1
#define FASTMM_KERNEL inline __attribute__((always_inline))
#else
#define FASTMM_KERNEL inline
#endif

namespace fmath::detail {

Tables build_tables() noexcept {
    Tables r;
    for (int i = 0; i < (1 << exp_bits); ++i)
        r.expVar[i] = static_cast<float>(std::exp2(i / double(1 << exp_bits)));
    return r;
}

const Tables tables = build_tables();

}  // namespace fmath::detail

namespace fastmm {

namespace {

constexpr double pi = 3.141592653589793;

// Below this |B|, B (A_k - A_0) stays inside the exponential's range for any
// window averages in [0, 1], so softmax(B A) may be taken shifted by A_0:
// one exponential fewer, and equal to the plain form to rounding. Beyond it
// the plain form is used, which keeps its infinities and NaNs.
constexpr double shifted_fit_limit = 700.0;

std::size_t checked_count(std::size_t n, std::size_t planes) {
    // A wrapped size would hand the stages a buffer smaller than they index.
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(double) / planes)
        throw std::bad_alloc();
    return n * planes;
}

// What the density kernel needs of one sub-distribution, formed once per
// E-step so that the pixel loops multiply by reciprocals.
struct Sub {
    double mu, exponent, inv_dofcovar, nu, nu1, c3, E;
    // The engine's degrees of freedom are 1 and 100, whose powers have
    // cheap exact forms; any other value takes the general exp-log path.
    enum Kind { cauchy, nu100, general } kind;
};

struct Subs {
    Sub s[sub_distributions];
};

// Sub-distribution (k, m) lives in plane 2k + m.
constexpr unsigned plane_k[sub_distributions] = {0, 0, 1, 1, 2};
constexpr unsigned plane_m[sub_distributions] = {0, 1, 0, 1, 0};

Subs sub_constants(const Model &mdl) {
    Subs out;
    for (unsigned p = 0; p < sub_distributions; ++p) {
        const unsigned k = plane_k[p], m = plane_m[p];
        const double nu = mdl.V[k][m], S = mdl.S[k][m];
        const double exponent = (nu + 1) / 2;
        const double dofcovar = nu * S;
        const double c3 = fmath::fastgamma3(exponent) /
                          (std::sqrt(S) * fmath::fastgamma3(nu / 2) * std::sqrt(pi * nu));
        const Sub::Kind kind = exponent == 1.0    ? Sub::cauchy
                               : exponent == 50.5 ? Sub::nu100
                                                  : Sub::general;
        Sub &sub = out.s[p];
        sub = Sub{};
        sub.mu = mdl.U[k][m];
        sub.exponent = exponent;
        sub.inv_dofcovar = 1.0 / dofcovar;
        sub.nu = nu;
        sub.nu1 = nu + 1;
        sub.c3 = c3;
        sub.E = mdl.E[k][m];
        sub.kind = kind;
    }
    return out;
}

// ---- pixel kernels: each compiled once per path, see the dispatch below ----

// b^-50.5 from r = 1/b as r^50 sqrt(r), with r^50 by repeated squaring:
// seven products and a square root instead of a logarithm and an
// exponential. Accurate to about 50 ulp.
FASTMM_KERNEL double pow_50_5(double r) {
    const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4, r16 = r8 * r8, r32 = r16 * r16;
    return r32 * r16 * r2 * std::sqrt(r);
}

// 1 / (1 + (y - mu)^2 / (nu S)) for the five sub-distributions over one
// row: both the density's power and the scale weight u are made from it,
// since nu + (y - mu)^2 / S is nu times the same base.
FASTMM_KERNEL void inverse_bases_row(const Model &mdl, const Subs &subs, std::size_t row,
                                     double *__restrict inv_base) {
    const std::size_t n = mdl.dim2;
    const double *__restrict y = mdl.im_ad.data() + row;
    for (unsigned p = 0; p < sub_distributions; ++p) {
        const Sub c = subs.s[p];
        double *__restrict r = inv_base + p * n;
#pragma omp simd
        for (std::size_t j = 0; j < n; ++j) {
            const double d = y[j] - c.mu;
            r[j] = 1.0 / (1.0 + d * d * c.inv_dofcovar);
        }
    }
}

// Densities of the five sub-distributions over one row.
FASTMM_KERNEL void densities_row(Model &mdl, const Subs &subs, std::size_t row,
                                 const double *__restrict inv_base) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    const double *__restrict y = mdl.im_ad.data() + row;
    for (unsigned p = 0; p < sub_distributions; ++p) {
        const Sub c = subs.s[p];
        const double *__restrict r = inv_base + p * n;
        double *__restrict f = mdl.StudPDFVal.data() + p * N + row;
        if (c.kind == Sub::cauchy) {
            // pow(b, -1) is 1/b.
#pragma omp simd
            for (std::size_t j = 0; j < n; ++j) f[j] = c.c3 * r[j];
        } else if (c.kind == Sub::nu100) {
#pragma omp simd
            for (std::size_t j = 0; j < n; ++j) f[j] = c.c3 * pow_50_5(r[j]);
        } else {
#pragma omp simd
            for (std::size_t j = 0; j < n; ++j) {
                const double d = y[j] - c.mu;
                f[j] = c.c3 * fmath::pow_neg(1.0 + d * d * c.inv_dofcovar, c.exponent);
            }
        }
    }
}

// Posteriors of one row: each component's weighted density times its
// mixing proportion, normalised by their sum (added in component order).
FASTMM_KERNEL void posteriors_row(Model &mdl, const Subs &subs, std::size_t row) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    const double *__restrict f = mdl.StudPDFVal.data() + row;
    const double *__restrict MP = mdl.MP.data() + row;
    double *__restrict Z = mdl.Z.data() + row;
    const double E0 = subs.s[0].E, E1 = subs.s[1].E, E2 = subs.s[2].E, E3 = subs.s[3].E,
                 E4 = subs.s[4].E;
#pragma omp simd
    for (std::size_t j = 0; j < n; ++j) {
        const double z0 = MP[j] * (f[j] * E0 + f[N + j] * E1);
        const double z1 = MP[N + j] * (f[2 * N + j] * E2 + f[3 * N + j] * E3);
        const double z2 = MP[2 * N + j] * (f[4 * N + j] * E4);
        const double inv_total = 1.0 / (z0 + z1 + z2);
        Z[j] = z0 * inv_total;
        Z[N + j] = z1 * inv_total;
        Z[2 * N + j] = z2 * inv_total;
    }
}

// Re-estimation sums of one row. The within-component responsibilities Y
// and the scale weights u are formed on the fly from the stored densities
// rather than kept in memory: that costs a few operations and saves
// reading and writing ten planes per iteration.
FASTMM_KERNEL void accumulate_row(const Model &mdl, const Subs &subs, std::size_t row,
                                  const double *__restrict inv_base, Sums &sums) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    const double *__restrict y = mdl.im_ad.data() + row;
    for (unsigned k = 0; k < 2; ++k) {
        const Sub a = subs.s[2 * k], b = subs.s[2 * k + 1];
        // u = (nu + 1) / (nu + (y - mu)^2 / S) = ((nu + 1) / nu) / base.
        const double ca_u = a.nu1 / a.nu, cb_u = b.nu1 / b.nu;
        const double *__restrict ra = inv_base + 2 * k * n;
        const double *__restrict rb = ra + n;
        const double ca = sums.centre[k][0], cb = sums.centre[k][1];
        const double *__restrict Zk = mdl.Z.data() + k * N + row;
        const double *__restrict fa = mdl.StudPDFVal.data() + 2 * k * N + row;
        const double *__restrict fb = fa + N;
        double Pa = 0, Wa = 0, X1a = 0, X2a = 0, Pb = 0, Wb = 0, X1b = 0, X2b = 0, Q = 0;
#pragma omp simd reduction(+ : Pa, Wa, X1a, X2a, Pb, Wb, X1b, X2b, Q)
        for (std::size_t j = 0; j < n; ++j) {
            const double z = Zk[j], v = y[j];
            const double ya = fa[j] * a.E, yb = fb[j] * b.E;
            const double inv = 1.0 / (ya + yb);
            const double Ya = ya * inv, Yb = yb * inv;
            const double ua = ca_u * ra[j], ub = cb_u * rb[j];
            double w = z * Ya;
            Pa += w;
            w *= ua;
            Wa += w;
            X1a += w * (v - ca);
            X2a += w * (v - ca) * (v - ca);
            w = z * Yb;
            Pb += w;
            w *= ub;
            Wb += w;
            X1b += w * (v - cb);
            X2b += w * (v - cb) * (v - cb);
            Q += (Ya + Yb) * z;
        }
        sums.P[k][0] += Pa, sums.W[k][0] += Wa, sums.X1[k][0] += X1a, sums.X2[k][0] += X2a;
        sums.P[k][1] += Pb, sums.W[k][1] += Wb, sums.X1[k][1] += X1b, sums.X2[k][1] += X2b;
        sums.Q[k] += Q;
    }
    // The nucleus has one sub-distribution, whose Y is 1 wherever defined.
    const Sub a = subs.s[4];
    const double ca = sums.centre[2][0];
    const double ca_u = a.nu1 / a.nu;
    const double *__restrict ra = inv_base + 4 * n;
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double *__restrict Zk = mdl.Z.data() + 2 * N + row;
    const double *__restrict fa = mdl.StudPDFVal.data() + 4 * N + row;
    double Pa = 0, Wa = 0, X1a = 0, X2a = 0;
#pragma omp simd reduction(+ : Pa, Wa, X1a, X2a)
    for (std::size_t j = 0; j < n; ++j) {
        const double z = Zk[j], v = y[j];
        const double ya = fa[j] * a.E;
        // ya / ya: exactly 1 where ya is a non-zero number, else NaN.
        const double Ya = (ya != 0.0 && ya > -inf && ya < inf) ? 1.0 : nan;
        const double ua = ca_u * ra[j];
        double w = z * Ya;
        Pa += w;
        w *= ua;
        Wa += w;
        X1a += w * (v - ca);
        X2a += w * (v - ca) * (v - ca);
    }
    sums.P[2][0] += Pa, sums.W[2][0] += Wa, sums.X1[2][0] += X1a, sums.X2[2][0] += X2a;
    sums.Q[2] += Pa;  // the weight's denominator is the same sum
}

Sums empty_sums(const Model &mdl) {
    Sums s{};
    std::copy(&mdl.U[0][0], &mdl.U[0][0] + 6, &s.estep_U[0][0]);
    std::copy(&mdl.S[0][0], &mdl.S[0][0] + 6, &s.estep_S[0][0]);
    std::copy(&mdl.V[0][0], &mdl.V[0][0] + 6, &s.estep_V[0][0]);
    std::copy(&mdl.E[0][0], &mdl.E[0][0] + 6, &s.estep_E[0][0]);
    // Moments are taken about the locations of this E-step, which the new
    // ones are close to; a location that is no number gives a centre of 0.
    for (unsigned k = 0; k < components; ++k)
        for (unsigned m = 0; m < 2; ++m)
            s.centre[k][m] = std::isfinite(mdl.U[k][m]) ? mdl.U[k][m] : 0.0;
    return s;
}

FASTMM_KERNEL void estep_impl(Model &mdl, Sums *sums) {
    const Subs subs = sub_constants(mdl);
    double *inv_base = mdl.row_scratch.data();
    for (std::size_t i = 0; i < mdl.dim1; ++i) {
        const std::size_t row = i * mdl.dim2;
        inverse_bases_row(mdl, subs, row, inv_base);
        densities_row(mdl, subs, row, inv_base);
        posteriors_row(mdl, subs, row);
        if (sums) accumulate_row(mdl, subs, row, inv_base, *sums);  // while the row is in cache
    }
}

FASTMM_KERNEL void accumulate_impl(Model &mdl, Sums &sums) {
    const Subs subs = sub_constants(mdl);
    double *inv_base = mdl.row_scratch.data();
    for (std::size_t i = 0; i < mdl.dim1; ++i) {
        inverse_bases_row(mdl, subs, i * mdl.dim2, inv_base);
        accumulate_row(mdl, subs, i * mdl.dim2, inv_base, sums);
    }
}

// Column sums over the rows of the window of row i, cut at the image
// border, carried from row to row: the row entering the window is added and
// the one leaving it subtracted. They sit between r zeros on either side so
// that the row sums below need no bounds.
FASTMM_KERNEL void slide_column_sums(Model &mdl, std::size_t i) {
    const std::size_t n = mdl.dim2, N = mdl.N, r = window_radius, width = n + 2 * r;
    for (unsigned k = 0; k < components; ++k) {
        double *__restrict cs = mdl.row_scratch.data() + k * width + r;
        const double *__restrict Zk = mdl.Z.data() + k * N;
        if (i == 0) {
            const std::size_t b = r < mdl.dim1 ? r : mdl.dim1 - 1;
#pragma omp simd
            for (std::size_t j = 0; j < n; ++j) cs[j] = Zk[j];
            for (std::size_t rr = 1; rr <= b; ++rr) {
                const double *__restrict Zr = Zk + rr * n;
#pragma omp simd
                for (std::size_t j = 0; j < n; ++j) cs[j] += Zr[j];
            }
            continue;
        }
        const bool enters = i + r<mdl.dim1, leaves = i> r;
        if (enters && leaves) {
            const double *__restrict in = Zk + (i + r) * n;
            const double *__restrict out = Zk + (i - r - 1) * n;
#pragma omp simd
            for (std::size_t j = 0; j < n; ++j) cs[j] = (cs[j] + in[j]) - out[j];
        } else if (enters) {
            const double *__restrict in = Zk + (i + r) * n;
#pragma omp simd
            for (std::size_t j = 0; j < n; ++j) cs[j] += in[j];
        } else if (leaves) {
            const double *__restrict out = Zk + (i - r - 1) * n;
#pragma omp simd
            for (std::size_t j = 0; j < n; ++j) cs[j] -= out[j];
        }
    }
}

template <bool kKeepAverages, bool kShifted>
FASTMM_KERNEL double mixing_row(Model &mdl, std::size_t i) {
    const std::size_t n = mdl.dim2, N = mdl.N, r = window_radius, width = n + 2 * r;
    const double *__restrict c0 = mdl.row_scratch.data();
    const double *__restrict c1 = c0 + width;
    const double *__restrict c2 = c1 + width;
    const std::size_t row = i * n;
    double *__restrict A = mdl.AveLocZ.data() + row;
    double *__restrict MP = mdl.MP.data() + row;
    const double *__restrict f = mdl.StudPDFVal.data() + row;
    const double B = mdl.B;
    const double E00 = mdl.E[0][0], E01 = mdl.E[0][1], E10 = mdl.E[1][0], E11 = mdl.E[1][1],
                 E20 = mdl.E[2][0];
    double LogLike = 0.0;
    // The log-likelihood without a logarithm per pixel: each normal
    // density is split as 2^e m with m in [1, 2), the exponents are added
    // and the mantissas multiplied, and one logarithm ends a block. Blocks of
    // 512 keep the product below 2^512. Zero, subnormal (taken as zero),
    // negative, infinite and NaN densities add what log gives for them.
    constexpr std::size_t block = 512;
    constexpr double ln2 = 0.6931471805599453;
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double smallest = std::numeric_limits<double>::min();
    constexpr double largest = std::numeric_limits<double>::max();
    for (std::size_t j0 = 0; j0 < n; j0 += block) {
        const std::size_t j1 = j0 + block < n ? j0 + block : n;
        double exponents = 0.0, mantissas = 1.0, special = 0.0;
#pragma omp simd reduction(+ : exponents, special) reduction(* : mantissas)
        for (std::size_t j = j0; j < j1; ++j) {
            // The divisor stays 49 at the border, where windows are cut.
            const double A0 =
                (c0[j] + c0[j + 1] + c0[j + 2] + c0[j + 3] + c0[j + 4] + c0[j + 5] + c0[j + 6]) *
                window_divisor;
            const double A1 =
                (c1[j] + c1[j + 1] + c1[j + 2] + c1[j + 3] + c1[j + 4] + c1[j + 5] + c1[j + 6]) *
                window_divisor;
            const double A2 =
                (c2[j] + c2[j + 1] + c2[j + 2] + c2[j + 3] + c2[j + 4] + c2[j + 5] + c2[j + 6]) *
                window_divisor;
            if (kKeepAverages) {
                A[j] = A0;
                A[N + j] = A1;
                A[2 * N + j] = A2;
            }
            double M0, M1, M2;
            if (kShifted) {
                // softmax(B A) = softmax(B (A - A0)): two exponentials, one division.
                const double t1 = fmath::expd(B * (A1 - A0)), t2 = fmath::expd(B * (A2 - A0));
                const double inv_sum = 1.0 / (1.0 + t1 + t2);
                M0 = inv_sum;
                M1 = t1 * inv_sum;
                M2 = t2 * inv_sum;
            } else {
                const double e0 = fmath::expd(B * A0), e1 = fmath::expd(B * A1),
                             e2 = fmath::expd(B * A2);
                const double sum = e0 + e1 + e2;
                M0 = e0 / sum;
                M1 = e1 / sum;
                M2 = e2 / sum;
            }
            MP[j] = M0;
            MP[N + j] = M1;
            MP[2 * N + j] = M2;
            // The new weights and proportions with this iteration's densities.
            const double g0 = E00 * f[j] + E01 * f[N + j];
            const double g1 = E10 * f[2 * N + j] + E11 * f[3 * N + j];
            const double g2 = E20 * f[4 * N + j];
            const double L = M0 * g0 + M1 * g1 + M2 * g2;
            const bool normal = L >= smallest && L <= largest;
            const auto bits = fmath::detail::bit_cast<std::uint64_t>(normal ? L : 1.0);
            // The exponent field through the bits of 2^52 + field, as in logd.
            exponents += fmath::detail::bit_cast<double>(0x4330000000000000ull | (bits >> 52)) -
                         (4503599627370496.0 + 1023.0);
            mantissas *= fmath::detail::bit_cast<double>((bits & 0x000fffffffffffffull) |
                                                         0x3ff0000000000000ull);
            special += normal ? 0.0 : L != L ? L : L > largest ? inf : L < 0.0 ? nan : -inf;
        }
        LogLike += (exponents * ln2 + std::log(mantissas)) + special;
    }
    return LogLike;
}

FASTMM_KERNEL double mixing_impl(Model &mdl, bool keep_averages) {
    double LogLike = 0.0;
    if (mdl.N == 0) return LogLike;  // rows without columns: nothing to sum
    // The scratch row is shared with the E-step, so its zero margins are
    // laid anew.
    const std::size_t r = window_radius, width = mdl.dim2 + 2 * r;
    // As in the fit of B: below this |B| the shifted softmax cannot overflow
    // and equals the plain one to rounding.
    const bool shifted = std::fabs(mdl.B) < shifted_fit_limit;
    for (unsigned k = 0; k < components; ++k) {
        double *cs = mdl.row_scratch.data() + k * width;
        std::fill(cs, cs + r, 0.0);
        std::fill(cs + r + mdl.dim2, cs + width, 0.0);
    }
    for (std::size_t i = 0; i < mdl.dim1; ++i) {
        slide_column_sums(mdl, i);
        LogLike +=
            keep_averages
                ? (shifted ? mixing_row<true, true>(mdl, i) : mixing_row<true, false>(mdl, i))
                : (shifted ? mixing_row<false, true>(mdl, i) : mixing_row<false, false>(mdl, i));
    }
    return LogLike;
}

// The fit of B evaluates, pass after pass, the derivative of the expected
// log prior, D(B) = sum over pixels and k of Z_k (A_k - Abar(B)), where
// Abar is the average of the window averages A under softmax(B A).
//
// Softmax is unchanged by a common shift, so with d_k = A_k - A_0 and
// s = sum_k Z_k, D(B) = C - sum s (d_1 t_1 + d_2 t_2) / (1 + t_1 + t_2)
// with t_k = e^(B d_k) and the constant C = sum Z_1 d_1 + Z_2 d_2: two
// exponentials a pixel instead of three, and three numbers read instead
// of six (see `shifted_fit_limit`).

// d_1, d_2 and s into `scratch` (three planes); returns C.
FASTMM_KERNEL double fit_prepare_impl(const Model &mdl, double *__restrict scratch) {
    const std::size_t N = mdl.N;
    const double *__restrict A0 = mdl.AveLocZ.data();
    const double *__restrict A1 = A0 + N;
    const double *__restrict A2 = A1 + N;
    const double *__restrict Z0 = mdl.Z.data();
    const double *__restrict Z1 = Z0 + N;
    const double *__restrict Z2 = Z1 + N;
    double *__restrict d1 = scratch;
    double *__restrict d2 = scratch + N;
    double *__restrict sz = scratch + 2 * N;
    double C = 0.0;
#pragma omp simd reduction(+ : C)
    for (std::size_t imn = 0; imn < N; ++imn) {
        d1[imn] = A1[imn] - A0[imn];
        d2[imn] = A2[imn] - A0[imn];
        sz[imn] = Z0[imn] + Z1[imn] + Z2[imn];
        C += Z1[imn] * d1[imn] + Z2[imn] * d2[imn];
    }
    return C;
}

FASTMM_KERNEL double shifted_gradient_impl(const Model &mdl, const double *__restrict scratch,
                                           double C, double B) {
    const std::size_t N = mdl.N;
    const double *__restrict d1 = scratch;
    const double *__restrict d2 = scratch + N;
    const double *__restrict sz = scratch + 2 * N;
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (std::size_t imn = 0; imn < N; ++imn) {
        const double t1 = fmath::expd(B * d1[imn]), t2 = fmath::expd(B * d2[imn]);
        sum += sz[imn] * ((d1[imn] * t1 + d2[imn] * t2) / (1.0 + t1 + t2));
    }
    return C - sum;
}

FASTMM_KERNEL double gradient_impl(const Model &mdl, double B) {
    const std::size_t N = mdl.N;
    const double *__restrict A0 = mdl.AveLocZ.data();
    const double *__restrict A1 = A0 + N;
    const double *__restrict A2 = A1 + N;
    const double *__restrict Z0 = mdl.Z.data();
    const double *__restrict Z1 = Z0 + N;
    const double *__restrict Z2 = Z1 + N;
    double D = 0.0;
#pragma omp simd reduction(+ : D)
    for (std::size_t imn = 0; imn < N; ++imn) {
        const double e0 = fmath::expd(B * A0[imn]);
        const double e1 = fmath::expd(B * A1[imn]);
        const double e2 = fmath::expd(B * A2[imn]);
        const double Abar = (A0[imn] * e0 + A1[imn] * e1 + A2[imn] * e2) / (e0 + e1 + e2);
        D += Z0[imn] * (A0[imn] - Abar) + Z1[imn] * (A1[imn] - Abar) + Z2[imn] * (A2[imn] - Abar);
    }
    return D;
}

// ---- dispatch -------------------------------------------------------------
//
// Every kernel is instantiated for any x86-64, for AVX2 + FMA and for
// AVX-512 through target attributes (not per-file flags), so no out-of-line copy of
// a shared inline function is ever compiled for the wider instruction set.

struct Kernels {
    void (*estep)(Model &, Sums *);
    void (*accumulate)(Model &, Sums &);
    double (*mixing)(Model &, bool);
    double (*gradient)(const Model &, double);
    double (*fit_prepare)(const Model &, double *);
    double (*shifted_gradient)(const Model &, const double *, double, double);
};

void estep_base(Model &m, Sums *s) { estep_impl(m, s); }
void accumulate_base(Model &m, Sums &s) { accumulate_impl(m, s); }
double mixing_base(Model &m, bool keep) { return mixing_impl(m, keep); }
double gradient_base(const Model &m, double B) { return gradient_impl(m, B); }
double fit_prepare_base(const Model &m, double *s) { return fit_prepare_impl(m, s); }
double shifted_gradient_base(const Model &m, const double *s, double C, double B) {
    return shifted_gradient_impl(m, s, C, B);
}
constexpr Kernels baseline_kernels{estep_base,    accumulate_base,  mixing_base,
                                   gradient_base, fit_prepare_base, shifted_gradient_base};

#ifdef FASTMM_AVX2_PATH
#define FASTMM_AVX2 __attribute__((target("avx2,fma")))
FASTMM_AVX2 void estep_avx2(Model &m, Sums *s) { estep_impl(m, s); }
FASTMM_AVX2 void accumulate_avx2(Model &m, Sums &s) { accumulate_impl(m, s); }
FASTMM_AVX2 double mixing_avx2(Model &m, bool keep) { return mixing_impl(m, keep); }
FASTMM_AVX2 double gradient_avx2(const Model &m, double B) { return gradient_impl(m, B); }
FASTMM_AVX2 double fit_prepare_avx2(const Model &m, double *s) { return fit_prepare_impl(m, s); }
FASTMM_AVX2 double shifted_gradient_avx2(const Model &m, const double *s, double C, double B) {
    return shifted_gradient_impl(m, s, C, B);
}
constexpr Kernels avx2_kernels{estep_avx2,    accumulate_avx2,  mixing_avx2,
                               gradient_avx2, fit_prepare_avx2, shifted_gradient_avx2};

// Eight doubles a vector: the compute-bound window pass and fit of B run
// about 1.5 times faster than with AVX2.
#define FASTMM_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma")))
FASTMM_AVX512 void estep_avx512(Model &m, Sums *s) { estep_impl(m, s); }
FASTMM_AVX512 void accumulate_avx512(Model &m, Sums &s) { accumulate_impl(m, s); }
FASTMM_AVX512 double mixing_avx512(Model &m, bool keep) { return mixing_impl(m, keep); }
FASTMM_AVX512 double gradient_avx512(const Model &m, double B) { return gradient_impl(m, B); }
FASTMM_AVX512 double fit_prepare_avx512(const Model &m, double *s) {
    return fit_prepare_impl(m, s);
}
FASTMM_AVX512 double shifted_gradient_avx512(const Model &m, const double *s, double C, double B) {
    return shifted_gradient_impl(m, s, C, B);
}
constexpr Kernels avx512_kernels{estep_avx512,    accumulate_avx512,  mixing_avx512,
                                 gradient_avx512, fit_prepare_avx512, shifted_gradient_avx512};
#endif

bool cpu_has(KernelPath path) {
#ifdef FASTMM_AVX2_PATH
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    switch (path) {
        case KernelPath::avx512:
            return avx2 && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
        case KernelPath::avx2:
            return avx2;
        default:
            return true;
    }
#else
    return path == KernelPath::baseline || path == KernelPath::automatic;
#endif
}

const Kernels *choose(KernelPath path) {
#ifdef FASTMM_AVX2_PATH
    if (path == KernelPath::automatic)
        path = cpu_has(KernelPath::avx512) ? KernelPath::avx512
               : cpu_has(KernelPath::avx2) ? KernelPath::avx2
                                           : KernelPath::baseline;
    if (path == KernelPath::avx512 && cpu_has(path)) return &avx512_kernels;
    if (path == KernelPath::avx2 && cpu_has(path)) return &avx2_kernels;
#endif
    (void)path;
    return &baseline_kernels;
}

const Kernels *&active() {
    static const Kernels *k = choose(KernelPath::automatic);
    return k;
}

}  // namespace

bool kernel_path_available(KernelPath path) { return cpu_has(path); }

void set_kernel_path(KernelPath path) { active() = choose(path); }

KernelPath active_kernel_path() {
#ifdef FASTMM_AVX2_PATH
    if (active() == &avx512_kernels) return KernelPath::avx512;
    if (active() == &avx2_kernels) return KernelPath::avx2;
#endif
    return KernelPath::baseline;
}

// ---- set-up ---------------------------------------------------------------

Model::Model(std::uint32_t rows, std::uint32_t cols)
    : dim1(rows),
      dim2(cols),
      N(static_cast<std::size_t>(rows) * cols),
      U{},
      S{},
      V{},
      E{},
      B(initial_B),
      Bold(0.0),
      StudPDFVal(checked_count(N, sub_distributions)),
      AveLocZ(checked_count(N, 3)),
      MP(checked_count(N, 3)),
      Z(checked_count(N, 3)),
      im_ad(checked_count(N, 1)),
      row_scratch(N ? 5 * (static_cast<std::size_t>(cols) + 2 * window_radius) : 0) {}

void set_initial_parameters(Model &mdl, double var) {
    const double U0[3][2] = {{0, 500}, {17500, 22500}, {50000, 0}};
    const double V0[3][2] = {{1, 1}, {100, 100}, {100, 0}};
    const double E0[3][2] = {{0.5, 0.5}, {0.5, 0.5}, {1, 0}};
    for (unsigned k = 0; k < components; ++k)
        for (unsigned m = 0; m < 2; ++m) {
            const bool used = m < component_tdist[k];
            mdl.U[k][m] = U0[k][m];
            mdl.S[k][m] = used ? var : 0.0;
            mdl.V[k][m] = V0[k][m];
            mdl.E[k][m] = E0[k][m];
        }
    mdl.B = initial_B;
    mdl.Bold = 0.0;
}

Areas starting_fractions(int nuc_num, int m_nuc_size, int m_cell_size, std::size_t N) {
    const double n = static_cast<double>(N);
    const double nuc = static_cast<double>(nuc_num);
    const double nsize = static_cast<double>(m_nuc_size);
    const double csize = static_cast<double>(m_cell_size);
    Areas a;
    a.nucleus = nuc * nsize / n;
    a.cytoplasm = nuc * csize / n;
    const double f = (nsize + csize) * nuc / n;
    a.background = 1.0 - f;
    if (f > 0.9) {  // keep at least a tenth of the image for the background
        a.background = 0.1;
        a.cytoplasm = 0.9 - a.nucleus;
        // Nuclei alone would fill nine tenths: a noisy background counted
        // as hundreds of specks. A fraction at or below zero is no
        // probability, so the fit starts from the default shares instead.
        if (a.cytoplasm <= 0.0) return Areas{0.7, 0.2, 0.1};
    }
    if (a.nucleus < 0.1) a = Areas{0.7, 0.2, 0.1};
    return a;
}

double normalisation_factor(std::uint16_t im_max) {
    return im_max == 0 ? 65536.0 : 65536.0 / im_max;
}

void normalise_image(Model &mdl, const std::uint16_t *im, double factor) {
    double *__restrict im_ad = mdl.im_ad.data();
    // Values are non-negative, so adding one half and truncating rounds
    // halves away from zero; the maximum maps to exactly 65536.
#pragma omp simd
    for (std::size_t p = 0; p < mdl.N; ++p) im_ad[p] = std::floor(im[p] * factor + 0.5);
}

void set_initial_mixing(Model &mdl, const Areas &area) {
    const double a[3] = {area.background, area.cytoplasm, area.nucleus};
    for (unsigned k = 0; k < components; ++k)
        std::fill(mdl.MP.begin() + k * mdl.N, mdl.MP.begin() + (k + 1) * mdl.N, a[k]);
}

// ---- the stages -------------------------------------------------------------

void estep(Model &mdl, Sums *sums) {
    if (sums) *sums = empty_sums(mdl);
    active()->estep(mdl, sums);
}

void accumulate(Model &mdl, Sums &sums) {
    sums = empty_sums(mdl);
    active()->accumulate(mdl, sums);
}

double squared_deviations(const Model &mdl, const Sums &sums, unsigned k, unsigned m,
                          double centre) {
    // A plain pass, for the rare sub-distribution whose one-pass scale
    // cannot be trusted; the weights are formed as the E-step's sums form
    // them.
    const std::size_t N = mdl.N;
    const unsigned subs = component_tdist[k];
    double nu[2] = {}, inv_dofcovar[2] = {}, u_factor[2] = {};
    for (unsigned n = 0; n < subs; ++n) {
        nu[n] = sums.estep_V[k][n];
        inv_dofcovar[n] = 1.0 / (nu[n] * sums.estep_S[k][n]);
        u_factor[n] = (nu[n] + 1) / nu[n];
    }
    const double mu = sums.estep_U[k][m];
    const double *y = mdl.im_ad.data();
    const double *Zk = mdl.Z.data() + k * N;
    const double *f = mdl.StudPDFVal.data() + 2 * k * N;
    double total = 0.0;
    for (std::size_t imn = 0; imn < N; ++imn) {
        double Y;
        if (subs == 2) {
            const double ya = f[imn] * sums.estep_E[k][0], yb = f[N + imn] * sums.estep_E[k][1];
            Y = (m == 0 ? ya : yb) / (ya + yb);
        } else {
            const double ya = f[imn] * sums.estep_E[k][0];
            Y = (ya != 0.0 && std::isfinite(ya)) ? 1.0 : std::numeric_limits<double>::quiet_NaN();
        }
        const double d_old = y[imn] - mu;
        const double u = u_factor[m] / (1.0 + d_old * d_old * inv_dofcovar[m]);
        const double d = y[imn] - centre;
        total += Zk[imn] * Y * u * d * d;
    }
    return total;
}

namespace {

// sum Z Y u (y - U)^2 about the new location U of (k, m). The sums give it
// in one pass as X2 - X1^2 / W, the moments being about the E-step's
// location. When the class's mass sits on a few grey levels far from that
// location, the two terms are nearly equal and their difference is
// rounding noise, possibly negative, which would make the scale NaN. The
// N non-negative terms of X2 carry an absolute rounding error of at most
// about N eps X2, and X1^2 / W (at most X2) a like one; a difference
// within `cancellation_margin` times that bound is recomputed exactly
// from the pixels. Anywhere else the one-pass value is positive and keeps
// its leading digits, and a healthy fit never comes near the bound: it
// would take a location that moved by thousands of scales.
double deviations_about_location(const Model &mdl, const Sums &sums, unsigned k, unsigned m) {
    const double X1 = sums.X1[k][m], W = sums.W[k][m], X2 = sums.X2[k][m];
    const double one_pass = X2 - X1 * X1 / W;
    const double rounding =
        static_cast<double>(mdl.N) * std::numeric_limits<double>::epsilon() * X2;
    if (one_pass <= cancellation_margin * rounding)
        return squared_deviations(mdl, sums, k, m, mdl.U[k][m]);
    return one_pass;  // also a NaN, which flows on as before
}

}  // namespace

void reestimate(Model &mdl, const Sums &sums) {
    for (unsigned k = 0; k < components; ++k)
        for (unsigned m = 0; m < component_tdist[k]; ++m) {
            // The weighted mean, as the centre plus the mean offset from it.
            mdl.U[k][m] = sums.centre[k][m] + sums.X1[k][m] / sums.W[k][m];
            mdl.E[k][m] = sums.P[k][m] / sums.Q[k];
        }
    for (unsigned k = 0; k < components; ++k)
        for (unsigned m = 0; m < component_tdist[k]; ++m) {
            // A scale at or below the floor is pinned there for good: the
            // test reads the scale of this iteration's E-step, and 500 is
            // not above 500. Written as "not at most" so that a NaN scale
            // is re-estimated.
            if (!(mdl.S[k][m] <= scale_floor)) {
                mdl.S[k][m] = deviations_about_location(mdl, sums, k, m) / sums.P[k][m];
            } else {
                mdl.S[k][m] = scale_floor;
            }
        }
}

void order_components(Model &mdl) {
    // Keep the nucleus the brightest class: if the brighter cytoplasm
    // sub-distribution overtook it, the two trade places. Weights stay put.
    const unsigned maxU1 = mdl.U[1][1] > mdl.U[1][0] ? 1 : 0;
    if (mdl.U[1][maxU1] > mdl.U[2][0]) {
        const double Utmp = mdl.U[2][0];
        mdl.U[2][0] = mdl.U[1][maxU1];
        mdl.U[1][maxU1] = Utmp;
        const double Stmp = mdl.S[2][0];
        mdl.S[2][0] = mdl.S[1][maxU1];
        mdl.S[1][maxU1] = Stmp;
        const double Vtmp = mdl.V[2][0];
        mdl.V[2][0] = mdl.V[1][maxU1];
        mdl.V[1][maxU1] = Vtmp;
    }
}

double mixing_and_loglike(Model &mdl, bool keep_averages) {
    return active()->mixing(mdl, keep_averages);
}

bool fit_pending(const Model &mdl) { return std::fabs(mdl.B - mdl.Bold) > fit_tolerance; }

namespace {

// One exact D(B), on the path `fit_interaction` has always taken.
struct ExactGradient {
    const Kernels *kernels;
    const Model *mdl;
    const double *scratch;
    double C;
};

double exact_gradient(void *context, double B) {
    const ExactGradient &g = *static_cast<const ExactGradient *>(context);
    return std::fabs(B) < shifted_fit_limit ? g.kernels->shifted_gradient(*g.mdl, g.scratch, g.C, B)
                                            : g.kernels->gradient(*g.mdl, B);
}

unsigned fit_with(Model &mdl, double learning_rate, unsigned *evaluations, bool modelled) {
    // Bold persists across iterations, so after the first iteration's fit
    // |B - Bold| is the last step, at most the tolerance, and this returns.
    if (!fit_pending(mdl)) {
        if (evaluations) *evaluations = 0;
        return 0;
    }
    // The densities have served the log-likelihood and are rewritten by the
    // next E-step, so their first three planes hold the fit's per-pixel terms.
    ExactGradient g{active(), &mdl, mdl.StudPDFVal.data(), 0.0};
    g.C = mdl.N ? g.kernels->fit_prepare(mdl, mdl.StudPDFVal.data()) : 0.0;
    const Gradient D{exact_gradient, &g};
    const InteractionFit fit = modelled ? ascend_modelled(D, mdl.B, mdl.Bold, learning_rate)
                                        : ascend_plain(D, mdl.B, mdl.Bold, learning_rate);
    mdl.B = fit.B;
    mdl.Bold = fit.Bold;
    if (evaluations) *evaluations = fit.evaluations;
    return fit.steps;
}

}  // namespace

unsigned fit_interaction(Model &mdl, double learning_rate, unsigned *evaluations) {
    return fit_with(mdl, learning_rate, evaluations, true);
}

unsigned fit_interaction_plain(Model &mdl, double learning_rate, unsigned *evaluations) {
    return fit_with(mdl, learning_rate, evaluations, false);
}

std::size_t write_labels(const Model &mdl, std::uint8_t *segmented) {
    const std::size_t N = mdl.N;
    const double *Z = mdl.Z.data();
    std::size_t nan_pixels = 0;
    for (std::size_t imn = 0; imn < N; ++imn) {
        const double z0 = Z[imn], z1 = Z[N + imn], z2 = Z[2 * N + imn];
        segmented[imn] = label_of(z0, z1, z2);
        // A NaN is the only value unequal to itself.
        nan_pixels += (z0 != z0) | (z1 != z1) | (z2 != z2);
    }
    return nan_pixels;
}

}  // namespace fastmm

int safeisnan(float f) {
    union {
        float f;
        std::uint32_t u;
    } bits;
    bits.f = f;
    return (static_cast<std::uint32_t>(bits.u << 1) > 0xff000000u) ? 1 : 0;
}

namespace {

// Whether a frame with pixels has one value throughout. There is nothing to
// fit then: the normalised image is one grey level, every scale collapses
// and the posteriors turn NaN.
bool constant_frame(const std::uint16_t *im, std::size_t N, std::uint16_t &im_max) {
    std::uint16_t lo = N ? im[0] : 0, hi = lo;
    for (std::size_t p = 0; p < N; ++p) {
        lo = im[p] < lo ? im[p] : lo;
        hi = im[p] > hi ? im[p] : hi;
    }
    im_max = hi;
    return N > 0 && lo == hi;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void cmm(const std::uint16_t *im, std::uint8_t *segmented, std::uint32_t dim1, std::uint32_t dim2,
         int nuc_num, CmmConfig config, cbfunc callback, void *user_data) {
    cmm_run(im, segmented, dim1, dim2, nuc_num, config, callback, user_data, nullptr, nullptr);
}

void cmm_run(const std::uint16_t *im, std::uint8_t *segmented, std::uint32_t dim1,
             std::uint32_t dim2, int nuc_num, CmmConfig config, cbfunc callback, void *user_data,
             const CmmStart * /*start: none defined yet*/, CmmReport *report) {
    using namespace fastmm;
    const auto started = std::chrono::steady_clock::now();
    const std::size_t image_size = static_cast<std::size_t>(dim1) * dim2;
    CmmReport r{
        0, CmmStop::iteration_limit, std::numeric_limits<double>::quiet_NaN(), initial_B, 0, 0.0};

    std::uint16_t im_max = 0;
    if (constant_frame(im, image_size, im_max)) {
        std::fill(segmented, segmented + image_size, std::uint8_t{0});
        r.stop = CmmStop::constant;
        r.seconds = seconds_since(started);
        if (report) *report = r;
        return;
    }

    std::vector<double> LogLike(config.max_iterations > 0 ? config.max_iterations : 0);
    const Areas area =
        starting_fractions(nuc_num, config.m_nuc_size, config.m_cell_size, image_size);
    const double factor = normalisation_factor(im_max);

    Model mdl(dim1, dim2);
    set_initial_parameters(mdl, config.var);
    normalise_image(mdl, im, factor);
    set_initial_mixing(mdl, area);

    double *const Zptr = image_size ? mdl.Z.data() : nullptr;
    Sums sums;
    std::uint8_t iter = 0;
    while (static_cast<int>(iter) < static_cast<int>(config.max_iterations)) {
        const int start_s = static_cast<int>(std::clock());

        if (callback) {
            // The callback may change Z, so the sums wait for it.
            estep(mdl, nullptr);
            callback(iter, Zptr, 3, static_cast<int>(dim1), static_cast<int>(dim2), user_data);
            accumulate(mdl, sums);
        } else {
            estep(mdl, &sums);
        }
        reestimate(mdl, sums);
        order_components(mdl);
        // The window pass sees B as it was when the re-estimation began;
        // the fit then moves it for the next iteration.
        const bool fit = fit_pending(mdl);
        LogLike[iter] = mixing_and_loglike(mdl, fit);
        if (fit) fit_interaction(mdl, config.learning_rate);
        r.iterations = iter + 1;

        if (iter > 0) {
            const double change = std::fabs(LogLike[iter - 1] - LogLike[iter]);
            if (config.debug) {
                const std::clock_t used = std::clock() - static_cast<std::clock_t>(start_s);
                std::printf("Iterations = %d LogLikelihood = %f DiffLikelihood = %f Time=%.3fms\n",
                            static_cast<int>(iter), LogLike[iter], change,
                            static_cast<double>(used) * 0.001);
            }
            if (change_converged(change)) {
                r.stop = CmmStop::converged;
                break;
            }
            if (safeisnan(static_cast<float>(LogLike[iter]))) break;
        }
        ++iter;
    }
    r.nan_pixels = write_labels(mdl, segmented);
    if (r.iterations > 0) {
        r.log_likelihood = LogLike[r.iterations - 1];
        // Whichever test ended the loop, a NaN log-likelihood means the
        // model broke down.
        if (r.log_likelihood != r.log_likelihood) r.stop = CmmStop::breakdown;
    }
    r.interaction_strength = mdl.B;
    r.seconds = seconds_since(started);
    if (report) *report = r;
}

std::size_t cmm_working_bytes(std::uint32_t dim1, std::uint32_t dim2) {
    using namespace fastmm;
    // Mirrors `Model::Model` and the record at the top of `cmm`.
    constexpr std::size_t planes = sub_distributions + 3 * components + 1;
    constexpr std::size_t loglike = std::numeric_limits<signed char>::max();
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const std::size_t N = static_cast<std::size_t>(dim1) * dim2;
    const std::size_t rows = N ? 5 * (static_cast<std::size_t>(dim2) + 2 * window_radius) : 0;
    if (N > (most / sizeof(double) - loglike - rows) / planes) return most;
    return (N * planes + rows + loglike) * sizeof(double);
}
