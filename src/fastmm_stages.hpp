// The stages of one `cmm` run, exposed for the engine's own tests. Nothing
// outside the engine and its tests includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fastmm.hpp"

namespace fastmm {

constexpr unsigned components = 3;
constexpr unsigned component_tdist[components] = {2, 2, 1};

constexpr double initial_B = 12.0;
constexpr double scale_floor = 500.0;       // squared im_ad units
constexpr double fit_tolerance = 0.05;      // step of B that ends the fit
constexpr unsigned max_fit_passes = 1000;   // the fit never runs longer
constexpr double converged_change = 3000.0; // log-likelihood change that stops EM
constexpr double window_divisor = 0.02040816326530612;  // 1/49, also at borders
constexpr int window_radius = 3;

struct Areas {
    double background, cytoplasm, nucleus;
};

// Everything one call works on. The ten arrays are created in the order
// they are declared, all zero, and released in reverse order when the
// model goes away, on every exit path.
struct Model {
    Model(std::uint32_t rows, std::uint32_t cols);  // throws std::bad_alloc

    std::size_t dim1, dim2, N;
    double U[3][2], S[3][2], V[3][2], E[3][2];
    double B, Bold;

    std::vector<double> Y, u, StudPDFVal;  // 6N, (2k + m) * N + imn
    std::vector<double> AveLocZ, MP, Z;    // 3N, k * N + imn
    std::vector<double> temp, sumZ, sumMP, im_ad;  // N
};

// Starting parameters of the five sub-distributions, B and Bold.
void set_initial_parameters(Model &mdl, double var);
// Starting fraction of the image in each class.
Areas starting_fractions(int nuc_num, int m_nuc_size, int m_cell_size, std::size_t N);
// The factor that maps the image maximum to 65536.
double normalisation_factor(std::uint16_t im_max);
// im_ad from the image, and the first MP from the starting fractions.
void normalise_image(Model &mdl, const std::uint16_t *im, double factor);
void set_initial_mixing(Model &mdl, const Areas &area);

// One outer iteration, stage by stage.
void estep(Model &mdl);
void location_weight(Model &mdl, unsigned k);  // also the table's column pass
void window_average(Model &mdl, unsigned k);   // row pass, windows, unnormalised MP
void normalise_mixing(Model &mdl, unsigned k);
void scale_update(Model &mdl, unsigned k);
void order_components(Model &mdl);
unsigned fit_interaction(Model &mdl, double learning_rate);  // passes made
double log_likelihood(const Model &mdl);

// The stop rule, from the second iteration on: the log-likelihood changed
// by less than the tolerance, or it is NaN.
inline bool change_converged(double change) noexcept { return change < converged_change; }

inline std::uint8_t label_of(double z0, double z1, double z2) noexcept {
    std::uint8_t label = 0;
    double best = z0;
    if (z1 > best) {
        label = 1;
        best = z1;
    }
    // Written as "unless best >= z2" so that a NaN on either side gives 2.
    if (!(best >= z2)) label = 2;
    return label;
}
void write_labels(const Model &mdl, std::uint8_t *segmented);

}  // namespace fastmm
