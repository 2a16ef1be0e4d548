// The pixel kernels and their dispatch.
//
// The kernels are written once, as inline functions, and one line at the
// bottom compiles all of them for each instruction-set path: any x86-64,
// AVX2 + FMA, and AVX-512. The paths differ through target attributes on
// the entry points (not per-file flags), so no out-of-line copy of a shared
// inline function is ever compiled for the wider instruction set.
#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "fmath.hpp"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define FASTMM_AVX2_PATH 1
#define FASTMM_KERNEL inline __attribute__((always_inline))
#else
#define FASTMM_KERNEL inline
#endif

namespace fastmm {

namespace {

constexpr double pi = 3.141592653589793;

// What the density kernel needs of one sub-distribution, formed once per
// E-step so that the pixel loops multiply by reciprocals.
//
// The degrees of freedom of a fit are 1 and 100 throughout: they are set
// once, and the ordering only swaps the nucleus with a cytoplasm
// sub-distribution, both of 100. Both powers have cheap exact forms.
struct Sub {
    double mu, inv_dofcovar, nu, nu1, c3, E;
    bool cauchy;  // 1 degree of freedom; otherwise 100
};

struct Subs {
    Sub s[sub_distributions];
    // Whether the five inverse bases of a pixel may share one division (see
    // `inverse_bases`): the product of the largest bases that the image's
    // range can give is far inside a double's range.
    bool shared_bases;
};

// Sub-distribution (k, m) lives in plane 2k + m.
constexpr unsigned plane_k[sub_distributions] = {0, 0, 1, 1, 2};
constexpr unsigned plane_m[sub_distributions] = {0, 1, 0, 1, 0};

}  // namespace

double density_constant(double nu, double S) {
    return fmath::fastgamma3((nu + 1) / 2) /
           (std::sqrt(S) * fmath::fastgamma3(nu / 2) * std::sqrt(pi * nu));
}

namespace {

Subs sub_constants(const Model &mdl) {
    Subs out;
    for (unsigned p = 0; p < sub_distributions; ++p) {
        const unsigned k = plane_k[p], m = plane_m[p];
        const double nu = mdl.V[k][m], S = mdl.S[k][m];
        const double dofcovar = nu * S;
        const double c3 = density_constant(nu, S);
        Sub &sub = out.s[p];
        sub = Sub{};
        sub.mu = mdl.U[k][m];
        sub.inv_dofcovar = 1.0 / dofcovar;
        sub.nu = nu;
        sub.nu1 = nu + 1;
        sub.c3 = c3;
        sub.E = mdl.E[k][m];
        sub.cauchy = nu == 1.0;
    }
    // The normalised image lies in [0, 65536], so each base is at most its
    // value at the farther end, and at least 1. Written so that a NaN or a
    // negative scale keeps the divisions apart.
    double largest = 1.0;
    bool positive = true;
    for (const Sub &sub : out.s) {
        const double d = std::fmax(std::fabs(sub.mu), std::fabs(65536.0 - sub.mu));
        positive = positive && sub.inv_dofcovar >= 0.0;
        largest *= 1.0 + d * d * sub.inv_dofcovar;
    }
    out.shared_bases = positive && largest <= 0x1p1000;
    return out;
}

// ---- the kernels ------------------------------------------------------------

// b^-50.5 from r = 1/b.
FASTMM_KERNEL double pow_50_5(double r) { return fmath::pow_m50_5(r); }

// The same from r and its square root, which the E-step stores in single
// precision for the 100-degree planes (see `Model::StudPDFVal`), so that
// the window pass takes the density's power with no square root.
FASTMM_KERNEL double pow_50_5(double r, double root) { return fmath::pow_m50_5(r, root); }

// b^-50.5 from the stored root of r = 1/b: root^101, by squaring.
FASTMM_KERNEL double pow_from_root(double root) {
    const double s2 = root * root, s4 = s2 * s2, s8 = s4 * s4, s16 = s8 * s8, s32 = s16 * s16,
                 s64 = s32 * s32;
    return ((s64 * s32) * s4) * root;
}

// The normalised image over one row, from the caller's pixels. Its whole
// numbers up to 65536 are exact in a float, and the loops that read them
// take as many pixels a vector as they would from a stored float plane, so
// their sums are added in the same order.
FASTMM_KERNEL void image_row(const Model &mdl, std::size_t row, float *__restrict y) {
    const std::size_t n = mdl.dim2;
    const std::uint16_t *__restrict im = mdl.image + row;
    const double factor = mdl.factor;
#pragma omp simd
    for (std::size_t j = 0; j < n; ++j) y[j] = static_cast<float>(normalised(im[j], factor));
}

// 1 / (1 + (y - mu)^2 / (nu S)) of one sub-distribution at one pixel: both
// the density's power and the scale weight u are made from it, since
// nu + (y - mu)^2 / S is nu times the same base.
FASTMM_KERNEL double base(float y, const Sub &c) {
    const double d = y - c.mu;
    return 1.0 + d * d * c.inv_dofcovar;
}
FASTMM_KERNEL double inverse_base(float y, const Sub &c) { return 1.0 / base(y, c); }

// The five inverse bases of one pixel. With kShared (see `Subs::shared_bases`)
// they share one division: 1 / b_p is the product of the other bases over
// the product of all five, which is within a few ulp of its own division,
// for eleven products instead of four divisions.
// Every form of the E-step takes them from here, so all agree to the bit.
template <bool kShared>
FASTMM_KERNEL void inverse_bases(float y, const Subs &subs, double &r0, double &r1, double &r2,
                                 double &r3, double &r4) {
    if (!kShared) {
        r0 = inverse_base(y, subs.s[0]);
        r1 = inverse_base(y, subs.s[1]);
        r2 = inverse_base(y, subs.s[2]);
        r3 = inverse_base(y, subs.s[3]);
        r4 = inverse_base(y, subs.s[4]);
        return;
    }
    // Five named values, not an array filled by a loop: at -O2 that loop is
    // not unrolled, and the pixel loops around it then stay scalar in some
    // forms of the pass and not in others, which adds their sums in
    // another order.
    const double b0 = base(y, subs.s[0]), b1 = base(y, subs.s[1]), b2 = base(y, subs.s[2]),
                 b3 = base(y, subs.s[3]), b4 = base(y, subs.s[4]);
    // By the pairs of a component, so that two equal sub-distributions of
    // one component get equal bits, as with their own divisions.
    const double b01 = b0 * b1, b23 = b2 * b3;
    const double t = 1.0 / ((b01 * b23) * b4);
    const double inv01 = (b23 * b4) * t, inv23 = (b01 * b4) * t;
    r0 = b1 * inv01;
    r1 = b0 * inv01;
    r2 = b3 * inv23;
    r3 = b2 * inv23;
    r4 = (b01 * b23) * t;
}

// The reciprocals of the two weight denominators ga and gc of a pixel (the
// background's and the cytoplasm's sums of weighted densities) from one
// division, 1/ga = gc / (ga gc) and 1/gc = ga / (ga gc). That holds to a
// few ulp where both are normal and their product well inside the range,
// so that neither its reciprocal nor the results leave the normal numbers.
// A pass whose row holds a pixel where it does not (a density that
// underflowed, a NaN) makes the row again with a division each, so that
// 0/0 stays NaN. The loops gather what decides it over the row: the
// smallest denominator, the smallest and largest product (both minima from
// `no_share_lo`), and the sum of the products times 0, which is NaN once a
// product is NaN or infinite; `can_share` then decides once a row. A test
// a pixel, whose mask the baseline path carries from doubles to a flag,
// made the baseline E-step take half as long again.
constexpr double no_share_lo = std::numeric_limits<double>::infinity();

FASTMM_KERNEL void shared_reciprocals(double ga, double gc, double &inv_a, double &inv_c,
                                      double &lo, double &g_lo, double &g_hi, double &probe) {
    const double g = ga * gc;
    const double inv = 1.0 / g;
    inv_a = gc * inv;
    inv_c = ga * inv;
    lo = std::min(lo, std::min(ga, gc));
    g_lo = std::min(g_lo, g);
    g_hi = std::max(g_hi, g);
    probe += g * 0.0;
}

FASTMM_KERNEL bool can_share(double lo, double g_lo, double g_hi, double probe) {
    return lo >= std::numeric_limits<double>::min() && g_lo >= 0x1p-1000 && g_hi <= 0x1p1000 &&
           probe == 0.0;
}

// Whether the sub-distributions have the degrees of freedom of every fit:
// 1 for the background's two, 100 for the others.
FASTMM_KERNEL bool fitted_layout(const Subs &subs) {
    return subs.s[0].cauchy && subs.s[1].cauchy && !subs.s[2].cauchy && !subs.s[3].cauchy &&
           !subs.s[4].cauchy;
}

// The inverse bases of the five sub-distributions over one row into
// `inv_base` and their densities, in full precision, into `dens` (a row per
// plane). With kStore, the inverse bases also go to the model's
// single-precision planes for the log-likelihood.
//
// kByPlane (with a division each, !kShared): a loop per plane, for a path
// with few vector registers, where the five planes' values of one loop
// spill.
template <bool kStore, bool kShared, bool kByPlane = false>
FASTMM_KERNEL void densities_row(Model &mdl, const Subs &subs, std::size_t row,
                                 const float *__restrict y, double *__restrict inv_base,
                                 double *__restrict dens) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    float *__restrict q = mdl.bases() + row;
    const double c0 = subs.s[0].c3, c1 = subs.s[1].c3, c2 = subs.s[2].c3, c3 = subs.s[3].c3,
                 c4 = subs.s[4].c3;
    if (kByPlane && !kShared && fitted_layout(subs)) {
        for (unsigned p = 0; p < sub_distributions; ++p) {
            const Sub c = subs.s[p];
            double *__restrict r = inv_base + p * n;
            double *__restrict f = dens + p * n;
            float *__restrict qp = q + p * N;
            if (p < 2) {
#pragma omp simd
                for (std::size_t j = 0; j < n; ++j) {
                    const double rj = inverse_base(y[j], c);
                    r[j] = rj;
                    if (kStore) qp[j] = static_cast<float>(rj);
                    f[j] = c.c3 * rj;
                }
            } else {
#pragma omp simd
                for (std::size_t j = 0; j < n; ++j) {
                    const double rj = inverse_base(y[j], c);
                    const double h = std::sqrt(rj);
                    r[j] = rj;
                    if (kStore) qp[j] = static_cast<float>(h);
                    f[j] = c.c3 * pow_50_5(rj, h);
                }
            }
        }
        return;
    }
    if (fitted_layout(subs)) {
        // pow(b, -1) is 1/b for the background's two.
#pragma omp simd
        for (std::size_t j = 0; j < n; ++j) {
            double r0, r1, r2, r3, r4;
            inverse_bases<kShared>(y[j], subs, r0, r1, r2, r3, r4);
            inv_base[j] = r0;
            inv_base[n + j] = r1;
            inv_base[2 * n + j] = r2;
            inv_base[3 * n + j] = r3;
            inv_base[4 * n + j] = r4;
            const double h2 = std::sqrt(r2), h3 = std::sqrt(r3), h4 = std::sqrt(r4);
            if (kStore) {
                q[j] = static_cast<float>(r0);
                q[N + j] = static_cast<float>(r1);
                q[2 * N + j] = static_cast<float>(h2);
                q[3 * N + j] = static_cast<float>(h3);
                q[4 * N + j] = static_cast<float>(h4);
            }
            dens[j] = c0 * r0;
            dens[n + j] = c1 * r1;
            dens[2 * n + j] = c2 * pow_50_5(r2, h2);
            dens[3 * n + j] = c3 * pow_50_5(r3, h3);
            dens[4 * n + j] = c4 * pow_50_5(r4, h4);
        }
        return;
    }
    // Any other degrees of freedom, as the tests set them: each plane says.
    bool cauchy[sub_distributions];
    for (unsigned p = 0; p < sub_distributions; ++p) cauchy[p] = subs.s[p].cauchy;
    for (std::size_t j = 0; j < n; ++j) {
        double r[sub_distributions];
        inverse_bases<kShared>(y[j], subs, r[0], r[1], r[2], r[3], r[4]);
        for (unsigned p = 0; p < sub_distributions; ++p) {
            inv_base[p * n + j] = r[p];
            const double h = std::sqrt(r[p]);
            if (kStore) q[p * N + j] = static_cast<float>(cauchy[p] ? r[p] : h);
            dens[p * n + j] = subs.s[p].c3 * (cauchy[p] ? r[p] : pow_50_5(r[p], h));
        }
    }
}

// Posteriors of one row from its densities: each component's weighted
// density times its mixing proportion, normalised by their sum (added in
// component order).
FASTMM_KERNEL void posteriors_row(Model &mdl, const Subs &subs, std::size_t row,
                                  const double *__restrict f) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    const double *__restrict MP = mdl.MP.data() + row;
    double *__restrict Z = mdl.Z.data() + row;
    const double E0 = subs.s[0].E, E1 = subs.s[1].E, E2 = subs.s[2].E, E3 = subs.s[3].E,
                 E4 = subs.s[4].E;
#pragma omp simd
    for (std::size_t j = 0; j < n; ++j) {
        const double z0 = MP[j] * (f[j] * E0 + f[n + j] * E1);
        const double z1 = MP[N + j] * (f[2 * n + j] * E2 + f[3 * n + j] * E3);
        const double z2 = MP[2 * N + j] * (f[4 * n + j] * E4);
        const double inv_total = 1.0 / (z0 + z1 + z2);
        Z[j] = z0 * inv_total;
        Z[N + j] = z1 * inv_total;
        Z[2 * N + j] = z2 * inv_total;
    }
}

