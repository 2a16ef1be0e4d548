// Per-stage timings of the engine's pixel kernels on each compiled path
// (baseline x86-64, AVX2 + FMA, AVX-512) that this processor can run, on a
// synthetic cell frame. Complements bench_engine.py, which times the whole
// Python call on whatever path the engine picks.
//
//   cmake -S . -B build/bench -DBUILD_BENCHMARKS=ON && cmake --build build/bench
//   build/bench/bench_kernels [size]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include "fastmm_stages.hpp"
#include "fmath.hpp"
#include "kernels.hpp"
#include "support.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double estep, mixing, fit, later, pass, sampling;
    unsigned passes, samplings, steps;
};

// One exact pass of the fit of B's gradient, from its prepared terms, and
// one pass sampling it at 17 points.
std::pair<double, double> gradient_pass_seconds(fastmm::Model &mdl) {
    const fastmm::Kernels &k = fastmm::kernels();
    std::vector<double> scratch(3 * mdl.N), out(17);
    const fastmm::Pixels all{0, mdl.N};
    const double C = k.fit_prepare(mdl, scratch.data(), {0, mdl.dim1, mdl.scratch(0)}, 0.0);
    std::vector<double> exact, sampled;
    volatile double sink = 0.0;
    for (int r = 0; r < 5; ++r) {
        auto a = clock_type::now();
        sink = sink + (C - k.shifted_gradient(mdl, scratch.data(), 8.0 + 0.1 * r, all));
        auto b = clock_type::now();
        k.shifted_gradient_samples(mdl, scratch.data(), 8.0 + 0.1 * r, -0.25, 17, all, out.data());
        auto c = clock_type::now();
        exact.push_back(seconds(a, b));
        sampled.push_back(seconds(b, c));
    }
    return {median(exact), median(sampled)};
}

// One run as `cmm` makes it without a callback: the first iteration (its
// fit of B timed apart), then `later` iterations whose E-step and window
// pass are timed stage by stage. The first iteration also touches the
// working memory for the first time, so its stages are not taken.
Figures run(const testing_support::Frame &f, int later) {
    const CmmConfig config = testing_support::default_config();
    fastmm::Model mdl = testing_support::setup_model(f, config);
    fastmm::Sums sums;
    Figures out{};
    fastmm::estep(mdl, &sums);
    fastmm::reestimate(mdl, sums);
    fastmm::order_components(mdl);
    fastmm::mixing_and_loglike(mdl);
    std::tie(out.pass, out.sampling) = gradient_pass_seconds(mdl);
    auto t0 = clock_type::now();
    out.steps = fastmm::fit_interaction(mdl, config.learning_rate, fastmm::Watch(), &out.passes,
                                        &out.samplings);
    auto t1 = clock_type::now();
    out.fit = seconds(t0, t1);
    for (int i = 0; i < later; ++i) {
        auto a = clock_type::now();
        fastmm::estep(mdl, &sums);
        auto b = clock_type::now();
        fastmm::reestimate(mdl, sums);
        fastmm::order_components(mdl);
        fastmm::mixing_and_loglike(mdl);
        auto c = clock_type::now();
        out.estep += seconds(a, b);
        out.mixing += seconds(b, c);
        out.later += seconds(a, c);
    }
    const double n = static_cast<double>(mdl.N) * 1e-9;
    out.fit /= n;
    out.pass /= n;
    out.sampling /= n;
    out.estep /= n * later;
    out.mixing /= n * later;
    out.later /= n * later;
    return out;
}

// ---- the compute floor ------------------------------------------------------
//
// What one element of a division, a square root and the double-precision
// exponential costs on a path, from loops over a block that stays in the
// first-level cache (so that only the arithmetic counts), best of 7: the
// floors of the two main passes are these costs times how many of each a
// pixel takes. The exponential is `expd_within`, which the window pass and
// the fit's shifted passes take; `expd`, with its tests of the range's ends,
// is printed beside it.

constexpr std::size_t unit_block = 2048;

struct Units {
    double division, root, exponential, full_exponential;  // ns an element
};

