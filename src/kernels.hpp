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

// One entry per kernel, the same on every path.
struct Kernels {
    // Densities and posteriors; with `sums` (emptied by the caller), also
    // the re-estimation sums of the same pass.
    void (*estep)(Model &, Sums *);
    // The re-estimation sums alone, from Z and the stored densities.
    void (*accumulate)(Model &, Sums &);
    // Window averages, next mixing proportions and the log-likelihood.
    double (*mixing)(Model &, bool keep_averages);
    // The derivative of the expected log prior at B, in the plain form.
    double (*gradient)(const Model &, double B);
    // The per-pixel terms of the shifted form into three scratch planes;
    // returns the constant C.
    double (*fit_prepare)(const Model &, double *scratch);
    // The derivative at B in the shifted form, from `fit_prepare`'s terms.
    double (*shifted_gradient)(const Model &, const double *scratch, double C, double B);
};

// The constant factor of a Student's t density with nu degrees of freedom
// and squared scale S, as every pass forms it.
double density_constant(double nu, double S);

// The kernels of the active path.
const Kernels &kernels();

}  // namespace fastmm
