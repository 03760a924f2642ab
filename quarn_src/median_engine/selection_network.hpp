// selection_network.hpp - networks of min and max operations that select
// the window medians of a tile of adjacent output pixels, built at compile
// time, and their evaluation on `lanes` tiles at once.
//
// A tile is TileRows output pixels down a column of the tile's input block
// (TileRows + 2 Half rows of 2 Half + 1 columns); output row y is the
// middle value of the (2 Half + 1)^2 inputs of rows y .. y + 2 Half.  The
// network is built as follows:
//  - the sorted list of a rectangle of the input block is the Batcher
//    odd-even merge of the sorted lists of its halves (rows first, then
//    columns), each rectangle built once;
//  - tiles are split recursively into halves of output rows; the rows that
//    all windows of a half share are merged once and extended by the rows
//    that only that half adds;
//  - the last step of every output selects the middle rank from two sorted
//    lists directly: the k-th smallest (counting from 0) of A and B is the
//    minimum over i + j = k + 1 of max(A[i-1], B[j-1]), where an empty
//    prefix contributes nothing;
//  - every operation that no output depends on is dropped, which prunes the
//    merges to the ranks that can reach a middle value;
//  - the remaining steps are ordered so that independent ones interleave
//    (schedule_wires).
// A network for one window (TileRows 1) may have a second output (Ranks 2):
// the value of the rank just below the middle, so that padded lists of an
// even count get both of their middle values from one lane.
// Min and max commute with every monotone map, so a network that selects
// correctly on 0/1 inputs does so on all NaN-free inputs (infinities
// allowed), up to the sign of a zero: min and max take -0.0 and 0.0 as
// equal.  Which pixel of the frame an input is, is up to the caller: the
// block may as well be a transposed piece of a row, so that a tile runs
// along the row.
#ifndef QUARN_SELECTION_NETWORK_HPP
#define QUARN_SELECTION_NETWORK_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quarn {
namespace selection_network {

// ---------------------------------------------------------------------------
// Compile-time construction of the selection network.

using WireId = std::uint16_t;

enum class WireOp : std::uint8_t { input, infinity, min, max };

// A value of the network: an input pixel (row, col of the tile's input
// block), +infinity (padding of the merges), or the min or max of two wires.
struct Wire {
    WireOp op = WireOp::infinity;
    std::uint8_t row = 0, col = 0;
    WireId a = 0, b = 0;
};

// Whether a wire is the min or max of two others.
constexpr bool combines(const Wire &w) { return w.op == WireOp::min || w.op == WireOp::max; }

constexpr int max_list = 64;

struct SortedList {
    int size = 0;
    WireId wire[max_list] = {};
};

// One instruction of the evaluated network.  Values live in slots; load
// reads input pixel (row, col) into slot dst, min and max combine slots a
// and b into dst, store writes slot a to output row `row`.
enum class StepOp : std::uint8_t { load, min, max, store };

struct Step {
    StepOp op = StepOp::load;
    std::uint8_t row = 0, col = 0;
    std::uint16_t dst = 0, a = 0, b = 0;
};

template <int Half, int TileRows, int Ranks = 1>
class NetworkBuilder {
    static_assert(Ranks == 1 || (Ranks == 2 && TileRows == 1),
                  "only a one-window network has the second output");

public:
    static constexpr int width = 2 * Half + 1;
    static constexpr int rank = width * width / 2;
    static constexpr int max_wires = 4096;
    static constexpr int max_rects = 512;

    constexpr NetworkBuilder()
    {
        wires_[0] = Wire{};  // wire 0 is +infinity
        nwires_ = 1;
        build_tile(0, TileRows, SortedList{}, false, 0, 0);
    }

    constexpr int wire_count() const { return nwires_; }
    constexpr const Wire &wire(int i) const { return wires_[i]; }
    // Output row (Ranks 1), or output 0 (rank) and 1 (rank - 1) of Ranks 2.
    constexpr WireId output(int index) const { return outputs_[index]; }

private:
    static constexpr WireId infinity = 0;

    constexpr WireId add(const Wire &w)
    {
        if (nwires_ >= max_wires)
            throw "network too large";
        wires_[nwires_] = w;
        return static_cast<WireId>(nwires_++);
    }

    constexpr WireId combine(WireOp op, WireId a, WireId b)
    {
        if (a == b)
            return a;
        if (a == infinity)
            return op == WireOp::min ? b : a;
        if (b == infinity)
            return op == WireOp::min ? a : b;
        Wire w;
        w.op = op;
        w.a = a;
        w.b = b;
        return add(w);
    }

