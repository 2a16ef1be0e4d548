// The threads of one `cmm_run`: the calling thread and the workers it
// starts for the call. A pass over the image is cut into tasks (blocks of
// rows) that the members take in turn; what a task computes depends only on
// the task, never on which member runs it or how many there are, so the
// result of a run does not depend on the number of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace fastmm {

class Watch;

class Team {
public:
    // The calling thread and `threads` - 1 workers (none for 0 or 1). Where
    // the system refuses a thread, the team is smaller: the run is as right
    // with fewer.
    explicit Team(unsigned threads);
    ~Team();
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;

    // Members, the calling thread included; member 0 is the calling thread.
    unsigned size() const noexcept { return static_cast<unsigned>(workers_.size()) + 1; }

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
    void work(unsigned member);
    // Takes and runs tasks until none is left or a stop is asked for.
    void take_tasks(unsigned member, const Watch *watch);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    // The pass being run, set under the mutex before `generation_` moves on.
    Erased call_ = nullptr;
    void *task_ = nullptr;
    std::size_t tasks_ = 0;
    unsigned long generation_ = 0;
    unsigned busy_ = 0;  // workers still in the pass
    bool closing_ = false;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::exception_ptr failure_;
    // The floating-point control of the calling thread, which the workers
    // take: subnormals are flushed as on the caller's thread.
    unsigned control_word_ = 0;
};

}  // namespace fastmm
