// median_filter.cpp - window medians of every pixel of an image.
//
// A window holding NaN is computed by window_median itself, so NaN follows
// its comparisons.  The median of a NaN-free window is the middle value of
// its values sorted (the mean of the two middle ones for an even count), an
// order statistic that a network of min and max operations yields exactly,
// up to the sign of a zero (min and max take -0.0 and 0.0 as equal).
//
// The network works on a tile of tile_rows vertically adjacent output
// pixels, whose windows share most of their rows, and is applied to `lanes`
// horizontally adjacent tiles at once, one per lane of a small vector that
// the compiler maps onto SIMD registers.  It is built at compile time:
//  - the sorted list of a rectangle of the tile's input is the Batcher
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
//    merges to the ranks that can reach a middle value.
// Min and max commute with every monotone map, so a network that selects
// correctly on 0/1 inputs does so on all NaN-free inputs; the tests check it
// on frames of zeros and ones besides random values with ties.
//
// Windows clipped by the frame edge go through the network of one-row
// tiles, the missing pixels padded with infinities (see Padding), in groups
// of `lanes` pixels along an edge row or down an edge column; corners and
// frames too small for a group are done pixel by pixel.
#include "median_filter.hpp"

#include "window_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__) && \
    defined(__ELF__)
// One clone per instruction set, chosen when the library is loaded (g++
// only: clang does not multiversion function templates).
#define QUARN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUARN_VECTOR_CLONES
#endif

namespace quarn {

namespace {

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

template <int Half, int TileRows>
class NetworkBuilder {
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
    constexpr WireId output(int row) const { return outputs_[row]; }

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
    WireId outputs_[TileRows] = {};
};

// The network as a straight sequence of steps: the operations that reach an
// output, in dependency order, with values assigned to reused slots.
template <int Half, int TileRows>
struct Network {
    static constexpr int max_steps = 4096;
    Step steps[max_steps] = {};
    int step_count = 0;
    int slot_count = 0;
};

template <int Half, int TileRows>
constexpr Network<Half, TileRows> make_network()
{
    const NetworkBuilder<Half, TileRows> builder;
    constexpr int max_wires = NetworkBuilder<Half, TileRows>::max_wires;
    const int n = builder.wire_count();

    // Liveness: the last step index that reads each wire.
    bool live[max_wires] = {};
    int output_rows[max_wires] = {};  // bit mask of output rows per wire
    for (int row = 0; row < TileRows; ++row) {
        live[builder.output(row)] = true;
        output_rows[builder.output(row)] |= 1 << row;
    }
    for (int i = n - 1; i > 0; --i) {
        const Wire &w = builder.wire(i);
        if (live[i] && (w.op == WireOp::min || w.op == WireOp::max))
            live[w.a] = live[w.b] = true;
    }
    int last_use[max_wires] = {};
    for (int i = 1; i < n; ++i) {
        const Wire &w = builder.wire(i);
        if (live[i] && (w.op == WireOp::min || w.op == WireOp::max))
            last_use[w.a] = last_use[w.b] = i;
    }

    Network<Half, TileRows> net;
    std::uint16_t slot_of[max_wires] = {};
    std::uint16_t free_slots[max_wires] = {};
    int free_count = 0;
    auto emit = [&net](const Step &s) {
        if (net.step_count >= Network<Half, TileRows>::max_steps)
            throw "too many steps";
        net.steps[net.step_count++] = s;
    };
    auto release = [&](int wire, int now) {
        if (last_use[wire] <= now)
            free_slots[free_count++] = slot_of[wire];
    };
    for (int i = 1; i < n; ++i) {
        if (!live[i])
            continue;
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
                release(w.a, i);
            if (output_rows[w.b] == 0 && w.b != w.a)
                release(w.b, i);
        }
        s.dst = free_count > 0 ? free_slots[--free_count]
                               : static_cast<std::uint16_t>(net.slot_count++);
        slot_of[i] = s.dst;
        emit(s);
        if (output_rows[i] != 0) {
            for (int row = 0; row < TileRows; ++row) {
                if (output_rows[i] & (1 << row)) {
                    Step store;
                    store.op = StepOp::store;
                    store.a = s.dst;
                    store.row = static_cast<std::uint8_t>(row);
                    emit(store);
                }
            }
            release(i, i);
        }
    }
    return net;
}

// ---------------------------------------------------------------------------
// Evaluation over lanes of adjacent tiles.

// Tiles evaluated side by side: one vector of this many doubles per slot,
// in the compiler's generic vector types, which it lowers to whatever SIMD
// registers the target has.
constexpr int lanes = 4;
typedef double Lanes __attribute__((vector_size(lanes * sizeof(double))));
typedef std::int64_t LaneMask __attribute__((vector_size(lanes * sizeof(double))));

// Output rows per tile for each half-width, chosen for speed.
template <int Half> constexpr int tile_rows = 8;
template <> constexpr int tile_rows<2> = 16;

template <int Half, int Rows>
struct TileNetwork {
    static constexpr Network<Half, Rows> net = make_network<Half, Rows>();
};

// Input of windows wholly inside the frame: pixel (row, col) of the input
// block of lane l is block[row * stride + col + l].
struct BlockInput {
    const double *block;
    std::ptrdiff_t stride;