#define FASTMM_BENCH_UNITS(name, attr)                                                             \
    attr void name##_divide(const double *__restrict a, double *__restrict out) {                  \
        _Pragma("omp simd") for (std::size_t j = 0; j < unit_block; ++j) out[j] = 1.0 / a[j];      \
    }                                                                                              \
    attr void name##_root(const double *__restrict a, double *__restrict out) {                    \
        _Pragma("omp simd") for (std::size_t j = 0; j < unit_block; ++j) out[j] = std::sqrt(a[j]); \
    }                                                                                              \
    attr void name##_exp(const double *__restrict a, double *__restrict out) {                     \
        _Pragma("omp simd") for (std::size_t j = 0; j < unit_block; ++j) out[j] =                  \
            fmath::expd_within(a[j]);                                                              \
    }                                                                                              \
    attr void name##_full_exp(const double *__restrict a, double *__restrict out) {                \
        _Pragma("omp simd") for (std::size_t j = 0; j < unit_block; ++j) out[j] =                  \
            fmath::expd(a[j]);                                                                     \
    }

FASTMM_BENCH_UNITS(baseline, )
#if defined(__GNUC__) && defined(__x86_64__)
FASTMM_BENCH_UNITS(avx2, __attribute__((target("avx2,fma"))))
FASTMM_BENCH_UNITS(avx512, __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))))
#endif

using UnitLoop = void (*)(const double *, double *);

double unit_ns(UnitLoop loop) {
    std::vector<double> a(unit_block), out(unit_block);
    for (std::size_t j = 0; j < unit_block; ++j) a[j] = 1.0 + 1e-3 * double(j);
    const int inner = 2000;
    double best = 1e300;
    for (int r = 0; r < 7; ++r) {
        auto t0 = clock_type::now();
        for (int i = 0; i < inner; ++i) {
            loop(a.data(), out.data());
            a[i % unit_block] = out[(i * 7) % unit_block] * 1e-300 + 1.5;  // keep the loops live
        }
        best = std::min(best, seconds(t0, clock_type::now()));
    }
    return best / (double(inner) * unit_block) * 1e9;
}

Units units(fastmm::KernelPath path) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (path == fastmm::KernelPath::avx512)
        return {unit_ns(avx512_divide), unit_ns(avx512_root), unit_ns(avx512_exp),
                unit_ns(avx512_full_exp)};
    if (path == fastmm::KernelPath::avx2)
        return {unit_ns(avx2_divide), unit_ns(avx2_root), unit_ns(avx2_exp),
                unit_ns(avx2_full_exp)};
#endif
    (void)path;
    return {unit_ns(baseline_divide), unit_ns(baseline_root), unit_ns(baseline_exp),
            unit_ns(baseline_full_exp)};
}

// A pixel of a later iteration takes, in the E-step (fitted layout): one
// division shared by the five inverse bases, one for the posteriors' total
// and one shared by the two weight denominators (the baseline path divides
// the bases apart, five, and makes the shared weight division in each of
// its two components' loops: eight in all); three square roots, of the three
// 100-degree inverse bases. In the window pass: two exponentials and one
// division for the shifted softmax; its logarithm comes once a block of
// 512 pixels, and the power of each density from the stored root by
// products alone. Its exponentials are `expd_within` (their arguments lie
// within its limit in every row of a fit; a row beyond it is made again
// with `expd`). Everything else is products and sums, left out.
struct Counts {
    double divisions, roots, exponentials;
};
constexpr Counts estep_counts{3, 3, 0}, estep_counts_baseline{8, 3, 0}, window_counts{1, 0, 2};

double floor_ns(const Units &u, const Counts &c) {
    return c.divisions * u.division + c.roots * u.root + c.exponentials * u.exponential;
}

// ---- the traffic floor ------------------------------------------------------
//
// What the bytes alone of each pass cost: loops that read and write the
// planes a pass reads and writes, in its order and on the model's own
// memory, with one operation an element, best of 7. The E-step reads the
// image and the three mixing-proportion planes and writes the three
// posterior planes and the five single-precision density planes (70 B a
// pixel); the window pass reads the posterior rows entering its window
// (those leaving were read 7 rows before and are in cache) and the density
// planes, and writes the mixing proportions (68 B). A pass cannot take less
// than the larger of this and its compute floor. Sums and differences
// alone, so that no value of the repeated loops drifts to a subnormal.

