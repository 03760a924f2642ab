// pixel_medians.cpp - window medians of runs and of scattered pixels
// through selection networks.
//
// The network of a window of N values is Batcher's odd-even merge sort of
// N inputs padded with +infinity to a power of two, reduced at compile time
// to the operations that the middle output depends on: a comparator with a
// padding input does nothing, and every min or max that does not reach the
// middle output is dropped.  Values live in reused slots, and the inputs
// are loaded just before their first use.
#include "pixel_medians.hpp"

#include "cpu_clones.hpp"
#include "window_ops.hpp"

#include "quarn.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

namespace quarn {

namespace {

// ---------------------------------------------------------------------------
// Compile-time construction.

enum class StepKind : unsigned char { load, min, max };

// load: slot dst = input `input`; min, max: slot dst = min/max of slots a
// and b.
struct Step {
    StepKind kind = StepKind::load;
    unsigned char input = 0;
    unsigned short dst = 0, a = 0, b = 0;
};

constexpr int max_inputs = 49;
constexpr int max_wires = 64;
constexpr int max_comparators = 600;  // Batcher on 64 wires: 543
constexpr int max_ops = 2 * max_comparators;
constexpr int max_steps = max_ops + max_inputs;

struct Comparator {
    int lo = 0, hi = 0;
};

struct ComparatorList {
    Comparator c[max_comparators] = {};
    int count = 0;
};

// Merges the two sorted halves of wires lo, lo + r, lo + 2r, ... (n / r of
// them).
constexpr void odd_even_merge(ComparatorList &list, int lo, int n, int r)
{
    const int step = 2 * r;
    if (step < n) {
        odd_even_merge(list, lo, n, step);
        odd_even_merge(list, lo + r, n, step);
        for (int i = lo + r; i < lo + n - r; i += step)
            list.c[list.count++] = Comparator{i, i + r};
    } else {
        list.c[list.count++] = Comparator{lo, lo + r};
    }
}

constexpr void odd_even_merge_sort(ComparatorList &list, int lo, int n)
{
    if (n > 1) {
        const int m = n / 2;
        odd_even_merge_sort(list, lo, m);
        odd_even_merge_sort(list, lo + m, m);
        odd_even_merge(list, lo, n, 1);
    }
}

struct SelectionNetwork {
    Step steps[max_steps] = {};
    int step_count = 0;
    int slot_count = 0;
    int output_slot = 0;
};

// The network that selects the middle of n (odd) values.
constexpr SelectionNetwork make_selection_network(int n)
{
    int wires = 1;
    while (wires < n)
        wires *= 2;
    ComparatorList comparators;
    odd_even_merge_sort(comparators, 0, wires);

    // Values: inputs 0..n-1, then one per operation; `padding` is +infinity.
    constexpr int padding = -1;
    struct Op {
        bool is_max = false;
        int a = 0, b = 0;
    };
    Op ops[max_ops] = {};
    int nops = 0;
    int at[max_wires] = {};
    for (int w = 0; w < wires; ++w)
        at[w] = w < n ? w : padding;
    for (int k = 0; k < comparators.count; ++k) {
        const int lo = comparators.c[k].lo, hi = comparators.c[k].hi;
        const int a = at[lo], b = at[hi];
        if (b == padding)
            continue;  // min(a, inf) = a, max = inf
        if (a == padding) {
            at[lo] = b;
            at[hi] = padding;
            continue;
        }
        ops[nops] = Op{false, a, b};
        at[lo] = n + nops++;
        ops[nops] = Op{true, a, b};
        at[hi] = n + nops++;
    }
    const int output = at[n / 2];

    // Backward liveness, then the last operation that reads each value.
    bool live[max_inputs + max_ops] = {};
    live[output] = true;
    for (int k = nops - 1; k >= 0; --k)
        if (live[n + k])
            live[ops[k].a] = live[ops[k].b] = true;
    int last_use[max_inputs + max_ops] = {};
    for (int k = 0; k < nops; ++k)
        if (live[n + k])
            last_use[ops[k].a] = last_use[ops[k].b] = k;
    last_use[output] = nops;  // never released

    SelectionNetwork net;
    int slot_of[max_inputs + max_ops] = {};
    bool loaded[max_inputs] = {};
    int free_slots[max_inputs + max_ops] = {};
    int free_count = 0;
    auto take_slot = [&]() {
        return free_count > 0 ? free_slots[--free_count] : net.slot_count++;
    };
    for (int k = 0; k < nops; ++k) {
        if (!live[n + k])
            continue;
        const int operands[2] = {ops[k].a, ops[k].b};
        for (int v : operands) {
            if (v < n && !loaded[v]) {
                loaded[v] = true;
                slot_of[v] = take_slot();
                Step load;
                load.kind = StepKind::load;
                load.input = static_cast<unsigned char>(v);
                load.dst = static_cast<unsigned short>(slot_of[v]);
                net.steps[net.step_count++] = load;
            }
        }
        Step s;
        s.kind = ops[k].is_max ? StepKind::max : StepKind::min;
        s.a = static_cast<unsigned short>(slot_of[ops[k].a]);
        s.b = static_cast<unsigned short>(slot_of[ops[k].b]);
        // Operands read for the last time give their slots to the result
        // (each step reads both operands before it writes).
        for (int v : operands)
            if (last_use[v] == k)
                free_slots[free_count++] = slot_of[v];
        slot_of[n + k] = take_slot();
        s.dst = static_cast<unsigned short>(slot_of[n + k]);
        net.steps[net.step_count++] = s;
    }
    net.output_slot = slot_of[output];
    return net;
}

template <int Half>
struct NetworkOf {
    static constexpr int width = 2 * Half + 1;
    static constexpr int inputs = width * width;
    static constexpr SelectionNetwork net = make_selection_network(inputs);
};

// ---------------------------------------------------------------------------
// Evaluation on four pixels at once, in the compiler's generic vectors,
// which it lowers to whatever SIMD registers the target has.

constexpr int lanes = 4;
typedef double Lanes __attribute__((vector_size(lanes * sizeof(double))));
typedef long long LaneMask __attribute__((vector_size(lanes * sizeof(double))));

// Runs the network into median; load(k, x) sets x to input k of the four
// windows.  Lanes whose windows hold NaN are marked in nan_seen.
template <int Half, typename Load, std::size_t... I>
__attribute__((always_inline)) inline void evaluate(const Load &load, Lanes &median,
                                                    LaneMask &nan_seen, std::index_sequence<I...>)
{
    constexpr const SelectionNetwork &net = NetworkOf<Half>::net;
    Lanes slot[net.slot_count];
    auto step = [&](auto index) __attribute__((always_inline)) {
        constexpr Step s = net.steps[decltype(index)::value];
        if constexpr (s.kind == StepKind::load) {
            Lanes x;
            load(s.input, x);
            nan_seen |= x != x;
            slot[s.dst] = x;
        } else if constexpr (s.kind == StepKind::min) {
            const Lanes a = slot[s.a], b = slot[s.b];
            slot[s.dst] = b < a ? b : a;
        } else {
            const Lanes a = slot[s.a], b = slot[s.b];
            slot[s.dst] = a < b ? b : a;
        }
    };
    (step(std::integral_constant<std::size_t, I>{}), ...);
    median = slot[net.output_slot];
}

template <int Half>
constexpr auto all_steps = std::make_index_sequence<NetworkOf<Half>::net.step_count>{};

// Pixels (r, c0 .. c1-1) whose windows the frame does not clip, c1 - c0 >=
// lanes.
template <int Half>
QUARN_CPU_CLONES void medians_of_interior_run(const double *image, int32_t nrows,
                                                       int32_t ncols, int32_t r, int32_t c0,
                                                       int32_t c1, double *out)
{
    constexpr int width = NetworkOf<Half>::width;
    double window_buffer[window_buffer_size];
    for (int32_t c = c0;; c += lanes) {
        if (c > c1 - lanes)
            c = c1 - lanes;  // the last group overlaps the one before
        const double *origin = image + (std::ptrdiff_t{r} - Half) * ncols + (c - Half);
        auto load = [origin, ncols](int k, Lanes &x) __attribute__((always_inline)) {
            std::memcpy(&x, origin + std::ptrdiff_t{k / width} * ncols + k % width, sizeof x);
        };
        Lanes m;
        LaneMask nan_seen = {};
        evaluate<Half>(load, m, nan_seen, all_steps<Half>);
        std::memcpy(out + (c - c0), &m, sizeof m);
        for (int l = 0; l < lanes; ++l)
            if (nan_seen[l] != 0)
                out[c - c0 + l] = window_median(image, nrows, ncols, r, c + l, Half, window_buffer);
        if (c == c1 - lanes)
            break;
    }
}

// Up to `lanes` lists of values gathered input by input: windows[k][l] is
// input k of list l.  Stores the middle value of each list in medians, and
// whether a list held NaN in had_nan.
template <int Half>
QUARN_CPU_CLONES void medians_of_gathered(const double (*windows)[lanes], double *medians,
                                          bool *had_nan)
{
    auto load = [windows](int k, Lanes &x) __attribute__((always_inline)) {
        std::memcpy(&x, windows[k], sizeof x);
    };
    Lanes m;
    LaneMask nan_seen = {};
    evaluate<Half>(load, m, nan_seen, all_steps<Half>);
    std::memcpy(medians, &m, sizeof m);
    for (int l = 0; l < lanes; ++l)
        had_nan[l] = nan_seen[l] != 0;
}

// Medians of lists of at most (2 Half + 1)^2 values, in the order
// find_median would get them, reduced `lanes` at a time through the
// network of Half.  A shorter list of k values is padded with -infinity
// and +infinity: with as many of each, the middle of the padded list is
// the middle of the k values (odd k); with one more +infinity it is the
// lower, with one more -infinity the upper of the two middle values (even
// k, two lanes), whose mean is the median of sorted data.  Lists holding
// NaN go to find_median (windows: to window_median) instead.
template <int Half>
class PaddedBatch {
public:
    static constexpr int width = NetworkOf<Half>::width;
    static constexpr int inputs = NetworkOf<Half>::inputs;

