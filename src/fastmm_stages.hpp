// The stages of one `cmm` run, exposed for the engine's own tests. Nothing
// outside the engine and its tests includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "fastmm.hpp"

namespace fastmm {

constexpr unsigned components = 3;
constexpr unsigned component_tdist[components] = {2, 2, 1};
constexpr unsigned sub_distributions = 5;  // planes (k, m) at 2k + m: 0, 1, 2, 3, 4

constexpr double initial_B = 12.0;
constexpr double scale_floor = 500.0;                   // squared normalised units
constexpr double fit_tolerance = 0.05;                  // step of B that ends the fit
constexpr unsigned max_fit_passes = 1000;               // the fit never runs longer
constexpr double converged_change = 3000.0;             // log-likelihood change that stops EM
constexpr double window_divisor = 0.02040816326530612;  // 1/49, also at borders
constexpr std::size_t window_radius = 3;
// How many times the rounding error of the second moment the one-pass
// scale must exceed to be trusted (see `reestimate`).
constexpr double cancellation_margin = 16.0;

struct Areas {
    double background, cytoplasm, nucleus;
};

class Team;

// The blocks of rows that every pass is cut into, whatever the number of
// threads: a block's part of every sum is made alone, in row order, and the
// parts are added in block order, so that the threads change no bit of the
// result. A block holds at least `block_pixels` pixels (one or a few rows of
// a large frame, the whole of a small one) and at least `min_block_rows`
// rows, so that the window pass's fresh start at each block costs little.
constexpr std::size_t block_pixels = std::size_t{1} << 14;
constexpr std::size_t min_block_rows = 16;
inline std::size_t default_block_rows(std::size_t cols) noexcept {
    const std::size_t rows = cols ? (block_pixels + cols - 1) / cols : block_pixels;
    return rows > min_block_rows ? rows : min_block_rows;
}
// Doubles of one member's row buffers for rows of `cols` pixels.
inline std::size_t row_scratch_doubles(std::size_t cols) noexcept {
    return 11 * (cols + 2 * window_radius);
}
// Doubles a block keeps of a pass's sums besides its `Sums`: a log-likelihood,
// a part of D or the parts of a sampling pass.
constexpr std::size_t block_values = 32;

// Asks the system to back the whole 2 MiB pages inside a large block with
// huge pages when they are first touched. A working array is written
// through once per call from fresh memory, and a fault per 4 KiB page cost
// about as much as a whole later iteration on the machines we measured;
// with huge pages the first touch costs a quarter of that. A hint only:
// where the system has no such pages, or for small blocks, it does nothing.
void advise_huge_pages(void *block, std::size_t bytes) noexcept;

// Allocates zeroed memory with calloc, and leaves value-initialised
// elements as they come. Fresh pages from the system are zero already, so
// a working array of N doubles costs no pass of writing zeros over it.
template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() noexcept = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U> &) noexcept {}
    T *allocate(std::size_t n) {
        if (n == 0) return nullptr;
        void *p = std::calloc(n, sizeof(T));
        if (!p) throw std::bad_alloc();
        advise_huge_pages(p, n * sizeof(T));
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) noexcept { std::free(p); }
    template <class U>
    void construct(U *) noexcept {}  // calloc has zeroed it
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const ZeroedAllocator<U> &) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const ZeroedAllocator<U> &) const noexcept {
        return false;
    }
};

// A zero-filled working array, owned for the duration of a call.
using Plane = std::vector<double, ZeroedAllocator<double>>;

}  // namespace fastmm

// What a workspace keeps between runs: the model's planes, by slot.
struct CmmWorkspace::Arrays {
    std::vector<fastmm::Plane> planes;
};

