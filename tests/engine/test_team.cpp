// Threads within one frame: whatever their number, every bit of a run is
// the same, and a stop asked for is still seen within a pass.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fastmm.hpp"
#include "fastmm_stages.hpp"
#include "paths.hpp"
#include "support.hpp"
#include "team.hpp"

namespace {

using testing_support::Frame;

ON_EVERY_KERNEL_PATH(Threads);

// Everything one iteration's stages leave, made on a team of `threads` in
// blocks of `block_rows` rows.
struct Stages {
    std::vector<double> Z, StudPDFVal, MP, terms;
    fastmm::Sums fused, separate;
    double log_like, B, Bold;
    unsigned steps;
};

Stages run_stages(const Frame &f, unsigned threads, std::size_t block_rows) {
    const CmmConfig config = testing_support::default_config();
    fastmm::Team team(threads);
    fastmm::Model mdl(f.rows, f.cols, nullptr, threads, block_rows);
    fastmm::set_initial_parameters(mdl, config.var);
    std::uint16_t im_max = 0;
    for (auto v : f.im) im_max = v > im_max ? v : im_max;
    fastmm::set_image(mdl, f.im.data(), fastmm::normalisation_factor(im_max));
    const fastmm::Watch watch;
    fastmm::set_initial_mixing(
        mdl, fastmm::starting_fractions(f.nuclei, config.m_nuc_size, config.m_cell_size, mdl.N),
        watch, &team);
    Stages r;
    fastmm::estep(mdl, &r.fused, watch, &team);
    fastmm::accumulate(mdl, r.separate, watch, &team);
    fastmm::reestimate(mdl, r.fused);
    r.log_like = fastmm::mixing_and_loglike(mdl, watch, &team);
    r.Z.assign(mdl.Z.begin(), mdl.Z.end());
    r.MP.assign(mdl.MP.begin(), mdl.MP.end());
    r.StudPDFVal.assign(mdl.StudPDFVal.begin(), mdl.StudPDFVal.end());
    r.steps = fastmm::fit_interaction(mdl, config.learning_rate, watch, nullptr, nullptr, &team);
    // The fit's terms, made from Z on the team, replace the densities.
    r.terms.assign(mdl.StudPDFVal.begin(), mdl.StudPDFVal.end());
    r.B = mdl.B;
    r.Bold = mdl.Bold;
    return r;
}

// Frames smaller than a block, of odd sizes, and of many blocks of a few
// rows: the stages on 2, 3 and 8 threads give the bits of one.
TEST_P(Threads, StagesGiveTheBitsOfOneThread) {
    const struct {
        std::uint32_t rows, cols;
        std::size_t block_rows;
    } cases[] = {{5, 7, 0}, {1, 301, 0}, {61, 83, 4}, {97, 131, 5}, {130, 129, 0}, {150, 3, 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        const Frame f = testing_support::cell_frame(c.rows, c.cols, c.rows);
        const Stages one = run_stages(f, 1, c.block_rows);
        for (unsigned threads : {2u, 3u, 8u}) {
            SCOPED_TRACE(threads);
            const Stages r = run_stages(f, threads, c.block_rows);
            EXPECT_EQ(r.Z, one.Z);
            EXPECT_EQ(r.MP, one.MP);
            EXPECT_EQ(r.terms, one.terms);
            EXPECT_EQ(r.StudPDFVal, one.StudPDFVal);
            EXPECT_EQ(std::memcmp(&r.fused, &one.fused, sizeof(fastmm::Sums)), 0);
            EXPECT_EQ(std::memcmp(&r.separate, &one.fused, sizeof(fastmm::Sums)), 0);
            EXPECT_EQ(r.log_like, one.log_like);
            EXPECT_EQ(r.steps, one.steps);
            EXPECT_EQ(r.B, one.B);
            EXPECT_EQ(r.Bold, one.Bold);
        }
    }
}

struct WholeRun {
    std::vector<std::uint8_t> labels;
    CmmReport report;
    std::vector<double> z_sums;  // per callback call: the sum of Z
    std::uint32_t counted;
};

WholeRun whole_run(const Frame &f, unsigned threads, bool watched) {
    WholeRun r{std::vector<std::uint8_t>(f.im.size(), 0xAB), CmmReport{}, {}, 0};
    const CmmControl control{nullptr, nullptr, nullptr, &r.counted, threads};
    const auto callback = [](int, double *Z, int planes, int rows, int cols, void *user) {
        double sum = 0.0;
        for (std::size_t p = 0; p < std::size_t(planes) * rows * cols; ++p) sum += Z[p];
        static_cast<WholeRun *>(user)->z_sums.push_back(sum);
    };
    cmm_run(f.im.data(), r.labels.data(), f.rows, f.cols, f.nuclei,
            testing_support::default_config(), watched ? +callback : nullptr, &r, nullptr, &control,
            &r.report);
    return r;
}

// Whole runs, with and without a callable watching the posteriors: labels,
// report and the iteration counter are those of one thread. (The stages'
// test above covers many blocks; these few runs stay short under valgrind.)
TEST(Threads, RunsGiveWhatOneThreadGives) {
    const struct {
        std::uint32_t rows, cols;
        bool watched;
    } cases[] = {{9, 11, false}, {300, 217, false}, {300, 217, true}, {1000, 17, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) +
                     (c.watched ? " watched" : ""));
        const Frame f = testing_support::cell_frame(c.rows, c.cols, 3);
        const WholeRun one = whole_run(f, 1, c.watched);
        EXPECT_EQ(one.counted, std::uint32_t(one.report.iterations));
        for (unsigned threads : {3u, 8u}) {
            SCOPED_TRACE(threads);
            const WholeRun r = whole_run(f, threads, c.watched);
            EXPECT_EQ(r.labels, one.labels);
            EXPECT_EQ(r.report.iterations, one.report.iterations);
            EXPECT_EQ(r.report.stop, one.report.stop);
            EXPECT_EQ(
                std::memcmp(&r.report.log_likelihood, &one.report.log_likelihood, sizeof(double)),
                0);
            EXPECT_EQ(r.report.interaction_strength, one.report.interaction_strength);
            EXPECT_EQ(r.z_sums, one.z_sums);
            EXPECT_EQ(r.counted, one.counted);
        }
    }
}

// A stop asked for on a team: seen at a look of the calling thread within
// a pass, no label written; a flag set by another thread while the run
// works is seen too.
TEST(Threads, StopWithinAPass) {
    const Frame f = testing_support::cell_frame(400, 300, 5);
    struct Looks {
        int seen = 0, stop_at = 0;
        static bool poll(void *data) {
            auto &l = *static_cast<Looks *>(data);
            return ++l.seen >= l.stop_at;
        }
    };
    for (int stop_at : {1, 2, 5, 12}) {
        SCOPED_TRACE(stop_at);
        Looks looks;
        looks.stop_at = stop_at;
        const CmmControl control{nullptr, &Looks::poll, &looks, nullptr, 4};
        std::vector<std::uint8_t> out(f.im.size(), 0xAB);
        CmmReport report{};
        report.iterations = -7;
        EXPECT_THROW(cmm_run(f.im.data(), out.data(), f.rows, f.cols, f.nuclei,
                             testing_support::default_config(), nullptr, nullptr, nullptr, &control,
                             &report),
                     CmmCancelled);
        EXPECT_EQ(looks.seen, stop_at);
        EXPECT_EQ(report.iterations, -7);
        for (auto l : out) ASSERT_EQ(l, 0xAB);
    }
    // The flag, set by another thread while the run works: here once the
    // first iteration is counted, the poll waiting for it, so that the look
    // that follows sees it.
    struct Setter {
        unsigned char flag = 0;
        std::uint32_t counted = 0;
        std::atomic<bool> asked{false};
        static bool poll(void *data) {
            auto &s = *static_cast<Setter *>(data);
            if (__atomic_load_n(&s.counted, __ATOMIC_RELAXED) >= 1 && !s.asked.exchange(true))
                while (__atomic_load_n(&s.flag, __ATOMIC_RELAXED) == 0) std::this_thread::yield();
            return false;
        }
    } setter;
    const CmmControl control{&setter.flag, &Setter::poll, &setter, &setter.counted, 4};
    std::thread other([&] {
        while (!setter.asked.load()) std::this_thread::yield();
        __atomic_store_n(&setter.flag, 1, __ATOMIC_RELAXED);
    });
    std::vector<std::uint8_t> out(f.im.size(), 0xAB);
    EXPECT_THROW(
        cmm_run(f.im.data(), out.data(), f.rows, f.cols, f.nuclei,
                testing_support::default_config(), nullptr, nullptr, nullptr, &control, nullptr),
        CmmCancelled);
    other.join();
    EXPECT_EQ(setter.counted, 1u);
    for (auto l : out) ASSERT_EQ(l, 0xAB);
}

// A team runs every task once, whatever the number of tasks and members,
// and hands on an exception of a task.
TEST(Threads, TeamRunsEveryTaskOnce) {
    for (unsigned members : {1u, 2u, 5u})
        for (std::size_t tasks :
             {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
            fastmm::Team team(members);
            std::vector<std::atomic<int>> runs(tasks);
            auto task = [&](std::size_t t, unsigned member) {
                EXPECT_LT(member, team.size());
                runs[t].fetch_add(1);
            };
            team.run(tasks, fastmm::Watch(), task);
            for (auto &n : runs) EXPECT_EQ(n.load(), 1);
        }
    fastmm::Team team(3);
    auto failing = [](std::size_t t, unsigned) {
        if (t == 7) throw std::runtime_error("task 7");
    };
    EXPECT_THROW(team.run(50, fastmm::Watch(), failing), std::runtime_error);
    // The team is still whole afterwards.
    std::atomic<int> count{0};
    auto counting = [&](std::size_t, unsigned) { count.fetch_add(1); };
    team.run(20, fastmm::Watch(), counting);
    EXPECT_EQ(count.load(), 20);
}

// Many short passes in a row, where members wake late or not at all before
// a pass ends: each pass's tasks run once each, all of them by the pass's
// own callable, and a pass ends only once the tasks taken have.
TEST(Threads, ShortPassesKeepToTheirOwnTasks) {
    fastmm::Team team(6);
    for (std::size_t pass = 0; pass < 3000; ++pass) {
        const std::size_t tasks = 2 + pass % 5;
        std::vector<std::atomic<std::size_t>> done(tasks);
        auto task = [&, pass](std::size_t t, unsigned) { done[t].fetch_add(pass + 1); };
        team.run(tasks, fastmm::Watch(), task);
        for (auto &d : done) ASSERT_EQ(d.load(), pass + 1) << "pass " << pass;
    }
}

// A team grows between passes onto the spare cores there are, up to its
// most, each new member taking tasks from the next pass on; it gives the
// cores back at its end, a failed pass included.
TEST(Threads, TeamGrowsOntoSpareCores) {
    fastmm::SpareCores spare(4);
    EXPECT_EQ(spare.take(3), 0u);
    {
        fastmm::Team team(1, &spare, 8);  // the pool's cap of 4 holds
        EXPECT_EQ(team.most(), 4u);
        EXPECT_TRUE(team.shared());
        std::vector<std::atomic<int>> runs(64);
        std::atomic<unsigned> highest{0};
        auto task = [&](std::size_t t, unsigned member) {
            EXPECT_LT(member, team.size());
            unsigned seen = highest.load();
            while (member > seen && !highest.compare_exchange_weak(seen, member)) {
            }
            runs[t].fetch_add(1);
        };
        team.run(runs.size(), fastmm::Watch(), task);
        EXPECT_EQ(team.size(), 1u);
        spare.give(5);
        team.run(runs.size(), fastmm::Watch(), task);
        EXPECT_EQ(team.size(), 4u);
        EXPECT_EQ(spare.available(), 2u);  // three taken, two left for others
        for (auto &n : runs) EXPECT_EQ(n.load(), 2);
        EXPECT_LE(highest.load(), 3u);
        auto failing = [](std::size_t t, unsigned) {
            if (t == 7) throw std::runtime_error("task 7");
        };
        EXPECT_THROW(team.run(50, fastmm::Watch(), failing), std::runtime_error);
    }
    EXPECT_EQ(spare.available(), 5u);
    // Without a pool a team of one never shares a pass out.
    EXPECT_FALSE(fastmm::Team(1).shared());
}

}  // namespace
