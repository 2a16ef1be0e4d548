// The fit of the interaction strength B by the ascent
//     B <- B + learning_rate D(B), until |step| <= fit_tolerance,
// where each exact D(B) is a pass over the image. From 12.0 the plain
// ascent takes 50 to 100 steps of 0.05 to 0.1 on cell frames; here nearly
// all of them are taken on a model of D, built from a few passes.
//
// D is a smooth function of B, analytic in a strip about the real axis (its
// per-pixel terms are ratios of exponentials whose nearest poles lie about
// pi away), so a polynomial of modest degree matches it closely over a few
// units of B. The model interpolates D at 17 equally spaced nodes, which
// one pass of `Gradient::sample` evaluates together: the exponentials of a
// node follow from the previous node's by a multiplication, so the whole
// pass costs about as much as three exact ones. (Chebyshev nodes would need
// fewer points for the same accuracy, but each its own exponentials.) Over
// 4 units of B, degree 16 matches D of a cell frame to about 1e-12 of its
// size; the Lebesgue constant of the nodes, 935, amplifies the rounding of
// the node values no further than that.
//
//  1. The first steps are exact. Once they show the ascent settling (a step
//     of at most `widest`, and enough steps ahead for a model to pay, both
//     by the decay of the last two and by the ascent on the cubic through
//     the last four), D is interpolated over an interval that
//     starts at the current B and reaches, in the direction of the step,
//     past where the steps' geometric decay says the ascent ends.
//  2. Steps are then taken on the interpolant (barycentric form) wherever
//     the step is certain to continue: its size exceeds the tolerance by
//     more than its uncertainty, which is the interpolant's error bound plus
//     the slope times the bound on how far the path has drifted from the
//     plain one, all times |learning_rate|. Every other step (one that may
//     stop, or whose decision is uncertain) is evaluated exactly, so the
//     fit always ends on an exact evaluation at the final B.
//  3. When B leaves the interval, a fresh model is built from there.
//  4. A swing, where each step overshoots the zero of D so that B goes
//     back and forth across it (and a fixed-rate ascent may never settle,
//     running to the cap), gets a short model centred on each side; the
//     last two models are kept, so that the steps alternate between them
//     without a pass. The steps and their checks are those of 2.
//
// The error bound compares the interpolant of the even nodes (degree 8)
// with the odd nodes' values. For a function analytic about the interval
// the error falls geometrically with the degree, so degree 16 misses by
// about the square of degree 8's relative miss; `safety` times that is
// taken, above a floor for the rounding of the nodes. A model whose coarse
// miss is too large for that reasoning to hold is rebuilt over half the
// interval. Every exact evaluation inside an interval also checks the
// interpolant there: a miss beyond the bound abandons the model.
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

constexpr unsigned degree = 16;  // degree + 1 equally spaced nodes
constexpr unsigned coarse = degree / 2;
constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double widest = 4.0;        // longest interval, in units of B
constexpr double safety = 32.0;       // factor on the error estimate
constexpr double trusted = 1e-5;      // largest relative coarse miss the estimate holds for
constexpr double lebesgue = 935.0;    // of 17 equally spaced nodes: 934.5
constexpr double drift_limit = 5e-8;  // largest drift from the plain path, relative
constexpr double rounding = 1e-13;    // relative error of a pass's sum
// A sampling pass costs about as much as this many exact ones; a model is
// built only when more steps than that are expected to follow.
constexpr double sampling_cost = 3.0;

// Barycentric weights (-1)^j binom(n, j) of n + 1 equally spaced nodes.
template <unsigned n>
struct Weights {
    double w[n + 1];
    constexpr Weights() : w() {
        double c = 1.0;
        for (unsigned j = 0; j <= n; ++j) {
            w[j] = (j & 1) ? -c : c;
            c = c * (n - j) / (j + 1);
        }
    }
};
constexpr Weights<degree> fine_weights;
constexpr Weights<coarse> coarse_weights;