namespace fastmm {

// A plane of `n` doubles from slot `slot` of `workspace`: its kept array
// when that is large enough, its values as the last run left them; else
// (also without a workspace) a fresh zeroed one, the kept one freed first
// so that the two are never held at once.
Plane take_plane(CmmWorkspace *workspace, std::size_t slot, std::size_t n);

// The normalised value of a pixel, floor(v factor + 0.5): a whole number
// from 0 to 65536 for a pixel at most the image maximum (see
// `normalisation_factor`), halves rounded away from zero. The sum is
// non-negative and far below 2^31, so truncation to an integer is the
// floor, and it vectorises on every path (a floor would not on plain
// x86-64).
inline double normalised(std::uint16_t v, double factor) noexcept {
    return static_cast<double>(static_cast<std::int32_t>(v * factor + 0.5));
}

// The sums of the re-estimation, per sub-distribution (k, m): P = sum Z Y,
// W = sum Z Y u, and the first two moments of y about `centre` weighted by
// Z Y u; per component, Q = sum Z (sum over m of Y). Moments about a
// centre near the mean keep the scale free of cancellation.
struct Sums {
    // The parameters of the E-step the sums come from, which the exact
    // second pass of a scale needs to form the same weights again.
    double estep_U[3][2], estep_S[3][2], estep_V[3][2], estep_E[3][2];
    double centre[3][2];
    double P[3][2], W[3][2], X1[3][2], X2[3][2];
    double Q[3];
};

// Everything one call works on. The arrays are created in the order they
// are declared, all zero, and released in reverse order when the model
// goes away, on every exit path. Per-pixel planes are contiguous:
// component k of a 3N array at k * N, sub-distribution (k, m) of
// StudPDFVal at (2k + m) * N.
struct Model {
    // With a workspace the planes come from it (see `take_plane`) and
    // hold anything: every pass writes what it reads. For a team of at most
    // `members` threads, cut into blocks of `block_rows` rows (0:
    // `default_block_rows`). Throws std::bad_alloc.
    Model(std::uint32_t rows, std::uint32_t cols, CmmWorkspace *workspace = nullptr,
          unsigned members = 1, std::size_t block_rows = 0);

    std::size_t dim1, dim2, N;
    std::size_t members;     // row buffers for this many threads
    std::size_t block_rows;  // rows of a block (see `default_block_rows`)
    std::size_t blocks;      // blocks of the frame, the last one maybe shorter
    double U[3][2], S[3][2], V[3][2], E[3][2];
    double B, Bold;
    double density_scale[sub_distributions];  // constant factors of the densities
    bool density_cauchy[sub_distributions];   // 1 degree of freedom: the density is scale r

    // The densities of this iteration's E-step, kept for the log-likelihood
    // in single precision from the inverse base r = 1 / (1 + (y - mu)^2 /
    // (nu S)) of each sub-distribution: density (k, m) at pixel p is
    // density_scale[2k + m] times r for 1 degree of freedom, with
    // r = bases()[(2k + m) N + p], and times h^101 for 100, with h = sqrt(r)
    // stored instead: the E-step takes that root for the density anyway,
    // and the window pass then needs none. A float holds r or h to 6e-8
    // over the whole range of a double density (a float power would be
    // lost below 1e-38), the density to 6e-6. The passes that need full
    // precision recompute the densities row by row. Once the log-likelihood is made, the same
    // storage holds the three double planes of the fit of the interaction
    // strength.
    Plane StudPDFVal;  // 3N doubles: 5N floats, or the fit's 3N doubles
    Plane MP;          // 3N: mixing proportion of each component
    Plane Z;           // 3N: posterior of each component
    float *bases() noexcept { return reinterpret_cast<float *>(StudPDFVal.data()); }
    const float *bases() const noexcept {
        return reinterpret_cast<const float *>(StudPDFVal.data());
    }
    // `row_scratch_doubles(dim2)` per member: per-row buffers of the passes.
    Plane row_scratch;
    double *scratch(unsigned member) noexcept {
        return row_scratch.data() + member * row_scratch_doubles(dim2);
    }
    // Each block's part of the sums of a pass, added in block order.
    std::vector<Sums> block_sums;
    Plane block_parts;  // `block_values` per block

    // Every plane in its workspace slot, for `keep_planes`; `take_plane`
    // in the constructor uses the same slots.
    template <class F>
    void for_each_plane(F f) {
        f(StudPDFVal);
        f(MP);
        f(Z);
        f(row_scratch);
        f(block_parts);
    }

    // The image, which the model does not copy: the caller's N pixels.
    // Every pass that needs the normalised image forms it row by row as
    // `normalised(image[p], factor)`, which costs a few operations a pixel
    // and saves a plane of 4 bytes a pixel, and reads 2 bytes a pixel
    // instead of 4. Set by `set_image`; the pixels must stay valid and
    // unchanged while the model works.
    const std::uint16_t *image = nullptr;
    double factor = 1.0;
};

// Leaves the model's planes in `workspace` for the next run (nothing
// without one); the model is left without them.
void keep_planes(Model &mdl, CmmWorkspace *workspace) noexcept;

// Starting parameters of the five sub-distributions, B and Bold.
void set_initial_parameters(Model &mdl, double var);
// Starting fraction of the image in each class.
Areas starting_fractions(int nuc_num, int m_nuc_size, int m_cell_size, std::size_t N);
// The given locations and squared scales in place of the built-in ones,
// after `set_initial_parameters`; returns the given fractions.
Areas apply_start(Model &mdl, const CmmStart &start);
// The factor that maps the image maximum to 65536.
double normalisation_factor(std::uint16_t im_max);
// The image the passes read, and the factor that normalises it; the first
// MP from the starting fractions.
void set_image(Model &mdl, const std::uint16_t *im, double factor);

// Looks at a run's control between passes, and between the bands of rows
// of a pass, and throws `CmmCancelled` when it says stop. A default one
// never stops.
class Watch {
public:
    // Pixels of a band: about a million (256 rows of 4096). A band of the
    // E-step or the window pass takes a few tens of milliseconds, so a stop
    // is seen well within a second, and a look costs nothing measurable.
    static constexpr std::size_t default_band_pixels = std::size_t{1} << 20;