// `densities_row<true>` and `posteriors_row` in one loop, for the fitted
// layout: each pixel goes from its value to its posteriors in registers,
// so that the divisions and square roots overlap the reading of MP and the
// writing of Z and of the bases. The arithmetic is theirs, operation for
// operation.
template <bool kShared>
FASTMM_KERNEL void fitted_posteriors_row(Model &mdl, const Subs &subs, std::size_t row,
                                         const float *__restrict y) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    const Sub s0 = subs.s[0], s1 = subs.s[1], s2 = subs.s[2], s3 = subs.s[3], s4 = subs.s[4];
    float *__restrict q = mdl.bases() + row;
    const double *__restrict MP = mdl.MP.data() + row;
    double *__restrict Z = mdl.Z.data() + row;
#pragma omp simd
    for (std::size_t j = 0; j < n; ++j) {
        const float v = y[j];
        double r0, r1, r2, r3, r4;
        inverse_bases<kShared>(v, subs, r0, r1, r2, r3, r4);
        q[j] = static_cast<float>(r0);
        q[N + j] = static_cast<float>(r1);
        const double h2 = std::sqrt(r2), h3 = std::sqrt(r3), h4 = std::sqrt(r4);
        q[2 * N + j] = static_cast<float>(h2);
        q[3 * N + j] = static_cast<float>(h3);
        q[4 * N + j] = static_cast<float>(h4);
        const double f0 = s0.c3 * r0, f1 = s1.c3 * r1, f2 = s2.c3 * pow_50_5(r2, h2),
                     f3 = s3.c3 * pow_50_5(r3, h3), f4 = s4.c3 * pow_50_5(r4, h4);
        const double z0 = MP[j] * (f0 * s0.E + f1 * s1.E);
        const double z1 = MP[N + j] * (f2 * s2.E + f3 * s3.E);
        const double z2 = MP[2 * N + j] * (f4 * s4.E);
        const double inv_total = 1.0 / (z0 + z1 + z2);
        Z[j] = z0 * inv_total;
        Z[N + j] = z1 * inv_total;
        Z[2 * N + j] = z2 * inv_total;
    }
}

