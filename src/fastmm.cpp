// The segmentation engine. `cmm` at the bottom reads as the outline of the
// algorithm; each stage above it is one pass (or a few fused passes) over
// the image.
//
// No division is guarded and no value is checked: NaN and infinity flow
// through the arrays as IEEE arithmetic decides, and a NaN log-likelihood
// ends the loop. Sums are vectorised with `omp simd` reductions, which is
// the only reassociation the engine allows itself.
#include "fastmm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <new>

#include "fastmm_stages.hpp"
#include "fmath.hpp"

namespace fastmm {

namespace {

constexpr double pi = 3.141592653589793;

std::size_t checked_count(std::size_t n, std::size_t planes) {
    // A wrapped size would hand the stages a buffer smaller than they index.
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(double) / planes)
        throw std::bad_alloc();
    return n * planes;
}

}  // namespace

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
      Y(checked_count(N, 6), 0.0),
      u(checked_count(N, 6), 0.0),
      StudPDFVal(checked_count(N, 6), 0.0),
      AveLocZ(checked_count(N, 3), 0.0),
      MP(checked_count(N, 3), 0.0),
      Z(checked_count(N, 3), 0.0),
      temp(N, 0.0),
      sumZ(N, 0.0),
      sumMP(N, 0.0),
      im_ad(N, 0.0) {}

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
    const std::size_t N = mdl.N;
    const double a[3] = {area.background, area.cytoplasm, area.nucleus};
    for (unsigned k = 0; k < components; ++k)
        for (std::size_t imn = 0; imn < N; ++imn) mdl.MP[k * N + imn] = a[k];
}

void estep(Model &mdl) {
    const std::size_t N = mdl.N;
    // Everything that depends only on the sub-distribution, once per pass.
    struct Sub {
        double mu, neg_exponent, inv_dofcovar, inv_S, nu, nu1, c3, E;
        bool cauchy;
    } sub[3][2];
    for (unsigned k = 0; k < components; ++k)
        for (unsigned m = 0; m < component_tdist[k]; ++m) {
            const double nu = mdl.V[k][m], S = mdl.S[k][m];
            const double exponent = (nu + 1) / 2;
            const double dofcovar = nu * S;
            const double c3 = fmath::fastgamma3(exponent) /
                              (std::sqrt(S) * fmath::fastgamma3(nu / 2) * std::sqrt(pi * nu));
            sub[k][m] = {mdl.U[k][m], -exponent, 1.0 / dofcovar, 1.0 / S, nu,
                         nu + 1, c3, mdl.E[k][m], exponent == 1.0};
        }

    const double *__restrict im_ad = mdl.im_ad.data();
    const double *__restrict MP = mdl.MP.data();
    double *__restrict Y = mdl.Y.data();
    double *__restrict u = mdl.u.data();
    double *__restrict pdf = mdl.StudPDFVal.data();
    double *__restrict Z = mdl.Z.data();
    double *__restrict sumZ = mdl.sumZ.data();

    // All five sub-distributions in one pass, pixel by pixel; the sums keep
    // their order (sub-distributions 0 then 1, components 0, 1, 2).
    for (std::size_t imn = 0; imn < N; ++imn) {
        const double y = im_ad[imn];
        double total = sumZ[imn];
        for (unsigned k = 0; k < components; ++k) {
            double weighted = 0.0;
            for (unsigned m = 0; m < component_tdist[k]; ++m) {
                const Sub &s = sub[k][m];
                const std::size_t imnkj = (2 * k + m) * N + imn;
                const double t1 = (y - s.mu) * (y - s.mu);
                const double base = 1.0 + t1 * s.inv_dofcovar;
                // pow(b, -1) is the correctly rounded 1/b.
                const double f = s.cauchy ? s.c3 / base : s.c3 * std::pow(base, s.neg_exponent);
                pdf[imnkj] = f;
                Y[imnkj] = f * s.E;
                u[imnkj] = s.nu1 / (s.nu + t1 * s.inv_S);
                weighted += Y[imnkj];
            }
            const double zk = MP[k * N + imn] * weighted;
            Z[k * N + imn] = zk;
            total += zk;
            const double inv_weighted = 1.0 / weighted;
            for (unsigned n = 0; n < component_tdist[k]; ++n) Y[(2 * k + n) * N + imn] *= inv_weighted;
        }
        sumZ[imn] = total;
        const double inv_total = 1.0 / total;
        for (unsigned k = 0; k < components; ++k) Z[k * N + imn] *= inv_total;
    }
}