    __attribute__((always_inline)) void load(int row, int col, Lanes &x) const
    {
        std::memcpy(&x, block + row * stride + col, sizeof x);
    }
};

// Which pixels of a window of half-width Half lie outside the frame, and
// what stands in for them: the first `below` of them in row-major order
// -infinity, the others +infinity.  With as many -inf as +inf the middle
// value of the padded window is that of the clipped one; with one more of
// either it is the upper or the lower of the two middle values of an even
// count.  This holds with infinities among the values too: sorted, the
// padded window is the padding -inf, the values, the padding +inf.
template <int Half>
struct Padding {
    static constexpr int width = 2 * Half + 1;
    bool outside[width][width];
    double value[width][width];

    Padding(int row_first, int row_end, int col_first, int col_end, int below)
    {
        int k = 0;
        for (int i = 0; i < width; ++i) {
            for (int j = 0; j < width; ++j) {
                outside[i][j] = i < row_first || i >= row_end || j < col_first || j >= col_end;
                value[i][j] = 0.0;
                if (outside[i][j])
                    value[i][j] = k++ < below ? -HUGE_VAL : HUGE_VAL;
            }
        }
    }
};

// Input of `lanes` windows that the frame clips alike: window pixel
// (row, col) of lane l is image[origin + row * ncols + col + l * lane_step]
// where it lies inside the frame, its padding value elsewhere.
template <int Half>
struct PaddedInput {
    const double *image;
    std::ptrdiff_t origin, ncols, lane_step;
    const Padding<Half> &padding;

    __attribute__((always_inline)) void load(int row, int col, Lanes &x) const
    {
        if (padding.outside[row][col]) {
            for (int l = 0; l < lanes; ++l)
                x[l] = padding.value[row][col];
        } else {
            const double *p = image + (origin + row * ncols + col);
            for (int l = 0; l < lanes; ++l)
                x[l] = p[l * lane_step];
        }
    }
};

// Output row g of lane l goes to block[g * stride + l].
struct BlockOutput {
    double *block;
    std::ptrdiff_t stride;

    __attribute__((always_inline)) void store(int row, const Lanes &x) const
    {
        std::memcpy(block + row * stride, &x, sizeof x);
    }
};

// The single output row of a network for one-row tiles.
struct LanesOutput {
    Lanes &value;