// `fitted_posteriors_row` and `accumulate_row` in one loop, on a path with
// fused multiply-add. The sums are added in the order of `accumulate_row`'s
// loops, which take as many pixels a vector as this one. One difference is
// spelled out: `accumulate_row` keeps f E of each sub-distribution for Y, so
// that the compiler fuses the posteriors' f0 E0 + f1 E1 into fma(f0, E0,
// f1 E1) only where the two loops are apart; here the products are shared,
// and the fma is written as the separate loops compute it.
//
// With kSharedWeights the two weight denominators share a division (see
// `shared_reciprocals`); returns false, adding nothing to `sums`, when a
// pixel of the row cannot take that, and the caller makes the row again
// without it.
template <bool kSharedBases, bool kSharedWeights>
FASTMM_KERNEL bool fitted_posteriors_sums_row(Model &mdl, const Subs &subs, std::size_t row,
                                              const float *__restrict y, Sums &sums) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    const Sub s0 = subs.s[0], s1 = subs.s[1], s2 = subs.s[2], s3 = subs.s[3], s4 = subs.s[4];
    float *__restrict q = mdl.bases() + row;
    const double *__restrict MP = mdl.MP.data() + row;
    double *__restrict Z = mdl.Z.data() + row;
    // u = (nu + 1) / (nu + (y - mu)^2 / S) = ((nu + 1) / nu) / base.
    const double u0 = s0.nu1 / s0.nu, u1 = s1.nu1 / s1.nu, u2 = s2.nu1 / s2.nu, u3 = s3.nu1 / s3.nu,
                 u4 = s4.nu1 / s4.nu;
    const double c0 = sums.centre[0][0], c1 = sums.centre[0][1], c2 = sums.centre[1][0],
                 c3 = sums.centre[1][1], c4 = sums.centre[2][0];
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    double P0 = 0, W0 = 0, X10 = 0, X20 = 0, P1 = 0, W1 = 0, X11 = 0, X21 = 0, Q0 = 0;
    double P2 = 0, W2 = 0, X12 = 0, X22 = 0, P3 = 0, W3 = 0, X13 = 0, X23 = 0, Q1 = 0;
    double P4 = 0, W4 = 0, X14 = 0, X24 = 0;
    double lo = no_share_lo, g_lo = no_share_lo, g_hi = 0.0, probe = 0.0;
#pragma omp simd reduction(+ : P0, W0, X10, X20, P1, W1, X11, X21, Q0, P2, W2, X12, X22, P3, W3, \
                               X13, X23, Q1, P4, W4, X14, X24)                            \
    reduction(min : lo, g_lo) reduction(max : g_hi) reduction(+ : probe)
    for (std::size_t j = 0; j < n; ++j) {
        const float v = y[j];
        double r0, r1, r2, r3, r4;
        inverse_bases<kSharedBases>(v, subs, r0, r1, r2, r3, r4);
        q[j] = static_cast<float>(r0);
        q[N + j] = static_cast<float>(r1);
        const double h2 = std::sqrt(r2), h3 = std::sqrt(r3), h4 = std::sqrt(r4);
        q[2 * N + j] = static_cast<float>(h2);
        q[3 * N + j] = static_cast<float>(h3);
        q[4 * N + j] = static_cast<float>(h4);
        const double f0 = s0.c3 * r0, f1 = s1.c3 * r1, f2 = s2.c3 * pow_50_5(r2, h2),
                     f3 = s3.c3 * pow_50_5(r3, h3), f4 = s4.c3 * pow_50_5(r4, h4);
        const double z0 = MP[j] * std::fma(f0, s0.E, f1 * s1.E);
        const double z1 = MP[N + j] * std::fma(f2, s2.E, f3 * s3.E);
        const double z2 = MP[2 * N + j] * (f4 * s4.E);
        const double inv_total = 1.0 / (z0 + z1 + z2);
        const double Z0 = z0 * inv_total, Z1 = z1 * inv_total, Z2 = z2 * inv_total;
        Z[j] = Z0;
        Z[N + j] = Z1;
        Z[2 * N + j] = Z2;
        const double ya0 = f0 * s0.E, yb0 = f1 * s1.E, ya1 = f2 * s2.E, yb1 = f3 * s3.E;
        double inv0, inv1;
        if (kSharedWeights) {
            shared_reciprocals(ya0 + yb0, ya1 + yb1, inv0, inv1, lo, g_lo, g_hi, probe);
        } else {
            inv0 = 1.0 / (ya0 + yb0);
            inv1 = 1.0 / (ya1 + yb1);
        }
        {
            const double Ya = ya0 * inv0, Yb = yb0 * inv0;
            const double ua = u0 * r0, ub = u1 * r1;
            double w = Z0 * Ya;
            P0 += w;
            w *= ua;
            W0 += w;
            X10 += w * (v - c0);
            X20 += w * (v - c0) * (v - c0);
            w = Z0 * Yb;
            P1 += w;
            w *= ub;
            W1 += w;
            X11 += w * (v - c1);
            X21 += w * (v - c1) * (v - c1);
            Q0 += (Ya + Yb) * Z0;
        }
        {
            const double Ya = ya1 * inv1, Yb = yb1 * inv1;
            const double ua = u2 * r2, ub = u3 * r3;
            double w = Z1 * Ya;
            P2 += w;
            w *= ua;
            W2 += w;
            X12 += w * (v - c2);
            X22 += w * (v - c2) * (v - c2);
            w = Z1 * Yb;
            P3 += w;
            w *= ub;
            W3 += w;
            X13 += w * (v - c3);
            X23 += w * (v - c3) * (v - c3);
            Q1 += (Ya + Yb) * Z1;
        }
        {
            // The nucleus: Y is ya / ya, 1 where ya is a non-zero number, else NaN.
            const double ya = f4 * s4.E;
            const double Ya = (ya != 0.0 && ya > -inf && ya < inf) ? 1.0 : nan;
            double w = Z2 * Ya;
            P4 += w;
            w *= u4 * r4;
            W4 += w;
            X14 += w * (v - c4);
            X24 += w * (v - c4) * (v - c4);
        }
    }
    if (kSharedWeights && !can_share(lo, g_lo, g_hi, probe)) return false;
    sums.P[0][0] += P0, sums.W[0][0] += W0, sums.X1[0][0] += X10, sums.X2[0][0] += X20;
    sums.P[0][1] += P1, sums.W[0][1] += W1, sums.X1[0][1] += X11, sums.X2[0][1] += X21;
    sums.Q[0] += Q0;
    sums.P[1][0] += P2, sums.W[1][0] += W2, sums.X1[1][0] += X12, sums.X2[1][0] += X22;
    sums.P[1][1] += P3, sums.W[1][1] += W3, sums.X1[1][1] += X13, sums.X2[1][1] += X23;
    sums.Q[1] += Q1;
    sums.P[2][0] += P4, sums.W[2][0] += W4, sums.X1[2][0] += X14, sums.X2[2][0] += X24;
    sums.Q[2] += P4;  // the weight's denominator is the same sum
    return true;
}

