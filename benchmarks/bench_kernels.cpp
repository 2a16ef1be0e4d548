// Per-stage timings of the engine's pixel kernels on each compiled path
// (baseline x86-64, AVX2 + FMA, AVX-512) that this processor can run, on a
// synthetic cell frame. Complements bench_engine.py, which times the whole
// Python call on whatever path the engine picks.
//
//   cmake -S . -B build/bench -DBUILD_BENCHMARKS=ON && cmake --build build/bench
//   build/bench/bench_kernels [size]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include "fastmm_stages.hpp"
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
std::pair<double, double> gradient_pass_seconds(const fastmm::Model &mdl) {
    const fastmm::Kernels &k = fastmm::kernels();
    std::vector<double> scratch(3 * mdl.N), out(17);
    const fastmm::Pixels all{0, mdl.N};
    const double C = k.fit_prepare(mdl, scratch.data(), all);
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
    fastmm::mixing_and_loglike(mdl, fastmm::fit_pending(mdl));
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
        fastmm::mixing_and_loglike(mdl, fastmm::fit_pending(mdl));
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
    }
    fastmm::set_kernel_path(initial);
    std::printf(
        "E-step (with the re-estimation sums) and window pass (with the log-likelihood)\n"
        "are per iteration after the first; fit of B is all its passes in the first\n"
        "iteration (exact passes + sampling passes / steps in brackets), worth that time in\n"
        "exact passes of its gradient; exact is one such pass, sampling one pass at 17 points;\n"
        "later iter is one whole iteration after the first.\n");
    return 0;
}
