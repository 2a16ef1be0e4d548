// The fit of the interaction strength B by the ascent
//     B <- B + learning_rate D(B), until |step| <= fit_tolerance,
// where each exact D(B) is a pass over the image. From 12.0 the plain
// ascent takes 50 to 100 steps; here most of them are taken on a model of D.
//
// D is a smooth function of B, analytic in a strip about the real axis (its
// per-pixel terms are ratios of exponentials whose nearest poles lie about
// pi away), so a Chebyshev interpolant of modest degree matches it closely
// on a short interval: at degree 8, to about 1e-12 of its size over 2 units
// of B on a cell frame, but only 1e-6 over 8. The method:
//
//  1. The first steps are exact. Once two exact steps have shown the ascent
//     settling (|step| below `widest` and shrinking), D is interpolated on
//     Chebyshev-Lobatto nodes over an interval that starts at the current B
//     and reaches, in the direction of the step, past where the geometric
//     decay of the steps says the ascent ends. The current B is a node, so
//     its exact value serves twice.
//  2. Steps are then taken on the interpolant (barycentric form) wherever
//     the step is certain to continue: its size exceeds the tolerance by
//     more than its uncertainty, which is the interpolant's error bound plus
//     the slope times the bound on how far the path has drifted from the
//     plain one, all times |learning_rate|. Every other step (one that may
//     stop, or whose decision is uncertain) is evaluated exactly, so the
//     fit always ends on an exact evaluation at the final B.
//  3. When B leaves the interval, fresh nodes are taken from there.
//
// The error bound comes from the decay of the Chebyshev coefficients: for a
// function analytic in a Bernstein ellipse they fall geometrically, at a
// rate r read off the last four, and the interpolant's error is then about
// 2 |c_n| r / (1 - r); `safety` times that is taken, above a floor for the
// rounding of the exact passes. An interval whose coefficients do not decay
// fast enough is halved. Every exact evaluation inside an interval also
// checks the interpolant there: a miss beyond the bound abandons the model.
//
// The drift of the path from the plain one is tracked step by step as
// delta <- |1 + learning_rate D'(B)| delta + |learning_rate| error. Whenever
// a decision cannot be certified (the model missed its bound, the final
// exact decision lies within the drift's effect on the step, the drift
// exceeds `drift_limit` of B, or the ascent turns wild after modelling), the
// whole fit is redone with the plain ascent from its start, so the stop
// decision and the step count are always those of the plain ascent, and B
// is within the tracked drift (at most `drift_limit` of B) of the plain result.
#include "interaction_fit.hpp"

#include <cmath>
#include <limits>

#include "fastmm_stages.hpp"

namespace fastmm {

namespace {

constexpr unsigned degree = 8;  // degree + 1 nodes, the start among them
constexpr double pi = 3.141592653589793;
constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double widest = 2.0;        // longest interval, in units of B
constexpr double safety = 8.0;        // factor on the coefficient estimate
constexpr double slowest = 0.5;       // coefficient decay per degree still trusted
constexpr double drift_limit = 5e-8;  // largest drift from the plain path, relative
constexpr double rounding = 1e-12;    // relative error of an exact pass's sum

class Interpolant {
public:
    // Nodes on the interval from `start` over `length` in direction `dir`;
    // D(start) = `f_start` is known. Returns the passes made.
    unsigned build(Gradient D, double start, double f_start, double dir, double length) {
        lo_ = dir > 0 ? start : start - length;
        hi_ = dir > 0 ? start + length : start;
        mid_ = 0.5 * (lo_ + hi_);
        half_ = 0.5 * (hi_ - lo_);
        unsigned passes = 0;
        double biggest = 0.0;
        for (unsigned j = 0; j <= degree; ++j) {
            // x_0 = hi, x_degree = lo, exactly.
            x_[j] = j == 0 ? hi_ : j == degree ? lo_ : mid_ + half_ * std::cos(pi * j / degree);
            if (x_[j] == start) {
                f_[j] = f_start;
            } else {
                f_[j] = D(x_[j]);
                ++passes;
            }
            biggest = std::fmax(biggest, std::fabs(f_[j]));
        }
        usable_ = std::isfinite(biggest);
        if (!usable_) return passes;
        // Chebyshev coefficients of the interpolant from its node values.
        for (unsigned k = 0; k <= degree; ++k) {
            double s = 0.0;
            for (unsigned j = 0; j <= degree; ++j) {
                const double w = (j == 0 || j == degree) ? 0.5 : 1.0;
                s += w * f_[j] * std::cos(pi * double(j * k % (2 * degree)) / degree);
            }
            c_[k] = s * (2.0 / degree) * ((k == 0 || k == degree) ? 0.5 : 1.0);
        }
        // Derivative coefficients, in t = (x - mid) / half.
        double b[degree + 2] = {};
        for (unsigned k = degree; k >= 1; --k) b[k - 1] = b[k + 1] + 2.0 * k * c_[k];
        b[0] *= 0.5;
        for (unsigned k = 0; k < degree; ++k) dc_[k] = b[k] / half_;
        // The error bound.
        const double noise = rounding * biggest;
        const double tail = std::fmax(std::fabs(c_[degree]), std::fabs(c_[degree - 1]));
        const double before = std::fmax(std::fabs(c_[degree - 2]), std::fabs(c_[degree - 3]));
        if (tail <= noise) {
            error_ = 4.0 * noise;
        } else {
            const double r = before > 0.0 ? std::sqrt(tail / before) : 1.0;
            error_ = r < slowest ? safety * 2.0 * tail * r / (1.0 - r) + 4.0 * noise
                                 : std::numeric_limits<double>::infinity();
        }
        return passes;
    }