// The sums of the background and the cytoplasm, in one loop so that their
// weight denominators may share a division (kSharedWeights, as in
// `fitted_posteriors_sums_row`, whose arithmetic this is); returns false,
// adding nothing, when a pixel of the row cannot take that.
template <bool kSharedWeights>
FASTMM_KERNEL bool two_component_sums_row(const Model &mdl, const Subs &subs, std::size_t row,
                                          const float *__restrict y,
                                          const double *__restrict inv_base,
                                          const double *__restrict dens, Sums &sums) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    const Sub s0 = subs.s[0], s1 = subs.s[1], s2 = subs.s[2], s3 = subs.s[3];
    // u = (nu + 1) / (nu + (y - mu)^2 / S) = ((nu + 1) / nu) / base.
    const double u0 = s0.nu1 / s0.nu, u1 = s1.nu1 / s1.nu, u2 = s2.nu1 / s2.nu, u3 = s3.nu1 / s3.nu;
    const double c0 = sums.centre[0][0], c1 = sums.centre[0][1], c2 = sums.centre[1][0],
                 c3 = sums.centre[1][1];
    const double *__restrict Z0p = mdl.Z.data() + row;
    const double *__restrict Z1p = Z0p + N;
    double P0 = 0, W0 = 0, X10 = 0, X20 = 0, P1 = 0, W1 = 0, X11 = 0, X21 = 0, Q0 = 0;
    double P2 = 0, W2 = 0, X12 = 0, X22 = 0, P3 = 0, W3 = 0, X13 = 0, X23 = 0, Q1 = 0;
    double lo = no_share_lo, g_lo = no_share_lo, g_hi = 0.0, probe = 0.0;
#pragma omp simd reduction(+ : P0, W0, X10, X20, P1, W1, X11, X21, Q0, P2, W2, X12, X22, P3, W3, \
                               X13, X23, Q1) reduction(min : lo, g_lo) reduction(max : g_hi) \
    reduction(+ : probe)
    for (std::size_t j = 0; j < n; ++j) {
        const double v = y[j];
        const double ya0 = dens[j] * s0.E, yb0 = dens[n + j] * s1.E;
        const double ya1 = dens[2 * n + j] * s2.E, yb1 = dens[3 * n + j] * s3.E;
        double inv0, inv1;
        if (kSharedWeights) {
            shared_reciprocals(ya0 + yb0, ya1 + yb1, inv0, inv1, lo, g_lo, g_hi, probe);
        } else {
            inv0 = 1.0 / (ya0 + yb0);
            inv1 = 1.0 / (ya1 + yb1);
        }
        {
            const double z = Z0p[j];
            const double Ya = ya0 * inv0, Yb = yb0 * inv0;
            const double ua = u0 * inv_base[j], ub = u1 * inv_base[n + j];
            double w = z * Ya;
            P0 += w;
            w *= ua;
            W0 += w;
            X10 += w * (v - c0);
            X20 += w * (v - c0) * (v - c0);
            w = z * Yb;
            P1 += w;
            w *= ub;
            W1 += w;
            X11 += w * (v - c1);
            X21 += w * (v - c1) * (v - c1);
            Q0 += (Ya + Yb) * z;
        }
        {
            const double z = Z1p[j];
            const double Ya = ya1 * inv1, Yb = yb1 * inv1;
            const double ua = u2 * inv_base[2 * n + j], ub = u3 * inv_base[3 * n + j];
            double w = z * Ya;
            P2 += w;
            w *= ua;
            W2 += w;
            X12 += w * (v - c2);
            X22 += w * (v - c2) * (v - c2);
            w = z * Yb;
            P3 += w;
            w *= ub;
            W3 += w;
            X13 += w * (v - c3);
            X23 += w * (v - c3) * (v - c3);
            Q1 += (Ya + Yb) * z;
        }
    }
    if (kSharedWeights && !can_share(lo, g_lo, g_hi, probe)) return false;
    sums.P[0][0] += P0, sums.W[0][0] += W0, sums.X1[0][0] += X10, sums.X2[0][0] += X20;
    sums.P[0][1] += P1, sums.W[0][1] += W1, sums.X1[0][1] += X11, sums.X2[0][1] += X21;
    sums.Q[0] += Q0;
    sums.P[1][0] += P2, sums.W[1][0] += W2, sums.X1[1][0] += X12, sums.X2[1][0] += X22;
    sums.P[1][1] += P3, sums.W[1][1] += W3, sums.X1[1][1] += X13, sums.X2[1][1] += X23;
    sums.Q[1] += Q1;
    return true;
}

// The sums of component k (the background or the cytoplasm) alone, with
// the arithmetic of `two_component_sums_row`: the shared division of the
// two weight denominators is made in each component's loop, so its nine
// sums need half the registers. With the 16 vector registers of the
// baseline path, the eighteen sums of one loop spill, and the pass takes
// half as long again. Adds to `out` (P, W, X1, X2 of both sub-distributions
// and Q) and returns true, or returns false when a pixel of the row cannot
// share the division (see `shared_reciprocals`).
template <bool kSharedWeights, unsigned k>
FASTMM_KERNEL bool component_sums_row(const Model &mdl, const Subs &subs, std::size_t row,
                                      const float *__restrict y, const double *__restrict inv_base,
                                      const double *__restrict dens, const Sums &sums,
                                      double out[9]) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    const Sub s0 = subs.s[0], s1 = subs.s[1], s2 = subs.s[2], s3 = subs.s[3];
    const Sub a = subs.s[2 * k], b = subs.s[2 * k + 1];
    // u = (nu + 1) / (nu + (y - mu)^2 / S) = ((nu + 1) / nu) / base.
    const double ua_c = a.nu1 / a.nu, ub_c = b.nu1 / b.nu;
    const double ca = sums.centre[k][0], cb = sums.centre[k][1];
    const double *__restrict Zk = mdl.Z.data() + k * N + row;
    const double *__restrict ra = inv_base + 2 * k * n;
    const double *__restrict rb = ra + n;
    double Pa = 0, Wa = 0, X1a = 0, X2a = 0, Pb = 0, Wb = 0, X1b = 0, X2b = 0, Q = 0;
    double lo = no_share_lo, g_lo = no_share_lo, g_hi = 0.0, probe = 0.0;
#pragma omp simd reduction(+ : Pa, Wa, X1a, X2a, Pb, Wb, X1b, X2b, Q) reduction(min : lo, g_lo) \
    reduction(max : g_hi) reduction(+ : probe)
    for (std::size_t j = 0; j < n; ++j) {
        const double v = y[j];
        const double ya0 = dens[j] * s0.E, yb0 = dens[n + j] * s1.E;
        const double ya1 = dens[2 * n + j] * s2.E, yb1 = dens[3 * n + j] * s3.E;
        double inv0, inv1;
        if (kSharedWeights) {
            shared_reciprocals(ya0 + yb0, ya1 + yb1, inv0, inv1, lo, g_lo, g_hi, probe);
        } else {
            inv0 = 1.0 / (ya0 + yb0);
            inv1 = 1.0 / (ya1 + yb1);
        }
        const double z = Zk[j];
        const double inv = k == 0 ? inv0 : inv1;
        const double Ya = (k == 0 ? ya0 : ya1) * inv, Yb = (k == 0 ? yb0 : yb1) * inv;
        const double ua = ua_c * ra[j], ub = ub_c * rb[j];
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
    if (kSharedWeights && !can_share(lo, g_lo, g_hi, probe)) return false;
    const double add[9] = {Pa, Wa, X1a, X2a, Pb, Wb, X1b, X2b, Q};
    for (unsigned i = 0; i < 9; ++i) out[i] += add[i];
    return true;
}