    PaddedBatch() = default;
    PaddedBatch(const PaddedBatch &) = delete;
    PaddedBatch &operator=(const PaddedBatch &) = delete;
    ~PaddedBatch() { flush(); }

    // *out receives the median of values[0 .. count-1] (1 <= count <=
    // inputs) at the latest when the batch is flushed or destroyed.
    // values may be reordered.
    void add(double *values, int32_t count, double *out)
    {
        for (int32_t i = 0; i < count; ++i)
            if (std::isnan(values[i])) {
                *out = find_median(values, count);
                return;
            }
        const bool even = count % 2 == 0;
        make_room(even ? 2 : 1);
        const int32_t padding = inputs - count;
        const int32_t below = even ? (padding - 1) / 2 : padding / 2;
        fill_lane(used_, values, count, below);
        if (even)
            fill_lane(used_ + 1, values, count, below + 1);
        pending_[pending_count_++] = Pending{out, used_, even, nullptr};
        used_ += even ? 2 : 1;
    }

    // The window of half-width Half around (r, c), clipped to the frame,
    // gathered row by row as window_median gathers it.
    void add_window(const double *image, int32_t nrows, int32_t ncols, int32_t r, int32_t c,
                    double *out)
    {
        const Window w = clipped_window(nrows, ncols, r, c, Half);
        if (w.row_last - w.row_first + 1 == width && w.col_last - w.col_first + 1 == width) {
            // Whole windows go straight into their lane; NaN shows in the
            // evaluation.
            make_room(1);
            const double *origin = image + w.row_first * ncols + w.col_first;
            for (int k = 0; k < inputs; ++k)
                windows_[k][used_] = origin[std::ptrdiff_t{k / width} * ncols + k % width];
            pending_[pending_count_++] = Pending{out, used_, false, image, nrows, ncols, r, c};
            ++used_;
            return;
        }
        double values[inputs];
        int32_t count = 0;
        for (std::ptrdiff_t row = w.row_first; row <= w.row_last; ++row)
            for (std::ptrdiff_t col = w.col_first; col <= w.col_last; ++col)
                values[count++] = image[row * ncols + col];
        add(values, count, out);
    }