    constexpr void compare_exchange(WireId &lo, WireId &hi)
    {
        const WireId a = lo, b = hi;
        lo = combine(WireOp::min, a, b);
        hi = combine(WireOp::max, a, b);
    }

    // Batcher's odd-even merge of v[lo], v[lo + r], ... (n / r elements, two
    // sorted halves).
    constexpr void odd_even_merge(WireId *v, int lo, int n, int r)
    {
        const int step = 2 * r;
        if (step < n) {
            odd_even_merge(v, lo, n, step);
            odd_even_merge(v, lo + r, n, step);
            for (int i = lo + r; i < lo + n - r; i += step)
                compare_exchange(v[i], v[i + r]);
        } else {
            compare_exchange(v[lo], v[lo + r]);
        }
    }

    // Both lists padded with +infinity to a common power of two.
    constexpr SortedList merge(const SortedList &a, const SortedList &b)
    {
        if (a.size == 0)
            return b;
        if (b.size == 0)
            return a;
        int m = 1;
        while (m < a.size || m < b.size)
            m *= 2;
        WireId v[2 * max_list] = {};
        for (int i = 0; i < m; ++i) {
            v[i] = i < a.size ? a.wire[i] : infinity;
            v[m + i] = i < b.size ? b.wire[i] : infinity;
        }
        odd_even_merge(v, 0, 2 * m, 1);
        SortedList out;
        out.size = a.size + b.size;
        for (int i = 0; i < out.size; ++i)
            out.wire[i] = v[i];
        return out;
    }

    // Sorted list of input rows r0..r1-1, columns c0..c1-1.
    constexpr SortedList rectangle(int r0, int r1, int c0, int c1)
    {
        if (r0 >= r1 || c0 >= c1)
            return SortedList{};
        for (int i = 0; i < nrects_; ++i)
            if (rects_[i].r0 == r0 && rects_[i].r1 == r1 && rects_[i].c0 == c0 &&
                rects_[i].c1 == c1)
                return rects_[i].list;
        SortedList list;
        if (r1 - r0 > 1) {
            const int mid = (r0 + r1) / 2;
            list = merge(rectangle(r0, mid, c0, c1), rectangle(mid, r1, c0, c1));
        } else if (c1 - c0 > 1) {
            const int mid = (c0 + c1) / 2;
            list = merge(rectangle(r0, r1, c0, mid), rectangle(r0, r1, mid, c1));
        } else {
            Wire w;
            w.op = WireOp::input;
            w.row = static_cast<std::uint8_t>(r0);
            w.col = static_cast<std::uint8_t>(c0);
            list.size = 1;
            list.wire[0] = add(w);
        }
        if (nrects_ >= max_rects)
            throw "too many rectangles";
        rects_[nrects_++] = Rect{r0, r1, c0, c1, list};
        return list;
    }

    // The element of rank k of the union of two sorted lists.
    constexpr WireId select(const SortedList &a, const SortedList &b, int k)
    {
        WireId result = infinity;
        for (int i = 0; i <= k + 1; ++i) {
            const int j = k + 1 - i;
            if (i > a.size || j > b.size)
                continue;
            const WireId term = i == 0   ? b.wire[j - 1]
                                : j == 0 ? a.wire[i - 1]
                                         : combine(WireOp::max, a.wire[i - 1], b.wire[j - 1]);
            result = combine(WireOp::min, result, term);
        }
        return result;
    }

    // Output rows y0..y1-1 of the tile.  `have` is the sorted list of input
    // rows have_r0..have_r1-1 (all columns), shared by every window of the
    // parent; has_rows is false when the parent's windows share nothing.
    constexpr void build_tile(int y0, int y1, const SortedList &have, bool has_rows,
                              int have_r0, int have_r1)
    {
        // Input rows that every window of output rows y0..y1-1 holds.
        const int r0 = y1 - 1, r1 = y0 + width;
        if (r0 >= r1) {
            const int mid = (y0 + y1) / 2;
            build_tile(y0, mid, have, false, 0, 0);
            build_tile(mid, y1, have, false, 0, 0);
            return;
        }
        // The rows that these windows share beyond the parent's.
        const SortedList extra =
            has_rows ? merge(rectangle(r0, have_r0, 0, width), rectangle(have_r1, r1, 0, width))
                     : rectangle(r0, r1, 0, width);
        if (y1 - y0 == 1) {
            outputs_[y0] = has_rows ? select(have, extra, rank) : extra.wire[rank];
            if (Ranks == 2)
                outputs_[1] = extra.wire[rank - 1];  // TileRows 1: extra is the whole window
            return;
        }
        const SortedList common = has_rows ? merge(have, extra) : extra;
        const int mid = (y0 + y1) / 2;
        build_tile(y0, mid, common, true, r0, r1);
        build_tile(mid, y1, common, true, r0, r1);
    }