// The background's and the cytoplasm's sums of one row, component by
// component; the same sums as `two_component_sums_row` to the bit.
template <bool kSharedWeights>
FASTMM_KERNEL bool sums_by_component_row(const Model &mdl, const Subs &subs, std::size_t row,
                                         const float *__restrict y,
                                         const double *__restrict inv_base,
                                         const double *__restrict dens, Sums &sums) {
    double c[2][9] = {};
    if (!component_sums_row<kSharedWeights, 0>(mdl, subs, row, y, inv_base, dens, sums, c[0]) ||
        !component_sums_row<kSharedWeights, 1>(mdl, subs, row, y, inv_base, dens, sums, c[1]))
        return false;
    for (unsigned k = 0; k < 2; ++k) {
        sums.P[k][0] += c[k][0], sums.W[k][0] += c[k][1], sums.X1[k][0] += c[k][2],
            sums.X2[k][0] += c[k][3];
        sums.P[k][1] += c[k][4], sums.W[k][1] += c[k][5], sums.X1[k][1] += c[k][6],
            sums.X2[k][1] += c[k][7];
        sums.Q[k] += c[k][8];
    }
    return true;
}

// Re-estimation sums of one row. The within-component responsibilities Y
// and the scale weights u are formed on the fly from the row's densities
// `dens` rather than kept in memory: that costs a few operations and saves
// reading and writing ten planes per iteration.
// kByComponent: the background's and the cytoplasm's sums in a loop each
// (see `component_sums_row`), for a path with few vector registers.
template <bool kByComponent>
FASTMM_KERNEL void accumulate_row(const Model &mdl, const Subs &subs, std::size_t row,
                                  const float *__restrict y, const double *__restrict inv_base,
                                  const double *__restrict dens, Sums &sums) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    if (kByComponent) {
        if (!sums_by_component_row<true>(mdl, subs, row, y, inv_base, dens, sums))
            sums_by_component_row<false>(mdl, subs, row, y, inv_base, dens, sums);
    } else if (!two_component_sums_row<true>(mdl, subs, row, y, inv_base, dens, sums)) {
        two_component_sums_row<false>(mdl, subs, row, y, inv_base, dens, sums);
    }
    // The nucleus has one sub-distribution, whose Y is 1 wherever defined.
    const Sub a = subs.s[4];
    const double ca = sums.centre[2][0];
    const double ca_u = a.nu1 / a.nu;
    const double *__restrict ra = inv_base + 4 * n;
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double *__restrict Zk = mdl.Z.data() + 2 * N + row;
    const double *__restrict fa = dens + 4 * n;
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

// For the fitted layout, kFusedSums makes the posteriors and the sums in
// the loop of the densities, and kFusedPosteriors the posteriors alone
// there when no sums are asked for. The first needs fused multiply-add
// (see `fitted_posteriors_sums_row`) and pays on both wide paths (AVX2
// about 4 ns a pixel of 27 at 1024^2, AVX-512 about 9 of 31); the second
// pays with the 32 vector registers of AVX-512 only, and with 16 its
// values spill. kByComponent: see `accumulate_row`.
template <bool kFusedSums, bool kFusedPosteriors, bool kByComponent, bool kSharedBases>
FASTMM_KERNEL void estep_band(Model &mdl, const Subs &subs, Sums *sums, Rows rows) {
    const bool fitted = fitted_layout(subs);
    double *inv_base = rows.scratch;
    double *dens = inv_base + sub_distributions * mdl.dim2;
    float *y = reinterpret_cast<float *>(dens + sub_distributions * mdl.dim2);
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        const std::size_t row = i * mdl.dim2;
        image_row(mdl, row, y);
        if (kFusedSums && fitted && sums) {
            if (!fitted_posteriors_sums_row<kSharedBases, true>(mdl, subs, row, y, *sums))
                fitted_posteriors_sums_row<kSharedBases, false>(mdl, subs, row, y, *sums);
        } else if (kFusedPosteriors && fitted && !sums) {
            fitted_posteriors_row<kSharedBases>(mdl, subs, row, y);
        } else {
            densities_row<true, kSharedBases, kByComponent>(mdl, subs, row, y, inv_base, dens);
            posteriors_row(mdl, subs, row, dens);
            if (sums) accumulate_row<kByComponent>(mdl, subs, row, y, inv_base, dens, *sums);
        }
    }
}

template <bool kFusedSums, bool kFusedPosteriors, bool kByComponent>
FASTMM_KERNEL void estep_rows(Model &mdl, Sums *sums, Rows rows) {
    // The model's density_scale and density_cauchy are set by the caller,
    // once for the whole pass, from the same constants.
    const Subs subs = sub_constants(mdl);
    // A path with few registers divides apart: the loops by plane then pay
    // more than the shared division.
    if (subs.shared_bases && !kByComponent)
        estep_band<kFusedSums, kFusedPosteriors, kByComponent, true>(mdl, subs, sums, rows);
    else
        estep_band<kFusedSums, kFusedPosteriors, kByComponent, false>(mdl, subs, sums, rows);
}

// The E-step's forms; each path's table names the one it takes, and the
// separate pass of the sums that goes with it.
FASTMM_KERNEL void estep_separate(Model &mdl, Sums *sums, Rows rows) {
    estep_rows<false, false, true>(mdl, sums, rows);
}
FASTMM_KERNEL void estep_fused_sums(Model &mdl, Sums *sums, Rows rows) {
    estep_rows<true, false, false>(mdl, sums, rows);
}
FASTMM_KERNEL void estep_fused(Model &mdl, Sums *sums, Rows rows) {
    estep_rows<true, true, false>(mdl, sums, rows);
}

// The densities are made again row by row, exactly as the E-step made them,
// from the parameters it used.
template <bool kByComponent>
FASTMM_KERNEL void accumulate_rows(Model &mdl, Sums &sums, Rows rows) {
    const Subs subs = sub_constants(mdl);
    double *inv_base = rows.scratch;
    double *dens = inv_base + sub_distributions * mdl.dim2;
    float *y = reinterpret_cast<float *>(dens + sub_distributions * mdl.dim2);
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        const std::size_t row = i * mdl.dim2;
        image_row(mdl, row, y);
        if (subs.shared_bases && !kByComponent)
            densities_row<false, true>(mdl, subs, row, y, inv_base, dens);
        else
            densities_row<false, false, kByComponent>(mdl, subs, row, y, inv_base, dens);
        accumulate_row<kByComponent>(mdl, subs, row, y, inv_base, dens, sums);
    }
}
FASTMM_KERNEL void accumulate_by_component(Model &mdl, Sums &sums, Rows rows) {
    accumulate_rows<true>(mdl, sums, rows);
}
FASTMM_KERNEL void accumulate_joint(Model &mdl, Sums &sums, Rows rows) {
    accumulate_rows<false>(mdl, sums, rows);
}

// Column sums over the rows of the window of each row, cut at the image
// border, carried from row to row: the row entering the window is added and
// the one leaving it subtracted. Row i's sums are in the buffers of parity
// i % 2, each between r zeros on either side so that the row sums need no
// bounds; the window pass makes row i + 1's sums in the loop of row i, so
// that reading the entering rows overlaps the arithmetic.
FASTMM_KERNEL double *column_sums(const Model &mdl, double *scratch, unsigned k, std::size_t i) {
    const std::size_t width = mdl.dim2 + 2 * window_radius;
    return scratch + ((i % 2) * components + k) * width + window_radius;
}

// A row of zeros after the column sums' buffers: the row that enters or
// leaves a window where none does, which adds and subtracts exactly nothing
// (the sums are never -0, which alone adding +0 would change).
FASTMM_KERNEL const double *zero_row(const Model &mdl, double *scratch) {
    const std::size_t width = mdl.dim2 + 2 * window_radius;
    return scratch + 2 * components * width;
}

