// The segmentation engine. `cmm` at the bottom reads as the outline of the
// algorithm; the stages above it are a few fused passes over the image.
//
// An outer iteration makes two passes over the image when nothing watches
// the posteriors: the E-step, which also gathers every sum the
// re-estimation needs, and the window pass, which makes the next mixing
// proportions and the log-likelihood. Working memory is 9 doubles a
// pixel; the image is read where the caller holds it.
//
// No division is guarded and no value is checked: NaN and infinity flow
// through the arrays as IEEE arithmetic decides, and a NaN log-likelihood
// ends the loop. Sums are vectorised with `omp simd` reductions, which is
// the only reassociation the engine allows itself.
#include "fastmm.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "fastmm_stages.hpp"
#include "fmath.hpp"
#include "interaction_fit.hpp"
#include "kernels.hpp"
#include "team.hpp"

namespace fastmm {

void advise_huge_pages(void *block, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    if (bytes < 2 * huge) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(block) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(huge - 1);
    // Failure leaves ordinary pages, which are as correct.
    if (end > begin) (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

namespace {

std::size_t checked_count(std::size_t n, std::size_t planes) {
    // A wrapped size would hand the stages a buffer smaller than they index.
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(double) / planes)
        throw std::bad_alloc();
    return n * planes;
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

}  // namespace

// ---- set-up ---------------------------------------------------------------

Plane take_plane(CmmWorkspace *workspace, std::size_t slot, std::size_t n) {
    if (!workspace) return Plane(n);
    std::vector<Plane> &kept = workspace->arrays().planes;
    if (kept.size() <= slot) kept.resize(slot + 1);
    Plane plane = std::move(kept[slot]);
    kept[slot] = Plane();
    if (plane.capacity() < n) {
        Plane().swap(plane);  // freed before the larger one is made
        return Plane(n);
    }
    // Within the capacity nothing is allocated, and the allocator leaves the
    // values as they are.
    plane.resize(n);
    return plane;
}

void keep_planes(Model &mdl, CmmWorkspace *workspace) noexcept {
    if (!workspace) return;
    std::vector<Plane> &kept = workspace->arrays().planes;
    std::size_t slot = 0;
    mdl.for_each_plane([&](Plane &plane) {
        // The slots exist: the constructor took every plane from one.
        if (slot < kept.size()) kept[slot] = std::move(plane);
        ++slot;
    });
}

Model::Model(std::uint32_t rows, std::uint32_t cols, CmmWorkspace *workspace, unsigned members,
             std::size_t block_rows)
    : dim1(rows),
      dim2(cols),
      N(static_cast<std::size_t>(rows) * cols),
      members(members ? members : 1),
      block_rows(block_rows ? block_rows : default_block_rows(cols)),
      blocks(N ? (dim1 + this->block_rows - 1) / this->block_rows : 0),
      U{},
      S{},
      V{},
      E{},
      B(initial_B),
      Bold(0.0),
      density_scale{},
      density_cauchy{},
      // Five float planes fit in three double ones.
      StudPDFVal(take_plane(workspace, 0, checked_count(N, 3))),
      MP(take_plane(workspace, 1, checked_count(N, 3))),
      Z(take_plane(workspace, 2, checked_count(N, 3))),
      row_scratch(take_plane(workspace, 3,
                             N ? checked_count(row_scratch_doubles(cols), this->members) : 0)),
      block_sums(N ? blocks : 0),
      block_parts(take_plane(workspace, 4, N ? checked_count(blocks, block_values) : 0)) {}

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

Areas apply_start(Model &mdl, const CmmStart &start) {
    // Sub-distribution (k, m) is entry 2k + m of the start's arrays.
    for (unsigned k = 0; k < components; ++k)
        for (unsigned m = 0; m < component_tdist[k]; ++m) {
            mdl.U[k][m] = start.U[2 * k + m];
            mdl.S[k][m] = start.S[2 * k + m];
        }
    return Areas{start.fractions[0], start.fractions[1], start.fractions[2]};
}

double normalisation_factor(std::uint16_t im_max) {
    return im_max == 0 ? 65536.0 : 65536.0 / im_max;
}

void set_image(Model &mdl, const std::uint16_t *im, double factor) {
    mdl.image = im;
    mdl.factor = factor;
}

// ---- the passes -------------------------------------------------------------

namespace {

bool shared(const Team *team) { return team && team->shared(); }

// Makes a row pass, calling `pass(block, rows)` for bands of rows that
// never reach across a block. On the calling thread: band by band in row
// order, looking at `watch` before every band but the first (the caller
// looks before the pass). On a team: a block a task, the calling thread
// looking before each of its tasks but its first.
template <class Pass>
void row_pass(Model &mdl, const Watch &watch, Team *team, Pass pass) {
    if (mdl.N == 0) return;  // rows without pixels: nothing to make
    if (shared(team)) {
        auto task = [&](std::size_t block, unsigned member) {
            const std::size_t begin = block * mdl.block_rows;
            pass(block,
                 Rows{begin, std::min(begin + mdl.block_rows, mdl.dim1), mdl.scratch(member)});
        };
        team->run(mdl.blocks, watch, task);
        return;
    }
    const std::size_t step = watch.band_rows(mdl.dim2);
    for (std::size_t begin = 0; begin < mdl.dim1; begin += step) {
        if (begin) watch();
        const std::size_t end = std::min(begin + step, mdl.dim1);
        for (std::size_t from = begin; from < end;) {
            const std::size_t block = from / mdl.block_rows;
            const std::size_t to = std::min(end, (block + 1) * mdl.block_rows);
            pass(block, Rows{from, to, mdl.scratch(0)});
            from = to;
        }
    }
}

// Calls `part(block, pixels)` for every block's pixels: on the calling
// thread in order, looking at nothing; on a team, the calling thread looking
// at `watch` as in `row_pass`.
template <class Part>
void pixel_pass(const Model &mdl, const Watch &watch, Team *team, Part part) {
    const std::size_t step = mdl.block_rows * mdl.dim2;
    auto task = [&](std::size_t block, unsigned) {
        part(block, Pixels{block * step, std::min(mdl.N, (block + 1) * step)});
    };
    if (mdl.N == 0) return;
    if (shared(team)) {
        team->run(mdl.blocks, watch, task);
        return;
    }
    for (std::size_t block = 0; block < mdl.blocks; ++block) task(block, 0);
}

// The `i`th value of every block, added in block order.
double block_total(const Model &mdl, unsigned i = 0) {
    double total = 0.0;
    for (std::size_t block = 0; block < mdl.blocks; ++block)
        total += mdl.block_parts[block * block_values + i];
    return total;
}

// The blocks' sums, added in block order to the empty `sums`.
void add_block_sums(const Model &mdl, Sums &sums) {
    for (std::size_t block = 0; block < mdl.blocks; ++block) {
        const Sums &part = mdl.block_sums[block];
        for (unsigned k = 0; k < components; ++k) {
            for (unsigned m = 0; m < 2; ++m) {
                sums.P[k][m] += part.P[k][m];
                sums.W[k][m] += part.W[k][m];
                sums.X1[k][m] += part.X1[k][m];
                sums.X2[k][m] += part.X2[k][m];
            }
            sums.Q[k] += part.Q[k];
        }
    }
}

// The constants of the densities that the log-likelihood reads, as the
// E-step's kernels form them.
void set_density_constants(Model &mdl) {
    for (unsigned k = 0; k < components; ++k)
        for (unsigned m = 0; m < component_tdist[k]; ++m) {
            mdl.density_scale[2 * k + m] = density_constant(mdl.V[k][m], mdl.S[k][m]);
            mdl.density_cauchy[2 * k + m] = mdl.V[k][m] == 1.0;
        }
}

}  // namespace

void set_initial_mixing(Model &mdl, const Areas &area, const Watch &watch, Team *team) {
    const double a[3] = {area.background, area.cytoplasm, area.nucleus};
    // The first touch of the largest arrays, which costs about as much as a
    // pass: on the team, band by band, looking at `watch` as a pass does.
    row_pass(mdl, watch, team, [&](std::size_t, Rows rows) {
        for (unsigned k = 0; k < components; ++k)
            std::fill(mdl.MP.begin() + k * mdl.N + rows.begin * mdl.dim2,
                      mdl.MP.begin() + k * mdl.N + rows.end * mdl.dim2, a[k]);
    });
}

// ---- the stages -------------------------------------------------------------

void estep(Model &mdl, Sums *sums, const Watch &watch, Team *team) {
    if (sums) {
        *sums = empty_sums(mdl);
        std::fill(mdl.block_sums.begin(), mdl.block_sums.end(), *sums);
    }
    set_density_constants(mdl);
    const Kernels &k = kernels();
    row_pass(mdl, watch, team, [&](std::size_t block, Rows rows) {
        k.estep(mdl, sums ? &mdl.block_sums[block] : nullptr, rows);
    });
    if (sums) add_block_sums(mdl, *sums);
}

void accumulate(Model &mdl, Sums &sums, const Watch &watch, Team *team) {
    sums = empty_sums(mdl);
    std::fill(mdl.block_sums.begin(), mdl.block_sums.end(), sums);
    const Kernels &k = kernels();
    row_pass(mdl, watch, team,
             [&](std::size_t block, Rows rows) { k.accumulate(mdl, mdl.block_sums[block], rows); });
    add_block_sums(mdl, sums);
}

double squared_deviations(const Model &mdl, const Sums &sums, unsigned k, unsigned m,
                          double centre) {
    // A plain pass, for the rare sub-distribution whose one-pass scale
    // cannot be trusted; the densities and weights are formed as the
    // E-step formed them.
    const std::size_t N = mdl.N;
    const unsigned subs = component_tdist[k];
    double nu[2] = {}, inv_dofcovar[2] = {}, u_factor[2] = {}, c3[2] = {}, mus[2] = {};
    for (unsigned n = 0; n < subs; ++n) {
        nu[n] = sums.estep_V[k][n];
        inv_dofcovar[n] = 1.0 / (nu[n] * sums.estep_S[k][n]);
        u_factor[n] = (nu[n] + 1) / nu[n];
        c3[n] = density_constant(nu[n], sums.estep_S[k][n]);
        mus[n] = sums.estep_U[k][n];
    }
    const auto density = [&](unsigned n, double y) {
        const double d = y - mus[n];
        const double r = 1.0 / (1.0 + d * d * inv_dofcovar[n]);
        return c3[n] * (nu[n] == 1.0 ? r : fmath::pow_m50_5(r));
    };
    const double mu = sums.estep_U[k][m];
    const double *Zk = mdl.Z.data() + k * N;
    double total = 0.0;
    for (std::size_t imn = 0; imn < N; ++imn) {
        const double y = normalised(mdl.image[imn], mdl.factor);
        double Y;
        if (subs == 2) {
            const double ya = density(0, y) * sums.estep_E[k][0],
                         yb = density(1, y) * sums.estep_E[k][1];
            Y = (m == 0 ? ya : yb) / (ya + yb);
        } else {
            const double ya = density(0, y) * sums.estep_E[k][0];
            Y = (ya != 0.0 && std::isfinite(ya)) ? 1.0 : std::numeric_limits<double>::quiet_NaN();
        }
        const double d_old = y - mu;
        const double u = u_factor[m] / (1.0 + d_old * d_old * inv_dofcovar[m]);
        const double d = y - centre;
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

double mixing_and_loglike(Model &mdl, const Watch &watch, Team *team) {
    const Kernels &k = kernels();
    row_pass(mdl, watch, team, [&](std::size_t block, Rows rows) {
        double &part = mdl.block_parts[block * block_values];
        const bool first = rows.begin % mdl.block_rows == 0;
        part = k.mixing(mdl, rows, first ? 0.0 : part);
    });
    return block_total(mdl);
}

std::vector<double> window_averages(Model &mdl) {
    std::vector<double> A(3 * mdl.N);
    const Kernels &k = kernels();
    row_pass(mdl, Watch(), nullptr,
             [&](std::size_t, Rows rows) { k.averages(mdl, A.data(), rows); });
    return A;
}

bool fit_pending(const Model &mdl) { return std::fabs(mdl.B - mdl.Bold) > fit_tolerance; }

namespace {

// One exact D(B), on the path the plain ascent has always taken.
struct ExactGradient {
    const Kernels *kernels;
    Model *mdl;
    const double *scratch;
    double C;
    const Watch *watch;
    Team *team;
};

double exact_gradient(void *context, double B) {
    const ExactGradient &g = *static_cast<const ExactGradient *>(context);
    (*g.watch)();  // each exact evaluation is a pass over the image
    Model &mdl = *g.mdl;
    if (std::fabs(B) >= shifted_fit_limit) {
        // The plain form reads the window averages, made again from Z.
        row_pass(mdl, *g.watch, g.team, [&](std::size_t block, Rows rows) {
            double &part = mdl.block_parts[block * block_values];
            const bool first = rows.begin % mdl.block_rows == 0;
            part = g.kernels->gradient(mdl, B, rows, first ? 0.0 : part);
        });
        return block_total(mdl);
    }
    pixel_pass(mdl, *g.watch, g.team, [&](std::size_t block, Pixels pixels) {
        mdl.block_parts[block * block_values] =
            g.kernels->shifted_gradient(mdl, g.scratch, B, pixels);
    });
    return g.C - block_total(mdl);
}

bool sampled_gradient(void *context, double first, double h, unsigned count, double *out) {
    const ExactGradient &g = *static_cast<const ExactGradient *>(context);
    const double last = first + (count - 1.0) * h;
    if (count > max_gradient_samples || !(std::fabs(first) <= sampled_fit_limit) ||
        !(std::fabs(last) <= sampled_fit_limit))
        return false;
    (*g.watch)();
    Model &mdl = *g.mdl;
    pixel_pass(mdl, *g.watch, g.team, [&](std::size_t block, Pixels pixels) {
        g.kernels->shifted_gradient_samples(mdl, g.scratch, first, h, count, pixels,
                                            &mdl.block_parts[block * block_values]);
    });
    for (unsigned i = 0; i < count; ++i) out[i] = g.C - block_total(mdl, i);
    return true;
}

unsigned fit_with(Model &mdl, double learning_rate, const Watch &watch, unsigned *evaluations,
                  unsigned *samplings, bool modelled, Team *team) {
    // Bold persists across iterations, so after the first iteration's fit
    // |B - Bold| is the last step, at most the tolerance, and this returns.
    if (!fit_pending(mdl)) {
        if (evaluations) *evaluations = 0;
        if (samplings) *samplings = 0;
        return 0;
    }
    // The densities have served the log-likelihood and are rewritten by the
    // next E-step, so their first three planes hold the fit's per-pixel terms.
    ExactGradient g{&kernels(), &mdl, mdl.StudPDFVal.data(), 0.0, &watch, team};
    row_pass(mdl, watch, team, [&](std::size_t block, Rows rows) {
        double &part = mdl.block_parts[block * block_values];
        const bool first = rows.begin % mdl.block_rows == 0;
        part = g.kernels->fit_prepare(mdl, mdl.StudPDFVal.data(), rows, first ? 0.0 : part);
    });
    g.C = block_total(mdl);
    const Gradient D{exact_gradient, &g, sampled_gradient};
    const InteractionFit fit = modelled ? ascend_modelled(D, mdl.B, mdl.Bold, learning_rate)
                                        : ascend_plain(D, mdl.B, mdl.Bold, learning_rate);
    mdl.B = fit.B;
    mdl.Bold = fit.Bold;
    if (evaluations) *evaluations = fit.evaluations;
    if (samplings) *samplings = fit.samplings;
    return fit.steps;
}

}  // namespace

unsigned fit_interaction(Model &mdl, double learning_rate, const Watch &watch,
                         unsigned *evaluations, unsigned *samplings, Team *team) {
    return fit_with(mdl, learning_rate, watch, evaluations, samplings, true, team);
}

unsigned fit_interaction_plain(Model &mdl, double learning_rate, const Watch &watch,
                               unsigned *evaluations, Team *team) {
    return fit_with(mdl, learning_rate, watch, evaluations, nullptr, false, team);
}

void Watch::operator()() const {
    if (!control_) return;
    // The poll first: it may be what sets the flag.
    if (control_->poll && control_->poll(control_->poll_data)) throw CmmCancelled();
    const unsigned char *flag = control_->flag;
#if defined(__GNUC__)
    if (flag && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0) throw CmmCancelled();
#else
    if (flag && *static_cast<const volatile unsigned char *>(flag) != 0) throw CmmCancelled();
#endif
}

std::size_t Watch::band_rows(std::size_t cols) const noexcept {
    if (cols == 0) return band_pixels_;  // rows without pixels: any band will do
    return cols < band_pixels_ ? band_pixels_ / cols : 1;
}

std::size_t write_labels(Model &mdl, std::uint8_t *segmented, Team *team) {
    const std::size_t N = mdl.N;
    const double *Z = mdl.Z.data();
    // Nothing may stop the labels once they are begun: a default watch.
    pixel_pass(mdl, Watch(), team, [&](std::size_t block, Pixels pixels) {
        std::size_t nans = 0;
        for (std::size_t imn = pixels.begin; imn < pixels.end; ++imn) {
            const double z0 = Z[imn], z1 = Z[N + imn], z2 = Z[2 * N + imn];
            segmented[imn] = label_of(z0, z1, z2);
            // A NaN is the only value unequal to itself.
            nans += (z0 != z0) | (z1 != z1) | (z2 != z2);
        }
        // A block's count is far below 2^53: exact in a double.
        mdl.block_parts[block * block_values] = static_cast<double>(nans);
    });
    return static_cast<std::size_t>(block_total(mdl));
}

}  // namespace fastmm

CmmWorkspace::CmmWorkspace() : arrays_(new Arrays) {}

CmmWorkspace::~CmmWorkspace() { delete arrays_; }

std::size_t CmmWorkspace::bytes() const noexcept {
    std::size_t total = 0;
    for (const fastmm::Plane &plane : arrays_->planes) total += plane.capacity() * sizeof(double);
    return total;
}

void CmmWorkspace::release() noexcept { std::vector<fastmm::Plane>().swap(arrays_->planes); }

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
    cmm_run(im, segmented, dim1, dim2, nuc_num, config, callback, user_data, nullptr, nullptr,
            nullptr);
}

void cmm_run(const std::uint16_t *im, std::uint8_t *segmented, std::uint32_t dim1,
             std::uint32_t dim2, int nuc_num, CmmConfig config, cbfunc callback, void *user_data,
             const CmmStart *start, const CmmControl *control, CmmReport *report,
             CmmWorkspace *workspace) {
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

    const Watch watch(control);
    watch();  // before the set-up, which on a large frame takes as long as a pass
    std::vector<double> LogLike(config.max_iterations > 0 ? config.max_iterations : 0);
    const double factor = normalisation_factor(im_max);

    // Threads only for a frame with more than one block to share out; the
    // workers live for the call.
    const unsigned threads = control && control->threads > 1 ? control->threads : 1;
    const std::size_t blocks = (dim1 + default_block_rows(dim2) - 1) / default_block_rows(dim2);
    SpareCores *const spare = control ? control->spare : nullptr;
    const auto at_most = [&](unsigned n) {
        return static_cast<unsigned>(std::min<std::size_t>(n, blocks));
    };
    std::unique_ptr<Team> team;
    if ((threads > 1 || (spare && spare->most() > 1)) && image_size && blocks > 1)
        team = std::make_unique<Team>(at_most(threads), spare,
                                      at_most(spare ? spare->most() : threads));
    Model mdl(dim1, dim2, workspace, team ? team->most() : 1);
    // The planes go back to the workspace however the run ends.
    struct Keep {
        Model &mdl;
        CmmWorkspace *workspace;
        ~Keep() { keep_planes(mdl, workspace); }
    } keep{mdl, workspace};
    set_initial_parameters(mdl, config.var);
    const Areas area =
        start ? apply_start(mdl, *start)
              : starting_fractions(nuc_num, config.m_nuc_size, config.m_cell_size, image_size);
    set_image(mdl, im, factor);
    set_initial_mixing(mdl, area, watch, team.get());

    double *const Zptr = image_size ? mdl.Z.data() : nullptr;
    Team *const t = team.get();
    Sums sums;
    std::uint8_t iter = 0;
    while (static_cast<int>(iter) < static_cast<int>(config.max_iterations)) {
        const int start_s = static_cast<int>(std::clock());

        watch();
        if (callback) {
            // The callback may change Z, so the sums wait for it.
            estep(mdl, nullptr, watch, t);
            callback(iter, Zptr, 3, static_cast<int>(dim1), static_cast<int>(dim2), user_data);
            watch();
            accumulate(mdl, sums, watch, t);
        } else {
            estep(mdl, &sums, watch, t);
        }
        reestimate(mdl, sums);
        order_components(mdl);
        // The window pass sees B as it was when the re-estimation began;
        // the fit then moves it for the next iteration.
        const bool fit = fit_pending(mdl);
        watch();
        LogLike[iter] = mixing_and_loglike(mdl, watch, t);
        if (fit) fit_interaction(mdl, config.learning_rate, watch, nullptr, nullptr, t);
        r.iterations = iter + 1;
        if (control && control->iterations) {
#if defined(__GNUC__)
            __atomic_store_n(control->iterations, static_cast<std::uint32_t>(r.iterations),
                             __ATOMIC_RELAXED);
#else
            *static_cast<volatile std::uint32_t *>(control->iterations) =
                static_cast<std::uint32_t>(r.iterations);
#endif
        }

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
    watch();  // a stop asked for during the last pass still writes nothing
    // Without an iteration the labels come from the posteriors as they start,
    // all 0; a plane from a workspace holds the last run's.
    if (r.iterations == 0) std::fill(mdl.Z.begin(), mdl.Z.end(), 0.0);
    r.nan_pixels = write_labels(mdl, segmented, t);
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

std::size_t cmm_working_bytes(std::uint32_t dim1, std::uint32_t dim2, unsigned threads) {
    using namespace fastmm;
    // Mirrors `cmm_run`'s choice of threads, `Model::Model` and the record
    // at the top of `cmm`.
    constexpr std::size_t per_pixel = 3 * components * sizeof(double);
    constexpr std::size_t loglike = std::numeric_limits<signed char>::max();
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const std::size_t N = static_cast<std::size_t>(dim1) * dim2;
    if (N == 0) return loglike * sizeof(double);
    const std::size_t blocks = (dim1 + default_block_rows(dim2) - 1) / default_block_rows(dim2);
    const std::size_t members = std::max<std::size_t>(1, std::min<std::size_t>(threads, blocks));
    const std::size_t rows = members * row_scratch_doubles(dim2);
    const std::size_t per_block = sizeof(Sums) + block_values * sizeof(double);
    const std::size_t fixed = (rows + loglike) * sizeof(double) + blocks * per_block;
    if (N > (most - fixed) / per_pixel) return most;
    return N * per_pixel + fixed;
}