void location_weight(Model &mdl, unsigned k) {
    const std::size_t N = mdl.N, dim1 = mdl.dim1, dim2 = mdl.dim2;
    const double *__restrict Zk = mdl.Z.data() + k * N;
    const double *__restrict Y0 = mdl.Y.data() + 2 * k * N;
    const double *__restrict Y1 = Y0 + N;
    const double *__restrict u0 = mdl.u.data() + 2 * k * N;
    const double *__restrict u1 = u0 + N;
    const double *__restrict im_ad = mdl.im_ad.data();
    double *__restrict T = mdl.temp.data();
    const bool two = component_tdist[k] == 2;

    double X0 = 0, W0 = 0, P0 = 0, X1 = 0, W1 = 0, P1 = 0, Q = 0;
    for (std::size_t i = 0; i < dim1; ++i) {
        const std::size_t row = i * dim2;
        // The column pass of the summed-area table rides along, so the
        // component's posteriors are read once for both.
        if (i == 0) {
            for (std::size_t j = 0; j < dim2; ++j) T[j] = Zk[j];
        } else {
#pragma omp simd
            for (std::size_t j = 0; j < dim2; ++j) T[row + j] = Zk[row + j] + T[row + j - dim2];
        }
        if (two) {
#pragma omp simd reduction(+ : X0, W0, P0, X1, W1, P1, Q)
            for (std::size_t j = 0; j < dim2; ++j) {
                const std::size_t imn = row + j;
                const double z = Zk[imn];
                double w = z * Y0[imn];
                P0 += w;
                w *= u0[imn];
                X0 += w * im_ad[imn];
                W0 += w;
                w = z * Y1[imn];
                P1 += w;
                w *= u1[imn];
                X1 += w * im_ad[imn];
                W1 += w;
                Q += (Y0[imn] + Y1[imn]) * z;
            }
        } else {
#pragma omp simd reduction(+ : X0, W0, P0)
            for (std::size_t j = 0; j < dim2; ++j) {
                const std::size_t imn = row + j;
                double w = Zk[imn] * Y0[imn];
                P0 += w;
                w *= u0[imn];
                X0 += w * im_ad[imn];
                W0 += w;
            }
        }
    }
    mdl.U[k][0] = X0 / W0;
    if (two) {
        mdl.E[k][0] = P0 / Q;
        mdl.U[k][1] = X1 / W1;
        mdl.E[k][1] = P1 / Q;
    } else {
        // With one sub-distribution the weight's numerator and denominator
        // are the same sum, so the weight is exactly 1 whenever it is defined.
        mdl.E[k][0] = P0 / P0;
    }
}

void window_average(Model &mdl, unsigned k) {
    const std::size_t N = mdl.N, dim1 = mdl.dim1, dim2 = mdl.dim2;
    double *__restrict T = mdl.temp.data();
    double *__restrict A = mdl.AveLocZ.data() + k * N;
    double *__restrict MPk = mdl.MP.data() + k * N;
    double *__restrict sumMP = mdl.sumMP.data();
    const double B = mdl.B;

    // Row pass: the column sums become the inclusive summed-area table.
    for (std::size_t i = 0; i < dim1; ++i) {
        double *row = T + i * dim2;
        for (std::size_t j = 1; j < dim2; ++j) row[j] += row[j - 1];
    }

    const std::size_t r = window_radius;
    for (std::size_t i = 0; i < dim1; ++i) {
        const std::size_t a = i >= r ? i - r : 0;
        const std::size_t b = i + r < dim1 ? i + r : dim1 - 1;
        const double *Tb = T + b * dim2;
        const double *Ta = a > 0 ? T + (a - 1) * dim2 : nullptr;
        for (std::size_t j = 0; j < dim2; ++j) {
            const std::size_t c = j >= r ? j - r : 0;
            const std::size_t d = j + r < dim2 ? j + r : dim2 - 1;
            double R = Tb[d];
            if (Ta) {
                R = R - Ta[d];
                if (c > 0) R = R + (Ta[c - 1] - Tb[c - 1]);
            } else if (c > 0) {
                R = R - Tb[c - 1];
            }
            const std::size_t imn = i * dim2 + j;
            // The divisor stays 49 at the border, where windows are cut.
            A[imn] = R * window_divisor;
            MPk[imn] = fmath::expd(B * A[imn]);
            sumMP[imn] += MPk[imn];
        }
    }
}

