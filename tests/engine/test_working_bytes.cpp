// The working memory `cmm` states it needs, against what it allocates.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "fastmm.hpp"
#include "fastmm_stages.hpp"
#include "fmath.hpp"
#include "support.hpp"

// A sanitizer's allocator keeps its own books, which glibc cannot report.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#endif

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33)) && \
    !defined(UNDER_SANITIZER)
#include <malloc.h>
#define HAVE_MALLINFO2 1
#endif

namespace {

#ifdef HAVE_MALLINFO2
// Bytes the allocator has handed out and not taken back, over all arenas:
// small blocks from the heap and large ones mapped on their own.
std::size_t bytes_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Peak {
    std::size_t before = 0, most = 0;
    static void callback(int, double *, int, int, int, void *user) {
        auto *self = static_cast<Peak *>(user);
        const std::size_t now = bytes_in_use() - self->before;
        if (now > self->most) self->most = now;
    }
};
#endif

TEST(WorkingBytes, MatchesWhatARunAllocates) {
#ifndef HAVE_MALLINFO2
    GTEST_SKIP() << "needs glibc's allocator statistics";
#else
    {
        // Under valgrind, or another allocator preloaded, glibc keeps no
        // statistics and they read as zero.
        const std::size_t before = bytes_in_use();
        std::vector<char> probe(1 << 20, 1);
        if (bytes_in_use() - before < probe.size())
            GTEST_SKIP() << "the allocator keeps no statistics here";
    }
    for (const auto [rows, cols] : {std::pair{97u, 131u}, std::pair{300u, 400u}}) {
        const testing_support::Frame f = testing_support::cell_frame(rows, cols);
        std::vector<std::uint8_t> out(f.im.size());
        CmmConfig config = testing_support::default_config();
        config.max_iterations = 3;
        Peak peak;
        peak.before = bytes_in_use();
        // The callback sees every working array, since all are held for the whole call.
        cmm(f.im.data(), out.data(), rows, cols, f.nuclei, config, &Peak::callback, &peak);
        const std::size_t stated = cmm_working_bytes(rows, cols);
        // The blocks' records of a small frame are small blocks, which the
        // allocator may hand out of its per-thread cache: its statistics
        // count those as in use already.
        const std::size_t blocks =
            (rows + fastmm::default_block_rows(cols) - 1) / fastmm::default_block_rows(cols);
        const auto cached = [](std::size_t bytes) { return bytes <= 1032 ? bytes : 0; };
        const std::size_t small = cached(blocks * sizeof(fastmm::Sums)) +
                                  cached(blocks * fastmm::block_values * sizeof(double));
        EXPECT_GE(peak.most,
                  stated - std::numeric_limits<signed char>::max() * sizeof(double) - small)
            << rows << "x" << cols;
        // Chunk headers and the page rounding of mapped blocks, a few per array.
        EXPECT_LE(peak.most, stated + 64 * 1024) << rows << "x" << cols;
    }
#endif
}

TEST(WorkingBytes, GrowsWithThePixelsAndSaturates) {
    const std::size_t per_pixel = 9 * sizeof(double);
    // Rows of 1024 make blocks of 16 rows: 1000 more rows, 62.5 more blocks.
    ASSERT_EQ(fastmm::default_block_rows(1024), 16u);
    const std::size_t per_block = sizeof(fastmm::Sums) + fastmm::block_values * sizeof(double);
    EXPECT_EQ(cmm_working_bytes(2000, 1024) - cmm_working_bytes(1000, 1024),
              1000u * 1024u * per_pixel + (125 - 63) * per_block);
    // Each thread beyond the first has its own row buffers.
    EXPECT_EQ(cmm_working_bytes(1000, 1024, 4) - cmm_working_bytes(1000, 1024),
              3 * fastmm::row_scratch_doubles(1024) * sizeof(double));
    EXPECT_EQ(cmm_working_bytes(10, 1024, 4), cmm_working_bytes(10, 1024));  // one block
    EXPECT_GT(cmm_working_bytes(1, 1), per_pixel);
    EXPECT_EQ(cmm_working_bytes(0, 50), cmm_working_bytes(50, 0));
    constexpr std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(cmm_working_bytes(big, big), std::numeric_limits<std::size_t>::max());
}

}  // namespace