    struct Rect {
        int r0 = 0, r1 = 0, c0 = 0, c1 = 0;
        SortedList list;
    };

    Wire wires_[max_wires] = {};
    int nwires_ = 0;
    Rect rects_[max_rects] = {};
    int nrects_ = 0;
    WireId outputs_[TileRows * Ranks] = {};
};

// The network as a straight sequence of steps: the operations that reach an
// output, in dependency order, with values assigned to reused slots.
template <int Half, int TileRows, int Ranks = 1>
struct Network {
    static constexpr int max_steps = 4096;
    Step steps[max_steps] = {};
    int step_count = 0;
    int slot_count = 0;
};

// The order in which the live wires of a network are evaluated: a list
// schedule for a processor that starts two min or max operations per
// cycle, each taking four cycles, so that independent operations fill the
// time that a dependent one waits.  In construction order, long stretches
// of the network each depend on the step before, and a processor, which
// looks a few dozen instructions ahead, waits for them.  Of the operations
// whose operands are ready, the one built first goes first, as long as
// the values held at once stay within live_limit, about as many as there
// are vector registers; an operation that would exceed it waits while
// another can go.  An input is loaded just before the first operation
// that reads it.  Writes the wires to order and returns their number.
template <typename Builder>
constexpr int schedule_wires(const Builder &builder, const bool *live, const int *output_rows,
                             int *order)
{
    constexpr int max_wires = Builder::max_wires;
    constexpr int issue_width = 2, latency = 4, live_limit = 20;
    const int n = builder.wire_count();
    auto is_operation = [&](int i) { return combines(builder.wire(i)); };

    // The consumers of each wire, and of each operation the operands that
    // are operations still to be scheduled.
    int consumer_begin[max_wires + 1] = {};
    int consumers[2 * max_wires] = {};
    int unscheduled_operands[max_wires] = {};
    int reads_left[max_wires] = {};  // live operations still to read the wire
    for (int i = 1; i < n; ++i) {
        if (!live[i] || !is_operation(i))
            continue;
        const Wire &w = builder.wire(i);
        for (const int operand : {int(w.a), int(w.b)}) {
            ++consumer_begin[operand + 1];
            ++reads_left[operand];
            if (is_operation(operand))
                ++unscheduled_operands[i];
        }
    }
    for (int i = 0; i < n; ++i)
        consumer_begin[i + 1] += consumer_begin[i];
    int consumer_fill[max_wires] = {};
    for (int i = 1; i < n; ++i) {
        if (!live[i] || !is_operation(i))
            continue;
        const Wire &w = builder.wire(i);
        for (const int operand : {int(w.a), int(w.b)})
            consumers[consumer_begin[operand] + consumer_fill[operand]++] = i;
    }

    bool scheduled[max_wires] = {};
    int done_at[max_wires] = {};  // cycle at which an operation's value is ready
    int candidates[max_wires] = {};  // operations whose operands are scheduled
    int candidate_count = 0, remaining = 0;
    for (int i = 1; i < n; ++i) {
        if (live[i] && is_operation(i)) {
            ++remaining;
            if (unscheduled_operands[i] == 0)
                candidates[candidate_count++] = i;
        }
    }
    // Change in the number of values held when operation i goes now: its
    // value (unless it is an output that nothing reads), the inputs that it
    // loads, less the operands that it reads last.
    auto live_change = [&](int i) {
        const Wire &w = builder.wire(i);
        int change = output_rows[i] != 0 && reads_left[i] == 0 ? 0 : 1;
        for (const int operand : {int(w.a), int(w.b)}) {
            if (!scheduled[operand])
                ++change;
            if (reads_left[operand] == 1 && output_rows[operand] == 0)
                --change;
        }
        return change;
    };
    int count = 0, live_now = 0;
    for (int cycle = 0; remaining > 0; ++cycle) {
        for (int issued = 0; issued < issue_width; ++issued) {
            int pick = -1, fallback = -1, fallback_change = 0;
            bool fitting_waits = false;
            for (int k = 0; k < candidate_count; ++k) {
                const int i = candidates[k];
                const Wire &w = builder.wire(i);
                const bool ready = done_at[w.a] <= cycle && done_at[w.b] <= cycle;
                const int change = live_change(i);
                const bool fits = change <= 0 || live_now + change <= live_limit;
                if (fits && ready) {
                    if (pick < 0 || i < candidates[pick])
                        pick = k;
                } else if (fits) {
                    fitting_waits = true;
                } else if (ready && (fallback < 0 || change < fallback_change ||
                                     (change == fallback_change && i < candidates[fallback]))) {
                    fallback = k;
                    fallback_change = change;
                }
            }
            if (pick < 0 && !fitting_waits)
                pick = fallback;
            if (pick < 0)
                break;
            const int i = candidates[pick];
            candidates[pick] = candidates[--candidate_count];
            live_now += live_change(i);
            const Wire &w = builder.wire(i);
            for (const int operand : {int(w.a), int(w.b)}) {
                if (!scheduled[operand]) {
                    scheduled[operand] = true;
                    order[count++] = operand;
                }
                --reads_left[operand];
            }
            scheduled[i] = true;
            done_at[i] = cycle + latency;
            order[count++] = i;
            --remaining;
            for (int c = consumer_begin[i]; c < consumer_begin[i + 1]; ++c)
                if (--unscheduled_operands[consumers[c]] == 0)
                    candidates[candidate_count++] = consumers[c];
        }
    }
    return count;
}

template <int Half, int TileRows, int Ranks = 1>
constexpr Network<Half, TileRows, Ranks> make_network()
{
    constexpr int outputs = TileRows * Ranks;
    const NetworkBuilder<Half, TileRows, Ranks> builder;
    constexpr int max_wires = NetworkBuilder<Half, TileRows, Ranks>::max_wires;
    const int n = builder.wire_count();

    // The wires that reach an output, and the outputs of each.
    bool live[max_wires] = {};
    int output_rows[max_wires] = {};  // bit mask of outputs per wire
    for (int row = 0; row < outputs; ++row) {
        live[builder.output(row)] = true;
        output_rows[builder.output(row)] |= 1 << row;
    }
    for (int i = n - 1; i > 0; --i) {
        const Wire &w = builder.wire(i);
        if (live[i] && combines(w))
            live[w.a] = live[w.b] = true;
    }
    int order[max_wires] = {};
    const int steps = schedule_wires(builder, live, output_rows, order);
    int live_wires = 0;
    for (int i = 1; i < n; ++i)
        live_wires += live[i];
    if (steps != live_wires)
        throw "a live wire was not scheduled";
    // The last step that reads each wire.
    int last_use[max_wires] = {};
    for (int k = 0; k < steps; ++k) {
        const Wire &w = builder.wire(order[k]);
        if (combines(w))
            last_use[w.a] = last_use[w.b] = k;
    }

    Network<Half, TileRows, Ranks> net;
    std::uint16_t slot_of[max_wires] = {};
    std::uint16_t free_slots[max_wires] = {};
    int free_count = 0;
    auto emit = [&net](const Step &s) {
        if (net.step_count >= Network<Half, TileRows, Ranks>::max_steps)
            throw "too many steps";
        net.steps[net.step_count++] = s;
    };
    auto release = [&](int wire, int now) {
        if (last_use[wire] <= now)
            free_slots[free_count++] = slot_of[wire];
    };
    for (int k = 0; k < steps; ++k) {
        const int i = order[k];
        const Wire &w = builder.wire(i);
        Step s;
        if (w.op == WireOp::input) {
            s.op = StepOp::load;
            s.row = w.row;
            s.col = w.col;
        } else {
            s.op = w.op == WireOp::min ? StepOp::min : StepOp::max;
            s.a = slot_of[w.a];
            s.b = slot_of[w.b];
            // Operands read for the last time free their slots first.
            if (output_rows[w.a] == 0)
                release(w.a, k);
            if (output_rows[w.b] == 0 && w.b != w.a)
                release(w.b, k);
        }
        s.dst = free_count > 0 ? free_slots[--free_count]
                               : static_cast<std::uint16_t>(net.slot_count++);
        slot_of[i] = s.dst;
        emit(s);
        if (output_rows[i] != 0) {
            for (int row = 0; row < outputs; ++row) {
                if (output_rows[i] & (1 << row)) {
                    Step store;
                    store.op = StepOp::store;
                    store.a = s.dst;
                    store.row = static_cast<std::uint8_t>(row);
                    emit(store);
                }
            }
            release(i, k);
        }
    }
    return net;
}

template <int Half, int Rows, int Ranks = 1>
struct TileNetwork {
    static constexpr Network<Half, Rows, Ranks> net = make_network<Half, Rows, Ranks>();
};

// ---------------------------------------------------------------------------
// Evaluation over lanes of tiles.

// Tiles evaluated side by side: one vector of this many doubles per slot,
// in the compiler's generic vector types, which it lowers to whatever SIMD
// registers the target has.
constexpr int lanes = 4;
typedef double Lanes __attribute__((vector_size(lanes * sizeof(double))));
typedef std::int64_t LaneMask __attribute__((vector_size(lanes * sizeof(double))));

// Lane l of t[k] = value k of the l-th of four rows of four doubles (a_row
// to d_row): a group of four inputs of each of the four lanes, read row by
// row and transposed in registers, so that no value goes through memory
// lane by lane.
__attribute__((always_inline)) inline void load_transposed(const double *a_row,
                                                           const double *b_row,
                                                           const double *c_row,
                                                           const double *d_row, Lanes (&t)[4])
{
    static_assert(lanes == 4, "the transposition is written for four lanes");
    Lanes a, b, c, d;
    std::memcpy(&a, a_row, sizeof a);
    std::memcpy(&b, b_row, sizeof b);
    std::memcpy(&c, c_row, sizeof c);
    std::memcpy(&d, d_row, sizeof d);
    const Lanes ab_even = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    const Lanes ab_odd = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    const Lanes cd_even = __builtin_shufflevector(c, d, 0, 4, 2, 6);
    const Lanes cd_odd = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    t[0] = __builtin_shufflevector(ab_even, cd_even, 0, 1, 4, 5);
    t[1] = __builtin_shufflevector(ab_odd, cd_odd, 0, 1, 4, 5);
    t[2] = __builtin_shufflevector(ab_even, cd_even, 2, 3, 6, 7);
    t[3] = __builtin_shufflevector(ab_odd, cd_odd, 2, 3, 6, 7);
}

// One application of the network of Half for tiles of Rows output rows
// (and Ranks outputs per row) to `lanes` tiles side by side: the slots, and
// per lane whether an input pixel was NaN (padding is never NaN).  The
// input gives input.load(row, col, x), and input.tests_for_nan(col) says
// whether the loads of column col are tested for NaN; when only some
// columns are, a NaN found stands for all the lanes.
template <int Half, int Rows, int Ranks = 1>
struct TileEvaluation {
    static constexpr const auto &net = TileNetwork<Half, Rows, Ranks>::net;