    __attribute__((always_inline)) void store(int, const Lanes &x) const { value = x; }
};

// One application of the network of Half for tiles of Rows output rows to
// `lanes` tiles side by side: the slots, and per lane whether an input
// pixel was NaN (padding is never NaN).
template <int Half, int Rows>
struct TileEvaluation {
    static constexpr const auto &net = TileNetwork<Half, Rows>::net;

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

bool window_has_nan(const double *image, int32_t ncols, int32_t r, int32_t c, int half)
{
    for (int32_t i = r - half; i <= r + half; ++i)
        for (int32_t j = c - half; j <= c + half; ++j)
            if (std::isnan(image[std::ptrdiff_t{i} * ncols + j]))
                return true;
    return false;
}

// Output rows first_row .. first_row + tile_rows - 1 (all interior), for
// interior columns first_col .. last_col - 1 (at least `lanes` of them).
template <int Half>
QUARN_VECTOR_CLONES void filter_interior_tile_row(const double *image, int32_t nrows, int32_t ncols,
                                          double *out, int32_t first_row, int32_t first_col,
                                          int32_t last_col)
{
    constexpr int rows = tile_rows<Half>;
    double window_buffer[window_buffer_size];
    for (int32_t c = first_col;; c += lanes) {
        if (c > last_col - lanes)
            c = last_col - lanes;  // the last group overlaps the one before
        const std::ptrdiff_t origin = std::ptrdiff_t{first_row} * ncols + c;
        TileEvaluation<Half, rows> tiles;
        tiles.run(BlockInput{image + origin - Half * std::ptrdiff_t{ncols} - Half, ncols},
                  BlockOutput{out + origin, ncols});
        if (tiles.any_nan()) {
            for (int l = 0; l < lanes; ++l) {
                if (tiles.nan_seen[l] == 0)
                    continue;
                for (int g = 0; g < rows; ++g)
                    if (window_has_nan(image, ncols, first_row + g, c + l, Half))
                        out[origin + g * std::ptrdiff_t{ncols} + l] = window_median(
                            image, nrows, ncols, first_row + g, c + l, Half, window_buffer);
            }
        }
        if (c == last_col - lanes)
            break;
    }
}

// Which way the pixels of a group of `lanes` follow each other.
enum class GroupAlong { row, column };

// Pixels (r, c + l) (along a row) or (r + l, c) (down a column) for the
// `lanes` values of l; the frame must clip their windows alike.
template <int Half>
QUARN_VECTOR_CLONES void filter_clipped_group(const double *image, int32_t nrows, int32_t ncols,
                                              double *out, int32_t r, int32_t c,
                                              GroupAlong along)
{
    const std::ptrdiff_t lane_step = along == GroupAlong::row ? 1 : ncols;
    constexpr int width = 2 * Half + 1;
    const int row_first = std::max(0, Half - r), row_end = std::min(width, nrows - r + Half);
    const int col_first = std::max(0, Half - c), col_end = std::min(width, ncols - c + Half);
    const int count = (row_end - row_first) * (col_end - col_first);
    const int padded = width * width - count;
    const std::ptrdiff_t origin = (std::ptrdiff_t{r} - Half) * ncols + (c - Half);

    // The lambda must be inlined: it handles vectors, and a call out of
    // this clone would cross instruction sets.
    LaneMask nan_seen = {};
    auto order_statistic = [&](int below, Lanes &value) __attribute__((always_inline)) {
        const Padding<Half> padding(row_first, row_end, col_first, col_end, below);
        TileEvaluation<Half, 1> windows;
        windows.run(PaddedInput<Half>{image, origin, ncols, lane_step, padding},
                    LanesOutput{value});
        nan_seen |= windows.nan_seen;
    };
    Lanes median;
    if (count % 2 == 1) {
        order_statistic(padded / 2, median);
    } else {
        Lanes lower, upper;
        order_statistic((padded + 1) / 2, lower);
        order_statistic((padded - 1) / 2, upper);
        median = (lower + upper) / 2.0;
    }
    double window_buffer[window_buffer_size];
    const std::ptrdiff_t pixel = std::ptrdiff_t{r} * ncols + c;
    for (int l = 0; l < lanes; ++l) {
        out[pixel + l * lane_step] =
            nan_seen[l] == 0
                ? median[l]
                : window_median(image, nrows, ncols, along == GroupAlong::row ? r : r + l,
                                along == GroupAlong::row ? c + l : c, Half, window_buffer);
    }
}

// The median of one window clipped by the frame edge: the values are
// gathered row by row and, unless one of them is NaN, reduced by selection.
// Without NaN the values are totally ordered (up to the sign of zeros), so
// the middle one (odd count) or the two middle ones (even count) of any
// correct sort are the order statistics found here, and the even case takes
// their sum divided by 2 as the median of sorted data does.
double edge_window_median(const double *image, int32_t nrows, int32_t ncols, int32_t r,
                          int32_t c, int half, double *window_buffer)
{
    const Window w = clipped_window(nrows, ncols, r, c, half);
    int n = 0;
    bool has_nan = false;
    for (std::ptrdiff_t row = w.row_first; row <= w.row_last; ++row) {
        for (std::ptrdiff_t col = w.col_first; col <= w.col_last; ++col) {
            const double v = image[row * ncols + col];
            has_nan |= v != v;
            window_buffer[n++] = v;
        }
    }
    if (has_nan)
        return window_median(image, nrows, ncols, r, c, half, window_buffer);
    double *upper = window_buffer + n / 2;
    std::nth_element(window_buffer, upper, window_buffer + n);
    if (n % 2 == 1)
        return *upper;
    const double lower = *std::max_element(window_buffer, upper);
    return (lower + *upper) / 2.0;
}

// Calls visit(i) for i = first, first + lanes, ... covering first..last-1
// with groups of `lanes`, the last group moved back to end at last (it
// overlaps the one before).  Needs last - first >= lanes.
template <typename Visit>
void for_each_group(int32_t first, int32_t last, int32_t group, Visit &&visit)
{
    for (int32_t i = first;; i += group) {
        if (i > last - group)
            i = last - group;
        visit(i);
        if (i == last - group)
            break;
    }
}

template <int Half>
void filter_rows(const double *image, int32_t nrows, int32_t ncols, double *out,
                 int32_t row_begin, int32_t row_end)
{
    constexpr int rows = tile_rows<Half>;
    double window_buffer[window_buffer_size];
    // Interior: rows and columns whose windows the frame does not clip.
    const int32_t first_col = Half, last_col = ncols - Half;
    const int32_t first_row = std::max<int32_t>(row_begin, Half);
    const int32_t last_row = std::min<int32_t>(row_end, nrows - Half);
    const bool row_groups = last_col - first_col >= lanes;
    const bool column_groups = last_row - first_row >= lanes;
    const bool tiles = row_groups && last_row - first_row >= rows;

    // Columns whose windows the frame clips: left_end..right_first-1 is the
    // middle, the rest are edge columns (all of them in a narrow frame).
    const int32_t left_end = std::min(first_col, ncols);
    const int32_t right_first = std::max(left_end, last_col);
    auto by_pixel = [&](int32_t r, int32_t c) {
        out[std::ptrdiff_t{r} * ncols + c] =
            edge_window_median(image, nrows, ncols, r, c, Half, window_buffer);
    };
    for (int32_t r = row_begin; r < row_end; ++r) {
        const bool interior_row = r >= first_row && r < last_row;
        if (!(interior_row && column_groups)) {
            for (int32_t c = 0; c < left_end; ++c)
                by_pixel(r, c);
            for (int32_t c = right_first; c < ncols; ++c)
                by_pixel(r, c);
        }
        if (interior_row && tiles)
            continue;
        if (row_groups) {
            for_each_group(first_col, last_col, lanes, [&](int32_t c) {
                filter_clipped_group<Half>(image, nrows, ncols, out, r, c, GroupAlong::row);
            });
        } else {
            for (int32_t c = left_end; c < right_first; ++c)
                by_pixel(r, c);
        }
    }
    if (column_groups) {
        auto column = [&](int32_t c) {
            for_each_group(first_row, last_row, lanes, [&](int32_t r) {
                filter_clipped_group<Half>(image, nrows, ncols, out, r, c, GroupAlong::column);
            });
        };
        for (int32_t c = 0; c < left_end; ++c)
            column(c);
        for (int32_t c = right_first; c < ncols; ++c)
            column(c);
    }
    if (tiles)
        for_each_group(first_row, last_row, rows, [&](int32_t r) {
            filter_interior_tile_row<Half>(image, nrows, ncols, out, r, first_col, last_col);
        });
}

}  // namespace

void median_filter_rows(const double *image, int32_t nrows, int32_t ncols, int half,
                        double *out, int32_t row_begin, int32_t row_end)
{
    switch (half) {
    case 1: filter_rows<1>(image, nrows, ncols, out, row_begin, row_end); break;
    case 2: filter_rows<2>(image, nrows, ncols, out, row_begin, row_end); break;
    case 3: filter_rows<3>(image, nrows, ncols, out, row_begin, row_end); break;
    default: break;  // no other half-width is supported
    }
}

void median_filter(const double *image, int32_t nrows, int32_t ncols, int half, double *out)
{
    median_filter_rows(image, nrows, ncols, half, out, 0, nrows);
}

}  // namespace quarn
