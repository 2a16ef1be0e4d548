// Connected regions of a mask (see regions.hpp).
//
// The mask is read as runs: the stretches of a row inside it. One pass over
// the rows gives each run the provisional number of the runs of the row
// above that it touches, joined in a forest kept pointing at the smallest,
// or a new one; the runs are then written out renumbered. A region's
// smallest provisional number is the one made at its first run, so counting
// the roots in order numbers the regions in the order of their first pixels.
#include "regions.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace regions {

namespace {

struct Run {
    std::uint32_t start, stop;  // columns [start, stop)
    std::uint32_t number;       // provisional
};

class Forest {
public:
    Forest() : parent_(1, 0) {}
    std::uint32_t add() {
        const auto n = static_cast<std::uint32_t>(parent_.size());
        parent_.push_back(n);
        return n;
    }
    std::uint32_t root(std::uint32_t a) {
        while (parent_[a] != a) {
            parent_[a] = parent_[parent_[a]];
            a = parent_[a];
        }
        return a;
    }
    std::uint32_t join(std::uint32_t a, std::uint32_t b) {
        a = root(a);
        b = root(b);
        if (a < b) {
            parent_[b] = a;
            return a;
        }
        parent_[a] = b;
        return b;
    }
    std::size_t size() const { return parent_.size(); }

private:
    std::vector<std::uint32_t> parent_;
};

// The runs of the pixels where `mask` equals `inside`, row by row (`first`
// holds where each row's runs begin, and one more), numbered provisionally.
void runs_of(const std::uint8_t *mask, bool inside, std::size_t rows, std::size_t cols, bool eight,
             std::vector<Run> &runs, std::vector<std::size_t> &first, Forest &forest) {
    // Touching runs of two rows overlap by a column, or meet at a corner.
    const std::uint32_t corner = eight ? 1 : 0;
    first.assign(1, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t *m = mask + r * cols;
        std::size_t above = r ? first[r - 1] : 0;
        const std::size_t above_end = r ? first[r] : 0;
        std::size_t c = 0;
        while (c < cols) {
            while (c < cols && (m[c] != 0) != inside) ++c;
            if (c == cols) break;
            const auto start = static_cast<std::uint32_t>(c);
            while (c < cols && (m[c] != 0) == inside) ++c;
            const auto stop = static_cast<std::uint32_t>(c);
            // The runs above that end before this one's reach are behind
            // every later run of this row too.
            while (above < above_end && runs[above].stop + corner <= start) ++above;
            std::uint32_t number = 0;
            for (std::size_t k = above; k < above_end && runs[k].start < stop + corner; ++k)
                number = number ? forest.join(number, runs[k].number) : forest.root(runs[k].number);
            if (!number) number = forest.add();
            runs.push_back({start, stop, number});
        }
        first.push_back(runs.size());
    }
}

}  // namespace

std::int32_t label(const std::uint8_t *mask, std::int32_t *labels, std::size_t rows,
                   std::size_t cols, Neighbours neighbours) {
    std::vector<Run> runs;
    std::vector<std::size_t> first;
    Forest forest;
    runs_of(mask, true, rows, cols, neighbours == Neighbours::eight, runs, first, forest);
    std::vector<std::int32_t> final_number(forest.size(), 0);
    std::int32_t count = 0;
    for (std::size_t n = 1; n < forest.size(); ++n) {
        const std::uint32_t top = forest.root(static_cast<std::uint32_t>(n));
        final_number[n] = top == n ? ++count : final_number[top];
    }
    if (rows * cols != 0) std::memset(labels, 0, rows * cols * sizeof(std::int32_t));
    for (std::size_t r = 0; r < rows; ++r) {
        std::int32_t *row = labels + r * cols;
        for (std::size_t k = first[r]; k < first[r + 1]; ++k) {
            const std::int32_t number = final_number[runs[k].number];
            for (std::uint32_t c = runs[k].start; c < runs[k].stop; ++c) row[c] = number;
        }
    }
    return count;
}

void fill_holes(const std::uint8_t *mask, std::uint8_t *filled, std::size_t rows,
                std::size_t cols) {
    if (rows == 0 || cols == 0) return;
    // The regions of the outside, side-connected; those with a run on the
    // frame's edge are cleared, the rest (holes) filled.
    std::vector<Run> runs;
    std::vector<std::size_t> first;
    Forest forest;
    runs_of(mask, false, rows, cols, false, runs, first, forest);
    std::vector<std::uint8_t> open(forest.size(), 0);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t k = first[r]; k < first[r + 1]; ++k) {
            const Run &run = runs[k];
            if (r == 0 || r + 1 == rows || run.start == 0 || run.stop == cols)
                open[forest.root(run.number)] = 1;
        }
    }
    std::memset(filled, 1, rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint8_t *row = filled + r * cols;
        for (std::size_t k = first[r]; k < first[r + 1]; ++k) {
            const Run &run = runs[k];
            if (open[forest.root(run.number)])
                std::memset(row + run.start, 0, run.stop - run.start);
        }
    }
}

void boxes(const std::int32_t *labels, std::size_t rows, std::size_t cols, std::int64_t *boxes,
           std::size_t n) {
    for (std::size_t k = 0; k < 4 * n; ++k) boxes[k] = -1;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int32_t *row = labels + r * cols;
        std::size_t c = 0;
        while (c < cols) {
            const std::int32_t number = row[c];
            const std::size_t start = c;
            while (c < cols && row[c] == number) ++c;
            if (number < 1 || static_cast<std::size_t>(number) > n) continue;
            std::int64_t *box = boxes + 4 * (static_cast<std::size_t>(number) - 1);
            const auto r0 = static_cast<std::int64_t>(r);
            if (box[0] < 0) {
                box[0] = r0;
                box[2] = static_cast<std::int64_t>(start);
                box[3] = static_cast<std::int64_t>(c);
            }
            box[1] = r0 + 1;
            box[2] = std::min(box[2], static_cast<std::int64_t>(start));
            box[3] = std::max(box[3], static_cast<std::int64_t>(c));
        }
    }
}

bool renumber(const std::int32_t *numbers, std::size_t size, const std::int32_t *table,
              std::size_t entries, std::int32_t *out) {
    for (std::size_t i = 0; i < size; ++i)
        if (numbers[i] < 0 || static_cast<std::size_t>(numbers[i]) >= entries) return false;
    for (std::size_t i = 0; i < size; ++i) out[i] = table[numbers[i]];
    return true;
}

}  // namespace regions