    Lanes slot[net.slot_count];
    LaneMask nan_seen = {};

    template <std::size_t I, typename Input, typename Output>
    __attribute__((always_inline)) void step(const Input &input, const Output &output)
    {
        constexpr Step s = net.steps[I];
        [[maybe_unused]] Lanes &d = slot[s.dst];
        if constexpr (s.op == StepOp::load) {
            Lanes x;
            input.load(s.row, s.col, x);
            if (input.tests_for_nan(s.col))
                nan_seen |= x != x;
            d = x;
        } else if constexpr (s.op == StepOp::min) {
            const Lanes a = slot[s.a], b = slot[s.b];
            d = b < a ? b : a;
        } else if constexpr (s.op == StepOp::max) {
            const Lanes a = slot[s.a], b = slot[s.b];
            d = a < b ? b : a;
        } else {
            output.store(s.row, slot[s.a]);
        }
    }

    template <typename Input, typename Output, std::size_t... I>
    __attribute__((always_inline)) void run_steps(const Input &input, const Output &output,
                                                  std::index_sequence<I...>)
    {
        (step<I>(input, output), ...);
    }

    template <typename Input, typename Output>
    __attribute__((always_inline)) void run(const Input &input, const Output &output)
    {
        run_steps(input, output, std::make_index_sequence<net.step_count>{});
    }

    bool any_nan() const
    {
        std::int64_t seen = 0;
        for (int l = 0; l < lanes; ++l)
            seen |= nan_seen[l];
        return seen != 0;
    }
};

}  // namespace selection_network
}  // namespace quarn

#endif