    void flush()
    {
        if (used_ == 0)
            return;
        for (int l = used_; l < lanes; ++l)
            for (int k = 0; k < inputs; ++k)
                windows_[k][l] = windows_[k][0];
        double medians[lanes];
        bool had_nan[lanes];
        medians_of_gathered<Half>(windows_, medians, had_nan);
        double window_buffer[window_buffer_size];
        for (int i = 0; i < pending_count_; ++i) {
            const Pending &p = pending_[i];
            if (p.image != nullptr && had_nan[p.lane])
                *p.out = window_median(p.image, p.nrows, p.ncols, p.r, p.c, Half, window_buffer);
            else
                *p.out = p.even ? (medians[p.lane] + medians[p.lane + 1]) / 2.0 : medians[p.lane];
        }
        used_ = 0;
        pending_count_ = 0;
    }

private:
    // A result and its lanes; image is set for whole windows, whose NaN
    // case window_median decides.
    struct Pending {
        double *out;
        int lane;
        bool even;
        const double *image;
        int32_t nrows = 0, ncols = 0, r = 0, c = 0;
    };

    void make_room(int lanes_needed)
    {
        if (used_ + lanes_needed > lanes)
            flush();
    }

    void fill_lane(int lane, const double *values, int32_t count, int32_t below)
    {
        const double inf = std::numeric_limits<double>::infinity();
        int k = 0;
        for (int32_t i = 0; i < below; ++i)
            windows_[k++][lane] = -inf;
        for (int32_t i = 0; i < count; ++i)
            windows_[k++][lane] = values[i];
        while (k < inputs)
            windows_[k++][lane] = inf;
    }

