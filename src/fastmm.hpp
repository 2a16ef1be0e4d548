// The segmentation engine: a three-class mixture of Student's t
// sub-distributions with a spatial prior, fitted by EM.
//
// This header is all that the outside sees. It carries no Python and no
// state; `cmm` owns every piece of working memory for the duration of a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

// Settings of one run of `cmm`, passed by value.
struct CmmConfig {
    double learning_rate;        // step factor of the interaction strength fit
    double var;                  // initial squared scale of every sub-distribution
    int m_nuc_size;              // expected area of one nucleus, in pixels
    int m_cell_size;             // expected cytoplasm area of one cell, in pixels
    signed char max_iterations;  // upper bound on outer iterations; <= 0 runs none
    bool debug;                  // print a progress line per iteration from the second on
};

// Progress callback: (iteration index, posteriors Z as 3 planes of rows x
// columns doubles, number of planes, rows, columns, user data). The pointer
// is valid only during the call; writes through it take part in the rest of
// the fit.
typedef void (*cbfunc)(int, double *, int, int, int, void *);

// 1 when the bit pattern of `f` is a NaN of either sign, else 0. Works on
// the bits, so no compiler assumption about NaNs can fold it away.
int safeisnan(float f);

// Segment `im` (dim1 rows x dim2 columns, row-major, dense) into
// `segmented` (same layout): 0 background, 1 cytoplasm, 2 nucleus.
// The engine keeps no copy of the image: its passes read `im` from the
// first to the last, so it must stay valid and unchanged until the call
// returns (the callback too must leave it alone).
// Throws std::bad_alloc when working memory cannot be obtained, and lets
// any exception of `callback` through; in both cases `segmented` is left
// as it was.
void cmm(const std::uint16_t *im, std::uint8_t *segmented, std::uint32_t dim1, std::uint32_t dim2,
         int nuc_num, CmmConfig config, cbfunc callback, void *user_data);

// How a fit ended.
enum class CmmStop : int {
    converged = 0,        // the log-likelihood changed by less than the tolerance
    iteration_limit = 1,  // max_iterations ran (or none could run)
    breakdown = 2,        // the last log-likelihood is NaN: the labels are not reliable
    constant = 3,         // every pixel has the same value: nothing to fit, all labels 0
};

// What `cmm_run` reports of one fit.
struct CmmReport {
    int iterations;               // outer iterations run
    CmmStop stop;                 // why the loop ended
    double log_likelihood;        // of the last iteration; NaN when none ran
    double interaction_strength;  // B as the fit left it
    std::uint64_t nan_pixels;     // pixels whose final posteriors hold a NaN
    double seconds;               // wall-clock time of the call
};

// Starting estimates to use instead of the built-in ones, on the
// normalised scale on which the image maximum is 65536. The five
// sub-distributions are in the order background 0, background 1,
// cytoplasm 0, cytoplasm 1, nucleus. With a start, `nuc_num`, the expected
// areas and `var` of the configuration play no part; the degrees of
// freedom, the weights within each class and the interaction strength
// start as they always do. The engine checks none of the values: the
// scales should be positive and the fractions positive, summing to 1.
struct CmmStart {
    double U[5];          // locations
    double S[5];          // squared scales
    double fractions[3];  // starting mixing proportions: background, cytoplasm, nucleus
};

namespace fastmm {
class SpareCores;  // team.hpp
}

// How a run of `cmm_run` may be stopped from outside before it ends. The
// engine looks between passes over the image, and within the E-step and
// the window pass after every band of about a million pixels (a few
// hundredths of a second): at each look it stops when the byte at `flag`
// is non-zero, or when `poll` returns true.
struct CmmControl {
    // Read as a relaxed atomic byte, so another thread may set it while the
    // run works; null for none.
    const unsigned char *flag;
    // Called at each look with `poll_data`, on the thread of the run; null
    // for none. It may do as it likes (the engine holds no lock at a look),
    // but must not throw, and should be cheap: it is called many times a
    // second.
    bool (*poll)(void *poll_data);
    void *poll_data;
    // Where the engine stores the number of outer iterations finished, after
    // each, as a relaxed atomic 32-bit store; another thread may read it
    // while the run works (a progress bar), which costs the run nothing,
    // unlike a callback that is handed the posteriors. Null for none.
    std::uint32_t *iterations = nullptr;
    // Threads the run's passes over the image share, the calling thread
    // among them; 0 or 1 for the calling thread alone. A frame of one block
    // of rows (about 16 thousand pixels) runs on the calling thread. The
    // labels, the report and every number of the fit are the same whatever
    // the number. The workers take the calling thread's floating-point
    // mode; only the calling thread calls `poll`.
    unsigned threads = 1;
    // Cores of other work that the run's team may take between passes and
    // gives back at the end of the run (see `fastmm::SpareCores`); null
    // for none. Like `threads`, they change no number of the result.
    fastmm::SpareCores *spare = nullptr;
};

// What `cmm_run` throws when its control stopped it. Its working memory is
// released and the labels are left as they were.
struct CmmCancelled : std::exception {
    const char *what() const noexcept override { return "the segmentation was cancelled"; }
};

// Working memory kept from one run of `cmm_run` to the next. A worker that
// segments frame after frame hands each run the same workspace: the run
// then takes its arrays from the last one instead of from fresh pages,
// which the system would fault in and zero for every frame (as much as a
// later iteration costs, on the machines we measured). Every value a run
// reads it has written first, so nothing of one frame reaches the next.
// A workspace grows to the largest frame it has served and keeps that
// until `release` or its end. It serves one run at a time.
class CmmWorkspace {
public:
    CmmWorkspace();
    ~CmmWorkspace();
    CmmWorkspace(const CmmWorkspace &) = delete;
    CmmWorkspace &operator=(const CmmWorkspace &) = delete;
    // Bytes of working memory held between runs.
    std::size_t bytes() const noexcept;
    // Frees what is held; the next run allocates afresh.
    void release() noexcept;

    struct Arrays;  // the engine's own
    Arrays &arrays() noexcept { return *arrays_; }

private:
    Arrays *arrays_;
};

// `cmm`, with a report of how the fit ended written to `report` when it is
// not null (also on a constant frame, where no iteration runs), a place for
// starting estimates (`start`, null for the built-in ones), a way to
// stop it (`control`, null for none), and working memory to take and leave
// its arrays in (`workspace`, null for arrays of its own). Throws as `cmm`
// does, and `CmmCancelled` when stopped; `report` is then left as it was.
void cmm_run(const std::uint16_t *im, std::uint8_t *segmented, std::uint32_t dim1,
             std::uint32_t dim2, int nuc_num, CmmConfig config, cbfunc callback, void *user_data,
             const CmmStart *start, const CmmControl *control, CmmReport *report,
             CmmWorkspace *workspace = nullptr);

// Bytes of working memory `cmm` allocates for a frame of dim1 rows x dim2
// columns run on `threads` threads, all held at once for the whole call:
// the model's arrays, the per-row buffers of each thread, the blocks' sums
// and the log-likelihood record. The input and the labels are the
// caller's, and so are the threads' stacks. Saturates at the largest size_t.
std::size_t cmm_working_bytes(std::uint32_t dim1, std::uint32_t dim2, unsigned threads = 1);
