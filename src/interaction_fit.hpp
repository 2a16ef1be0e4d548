// The gradient ascent that fits the interaction strength B, on a callable
// D(B) that makes one exact pass over the image per call.
#pragma once

namespace fastmm {

// D(B), the derivative of the expected log prior: `eval(context, B)`, one
// exact pass. `sample`, when given, evaluates D at `count` equally spaced
// points first + i h in a single pass, to about 1e-14 of the exact form;
// it returns false, writing nothing, for points it cannot take.
struct Gradient {
    double (*eval)(void *context, double B);
    void *context;
    bool (*sample)(void *context, double first, double h, unsigned count, double *out) = nullptr;
    double operator()(double B) const { return eval(context, B); }
};

struct InteractionFit {
    double B, Bold;        // as the ascent leaves them
    unsigned steps;        // steps B <- B + learning_rate D(B) taken
    unsigned evaluations;  // exact passes of D made
    unsigned samplings;    // passes of `Gradient::sample` made
};

// The plain ascent from (B, Bold): one exact pass a step, until a step of
// at most `fit_tolerance`, a step that is not finite (B then keeps its last
// finite value) or `max_fit_passes` steps.
InteractionFit ascend_plain(Gradient D, double B, double Bold, double learning_rate);

// The same ascent, with the steps taken on a polynomial model of D where
// its error leaves every decision certain; see the source for the method
// and its guarantees. Same steps and stop as `ascend_plain`, B and Bold
// within 5e-8 relative of it.
InteractionFit ascend_modelled(Gradient D, double B, double Bold, double learning_rate);

}  // namespace fastmm