// Row i's sums made afresh, as the sum of the rows of its window in row
// order, and the zeros, at the first row of a block: the scratch rows are
// shared with the E-step, and a block's sums must not depend on which
// member made the block before it. Carrying the sums on from row to row
// within a block and starting afresh at each block makes the same numbers
// however the blocks are shared out.
FASTMM_KERNEL void start_column_sums(const Model &mdl, double *scratch, std::size_t i) {
    const std::size_t n = mdl.dim2, N = mdl.N, r = window_radius, width = n + 2 * r;
    std::fill(scratch, scratch + (2 * components + 1) * width, 0.0);
    const std::size_t a = i > r ? i - r : 0, b = i + r < mdl.dim1 ? i + r : mdl.dim1 - 1;
    for (unsigned k = 0; k < components; ++k) {
        double *__restrict cs = column_sums(mdl, scratch, k, i);
        const double *__restrict Zk = mdl.Z.data() + k * N + a * n;
#pragma omp simd
        for (std::size_t j = 0; j < n; ++j) cs[j] = Zk[j];
        for (std::size_t rr = a + 1; rr <= b; ++rr) {
            const double *__restrict Zr = mdl.Z.data() + k * N + rr * n;
#pragma omp simd
            for (std::size_t j = 0; j < n; ++j) cs[j] += Zr[j];
        }
    }
}

// The rows that enter and leave the window of row i (i > 0): component k's
// row of Z, or the zero row at a border.
FASTMM_KERNEL const double *entering_row(const Model &mdl, double *scratch, unsigned k,
                                         std::size_t i) {
    const std::size_t r = window_radius;
    return i + r < mdl.dim1 ? mdl.Z.data() + k * mdl.N + (i + r) * mdl.dim2
                            : zero_row(mdl, scratch);
}
FASTMM_KERNEL const double *leaving_row(const Model &mdl, double *scratch, unsigned k,
                                        std::size_t i) {
    const std::size_t r = window_radius;
    return i > r ? mdl.Z.data() + k * mdl.N + (i - r - 1) * mdl.dim2 : zero_row(mdl, scratch);
}

// The density's power from a stored inverse base.
template <bool kCauchy>
FASTMM_KERNEL double power_of(float r) {
    return kCauchy ? static_cast<double>(r) : pow_from_root(static_cast<double>(r));
}

// An exponential of the shifted softmax or of the fit's shifted form.
// kWithin: by `expd_within`, gathering the largest |x| into `range`; the
// pass makes its values again with kWithin false where that is beyond
// `expd_within_limit` (a posterior plane that a callback changed can put
// the window averages anywhere).
template <bool kWithin>
FASTMM_KERNEL double shifted_exp(double x, double &range) {
    if (!kWithin) return fmath::expd(x);
    range = std::max(range, std::fabs(x));  // a NaN leaves it, and gives a NaN
    return fmath::expd_within(x);
}

// kFitted: the background's two sub-distributions have 1 degree of
// freedom and the others 100, as in every fit; otherwise each plane says.
// kWithin (shifted only): see `shifted_exp`; the largest |argument| goes to
// `range`.
template <bool kShifted, bool kFitted, bool kWithin>
FASTMM_KERNEL double mixing_row(Model &mdl, double *scratch, std::size_t i, double &range) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    const double *__restrict c0 = column_sums(mdl, scratch, 0, i) - window_radius;
    const double *__restrict c1 = column_sums(mdl, scratch, 1, i) - window_radius;
    const double *__restrict c2 = column_sums(mdl, scratch, 2, i) - window_radius;
    // Row i + 1's sums; past the last row of a block they are made and
    // never read.
    double *__restrict n0 = column_sums(mdl, scratch, 0, i + 1);
    double *__restrict n1 = column_sums(mdl, scratch, 1, i + 1);
    double *__restrict n2 = column_sums(mdl, scratch, 2, i + 1);
    const double *__restrict in0 = entering_row(mdl, scratch, 0, i + 1);
    const double *__restrict in1 = entering_row(mdl, scratch, 1, i + 1);
    const double *__restrict in2 = entering_row(mdl, scratch, 2, i + 1);
    const double *__restrict out0 = leaving_row(mdl, scratch, 0, i + 1);
    const double *__restrict out1 = leaving_row(mdl, scratch, 1, i + 1);
    const double *__restrict out2 = leaving_row(mdl, scratch, 2, i + 1);
    const std::size_t row = i * n;
    double *__restrict MP = mdl.MP.data() + row;
    const float *__restrict f = mdl.bases() + row;
    const bool *cauchy = mdl.density_cauchy;
    const double B = mdl.B;
    // Each new weight times its density's constant factor.
    const double *s = mdl.density_scale;
    const double E00 = mdl.E[0][0] * s[0], E01 = mdl.E[0][1] * s[1], E10 = mdl.E[1][0] * s[2],
                 E11 = mdl.E[1][1] * s[3], E20 = mdl.E[2][0] * s[4];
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
        double exponents = 0.0, mantissas = 1.0, special = 0.0, reach = 0.0;
#pragma omp simd reduction(+ : exponents, special) reduction(* : mantissas) reduction(max : reach)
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
            // Row i + 1's column sums, from row i's (at j + r).
            n0[j] = (c0[j + 3] + in0[j]) - out0[j];
            n1[j] = (c1[j + 3] + in1[j]) - out1[j];
            n2[j] = (c2[j + 3] + in2[j]) - out2[j];
            double M0, M1, M2;
            if (kShifted) {
                // softmax(B A) = softmax(B (A - A0)): two exponentials, one division.
                const double t1 = shifted_exp<kWithin>(B * (A1 - A0), reach),
                             t2 = shifted_exp<kWithin>(B * (A2 - A0), reach);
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
            double q[sub_distributions];
            if (kFitted) {
                q[0] = power_of<true>(f[j]);
                q[1] = power_of<true>(f[N + j]);
                q[2] = power_of<false>(f[2 * N + j]);
                q[3] = power_of<false>(f[3 * N + j]);
                q[4] = power_of<false>(f[4 * N + j]);
            } else {
                for (unsigned p = 0; p < sub_distributions; ++p)
                    q[p] = cauchy[p] ? power_of<true>(f[p * N + j]) : power_of<false>(f[p * N + j]);
            }
            const double g0 = E00 * q[0] + E01 * q[1];
            const double g1 = E10 * q[2] + E11 * q[3];
            const double g2 = E20 * q[4];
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
        range = std::max(range, reach);
    }
    return LogLike;
}

// One row of the window pass. With the shifted softmax and kWithin, its
// exponentials are first taken by `expd_within`; a row that goes beyond its
// limit is made again with `expd` (the row rewrites what it wrote, from what
// it read). Both give the same bits.
template <bool kFitted, bool kWithin>
FASTMM_KERNEL double mixing_row_of(Model &mdl, double *scratch, std::size_t i, bool shifted) {
    double range = 0.0;
    if (!shifted) return mixing_row<false, kFitted, false>(mdl, scratch, i, range);
    if (!kWithin) return mixing_row<true, kFitted, false>(mdl, scratch, i, range);
    const double part = mixing_row<true, kFitted, true>(mdl, scratch, i, range);
    if (range <= fmath::expd_within_limit) return part;
    return mixing_row<true, kFitted, false>(mdl, scratch, i, range);
}