    double windows_[inputs][lanes];
    Pending pending_[lanes];
    int used_ = 0;
    int pending_count_ = 0;
};

template <int Half>
void run_medians(const double *image, int32_t nrows, int32_t ncols, int32_t r, int32_t c0,
                 int32_t c1, double *out)
{
    const bool interior_row = r >= Half && r < nrows - Half;
    const int32_t first = interior_row ? (c0 > Half ? c0 : Half) : c1;
    const int32_t end = interior_row ? (c1 < ncols - Half ? c1 : ncols - Half) : c1;
    PaddedBatch<Half> batch;
    if (end - first >= lanes)
        medians_of_interior_run<Half>(image, nrows, ncols, r, first, end, out + (first - c0));
    else
        for (int32_t c = first; c < end; ++c)
            batch.add_window(image, nrows, ncols, r, c, out + (c - c0));
    for (int32_t c = c0; c < c1; ++c)
        if (c < first || c >= end)
            batch.add_window(image, nrows, ncols, r, c, out + (c - c0));
}

template <int Half>
void pixel_medians(const double *image, int32_t nrows, int32_t ncols, const int32_t *rows,
                   const int32_t *cols, int32_t count, double *out)
{
    PaddedBatch<Half> batch;
    for (int32_t i = 0; i < count; ++i)
        batch.add_window(image, nrows, ncols, rows[i], cols[i], out + i);
}

}  // namespace

double median_of_values(double *values, int32_t count)
{
    double median = 0.0;
    if (count <= NetworkOf<1>::inputs)
        PaddedBatch<1>().add(values, count, &median);
    else if (count <= NetworkOf<2>::inputs)
        PaddedBatch<2>().add(values, count, &median);
    else
        PaddedBatch<3>().add(values, count, &median);
    return median;
}

void window_medians_of_run(const double *image, int32_t nrows, int32_t ncols, int half,
                           int32_t r, int32_t c0, int32_t c1, double *out)
{
    switch (half) {
    case 1: run_medians<1>(image, nrows, ncols, r, c0, c1, out); break;
    case 2: run_medians<2>(image, nrows, ncols, r, c0, c1, out); break;
    case 3: run_medians<3>(image, nrows, ncols, r, c0, c1, out); break;
    default: break;  // no other half-width is supported
    }
}

void window_medians_of_pixels(const double *image, int32_t nrows, int32_t ncols, int half,
                              const int32_t *rows, const int32_t *cols, int32_t count,
                              double *out)
{
    switch (half) {
    case 1: pixel_medians<1>(image, nrows, ncols, rows, cols, count, out); break;
    case 2: pixel_medians<2>(image, nrows, ncols, rows, cols, count, out); break;
    case 3: pixel_medians<3>(image, nrows, ncols, rows, cols, count, out); break;
    default: break;  // no other half-width is supported
    }
}

}  // namespace quarn