class Interpolant {
public:
    // Nodes start + j h, h = dir length / degree, from one sampling pass,
    // or exact passes where D cannot sample them; counts the passes in `fit`.
    void build(Gradient D, double start, double dir, double length, InteractionFit &fit) {
        const double h = dir * length / degree;
        for (unsigned j = 0; j <= degree; ++j) x_[j] = start + j * h;
        lo_ = std::fmin(x_[0], x_[degree]);
        hi_ = std::fmax(x_[0], x_[degree]);
        exact_ = !(D.sample && D.sample(D.context, start, h, degree + 1, f_));
        if (exact_) {
            for (unsigned j = 0; j <= degree; ++j) f_[j] = D(x_[j]);
            fit.evaluations += degree + 1;
        } else {
            ++fit.samplings;
        }
        double biggest = 0.0;
        for (unsigned j = 0; j <= degree; ++j) biggest = std::fmax(biggest, std::fabs(f_[j]));
        usable_ = std::isfinite(biggest);
        if (!usable_) return;
        // The coarse interpolant's miss at the odd nodes, the midpoints of
        // its own: near the ends of the interval, where the error of
        // equally spaced nodes is largest.
        double miss = 0.0;
        for (unsigned j = 1; j < degree; j += 2) {
            double num = 0.0, den = 0.0;
            for (unsigned i = 0; i <= coarse; ++i) {
                const double q = coarse_weights.w[i] / (x_[j] - x_[2 * i]);
                num += q * f_[2 * i];
                den += q;
            }
            miss = std::fmax(miss, std::fabs(num / den - f_[j]));
        }
        const double floor = 2.0 * lebesgue * rounding * biggest;
        error_ = !(miss <= trusted * biggest) ? std::numeric_limits<double>::infinity()
                 : biggest > 0.0              ? safety * miss * (miss / biggest) + floor
                                              : 0.0;
    }

    bool usable() const { return usable_; }
    bool contains(double x) const { return usable_ && x >= lo_ && x <= hi_; }
    double error() const { return error_; }

    // Error bound at x: none at a node whose value is exact.
    double error_at(double x) const {
        if (exact_)
            for (unsigned j = 0; j <= degree; ++j)
                if (x == x_[j]) return 0.0;
        return error_;
    }

    double value(double x) const {
        double num = 0.0, den = 0.0;
        for (unsigned j = 0; j <= degree; ++j) {
            if (x == x_[j]) return f_[j];
            const double q = fine_weights.w[j] / (x - x_[j]);
            num += q * f_[j];
            den += q;
        }
        return num / den;
    }

    // D'(x) of the interpolant, with x held to the interval.
    double slope(double x) const {
        x = std::fmin(std::fmax(x, lo_), hi_);
        for (unsigned i = 0; i <= degree; ++i) {
            if (x != x_[i]) continue;
            double s = 0.0;
            for (unsigned j = 0; j <= degree; ++j)
                if (j != i) s += fine_weights.w[j] * (f_[i] - f_[j]) / (x_[i] - x_[j]);
            return -s / fine_weights.w[i];
        }
        const double r = value(x);
        double num = 0.0, den = 0.0;
        for (unsigned j = 0; j <= degree; ++j) {
            const double q = fine_weights.w[j] / (x - x_[j]);
            num += q * (r - f_[j]) / (x - x_[j]);
            den += q;
        }
        return num / den;
    }

private:
    double lo_ = 0, hi_ = 0, error_ = 0;
    bool usable_ = false, exact_ = true;
    double x_[degree + 1] = {}, f_[degree + 1] = {};
};

// The interval to model from a B whose last step is `step`, the step
// before it being `before`: past the end of a geometric decay of the
// steps, at least a little past this step, and at most `widest`.
double interval_length(double step, double before) {
    const double ratio = step / before;
    double reach = 1.05 * std::fabs(step);
    if (ratio > 0.0 && ratio < 1.0)
        reach = std::fmax(reach, 1.25 * std::fabs(step) / (1.0 - ratio));
    return std::fmin(reach, widest);
}

// How many steps the ascent has ahead from a B whose last two steps are
// `step` and `before`, by their geometric decay: infinite when they do not
// shrink, NaN before two steps.
double steps_ahead(double step, double before) {
    const double ratio = std::fabs(step / before);
    if (!(ratio < 1.0)) return ratio == ratio ? std::numeric_limits<double>::infinity() : ratio;
    return std::fmax(0.0, std::log(fit_tolerance / std::fabs(step)) / std::log(ratio));
}