    bool usable() const { return usable_; }
    bool contains(double x) const { return usable_ && x >= lo_ && x <= hi_; }
    double error() const { return error_; }

    // Error bound at x: none at a node, whose value is exact.
    double error_at(double x) const {
        for (unsigned j = 0; j <= degree; ++j)
            if (x == x_[j]) return 0.0;
        return error_;
    }

    double value(double x) const {
        double num = 0.0, den = 0.0;
        for (unsigned j = 0; j <= degree; ++j) {
            if (x == x_[j]) return f_[j];
            const double w = ((j & 1) ? -1.0 : 1.0) * ((j == 0 || j == degree) ? 0.5 : 1.0);
            const double q = w / (x - x_[j]);
            num += q * f_[j];
            den += q;
        }
        return num / den;
    }

    // D'(x) of the interpolant, with x held to the interval.
    double slope(double x) const {
        const double t = (std::fmin(std::fmax(x, lo_), hi_) - mid_) / half_;
        double b1 = 0.0, b2 = 0.0;  // Clenshaw
        for (unsigned k = degree - 1; k >= 1; --k) {
            const double b0 = 2.0 * t * b1 - b2 + dc_[k];
            b2 = b1;
            b1 = b0;
        }
        return t * b1 - b2 + dc_[0];
    }

private:
    double lo_ = 0, hi_ = 0, mid_ = 0, half_ = 1, error_ = 0;
    bool usable_ = false;
    double x_[degree + 1] = {}, f_[degree + 1] = {}, c_[degree + 1] = {}, dc_[degree] = {};
};

// The interval to model from a B whose exact step is `step`, the step
// before it being `previous`: past the end of a geometric decay of the
// steps, at least a little past this step, and at most `widest`.
double interval_length(double step, double previous) {
    const double ratio = step / previous;
    double reach = 1.05 * std::fabs(step);
    if (ratio > 0.0 && ratio < 1.0)
        reach = std::fmax(reach, 1.25 * std::fabs(step) / (1.0 - ratio));
    return std::fmin(reach, widest);
}

}  // namespace

InteractionFit ascend_plain(Gradient D, double B, double Bold, double learning_rate) {
    InteractionFit out{B, Bold, 0, 0};
    if (!(std::fabs(B - Bold) > fit_tolerance)) return out;
    while (out.steps < max_fit_passes) {
        ++out.steps;
        ++out.evaluations;
        out.Bold = out.B;
        const double next = out.Bold + learning_rate * D(out.B);
        // A step that is not finite would never meet the tolerance: stop
        // with B at its last finite value.
        if (!std::isfinite(next)) {
            out.B = out.Bold;
            break;
        }
        out.B = next;
        if (!(std::fabs(out.B - out.Bold) > fit_tolerance)) break;
    }
    return out;
}

InteractionFit ascend_modelled(Gradient D, double B, double Bold, double learning_rate) {
    InteractionFit out{B, Bold, 0, 0};
    if (!(std::fabs(B - Bold) > fit_tolerance)) return out;
    const double rate = std::fabs(learning_rate);
    // Redo the fit with the plain ascent: the passes made so far count.
    auto plain = [&]() {
        InteractionFit p = ascend_plain(D, B, Bold, learning_rate);
        p.evaluations += out.evaluations;
        return p;
    };
    Interpolant model;
    double drift = 0.0;  // bound on |B here - B on the plain path|
    double previous = std::numeric_limits<double>::quiet_NaN();  // last exact step
    bool modelling = true;                                       // until a model cannot be built
    double x = B;
    while (out.steps < max_fit_passes) {
        const bool inside = model.contains(x);
        double slope = 0.0;
        if (inside) {
            slope = model.slope(x);
            const double step = learning_rate * model.value(x);
            const double next = x + step;
            const double doubt = rate * (model.error_at(x) + 2.0 * std::fabs(slope) * drift) +
                                 4.0 * eps * (std::fabs(x) + std::fabs(step));
            if (std::isfinite(next) && std::fabs(next - x) > fit_tolerance + doubt) {
                ++out.steps;
                out.Bold = x;
                out.B = next;
                drift = std::fabs(1.0 + learning_rate * slope) * drift + rate * model.error_at(x);
                if (drift > drift_limit * std::fmax(1.0, std::fabs(next))) return plain();
                x = next;
                continue;
            }
        } else if (drift > 0.0) {
            if (!model.usable()) return plain();
            slope = model.slope(x);  // at the nearer end of the interval
        }
        // An exact step: the plain ascent's own, from x. At a node the
        // exact value is at hand already.
        ++out.steps;
        const bool known = inside && model.error_at(x) == 0.0;
        const double d = known ? model.value(x) : D(x);
        if (!known) ++out.evaluations;
        if (inside && !(std::fabs(d - model.value(x)) <= model.error_at(x))) return plain();
        const double step = learning_rate * d;
        const double next = x + step;
        out.Bold = x;
        if (!std::isfinite(next)) {
            if (drift > 0.0) return plain();
            out.B = x;
            break;
        }
        out.B = next;
        const double size = std::fabs(next - x);
        // Whether the plain path, up to `drift` away, could decide otherwise.
        const double reach =
            2.0 * rate * std::fabs(slope) * drift + 4.0 * eps * (std::fabs(x) + std::fabs(step));
        if (drift > 0.0 && std::fabs(size - fit_tolerance) <= reach) return plain();
        if (!(size > fit_tolerance)) break;
        drift *= std::fabs(1.0 + learning_rate * slope);
        if (!model.contains(next)) {
            // Model the ascent once it settles (or again, past the interval).
            const bool settling = size <= widest && std::fabs(step) < std::fabs(previous);
            if (settling && modelling && out.steps < max_fit_passes) {
                // Nodes from next: its exact D is the next step's.
                ++out.evaluations;
                const double f_next = D(next);
                if (!std::isfinite(f_next)) {
                    if (drift > 0.0) return plain();
                    modelling = false;
                    model = Interpolant{};
                } else {
                    const double dir = learning_rate * f_next >= 0 ? 1.0 : -1.0;
                    double length = interval_length(step, previous);
                    for (int halvings = 0; halvings < 4; ++halvings, length *= 0.5) {
                        out.evaluations += model.build(D, next, f_next, dir, length);
                        if (!model.usable()) break;
                        if (rate * model.error() <=
                            drift_limit * std::fmax(1.0, std::fabs(next)) / 200.0)
                            break;
                    }
                    if (!model.usable()) {
                        if (drift > 0.0) return plain();
                        // D(next) is known, but only a model keeps it: the
                        // plain step from next evaluates it again.
                        modelling = false;
                        model = Interpolant{};
                    }
                }
            } else if (drift > 0.0) {
                return plain();  // the ascent turned wild after modelling
            }
        }
        previous = step;
        x = next;
    }
    return out;
}

}  // namespace fastmm
