// The pixel kernels: the passes over the image that the stages make. Each
// is written once and compiled for every instruction-set path; the path is
// chosen at run time (see `set_kernel_path`).
#pragma once

#include <cstddef>

#include "fastmm_stages.hpp"

namespace fastmm {

// Below this |B|, B (A_k - A_0) stays inside the exponential's range for any
// window averages in [0, 1], so softmax(B A) may be taken shifted by A_0:
// one exponential fewer, and equal to the plain form to rounding. Beyond it
// the plain form is used, which keeps its infinities and NaNs.
constexpr double shifted_fit_limit = 700.0;

// The most points one pass of `shifted_gradient_samples` evaluates, and the
// largest |B| it takes: below it the product of four of its denominators
// 1 + t_1 + t_2, which share a division, stays far inside a double's range.
constexpr unsigned max_gradient_samples = 32;
constexpr double sampled_fit_limit = 80.0;

// Rows [begin, end) of the image, and the row buffers of the member of the
// run's team that makes them (`row_scratch_doubles` doubles of its own).
// The row passes take a band of rows at a time, so that their caller can
// look at the run's control between bands, and never a band across two
// blocks (`Model::block_rows`): the sums of a block are its own.
struct Rows {
    std::size_t begin, end;
    double *scratch;
};

// Pixels [begin, end) of the image, in the order of the planes.
struct Pixels {
    std::size_t begin, end;
};

// One entry per kernel, the same on every path. The passes over the pixels
// return their part of a sum, which the caller adds block by block in
// order, so that a sum does not depend on how the blocks were shared out.
struct Kernels {
    // Densities and posteriors of `rows`; with `sums` (emptied by the caller
    // before the first band of the block), also the re-estimation sums of
    // the same pass, added to `sums` row by row. Needs the model's
    // `density_scale` and `density_cauchy` set for the parameters.
    void (*estep)(Model &, Sums *, Rows rows);
    // The re-estimation sums of `rows` alone, from Z and the stored densities.
    void (*accumulate)(Model &, Sums &, Rows rows);
    // Window averages, next mixing proportions and the log-likelihood of
    // `rows`, added to `log_like` in row order and returned. The window's
    // column sums start afresh at the first row of a block and are carried
    // from row to row within it, through `rows.scratch`: the bands of a
    // block must come in order, from the same member. So too for the two
    // passes below that make the window averages again from Z.
    double (*mixing)(Model &, Rows rows, double log_like);
    // The window averages of `rows` into `out` (three planes of N doubles),
    // to the bit as the window pass forms them.
    void (*averages)(const Model &, double *out, Rows rows);
    // The part of `rows` in the derivative of the expected log prior at B,
    // in the plain form, added to `part` in row order and returned.
    double (*gradient)(const Model &, double B, Rows rows, double part);
    // The per-pixel terms of the shifted form of `rows` into three planes of
    // N doubles; returns their part of the constant C, added to `part` in
    // row order.
    double (*fit_prepare)(const Model &, double *terms, Rows rows, double part);
    // The part of `pixels` in the sum that the derivative at B in the
    // shifted form takes from C, from `fit_prepare`'s terms.
    double (*shifted_gradient)(const Model &, const double *scratch, double B, Pixels pixels);
    // The same at `count` (at most `max_gradient_samples`) points first + i h
    // into `out`, in one pass. The points must lie within
    // `sampled_fit_limit`.
    void (*shifted_gradient_samples)(const Model &, const double *scratch, double first, double h,
                                     unsigned count, Pixels pixels, double *out);
};

// The constant factor of a Student's t density with nu degrees of freedom
// and squared scale S, as every pass forms it.
double density_constant(double nu, double S);

// The kernels of the active path.
const Kernels &kernels();

}  // namespace fastmm