// How many steps the ascent has ahead by the cubic through its last four
// steps (the step as a function of where it was taken from): the ascent is
// followed on it from `x`, the B the last step led to, until a step of at
// most the tolerance. Where D bends towards its zero, as it does on large
// frames from the image start, the steps shrink much faster than their
// geometric decay says, and a model would cost more passes than the few
// exact steps left. Infinite when the four do not make a cubic, or the
// ascent on it does not settle within `max_followed` steps.
constexpr unsigned followed_points = 4;
constexpr unsigned max_followed = 64;
double steps_ahead_curved(const double (&at)[followed_points],
                          const double (&step)[followed_points], double x) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Newton's divided differences, in place: c[j] = step[at[0..j]].
    double c[followed_points];
    for (unsigned j = 0; j < followed_points; ++j) c[j] = step[j];
    for (unsigned k = 1; k < followed_points; ++k)
        for (unsigned j = followed_points - 1; j >= k; --j)
            c[j] = (c[j] - c[j - 1]) / (at[j] - at[j - k]);
    for (unsigned j = 0; j < followed_points; ++j)
        if (!std::isfinite(c[j])) return inf;
    for (unsigned n = 1; n <= max_followed; ++n) {
        double s = c[followed_points - 1];
        for (unsigned j = followed_points - 1; j-- > 0;) s = c[j] + (x - at[j]) * s;
        if (!std::isfinite(s)) return inf;
        if (!(std::fabs(s) > fit_tolerance)) return n;
        x += s;
    }
    return inf;
}

// Whether a model over `length` that costs `cost` exact passes pays from a
// B whose last step is `step` with `ahead` steps to come: the step is
// within `widest`, and the steps the interval covers save more exact
// passes than the model costs (the last step is exact in any case).
bool model_pays(double step, double ahead, double length, double cost) {
    const double covered = std::fmin(ahead, length / std::fabs(step));
    return std::fabs(step) <= widest && covered > cost + 1.0;
}

// The largest error of a model, in units of B a step, that keeps the drift
// within its limit over the steps ahead (at most 50 counted; steps that
// settle shrink the drift they carry).
double error_allowed(double x, double ahead) {
    return drift_limit * std::fmax(1.0, std::fabs(x)) /
           (4.0 * std::fmin(std::fmax(ahead, 1.0), 50.0));
}

// A swing: the last two steps of opposite signs and nearly equal sizes,
// neither shrinking fast, so that the ascent goes back and forth across a zero of D for many more
// steps (to the cap, in a swing that never settles). A fixed-rate step that
// overshoots the zero by more than its own size keeps it there. A model on
// either side of the swing, each `swing_width` wide, then takes the steps
// on both sides; it pays when more steps than the two models cost follow.
constexpr double swing_width = 0.5;

// Whether the models on the two sides of a swing will carry it: the
// product `cycle` of the two slopes of the ascent's map, 1 + rate D', is
// below 1, so that the swing draws B towards a cycle between the two sides
// and stays inside the models, and the drift it then settles to, the two
// steps' errors over 1 - cycle, is well within its limit. Otherwise B may
// wander off, or the drift grow past its limit, and the whole fit would be
// redone by the plain ascent.
bool swing_holds(double cycle, double errors, double x) {
    return cycle < 1.0 &&
           errors <= 0.25 * drift_limit * std::fmax(1.0, std::fabs(x)) * (1.0 - cycle);
}

bool swing_pays(double step, double before, double ahead, double cost) {
    return step * before < 0.0 && std::fabs(step) <= widest &&
           std::fabs(step + before) <= 0.25 * swing_width && ahead > 2.0 * (2.0 * cost + 1.0);
}

// The largest error of a swing's model, in units of B a step: the drift of
// a swing stays bounded, since a swing that persists contracts the drift
// over each pair of steps, and the tracked drift is checked step by step.
double swing_error_allowed(double x) { return drift_limit * std::fmax(1.0, std::fabs(x)) / 8.0; }

}  // namespace