template <bool kWithin>
FASTMM_KERNEL double mixing_rows(Model &mdl, Rows rows, double log_like) {
    double LogLike = log_like;
    if (mdl.N == 0) return LogLike;  // rows without columns: nothing to sum
    if (rows.begin % mdl.block_rows == 0) start_column_sums(mdl, rows.scratch, rows.begin);
    // As in the fit of B: below this |B| the shifted softmax cannot overflow
    // and equals the plain one to rounding.
    const bool shifted = std::fabs(mdl.B) < shifted_fit_limit;
    const bool *c = mdl.density_cauchy;
    const bool fitted = c[0] && c[1] && !c[2] && !c[3] && !c[4];
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        LogLike += fitted ? mixing_row_of<true, kWithin>(mdl, rows.scratch, i, shifted)
                          : mixing_row_of<false, kWithin>(mdl, rows.scratch, i, shifted);
    }
    return LogLike;
}

// The window pass's forms; each path's table names the one it takes. The
// baseline path keeps `expd`: there the compiler leaves the pass's loop with
// `expd_within` and its gathered range scalar, which made it slower.
FASTMM_KERNEL double mixing_within(Model &mdl, Rows rows, double log_like) {
    return mixing_rows<true>(mdl, rows, log_like);
}
FASTMM_KERNEL double mixing_plain(Model &mdl, Rows rows, double log_like) {
    return mixing_rows<false>(mdl, rows, log_like);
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

// The window averages of row i into A0, A1 and A2 (a row each), as the
// window pass forms them from row i's column sums, and row i + 1's column
// sums from them, as the window pass makes them. The rows of a block must
// come in order, the first after `start_column_sums`. No pass keeps the
// averages: only the first fit of B reads them, and it makes them again
// from Z, which spares a plane of three doubles a pixel.
FASTMM_KERNEL void window_average_row(const Model &mdl, double *scratch, std::size_t i,
                                      double *__restrict A0, double *__restrict A1,
                                      double *__restrict A2) {
    const std::size_t n = mdl.dim2;
    const double *__restrict c0 = column_sums(mdl, scratch, 0, i) - window_radius;
    const double *__restrict c1 = column_sums(mdl, scratch, 1, i) - window_radius;
    const double *__restrict c2 = column_sums(mdl, scratch, 2, i) - window_radius;
    double *__restrict n0 = column_sums(mdl, scratch, 0, i + 1);
    double *__restrict n1 = column_sums(mdl, scratch, 1, i + 1);
    double *__restrict n2 = column_sums(mdl, scratch, 2, i + 1);
    const double *__restrict in0 = entering_row(mdl, scratch, 0, i + 1);
    const double *__restrict in1 = entering_row(mdl, scratch, 1, i + 1);
    const double *__restrict in2 = entering_row(mdl, scratch, 2, i + 1);
    const double *__restrict out0 = leaving_row(mdl, scratch, 0, i + 1);
    const double *__restrict out1 = leaving_row(mdl, scratch, 1, i + 1);
    const double *__restrict out2 = leaving_row(mdl, scratch, 2, i + 1);
#pragma omp simd
    for (std::size_t j = 0; j < n; ++j) {
        A0[j] = (c0[j] + c0[j + 1] + c0[j + 2] + c0[j + 3] + c0[j + 4] + c0[j + 5] + c0[j + 6]) *
                window_divisor;
        A1[j] = (c1[j] + c1[j + 1] + c1[j + 2] + c1[j + 3] + c1[j + 4] + c1[j + 5] + c1[j + 6]) *
                window_divisor;
        A2[j] = (c2[j] + c2[j + 1] + c2[j + 2] + c2[j + 3] + c2[j + 4] + c2[j + 5] + c2[j + 6]) *
                window_divisor;
        n0[j] = (c0[j + 3] + in0[j]) - out0[j];
        n1[j] = (c1[j + 3] + in1[j]) - out1[j];
        n2[j] = (c2[j + 3] + in2[j]) - out2[j];
    }
}

// Three rows of `row_scratch` past the column sums' buffers and their zero
// row, for a row of averages each.
FASTMM_KERNEL double *average_rows(const Model &mdl, double *scratch) {
    return scratch + (2 * components + 1) * (mdl.dim2 + 2 * window_radius);
}

FASTMM_KERNEL void averages_impl(const Model &mdl, double *out, Rows rows) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    if (N == 0) return;
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        if (i % mdl.block_rows == 0) start_column_sums(mdl, rows.scratch, i);
        window_average_row(mdl, rows.scratch, i, out + i * n, out + N + i * n, out + 2 * N + i * n);
    }
}

// d_1, d_2 and s of `rows` into `terms` (three planes); returns their part
// of C, each row's added in row order to `part`.
FASTMM_KERNEL double fit_prepare_impl(const Model &mdl, double *__restrict terms, Rows rows,
                                      double part) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    if (N == 0) return part;
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        if (i % mdl.block_rows == 0) start_column_sums(mdl, rows.scratch, i);
        const std::size_t row = i * n;
        double *__restrict d1 = terms + row;
        double *__restrict d2 = terms + N + row;
        double *__restrict sz = terms + 2 * N + row;
        // The averages go through the terms' rows first: the differences are
        // then of the rounded averages, as when the averages were kept.
        window_average_row(mdl, rows.scratch, i, sz, d1, d2);
        const double *__restrict Z0 = mdl.Z.data() + row, *__restrict Z1 = Z0 + N,
                                 *__restrict Z2 = Z1 + N;
        double C = 0.0;
#pragma omp simd reduction(+ : C)
        for (std::size_t j = 0; j < n; ++j) {
            const double A0 = sz[j];
            d1[j] = d1[j] - A0;
            d2[j] = d2[j] - A0;
            sz[j] = Z0[j] + Z1[j] + Z2[j];
            C += Z1[j] * d1[j] + Z2[j] * d2[j];
        }
        part += C;
    }
    return part;
}

// The part of `pixels` in the sum that D = C - sum; kWithin: see
// `shifted_exp`.
template <bool kWithin>
FASTMM_KERNEL double shifted_gradient_sum(const Model &mdl, const double *__restrict scratch,
                                          double B, Pixels pixels, double &range) {
    const std::size_t N = mdl.N;
    const double *__restrict d1 = scratch;
    const double *__restrict d2 = scratch + N;
    const double *__restrict sz = scratch + 2 * N;
    double sum = 0.0, reach = 0.0;
#pragma omp simd reduction(+ : sum) reduction(max : reach)
    for (std::size_t imn = pixels.begin; imn < pixels.end; ++imn) {
        const double t1 = shifted_exp<kWithin>(B * d1[imn], reach),
                     t2 = shifted_exp<kWithin>(B * d2[imn], reach);
        sum += sz[imn] * ((d1[imn] * t1 + d2[imn] * t2) / (1.0 + t1 + t2));
    }
    range = reach;
    return sum;
}

FASTMM_KERNEL double shifted_gradient_impl(const Model &mdl, const double *__restrict scratch,
                                           double B, Pixels pixels) {
    double range = 0.0;
    const double sum = shifted_gradient_sum<true>(mdl, scratch, B, pixels, range);
    if (range <= fmath::expd_within_limit) return sum;
    return shifted_gradient_sum<false>(mdl, scratch, B, pixels, range);
}

// The exponentials that start `shifted_gradient_samples_impl`'s block of
// `n` pixels; kWithin: see `shifted_exp`.
template <bool kWithin>
FASTMM_KERNEL double sample_exps(const double *__restrict d1, const double *__restrict d2,
                                 double first, double h, std::size_t n, double *__restrict t1,
                                 double *__restrict t2, double *__restrict q1,
                                 double *__restrict q2) {
    double reach = 0.0;
#pragma omp simd reduction(max : reach)
    for (std::size_t j = 0; j < n; ++j) {
        t1[j] = shifted_exp<kWithin>(first * d1[j], reach);
        t2[j] = shifted_exp<kWithin>(first * d2[j], reach);
        q1[j] = shifted_exp<kWithin>(h * d1[j], reach);
        q2[j] = shifted_exp<kWithin>(h * d2[j], reach);
    }
    return reach;
}