void normalise_mixing(Model &mdl, unsigned k) {
    const std::size_t N = mdl.N;
    double *__restrict MPk = mdl.MP.data() + k * N;
    const double *__restrict sumMP = mdl.sumMP.data();
#pragma omp simd
    for (std::size_t imn = 0; imn < N; ++imn) MPk[imn] = MPk[imn] / sumMP[imn];
}

void scale_update(Model &mdl, unsigned k) {
    const std::size_t N = mdl.N;
    const double *__restrict Zk = mdl.Z.data() + k * N;
    const double *__restrict im_ad = mdl.im_ad.data();
    for (unsigned m = 0; m < component_tdist[k]; ++m) {
        // A scale at or below the floor is pinned there for good: the test
        // reads the scale before its update, and 500 is not above 500.
        // Written as "not at most" so that a NaN scale is re-estimated.
        if (!(mdl.S[k][m] <= scale_floor)) {
            const double *__restrict Ykm = mdl.Y.data() + (2 * k + m) * N;
            const double *__restrict ukm = mdl.u.data() + (2 * k + m) * N;
            const double mu = mdl.U[k][m];
            double num = 0.0, den = 0.0;
#pragma omp simd reduction(+ : num, den)
            for (std::size_t imn = 0; imn < N; ++imn) {
                const double d = im_ad[imn] - mu;
                const double zy = Zk[imn] * Ykm[imn];
                num += zy * ukm[imn] * d * d;
                den += zy;
            }
            mdl.S[k][m] = num / den;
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

unsigned fit_interaction(Model &mdl, double learning_rate) {
    // Bold persists across iterations, so after the first iteration's fit
    // |B - Bold| is the last step, at most the tolerance, and this returns.
    if (std::fabs(mdl.B - mdl.Bold) <= fit_tolerance) return 0;
    const std::size_t N = mdl.N;
    const double *__restrict A0 = mdl.AveLocZ.data();
    const double *__restrict A1 = A0 + N;
    const double *__restrict A2 = A1 + N;
    const double *__restrict Z0 = mdl.Z.data();
    const double *__restrict Z1 = Z0 + N;
    const double *__restrict Z2 = Z1 + N;
    unsigned passes = 0;
    while (passes < max_fit_passes) {
        ++passes;
        mdl.Bold = mdl.B;
        const double B = mdl.B;
        double D = 0.0;
#pragma omp simd reduction(+ : D)
        for (std::size_t imn = 0; imn < N; ++imn) {
            const double e0 = fmath::expd(B * A0[imn]);
            const double e1 = fmath::expd(B * A1[imn]);
            const double e2 = fmath::expd(B * A2[imn]);
            const double Abar = (A0[imn] * e0 + A1[imn] * e1 + A2[imn] * e2) / (e0 + e1 + e2);
            D += Z0[imn] * (A0[imn] - Abar) + Z1[imn] * (A1[imn] - Abar) +
                 Z2[imn] * (A2[imn] - Abar);
        }
        const double next = mdl.Bold + learning_rate * D;
        // A step that is not finite would never meet the tolerance: stop
        // with B at its last finite value.
        if (!std::isfinite(next)) {
            mdl.B = mdl.Bold;
            break;
        }
        mdl.B = next;
        if (std::fabs(mdl.B - mdl.Bold) <= fit_tolerance) break;
    }
    return passes;
}

double log_likelihood(const Model &mdl) {
    const std::size_t N = mdl.N;
    const double *__restrict pdf = mdl.StudPDFVal.data();
    const double *__restrict MP = mdl.MP.data();
    const double E00 = mdl.E[0][0], E01 = mdl.E[0][1], E10 = mdl.E[1][0], E11 = mdl.E[1][1],
                 E20 = mdl.E[2][0];
    double LogLike = 0.0;
#pragma omp simd reduction(+ : LogLike)
    for (std::size_t imn = 0; imn < N; ++imn) {
        const double g0 = E00 * pdf[imn] + E01 * pdf[N + imn];
        const double g1 = E10 * pdf[2 * N + imn] + E11 * pdf[3 * N + imn];
        const double g2 = E20 * pdf[4 * N + imn];
        const double L = MP[imn] * g0 + MP[N + imn] * g1 + MP[2 * N + imn] * g2;
        LogLike += std::log(L);
    }
    return LogLike;
}

void write_labels(const Model &mdl, std::uint8_t *segmented) {
    const std::size_t N = mdl.N;
    const double *Z = mdl.Z.data();
    for (std::size_t imn = 0; imn < N; ++imn)
        segmented[imn] = label_of(Z[imn], Z[N + imn], Z[2 * N + imn]);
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

void cmm(const std::uint16_t *im, std::uint8_t *segmented, std::uint32_t dim1,
         std::uint32_t dim2, int nuc_num, CmmConfig config, cbfunc callback, void *user_data) {
    using namespace fastmm;
    const std::size_t image_size = static_cast<std::size_t>(dim1) * dim2;

    std::vector<double> LogLike(config.max_iterations > 0 ? config.max_iterations : 0);
    const Areas area =
        starting_fractions(nuc_num, config.m_nuc_size, config.m_cell_size, image_size);
    std::uint16_t im_max = 0;
    for (std::size_t p = 0; p < image_size; ++p) im_max = im[p] > im_max ? im[p] : im_max;
    const double factor = normalisation_factor(im_max);

    Model mdl(dim1, dim2);
    set_initial_parameters(mdl, config.var);
    normalise_image(mdl, im, factor);
    set_initial_mixing(mdl, area);

    double *const Zptr = image_size ? mdl.Z.data() : nullptr;
    std::uint8_t iter = 0;
    while (static_cast<int>(iter) < static_cast<int>(config.max_iterations)) {
        const int start_s = static_cast<int>(std::clock());
        std::fill(mdl.sumZ.begin(), mdl.sumZ.end(), 0.0);
        std::fill(mdl.sumMP.begin(), mdl.sumMP.end(), 0.0);

        estep(mdl);
        if (callback) callback(iter, Zptr, 3, static_cast<int>(dim1), static_cast<int>(dim2), user_data);

        for (unsigned k = 0; k < components; ++k) {
            location_weight(mdl, k);
            window_average(mdl, k);
        }
        for (unsigned k = 0; k < components; ++k) {
            normalise_mixing(mdl, k);
            scale_update(mdl, k);
        }
        order_components(mdl);
        fit_interaction(mdl, config.learning_rate);

        LogLike[iter] = log_likelihood(mdl);
        if (iter > 0) {
            const double change = std::fabs(LogLike[iter - 1] - LogLike[iter]);
            if (config.debug) {
                const std::clock_t used = std::clock() - static_cast<std::clock_t>(start_s);
                std::printf("Iterations = %d LogLikelihood = %f DiffLikelihood = %f Time=%.3fms\n",
                            static_cast<int>(iter), LogLike[iter], change,
                            static_cast<double>(used) * 0.001);
            }
            if (change_converged(change)) break;
            if (safeisnan(static_cast<float>(LogLike[iter]))) break;
        }
        ++iter;
    }
    write_labels(mdl, segmented);
}