    Watch() noexcept = default;
    explicit Watch(const CmmControl *control,
                   std::size_t band_pixels = default_band_pixels) noexcept
        : control_(control), band_pixels_(band_pixels ? band_pixels : 1) {}
    void operator()() const;
    // Rows of a band of rows of `cols` pixels: at least one.
    std::size_t band_rows(std::size_t cols) const noexcept;

private:
    const CmmControl *control_ = nullptr;
    std::size_t band_pixels_ = default_band_pixels;
};

// The first MP from the starting fractions, looking at `watch` between
// bands as a pass does.
void set_initial_mixing(Model &mdl, const Areas &area, const Watch &watch = Watch(),
                        Team *team = nullptr);

// One outer iteration, stage by stage. The passes over the image run on
// `team` when one is given (at most `Model::members` threads), else on the
// calling thread; the results are the same to the bit.
//
// E-step: densities into StudPDFVal (see `Model`) and posteriors into Z. With `sums`, the
// re-estimation sums are gathered in the same pass, which is only right
// when nothing changes Z before the re-estimation. The row passes look at
// `watch` between their bands (`Watch::band_rows`); a stop leaves them
// half done.
void estep(Model &mdl, Sums *sums, const Watch &watch = Watch(), Team *team = nullptr);
// The re-estimation sums from Z and the image as they are now, with the
// parameters (and so the densities) of this iteration's E-step.
void accumulate(Model &mdl, Sums &sums, const Watch &watch = Watch(), Team *team = nullptr);
// U and E from the sums, then S (held at the floor once at or below it).
// Reads Z and the image again for a scale whose one-pass form
// cancels to rounding noise.
void reestimate(Model &mdl, const Sums &sums);
// sum Z Y u (y - centre)^2 of sub-distribution (k, m), with Y and u formed
// from the E-step's parameters in `sums`, as the E-step forms them.
double squared_deviations(const Model &mdl, const Sums &sums, unsigned k, unsigned m,
                          double centre);
void order_components(Model &mdl);
// Window averages, the mixing proportions for the next E-step with the
// current B, and the log-likelihood of the new E and MP with this
// iteration's densities. The averages are not kept: the fit of B makes
// them again from Z (see `Kernels::fit_prepare`).
double mixing_and_loglike(Model &mdl, const Watch &watch = Watch(), Team *team = nullptr);
// The window averages of Z (3N doubles), as the window pass forms them.
std::vector<double> window_averages(Model &mdl);
// Whether the interaction fit will run: |B - Bold| above the tolerance.
bool fit_pending(const Model &mdl);
// The fit of B in the first iteration; returns the steps taken, and the
// exact passes over the image in `evaluations`, looking at `watch` before
// each. The plain form makes one pass a step; the default one takes most
// steps on a model of the gradient and ends where the plain one does.
unsigned fit_interaction(Model &mdl, double learning_rate, const Watch &watch = Watch(),
                         unsigned *evaluations = nullptr, unsigned *samplings = nullptr,
                         Team *team = nullptr);
unsigned fit_interaction_plain(Model &mdl, double learning_rate, const Watch &watch = Watch(),
                               unsigned *evaluations = nullptr, Team *team = nullptr);

// The stop rule, from the second iteration on: the log-likelihood changed
// by less than the tolerance (a NaN change never stops it).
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
// Labels from the posteriors; returns the number of pixels whose three
// posteriors hold a NaN.
std::size_t write_labels(Model &mdl, std::uint8_t *segmented, Team *team = nullptr);

// The compiled paths of the pixel kernels. `automatic` picks the widest
// one the processor has (AVX-512, then AVX2 + FMA, then any x86-64); the
// others are for tests and benchmarks. Not thread-safe: set it before any
// `cmm` call runs.
enum class KernelPath { automatic, baseline, avx2, avx512 };
bool kernel_path_available(KernelPath path);
void set_kernel_path(KernelPath path);
KernelPath active_kernel_path();

}  // namespace fastmm