InteractionFit ascend_plain(Gradient D, double B, double Bold, double learning_rate) {
    InteractionFit out{B, Bold, 0, 0, 0};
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
    InteractionFit out{B, Bold, 0, 0, 0};
    if (!(std::fabs(B - Bold) > fit_tolerance)) return out;
    const double rate = std::fabs(learning_rate);
    // Redo the fit with the plain ascent: the passes made so far count.
    auto plain = [&]() {
        InteractionFit p = ascend_plain(D, B, Bold, learning_rate);
        p.evaluations += out.evaluations;
        p.samplings += out.samplings;
        return p;
    };
    // The last two models: a settling ascent uses one at a time, a swing
    // one on either side.
    Interpolant models[2];
    unsigned newest = 0;
    const auto holding = [&](double at) {
        if (models[newest].contains(at)) return static_cast<int>(newest);
        if (models[1 - newest].contains(at)) return static_cast<int>(1 - newest);
        return -1;
    };
    double drift = 0.0;  // bound on |B here - B on the plain path|
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    double last = none, before = none;  // the last two steps taken
    bool modelling = true;              // until a model cannot be built
    bool swings = true;                 // until a swing was found not to contract
    // The last steps, oldest first, and where each was taken from.
    double at[followed_points] = {}, stepped[followed_points] = {};
    unsigned taken = 0;
    const auto record = [&](double from, double step) {
        for (unsigned j = 1; j < followed_points; ++j) {
            at[j - 1] = at[j];
            stepped[j - 1] = stepped[j];
        }
        at[followed_points - 1] = from;
        stepped[followed_points - 1] = step;
        ++taken;
    };
    double x = B;
    while (out.steps < max_fit_passes) {
        int held = holding(x);
        if (held < 0) {
            // Model the ascent once it settles, or again past the interval,
            // or on either side of a swing, while a model pays for its pass.
            const double ahead = steps_ahead(last, before);
            const double cost = D.sample ? sampling_cost : degree + 1.0;
            double length = interval_length(last, before);
            // A model is built only where it pays by both counts of the
            // steps ahead; where it pays by the geometric one alone, the
            // steps stay exact (and no swing is looked for: the steps shrink).
            const double curved =
                taken >= followed_points ? steps_ahead_curved(at, stepped, x) : ahead;
            const bool settles = model_pays(last, ahead, length, cost);
            const bool settling = settles && model_pays(last, curved, length, cost);
            const bool swinging = !settles && swings && swing_pays(last, before, ahead, cost);
            if (modelling && (settling || swinging)) {
                // A model from `start` over `length` towards `dir`, halved
                // until its error is within what is allowed.
                const auto build = [&](Interpolant &model, double at, double dir, double length,
                                       double allowed, bool centred) {
                    for (int halvings = 0; halvings < 4; ++halvings, length *= 0.5) {
                        model.build(D, centred ? at - 0.5 * length : at, dir, length, out);
                        if (!model.usable() || rate * model.error() <= allowed) break;
                    }
                    // A model that stays coarse over the shortest interval is
                    // used where it is certain, but no further one is built.
                    if (!(rate * model.error() <= allowed)) modelling = false;
                };
                bool usable;
                if (swinging) {
                    // Both sides at once, here and where the last step came
                    // from, used only where they hold the swing.
                    build(models[0], x, 1.0, swing_width, swing_error_allowed(x), true);
                    build(models[1], x - last, 1.0, swing_width, swing_error_allowed(x - last),
                          true);
                    newest = 0;
                    usable = models[0].usable() && models[1].usable();
                    const double cycle = std::fabs(1.0 + learning_rate * models[0].slope(x)) *
                                         std::fabs(1.0 + learning_rate * models[1].slope(x - last));
                    const double errors = rate * (models[0].error() + models[1].error());
                    if (usable &&
                        !swing_holds(cycle, errors, std::fmin(std::fabs(x), std::fabs(x - last)))) {
                        // A swing that may not last: its steps stay exact.
                        models[0] = models[1] = Interpolant{};
                        swings = false;
                    }
                } else {
                    if (models[newest].usable()) newest = 1 - newest;
                    build(models[newest], x, last >= 0 ? 1.0 : -1.0, length,
                          error_allowed(x, ahead), false);
                    usable = models[newest].usable();
                }
                if (!usable) {
                    if (drift > 0.0) return plain();
                    modelling = false;
                    models[0] = models[1] = Interpolant{};
                }
                held = holding(x);
            } else if (drift > 0.0 && (!models[newest].usable() || !(std::fabs(last) <= widest))) {
                return plain();  // the ascent turned wild after modelling
            }
        }
        const bool inside = held >= 0;
        const Interpolant &model = models[inside ? held : newest];
        // Outside the intervals, the slope at the nearer end of the newest.
        const double slope = model.usable() ? model.slope(x) : 0.0;
        if (inside) {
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
                before = last;
                last = step;
                record(x, step);
                x = next;
                continue;
            }
        }
        // An exact step: the plain ascent's own, from x. At an exact node
        // the value is at hand already.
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
        before = last;
        last = step;
        record(x, step);
        x = next;
    }
    return out;
}

}  // namespace fastmm
