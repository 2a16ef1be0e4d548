// The flood of seeds over a mask (see flood.hpp).
#include "flood.hpp"

#include <utility>
#include <vector>

namespace flood {

namespace {

struct Waiting {
    double elevation;
    std::uint64_t queued;  // 0 for the seeds, then 1, 2, ... as pixels are queued
    std::size_t at;        // place in the bordered grid
};

bool before(const Waiting &a, const Waiting &b) {
    if (a.elevation != b.elevation) return a.elevation < b.elevation;
    return a.queued < b.queued;
}

// A binary heap whose sifts move an item only past a strictly later one, so
// that equals keep the places the sequence of pushes and pops gives them:
// the seeds' ties depend on exactly that.
class Queue {
public:
    explicit Queue(std::size_t reserve) { items_.reserve(reserve); }
    bool empty() const { return items_.empty(); }

    void push(const Waiting &w) {
        std::size_t child = items_.size();
        items_.push_back(w);
        while (child > 0) {
            const std::size_t parent = (child - 1) / 2;
            if (!before(items_[child], items_[parent])) break;
            std::swap(items_[child], items_[parent]);
            child = parent;
        }
    }

    Waiting pop() {
        const Waiting top = items_.front();
        std::swap(items_.front(), items_.back());
        items_.pop_back();
        const std::size_t n = items_.size();
        std::size_t i = 0;
        for (;;) {
            const std::size_t left = 2 * i + 1, right = left + 1;
            if (left >= n) break;
            std::size_t least = i;
            if (before(items_[left], items_[i])) least = left;
            if (right < n && before(items_[right], items_[least])) least = right;
            if (least == i) break;
            std::swap(items_[i], items_[least]);
            i = least;
        }
        return top;
    }

private:
    std::vector<Waiting> items_;
};

}  // namespace

void grow(const double *elevation, const std::uint8_t *mask, std::int32_t *labels, std::size_t rows,
          std::size_t cols, Neighbours neighbours) {
    if (rows == 0 || cols == 0) return;
    // A border of pixels outside the mask all round, so that no step leaves
    // the grid.
    const std::size_t width = cols + 2, size = (rows + 2) * width;
    std::vector<std::uint8_t> open(size, 0);
    std::vector<std::int32_t> owner(size, 0);
    std::vector<double> height(size, 0.0);
    std::vector<std::size_t> seeds;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t in = r * cols + c, at = (r + 1) * width + c + 1;
            open[at] = mask[in] != 0;
            height[at] = elevation[in];
            owner[at] = open[at] ? labels[in] : 0;
            if (owner[at] != 0) seeds.push_back(at);
        }
    }
    // Side neighbours first, then corners, each in row-major order.
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width);
    const std::ptrdiff_t steps[8] = {-w, -1, 1, w, -w - 1, -w + 1, w - 1, w + 1};
    const int count = neighbours == Neighbours::four ? 4 : 8;

    Queue queue(seeds.size() + cols);
    for (std::size_t at : seeds) queue.push({height[at], 0, at});
    std::uint64_t queued = 0;
    while (!queue.empty()) {
        const Waiting here = queue.pop();
        for (int k = 0; k < count; ++k) {
            const std::size_t next =
                static_cast<std::size_t>(static_cast<std::ptrdiff_t>(here.at) + steps[k]);
            if (!open[next] || owner[next] != 0) continue;
            owner[next] = owner[here.at];
            // Water stands at least as high as where it came from.
            const double level = height[next] < here.elevation ? here.elevation : height[next];
            queue.push({level, ++queued, next});
        }
    }
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            labels[r * cols + c] = owner[(r + 1) * width + c + 1];
}

}  // namespace flood
