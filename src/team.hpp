// The threads of one `cmm_run`: the calling thread and the workers it
// starts for the call. A pass over the image is cut into tasks (blocks of
// rows) that the members take in turn; what a task computes depends only on
// the task, never on which member runs it or how many there are, so the
// result of a run does not depend on the number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace fastmm {

class Watch;

// Cores that a run of many frames has no frame for at the moment: a worker
// that finds no frame left to start gives its core here, and the teams of
// the frames still running take it between two passes and give it back at
// their end. What a team computes does not depend on its size, so a frame
// that gains members mid-run ends exactly as it would have without them.
class SpareCores {
public:
    // A team that takes from this pool grows to at most `most` members.
    explicit SpareCores(unsigned most) noexcept : most_(most ? most : 1) {}
    SpareCores(const SpareCores &) = delete;
    SpareCores &operator=(const SpareCores &) = delete;

    unsigned most() const noexcept { return most_; }
    unsigned available() const noexcept { return count_.load(std::memory_order_relaxed); }
    void give(unsigned cores) noexcept { count_.fetch_add(cores, std::memory_order_relaxed); }
    // Takes up to `wanted` cores; returns how many it took.
    unsigned take(unsigned wanted) noexcept {
        unsigned have = count_.load(std::memory_order_relaxed);
        while (have && !count_.compare_exchange_weak(have, have - std::min(have, wanted),
                                                     std::memory_order_relaxed)) {
        }
        return std::min(have, wanted);
    }

private:
    const unsigned most_;
    std::atomic<unsigned> count_{0};
};

class Team {
public:
    // The calling thread and `threads` - 1 workers (none for 0 or 1). Where
    // the system refuses a thread, the team is smaller: the run is as right
    // with fewer. With `spare`, the team also takes cores from it before
    // each pass, a worker for each, up to `most` members (the spare's own
    // cap at most), and gives them back when it ends.
    explicit Team(unsigned threads, SpareCores *spare = nullptr, unsigned most = 0);
    ~Team();
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;

    // Members, the calling thread included; member 0 is the calling thread.
    unsigned size() const noexcept { return static_cast<unsigned>(workers_.size()) + 1; }
    // The most members the team may ever have: the row buffers to provide.
    unsigned most() const noexcept { return most_; }
    // Whether a pass goes through `run`: the team has workers or may grow.
    bool shared() const noexcept { return most_ > 1; }

    // Runs `task(t, member)` for every t in [0, tasks), each exactly once,
    // spread over the members, and returns when all are done. The calling
    // thread looks at `watch` before each task it takes but its first (its
    // caller looks before the pass); when that throws, no task starts any
    // more, the running ones finish, and the exception leaves `run`. An
    // exception of a task leaves `run` in the same way.
    template <class Task>
    void run(std::size_t tasks, const Watch &watch, Task &task) {
        run_erased(
            tasks, watch,
            [](void *t, std::size_t i, unsigned m) { (*static_cast<Task *>(t))(i, m); }, &task);
    }

private:
    using Erased = void (*)(void *, std::size_t, unsigned);
    void run_erased(std::size_t tasks, const Watch &watch, Erased call, void *task);
    void work(unsigned member, unsigned long seen);
    // Takes what `spare_` has for the members the team may still gain.
    void grow();
    // Takes and runs tasks of the pass `pass` until none is left, the pass
    // has been closed or a stop is asked for.
    void take_tasks(unsigned member, const Watch *watch, std::uint32_t pass);
    // Runs task `t` of the pass; a failure stops the pass and is kept.
    void run_task(std::size_t t, unsigned member, const Watch *watch, bool look);

    std::vector<std::thread> workers_;
    SpareCores *spare_ = nullptr;
    unsigned most_ = 1;
    unsigned taken_ = 0;  // cores taken from `spare_`
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    // The pass being run, set before its first task can be claimed and kept
    // until every claimed task has finished.
    Erased call_ = nullptr;
    void *task_ = nullptr;
    std::atomic<std::size_t> tasks_{0};
    unsigned long generation_ = 0;  // passes started, under the mutex
    // The pass (high 32 bits) and its next task (low 32 bits; `kClosed` once
    // the caller takes no more). A member claims a task by moving it on, so a
    // member that wakes late, after its pass has ended, claims nothing: the
    // caller waits only for the tasks claimed, never for members the system
    // has not scheduled yet.
    std::atomic<std::uint64_t> claim_{0};
    static constexpr std::uint32_t kClosed = 0xFFFFFFFFu;
    std::size_t finished_ = 0;  // claimed tasks of the pass that ended, under the mutex
    bool closing_ = false;
    std::atomic<bool> stop_{false};
    std::exception_ptr failure_;
    // The floating-point control of the calling thread, which the workers
    // take: subnormals are flushed as on the caller's thread.
    unsigned control_word_ = 0;
};

}  // namespace fastmm