#define FASTMM_BENCH_TRAFFIC(name, attr)                                               \
    attr void name##_estep_traffic(fastmm::Model &mdl) {                               \
        const std::size_t n = mdl.dim2, N = mdl.N;                                     \
        float *q = mdl.bases();                                                        \
        for (std::size_t i = 0; i < mdl.dim1; ++i) {                                   \
            const std::size_t r = i * n;                                               \
            const std::uint16_t *__restrict im = mdl.image + r;                        \
            const double *__restrict MP = mdl.MP.data() + r;                           \
            double *__restrict Z = mdl.Z.data() + r;                                   \
            float *__restrict f = q + r;                                               \
            _Pragma("omp simd") for (std::size_t j = 0; j < n; ++j) {                  \
                const float v = im[j];                                                 \
                Z[j] = MP[j] + v;                                                      \
                Z[N + j] = MP[N + j] + v;                                              \
                Z[2 * N + j] = MP[2 * N + j] + v;                                      \
                f[j] = v;                                                              \
                f[N + j] = v;                                                          \
                f[2 * N + j] = v;                                                      \
                f[3 * N + j] = v;                                                      \
                f[4 * N + j] = v;                                                      \
            }                                                                          \
        }                                                                              \
    }                                                                                  \
    attr double name##_window_traffic(fastmm::Model &mdl) {                            \
        const std::size_t n = mdl.dim2, N = mdl.N, r = fastmm::window_radius;          \
        const float *q = mdl.bases();                                                  \
        double s = 0.0;                                                                \
        for (std::size_t i = 0; i < mdl.dim1; ++i) {                                   \
            const std::size_t row = i * n;                                             \
            const std::size_t in = std::min(i + r, std::size_t(mdl.dim1) - 1) * n;     \
            const std::size_t out = (i > r ? i - r - 1 : 0) * n;                       \
            const double *__restrict Z = mdl.Z.data();                                 \
            const float *__restrict f = q + row;                                       \
            double *__restrict MP = mdl.MP.data() + row;                               \
            _Pragma("omp simd reduction(+ : s)") for (std::size_t j = 0; j < n; ++j) { \
                MP[j] = Z[in + j] - Z[out + j];                                        \
                MP[N + j] = Z[N + in + j] - Z[N + out + j];                            \
                MP[2 * N + j] = Z[2 * N + in + j] - Z[2 * N + out + j];                \
                s += (f[j] + f[N + j]) + (f[2 * N + j] + f[3 * N + j]) + f[4 * N + j]; \
            }                                                                          \
        }                                                                              \
        return s;                                                                      \
    }

FASTMM_BENCH_TRAFFIC(baseline, )
#if defined(__GNUC__) && defined(__x86_64__)
FASTMM_BENCH_TRAFFIC(avx2, __attribute__((target("avx2,fma"))))
FASTMM_BENCH_TRAFFIC(avx512, __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))))
#endif

struct Traffic {
    double estep, window;  // ns a pixel
};

Traffic traffic(const testing_support::Frame &f, fastmm::KernelPath path) {
    void (*estep)(fastmm::Model &) = baseline_estep_traffic;
    double (*window)(fastmm::Model &) = baseline_window_traffic;
#if defined(__GNUC__) && defined(__x86_64__)
    if (path == fastmm::KernelPath::avx512) {
        estep = avx512_estep_traffic;
        window = avx512_window_traffic;
    } else if (path == fastmm::KernelPath::avx2) {
        estep = avx2_estep_traffic;
        window = avx2_window_traffic;
    }
#endif
    (void)path;
    fastmm::Model mdl = testing_support::setup_model(f, testing_support::default_config());
    fastmm::estep(mdl, nullptr);  // the first touch of the planes, not timed
    Traffic best{1e300, 1e300};
    volatile double sink = 0.0;
    for (int r = 0; r < 7; ++r) {
        auto a = clock_type::now();
        estep(mdl);
        auto b = clock_type::now();
        sink = sink + window(mdl);
        auto c = clock_type::now();
        best.estep = std::min(best.estep, seconds(a, b));
        best.window = std::min(best.window, seconds(b, c));
    }
    const double n = static_cast<double>(mdl.N) * 1e-9;
    return {best.estep / n, best.window / n};
}

}  // namespace