// The parts of `pixels` in the sums of D = C - sum at the `count` equally
// spaced points first, first + h, ... in one pass.
// The exponentials of the first point and of the spacing are taken once a
// pixel, and each later point's follow by one multiplication, so a point
// costs no exponential; the points' relative rounding grows with their
// index, to about 1e-14 at the last. Four points share one division: with
// a, b, c, d their denominators 1 + t_1 + t_2 (each at least 1, and below
// 1e35 within `sampled_fit_limit`), 1/a = b cd / (ab cd) and so on. Pixels
// go in blocks small enough for the running powers to stay in the
// first-level cache while every point's sum is gathered.
FASTMM_KERNEL void shifted_gradient_samples_impl(const Model &mdl, const double *__restrict scratch,
                                                 double first, double h, unsigned count,
                                                 Pixels pixels, double *__restrict out) {
    constexpr std::size_t block = 256;
    const std::size_t N = mdl.N;
    alignas(64) double t1[block], t2[block], q1[block], q2[block];
    double sums[max_gradient_samples] = {};
    count = std::min(count, max_gradient_samples);
    for (std::size_t b = pixels.begin; b < pixels.end; b += block) {
        const std::size_t n = std::min(block, pixels.end - b);
        const double *__restrict d1 = scratch + b;
        const double *__restrict d2 = scratch + N + b;
        const double *__restrict sz = scratch + 2 * N + b;
        if (sample_exps<true>(d1, d2, first, h, n, t1, t2, q1, q2) > fmath::expd_within_limit)
            sample_exps<false>(d1, d2, first, h, n, t1, t2, q1, q2);
        unsigned i = 0;
        for (; i + 4 <= count; i += 4) {
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
#pragma omp simd reduction(+ : s0, s1, s2, s3)
            for (std::size_t j = 0; j < n; ++j) {
                const double u1 = q1[j], u2 = q2[j];
                const double a1 = t1[j], a2 = t2[j];
                const double b1 = a1 * u1, b2 = a2 * u2;
                const double c1 = b1 * u1, c2 = b2 * u2;
                const double e1 = c1 * u1, e2 = c2 * u2;
                const double da = 1.0 + a1 + a2, db = 1.0 + b1 + b2;
                const double dc = 1.0 + c1 + c2, de = 1.0 + e1 + e2;
                const double ab = da * db, ce = dc * de;
                const double inv = 1.0 / (ab * ce);
                const double inv_ab = ce * inv, inv_ce = ab * inv;
                const double x1 = d1[j], x2 = d2[j], w = sz[j];
                s0 += w * ((x1 * a1 + x2 * a2) * (db * inv_ab));
                s1 += w * ((x1 * b1 + x2 * b2) * (da * inv_ab));
                s2 += w * ((x1 * c1 + x2 * c2) * (de * inv_ce));
                s3 += w * ((x1 * e1 + x2 * e2) * (dc * inv_ce));
                t1[j] = e1 * u1;
                t2[j] = e2 * u2;
            }
            sums[i] += s0;
            sums[i + 1] += s1;
            sums[i + 2] += s2;
            sums[i + 3] += s3;
        }
        for (; i < count; ++i) {
            double sum = 0.0;
#pragma omp simd reduction(+ : sum)
            for (std::size_t j = 0; j < n; ++j) {
                sum += sz[j] * ((d1[j] * t1[j] + d2[j] * t2[j]) / (1.0 + t1[j] + t2[j]));
                t1[j] *= q1[j];
                t2[j] *= q2[j];
            }
            sums[i] += sum;
        }
    }
    for (unsigned i = 0; i < count; ++i) out[i] = sums[i];
}

FASTMM_KERNEL double gradient_impl(const Model &mdl, double B, Rows rows, double part) {
    const std::size_t n = mdl.dim2, N = mdl.N;
    if (N == 0) return part;
    double *__restrict A0 = average_rows(mdl, rows.scratch), *__restrict A1 = A0 + n,
                       *__restrict A2 = A1 + n;
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        if (i % mdl.block_rows == 0) start_column_sums(mdl, rows.scratch, i);
        window_average_row(mdl, rows.scratch, i, A0, A1, A2);
        const double *__restrict Z0 = mdl.Z.data() + i * n, *__restrict Z1 = Z0 + N,
                                 *__restrict Z2 = Z1 + N;
        double D = 0.0;
#pragma omp simd reduction(+ : D)
        for (std::size_t j = 0; j < n; ++j) {
            const double e0 = fmath::expd(B * A0[j]);
            const double e1 = fmath::expd(B * A1[j]);
            const double e2 = fmath::expd(B * A2[j]);
            const double Abar = (A0[j] * e0 + A1[j] * e1 + A2[j] * e2) / (e0 + e1 + e2);
            D += Z0[j] * (A0[j] - Abar) + Z1[j] * (A1[j] - Abar) + Z2[j] * (A2[j] - Abar);
        }
        part += D;
    }
    return part;
}

// ---- dispatch -------------------------------------------------------------

// Every entry of `Kernels` with the kernel that serves it.
#define FASTMM_KERNEL_ENTRIES(entry)                                                      \
    {                                                                                     \
        entry(estep), entry(accumulate), entry(mixing), entry(averages), entry(gradient), \
            entry(fit_prepare), entry(shifted_gradient), entry(shifted_gradient_samples)  \
    }

// The table of one path: an entry point per kernel compiled with `attr`, each
// the kernel inlined into it; `estep` is the form of the E-step it takes,
// `accumulate` the separate pass of its sums and `mixing` its window pass.
#define FASTMM_TARGET_PATH(path, attr, estep, accumulate, mixing)     \
    namespace path {                                                  \
    constexpr auto estep_impl = &estep;                               \
    constexpr auto accumulate_impl = &accumulate;                     \
    constexpr auto mixing_impl = &mixing;                             \
    template <class F>                                                \
    struct Entry;                                                     \
    template <class R, class... A>                                    \
    struct Entry<R (*)(A...)> {                                       \
        template <R (*Kernel)(A...)>                                  \
        attr static R call(A... a) {                                  \
            return Kernel(a...);                                      \
        }                                                             \
    };                                                                \
    constexpr Kernels table FASTMM_KERNEL_ENTRIES(FASTMM_PATH_ENTRY); \
    }
#define FASTMM_PATH_ENTRY(name) &Entry<decltype(Kernels::name)>::call<name##_impl>

FASTMM_TARGET_PATH(baseline, , estep_separate, accumulate_by_component, mixing_plain)
#ifdef FASTMM_AVX2_PATH
FASTMM_TARGET_PATH(avx2, __attribute__((target("avx2,fma"))), estep_fused_sums, accumulate_joint,
                   mixing_within)
// Eight doubles a vector: the compute-bound window pass and fit of B run
// about 1.5 times faster than with AVX2.
FASTMM_TARGET_PATH(avx512, __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))),
                   estep_fused, accumulate_joint, mixing_within)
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
    if (path == KernelPath::avx512 && cpu_has(path)) return &avx512::table;
    if (path == KernelPath::avx2 && cpu_has(path)) return &avx2::table;
#endif
    (void)path;
    return &baseline::table;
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
    if (active() == &avx512::table) return KernelPath::avx512;
    if (active() == &avx2::table) return KernelPath::avx2;
#endif
    return KernelPath::baseline;
}

const Kernels &kernels() { return *active(); }

}  // namespace fastmm
