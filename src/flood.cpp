// The flood of seeds over a mask (see flood.hpp).
#include "flood.hpp"

#include <cstring>
#include <limits>
#include <vector>

namespace flood {

namespace {

// A level as an unsigned integer of the same order: the sign bit set for
// the positive numbers, all bits flipped for the negative ones. -0 is taken
// as +0, which it equals.
std::uint64_t ordered(double level) {
    if (level == 0.0) level = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &level, sizeof bits);
    return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// A pixel waiting: its level, when it was queued (0 for the seeds, then 1,
// 2, ...) and its place in the bordered grid. `Index` holds both counts.
template <class Index>
struct Waiting {
    std::uint64_t level;
    Index queued;
    Index at;
};

template <class Index>
bool before(const Waiting<Index> &a, const Waiting<Index> &b) {
#if defined(__SIZEOF_INT128__)
    // One comparison of both keys at once, which compiles without branches:
    // the heap's comparisons are as unpredictable as the grey levels.
    using Key = unsigned __int128;
    return ((Key(a.level) << 64) | a.queued) < ((Key(b.level) << 64) | b.queued);
#else
    return a.level < b.level || (a.level == b.level && a.queued < b.queued);
#endif
}

// A binary heap whose sifts move an item only past a strictly later one, so
// that equals keep the places the sequence of pushes and pops gives them:
// the seeds' ties depend on exactly that. (The sifts move a hole rather
// than swap, which leaves every item where swapping would.)
template <class Index>
class Queue {
public:
    explicit Queue(std::size_t reserve) { items_.reserve(reserve); }
    bool empty() const { return items_.empty(); }

    void push(const Waiting<Index> &w) {
        std::size_t child = items_.size();
        items_.push_back(w);
        Waiting<Index> *items = items_.data();
        while (child > 0) {
            const std::size_t parent = (child - 1) / 2;
            if (!before(w, items[parent])) break;
            items[child] = items[parent];
            child = parent;
        }
        items[child] = w;
    }

    Waiting<Index> pop() {
        Waiting<Index> *items = items_.data();
        const Waiting<Index> top = items[0], last = items_.back();
        items_.pop_back();
        const std::size_t n = items_.size();
        std::size_t i = 0;
        for (;;) {
            const std::size_t left = 2 * i + 1;
            if (left >= n) break;
            // The earlier child (the left one of equals), then whether it
            // goes before the item sifted down: the same choice as taking
            // the least of the three with the item first, then the left.
            std::size_t child = left;
            if (left + 1 < n && before(items[left + 1], items[left])) child = left + 1;
            if (!before(items[child], last)) break;
            items[i] = items[child];
            i = child;
        }
        if (n) items[i] = last;
        return top;
    }

private:
    std::vector<Waiting<Index>> items_;
};

template <class Index>
void run(const std::vector<std::uint64_t> &height, const std::vector<std::uint8_t> &open,
         std::vector<std::int32_t> &owner, const std::vector<std::size_t> &seeds, std::size_t width,
         int count) {
    // Side neighbours first, then corners, each in row-major order.
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width);
    const std::ptrdiff_t steps[8] = {-w, -1, 1, w, -w - 1, -w + 1, w - 1, w + 1};
    Queue<Index> queue(seeds.size() + width);
    for (std::size_t at : seeds) queue.push({height[at], 0, static_cast<Index>(at)});
    Index queued = 0;
    while (!queue.empty()) {
        const Waiting<Index> here = queue.pop();
        const std::int32_t label = owner[here.at];
        for (int k = 0; k < count; ++k) {
            const std::size_t next =
                static_cast<std::size_t>(static_cast<std::ptrdiff_t>(here.at) + steps[k]);
            if (!open[next] || owner[next] != 0) continue;
            owner[next] = label;
            // Water stands at least as high as where it came from.
            const std::uint64_t level = height[next] < here.level ? here.level : height[next];
            queue.push({level, ++queued, static_cast<Index>(next)});
        }
    }
}

}  // namespace

void grow(const double *elevation, const std::uint8_t *mask, std::int32_t *labels, std::size_t rows,
          std::size_t cols, Neighbours neighbours) {
    if (rows == 0 || cols == 0) return;
    // A border of pixels outside the mask all round, so that no step leaves
    // the grid.
    const std::size_t width = cols + 2, size = (rows + 2) * width;
    std::vector<std::uint8_t> open(size, 0);
    std::vector<std::int32_t> owner(size, 0);
    std::vector<std::uint64_t> height(size, 0);
    std::vector<std::size_t> seeds;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t in = r * cols + c, at = (r + 1) * width + c + 1;
            open[at] = mask[in] != 0;
            if (!open[at]) continue;
            height[at] = ordered(elevation[in]);
            owner[at] = labels[in];
            if (owner[at] != 0) seeds.push_back(at);
        }
    }
    const int count = neighbours == Neighbours::four ? 4 : 8;
    // Every pixel is queued once at most, so the grid's size bounds both
    // counts; 32 bits halve the queue's memory traffic.
    if (size < std::numeric_limits<std::uint32_t>::max())
        run<std::uint32_t>(height, open, owner, seeds, width, count);
    else
        run<std::size_t>(height, open, owner, seeds, width, count);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            labels[r * cols + c] = owner[(r + 1) * width + c + 1];
}

}  // namespace flood