int main(int argc, char **argv) {
    const unsigned size = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1024;
    const testing_support::Frame f = testing_support::cell_frame(size, size);
    const int repeats = 5, later = 4;
    std::printf("frame %u x %u, %d nuclei; ns per pixel, median of %d runs\n", size, size, f.nuclei,
                repeats);
    std::printf("%-10s %8s %8s %20s %8s %8s %8s %10s\n", "path", "E-step", "window", "fit of B",
                "worth", "exact", "sampling", "later iter");
    const struct {
        fastmm::KernelPath path;
        const char *name;
    } paths[] = {{fastmm::KernelPath::baseline, "baseline"},
                 {fastmm::KernelPath::avx2, "avx2"},
                 {fastmm::KernelPath::avx512, "avx512"}};
    const fastmm::KernelPath initial = fastmm::active_kernel_path();
    struct Floor {
        const char *name;
        Units u;
        Traffic t;
        bool baseline;
    } floors[3];
    unsigned n_floors = 0;
    for (const auto &p : paths) {
        if (!fastmm::kernel_path_available(p.path)) {
            std::printf("%-10s not available on this processor\n", p.name);
            continue;
        }
        fastmm::set_kernel_path(p.path);
        std::vector<double> e, m, fit, l, pass, sampling;
        unsigned passes = 0, samplings = 0, steps = 0;
        for (int r = 0; r < repeats; ++r) {
            const Figures g = run(f, later);
            e.push_back(g.estep);
            m.push_back(g.mixing);
            fit.push_back(g.fit);
            l.push_back(g.later);
            pass.push_back(g.pass);
            sampling.push_back(g.sampling);
            passes = g.passes;
            samplings = g.samplings;
            steps = g.steps;
        }
        char fit_text[48];
        std::snprintf(fit_text, sizeof fit_text, "%.1f (%u+%u/%u)", median(fit), passes, samplings,
                      steps);
        std::printf("%-10s %8.1f %8.1f %20s %8.1f %8.1f %8.1f %10.1f\n", p.name, median(e),
                    median(m), fit_text, median(fit) / median(pass), median(pass), median(sampling),
                    median(l));
        floors[n_floors++] = {p.name, units(p.path), traffic(f, p.path),
                              p.path == fastmm::KernelPath::baseline};
    }
    std::printf(
        "\nfloors in ns a pixel: compute, from each unit's cost in ns an element (in cache,\n"
        "best of 7), and traffic, from the bytes each pass moves:\n");
    std::printf("%-10s %8s %8s %8s %14s %14s %15s %15s\n", "path", "divide", "sqrt", "exp",
                "E-step floor", "window floor", "E-step traffic", "window traffic");
    for (unsigned i = 0; i < n_floors; ++i) {
        const auto &fl = floors[i];
        const Counts &ec = fl.baseline ? estep_counts_baseline : estep_counts;
        std::printf("%-10s %8.2f %8.2f %8.2f %14.1f %14.1f %15.1f %15.1f\n", fl.name, fl.u.division,
                    fl.u.root, fl.u.exponential, floor_ns(fl.u, ec), floor_ns(fl.u, window_counts),
                    fl.t.estep, fl.t.window);
    }
    std::printf("exp is expd_within, as the window pass takes it; expd with its range tests:");
    for (unsigned i = 0; i < n_floors; ++i)
        std::printf("%s %s %.2f", i ? "," : "", floors[i].name, floors[i].u.full_exponential);
    std::printf(
        "\nE-step floor: %g divisions (%g on the baseline path) + %g square roots a pixel;\n"
        "window floor: %g division + %g exponentials a pixel; products and sums not counted.\n"
        "traffic: the planes each pass reads and writes (E-step 70 B a pixel, window 68 B),\n"
        "moved with no arithmetic on this path, best of 7.\n",
        estep_counts.divisions, estep_counts_baseline.divisions, estep_counts.roots,
        window_counts.divisions, window_counts.exponentials);
    fastmm::set_kernel_path(initial);
    std::printf(
        "E-step (with the re-estimation sums) and window pass (with the log-likelihood)\n"
        "are per iteration after the first; fit of B is all its passes in the first\n"
        "iteration (exact passes + sampling passes / steps in brackets), worth that time in\n"
        "exact passes of its gradient; exact is one such pass, sampling one pass at 17 points;\n"
        "later iter is one whole iteration after the first.\n");
    return 0;
}
