/*
 * Runs passes of tasks on the calling thread and a set of waiting workers. The caller publishes a
 * pass under the mutex, wakes the workers and claims tasks beside them through one atomic word; it
 * then closes the pass and waits until the finished tasks equal the claimed ones. The first
 * exception stops further claims and is rethrown on the caller. Passes must come one at a time
 * from one thread, since the list of workers grows between them without a lock.
 */
#include "team.hpp"

#include "fastmm_stages.hpp"
#include "fmath.hpp"

namespace fastmm {

namespace {

unsigned control_word() noexcept {
#ifdef FMATH_HAVE_MXCSR
    return _mm_getcsr();
#else
    return 0;
#endif
}

void set_control_word(unsigned word) noexcept {
#ifdef FMATH_HAVE_MXCSR
    _mm_setcsr(word);
#else
    (void)word;
#endif
}

}  // namespace

Team::Team(unsigned threads, SpareCores *spare, unsigned most)
    : spare_(spare), control_word_(control_word()) {
    const unsigned own = std::max(threads, 1u);
    // The cap never falls below the team's own threads: with threads 2, most 8 and a spare cap of
    // 6 it is 6, with most 0 it stays 2.
    most_ = spare ? std::max(own, std::min(most ? most : own, spare->most())) : own;
    for (unsigned member = 1; member < own; ++member) {
        try {
            workers_.emplace_back(&Team::work, this, member, generation_);
        } catch (...) {
            break;  // out of threads or memory: the members there are do the work
        }
    }
}

Team::~Team() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so that a worker between testing its condition and going to sleep
        // cannot miss the wake-up.
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread &worker : workers_) worker.join();
    if (taken_) spare_->give(taken_);
}

void Team::grow() {
    if (!spare_ || size() >= most_) return;
    unsigned cores = spare_->take(most_ - size());
    for (; cores; --cores) {
        try {
            // Between passes: the new worker waits for the next one.
            workers_.emplace_back(&Team::work, this, size(), generation_);
        } catch (...) {
            break;
        }
        ++taken_;
    }
    if (cores) spare_->give(cores);  // refused threads leave their cores to others
}

void Team::work(unsigned member, unsigned long seen) {
    set_control_word(control_word_);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return closing_ || generation_ != seen; });
            if (closing_) return;
            // A worker that slept through several passes goes straight to the latest.
            seen = generation_;
        }
        take_tasks(member, nullptr, static_cast<std::uint32_t>(seen));
    }
}

void Team::run_task(std::size_t t, unsigned member, const Watch *watch, bool look) {
    try {
        // The look is inside the try, so a throwing watch stops the pass just as a failing task
        // does.
        if (watch && look) (*watch)();
        call_(task_, t, member);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        stop_.store(true, std::memory_order_relaxed);
    }
}

void Team::take_tasks(unsigned member, const Watch *watch, std::uint32_t pass) {
    bool first = true;
    std::uint64_t c = claim_.load(std::memory_order_acquire);
    while (!stop_.load(std::memory_order_relaxed)) {
        const std::uint32_t next = static_cast<std::uint32_t>(c);
        // Another pass, a closed one, or no task left: nothing to claim.
        if (static_cast<std::uint32_t>(c >> 32) != pass || next == kClosed ||
            next >= tasks_.load(std::memory_order_relaxed))
            return;
        // A claim that succeeds finds the pass still open, so `call_` and
        // `task_` are its own until the claimed task is counted finished.
        if (!claim_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            continue;
        run_task(next, member, watch, !first);
        first = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Failed tasks count too; otherwise the caller would wait forever.
            ++finished_;
        }
        done_.notify_one();
        c = claim_.load(std::memory_order_acquire);
    }
}

void Team::run_erased(std::size_t tasks, const Watch &watch, Erased call, void *task) {
    if (tasks > 1) grow();
    // Task numbers must stay below kClosed to fit the low half of the claim, so larger passes run
    // here, where exceptions leave directly.
    if (workers_.empty() || tasks <= 1 || tasks >= kClosed) {
        for (std::size_t t = 0; t < tasks; ++t) {
            if (t) watch();
            call(task, t, 0);
        }
        return;
    }
    std::uint32_t pass;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        call_ = call;
        task_ = task;
        tasks_.store(tasks, std::memory_order_relaxed);
        stop_.store(false, std::memory_order_relaxed);
        failure_ = nullptr;
        finished_ = 0;
        pass = static_cast<std::uint32_t>(++generation_);
        // Stored last: the release makes the fields above visible to a member that reads this
        // claim. Pass 3 starts as 3 in the high half and task 0 in the low.
        claim_.store(std::uint64_t{pass} << 32, std::memory_order_release);
    }
    wake_.notify_all();
    take_tasks(0, &watch, pass);
    // No task is claimed from here on; the pass ends when those claimed have.
    const std::uint64_t closed =
        claim_.exchange((std::uint64_t{pass} << 32) | kClosed, std::memory_order_acq_rel);
    // The low half counts the claims: if a pass of 10 tasks stops after 4 claims, the wait is for
    // 4.
    const std::size_t claimed = static_cast<std::uint32_t>(closed);
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return finished_ == claimed; });
        failure = failure_;
        failure_ = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace fastmm
