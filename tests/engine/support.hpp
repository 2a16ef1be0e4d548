// Small fixtures shared by the engine tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "fastmm_stages.hpp"
#include "fmath.hpp"

namespace testing_support {

// A deterministic cell-like frame: dark background, round cells of dim
// cytoplasm, each with a bright nucleus, and a little noise. Also returns
// the true class of each pixel.
struct Frame {
    std::uint32_t rows, cols;
    std::vector<std::uint16_t> im;
    std::vector<std::uint8_t> truth;
    int nuclei;
};

inline Frame cell_frame(std::uint32_t rows, std::uint32_t cols, unsigned seed = 1) {
    Frame f{rows, cols, std::vector<std::uint16_t>(std::size_t(rows) * cols),
            std::vector<std::uint8_t>(std::size_t(rows) * cols, 0), 0};
    std::uint32_t state = seed * 2654435761u + 12345u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / double(1u << 24);
    };
    // Cells of the default areas (about 2100 pixels, nucleus about 210) on
    // a grid of 72-pixel squares, so they cover about 40% of the frame.
    for (std::uint32_t ci = 30; ci + 26 < rows; ci += 72)
        for (std::uint32_t cj = 30; cj + 26 < cols; cj += 72) {
            ++f.nuclei;
            for (std::uint32_t i = ci - 26; i <= ci + 26; ++i)
                for (std::uint32_t j = cj - 26; j <= cj + 26; ++j) {
                    const double r2 =
                        double(i - ci) * double(i - ci) + double(j - cj) * double(j - cj);
                    std::uint8_t &t = f.truth[std::size_t(i) * cols + j];
                    if (r2 <= 67.0)
                        t = 2;
                    else if (r2 <= 676.0)
                        t = 1;
                }
        }
    const double level[3] = {20.0, 60.0, 200.0};
    for (std::size_t p = 0; p < f.im.size(); ++p) {
        const double mean = level[f.truth[p]];
        const double noise = (next() + next() + next() - 1.5) * 2.0 * std::sqrt(mean);
        f.im[p] = static_cast<std::uint16_t>(std::lround(std::fmax(0.0, mean + noise)));
    }
    return f;
}

inline CmmConfig default_config(signed char max_iterations = 100) {
    return CmmConfig{1e-6, 1e8, 210, 1900, max_iterations, false};
}

// A model of the given size ready for the first E-step, as `cmm` sets it up.
// It reads the frame's pixels, which must outlive it.
inline fastmm::Model setup_model(const Frame &f, const CmmConfig &config) {
    fastmm::Model mdl(f.rows, f.cols);
    fastmm::set_initial_parameters(mdl, config.var);
    std::uint16_t im_max = 0;
    for (auto v : f.im) im_max = v > im_max ? v : im_max;
    fastmm::set_image(mdl, f.im.data(), fastmm::normalisation_factor(im_max));
    fastmm::set_initial_mixing(
        mdl, fastmm::starting_fractions(f.nuclei, config.m_nuc_size, config.m_cell_size, mdl.N));
    return mdl;
}

}  // namespace testing_support
