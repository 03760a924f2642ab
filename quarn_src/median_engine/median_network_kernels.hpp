// median_network_kernels.hpp - the definitions of the networks of
// median_networks.hpp.  Included only by the translation units that the
// build generates (cmake/median_networks.cmake), one per network,
// half-width and processor variant, each defining QUARN_NETWORK_VARIANT
// (a CpuVariant) and instantiating On<that variant> of one network;
// nothing else includes it.
//
// The networks (selection_network.hpp) yield the order statistics of
// NaN-free windows exactly, up to the sign of a zero (min and max take -0.0
// and 0.0 as equal).  The functions that handle vectors are built for the
// variant's instruction set, and what they call with vectors is inlined
// into them (a vector passed to a function of another instruction set
// would cross calling conventions).
#ifndef QUARN_MEDIAN_NETWORK_KERNELS_HPP
#define QUARN_MEDIAN_NETWORK_KERNELS_HPP

#ifndef QUARN_NETWORK_VARIANT
#error "median_network_kernels.hpp is included by the generated network units only"
#endif

#include "median_engine/median_networks.hpp"

#include "primitives/cpu_clones.hpp"
#include "primitives/window_ops.hpp"
#include "median_engine/selection_network.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarn {
namespace median_networks {

static_assert(lanes == selection_network::lanes, "the networks fill the lanes");

// The variant that this unit builds.
#define QUARN_NETWORK_TARGET_OF(variant) QUARN_CPU_TARGET(variant)
#define QUARN_NETWORK_TARGET QUARN_NETWORK_TARGET_OF(QUARN_NETWORK_VARIANT)
constexpr CpuVariant built_variant = CpuVariant::QUARN_NETWORK_VARIANT;

namespace {

using selection_network::Lanes;
using selection_network::LaneMask;
using selection_network::TileEvaluation;

// The input of the lists and the tiles along rows: input
// (row, col) of lane l is lane l of v[row * Columns + col].  Aligned to a
// cache line, so that where it lands in a stack frame changes nothing.
template <int Rows, int Columns>
struct alignas(64) LaneBlock {
    Lanes v[Rows * Columns];

    __attribute__((always_inline)) void load(int row, int col, Lanes &x) const
    {
        x = v[row * Columns + col];
    }

    // Inputs index, index + step, index + 2 step, index + 3 step: the four
    // doubles from each of a_row .. d_row (lanes 0 .. 3), transposed.
    __attribute__((always_inline)) void store_transposed(int index, int step,
                                                         const double *a_row,
                                                         const double *b_row,
                                                         const double *c_row,
                                                         const double *d_row)
    {
        Lanes t[lanes];
        selection_network::load_transposed(a_row, b_row, c_row, d_row, t);
        for (int k = 0; k < lanes; ++k)
            v[index + k * step] = t[k];
    }

    // The lanes are separate inputs: every load is tested for NaN.
    __attribute__((always_inline)) static constexpr bool tests_for_nan(int) { return true; }
};

// Which pixels of a window of half-width Half lie outside the frame, and
// what stands in for them: the first `below` of them in row-major order
// -infinity, the others +infinity.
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

// Input of `lanes` windows read from the frame in place: pixel (row, col)
// of lane l is image[origin + row * ncols + col + l * lane_step] where it
// lies inside the frame, and its padding value where padding says it lies
// outside.  Without padding the windows lie wholly inside the frame, side
// by side along a row (lane_step 1): each load is one vector read, and as
// the lanes overlap, the loads of the columns 0, lanes, 2 lanes, ... and
// of the last column (2 Half) read every pixel, so only they are tested
// for NaN, and a NaN found stands for all the lanes, not for one.  Whether
// there is padding is known where each input is built, so that the test
// folds away.
template <int Half>
struct FrameInput {
    const double *image;
    std::ptrdiff_t origin, ncols, lane_step;
    const Padding<Half> *padding;

    __attribute__((always_inline)) void load(int row, int col, Lanes &x) const
    {
        const double *p = image + (origin + row * ncols + col);
        if (padding == nullptr) {
            std::memcpy(&x, p, sizeof x);
        } else if (padding->outside[row][col]) {
            for (int l = 0; l < lanes; ++l)
                x[l] = padding->value[row][col];
        } else {
            for (int l = 0; l < lanes; ++l)
                x[l] = p[l * lane_step];
        }
    }

    __attribute__((always_inline)) bool tests_for_nan(int col) const
    {
        return padding != nullptr || col % lanes == 0 || col == 2 * Half;
    }
};

// ---------------------------------------------------------------------------
// Interior tiles.

// Output row g of lane l goes to block[g * stride + l], for the rows g
// from first to end - 1.
struct BlockOutput {
    double *block;
    std::ptrdiff_t stride;
    int first, end;

    __attribute__((always_inline)) void store(int row, const Lanes &x) const
    {
        if (row >= first && row < end)
            std::memcpy(block + row * stride, &x, sizeof x);
    }
};

template <int Half>
bool window_has_nan(const double *image, int32_t ncols, int32_t r, int32_t c)
{
    for (int32_t i = r - Half; i <= r + Half; ++i)
        for (int32_t j = c - Half; j <= c + Half; ++j)
            if (std::isnan(image[std::ptrdiff_t{i} * ncols + j]))
                return true;
    return false;
}

template <int Half>
QUARN_NETWORK_TARGET void interior_tile_row(const double *image, int32_t nrows, int32_t ncols,
                                            double *out, int32_t first_row, int kept_first,
                                            int kept_end, int32_t first_col, int32_t last_col)
{
    constexpr int rows = tile_rows<Half>;
    double window_buffer[window_buffer_size];
    for (int32_t c = first_col;; c += lanes) {
        if (c > last_col - lanes)
            c = last_col - lanes;  // the last group overlaps the one before
        const std::ptrdiff_t origin = std::ptrdiff_t{first_row} * ncols + c;
        TileEvaluation<Half, rows> tiles;
        tiles.run(FrameInput<Half>{image, origin - Half * std::ptrdiff_t{ncols} - Half, ncols, 1,
                                   nullptr},
                  BlockOutput{out + origin, ncols, kept_first, kept_end});
        if (tiles.any_nan()) {
            for (int l = 0; l < lanes; ++l) {
                for (int g = kept_first; g < kept_end; ++g)
                    if (window_has_nan<Half>(image, ncols, first_row + g, c + l))
                        out[origin + g * std::ptrdiff_t{ncols} + l] = window_median(
                            image, nrows, ncols, first_row + g, c + l, Half, window_buffer);
            }
        }
        if (c == last_col - lanes)
            break;
    }
}

// ---------------------------------------------------------------------------
// Single windows: the networks of one window (one-row tiles) with a second
// output, the rank below the middle, so that an even count takes both of
// its middle values from one lane.

// Output 0 of the network (the middle rank) goes to middle, output 1 (the
// rank below) to below.
struct MiddlePairOutput {
    Lanes &middle, &below;

    __attribute__((always_inline)) void store(int index, const Lanes &x) const
    {
        (index == 0 ? middle : below) = x;
    }
};

template <int Half>
using WindowEvaluation = TileEvaluation<Half, 1, 2>;

template <int Half>
QUARN_NETWORK_TARGET void clipped_group(const double *image, int32_t nrows, int32_t ncols,
                                        int32_t r, int32_t c, GroupAlong along, double *group_out,
                                        std::ptrdiff_t out_step)
{
    const std::ptrdiff_t lane_step = along == GroupAlong::row ? 1 : ncols;
    constexpr int width = 2 * Half + 1;
    const int row_first = std::max(0, Half - r), row_end = std::min(width, nrows - r + Half);
    const int col_first = std::max(0, Half - c), col_end = std::min(width, ncols - c + Half);
    const int count = (row_end - row_first) * (col_end - col_first);
    const std::ptrdiff_t origin = (std::ptrdiff_t{r} - Half) * ncols + (c - Half);

    const Padding<Half> padding(row_first, row_end, col_first, col_end,
                                padding_below(width * width, count));
    Lanes middle, below;
    WindowEvaluation<Half> windows;
    windows.run(FrameInput<Half>{image, origin, ncols, lane_step, &padding},
                MiddlePairOutput{middle, below});
    double window_buffer[window_buffer_size];
    for (int l = 0; l < lanes; ++l) {
        group_out[l * out_step] =
            windows.nan_seen[l] == 0
                ? median_of_middles(count, middle[l], below[l])
                : window_median(image, nrows, ncols, along == GroupAlong::row ? r : r + l,
                                along == GroupAlong::row ? c + l : c, Half, window_buffer);
    }
}

// The block of the padded lists of `lanes` lanes: lane l holds values[l][0
// .. count[l]-1], then -infinity up to input limit[l] - 1, then +infinity.
// Each list is read as groups of four values and transposed, so that no
// value goes through memory lane by lane; the reads reach input inputs - 1
// of every list, whatever its count.
template <int Half>
__attribute__((always_inline)) inline void fill_list_block(
    LaneBlock<2 * Half + 1, 2 * Half + 1> &block, const double *const *values,
    const Lanes &count, const Lanes &limit)
{
    constexpr int inputs = (2 * Half + 1) * (2 * Half + 1);
    static_assert(inputs >= lanes, "a list holds a group of lanes");
    for_each_group(0, inputs, lanes, [&](int i) {
        block.store_transposed(i, 1, values[0] + i, values[1] + i, values[2] + i, values[3] + i);
    });
    const double inf = HUGE_VAL;
    const Lanes minus_infinity = Lanes{} - inf, plus_infinity = Lanes{} + inf;
    // Inputs below the shortest count hold values in every lane.
    double shortest = count[0];
    for (int l = 1; l < lanes; ++l)
        shortest = count[l] < shortest ? count[l] : shortest;
    for (int k = int(shortest); k < inputs; ++k) {
        const Lanes index = Lanes{} + k;
        const Lanes padding = index < limit ? minus_infinity : plus_infinity;
        block.v[k] = index < count ? block.v[k] : padding;
    }
}

template <int Half>
QUARN_NETWORK_TARGET void padded_lists(const double *const *values, const double *count,
                                       const double *limit, double *middle, double *below,
                                       bool *had_nan)
{
    Lanes counts, limits, m, b;
    std::memcpy(&counts, count, sizeof counts);
    std::memcpy(&limits, limit, sizeof limits);
    LaneBlock<2 * Half + 1, 2 * Half + 1> block;
    fill_list_block<Half>(block, values, counts, limits);
    WindowEvaluation<Half> evaluation;
    evaluation.run(block, MiddlePairOutput{m, b});
    std::memcpy(middle, &m, sizeof m);
    std::memcpy(below, &b, sizeof b);
    for (int l = 0; l < lanes; ++l)
        had_nan[l] = evaluation.nan_seen[l] != 0;
}

// ---------------------------------------------------------------------------
// Tiles along rows.

// The block of `lanes` tiles of Columns windows along rows: input (i, j) of
// lane l is frame pixel (row[l] - Half + j, start[l] - Half + i), read as
// rows of four columns per lane and transposed.  origin[l]: frame pixel
// (row[l] - Half, start[l] - Half).
template <int Half, int Columns>
__attribute__((always_inline)) inline void fill_row_tile_block(
    LaneBlock<Columns + 2 * Half, 2 * Half + 1> &block, const double *const *origin,
    std::ptrdiff_t ncols)
{
    constexpr int width = 2 * Half + 1;
    constexpr int span = Columns + 2 * Half;
    static_assert(span >= lanes, "a block row holds a group of lanes");
    for (int j = 0; j < width; ++j) {
        for_each_group(0, span, lanes, [&](int i) {
            const std::ptrdiff_t offset = j * ncols + i;
            block.store_transposed(i * width + j, width, origin[0] + offset, origin[1] + offset,
                                   origin[2] + offset, origin[3] + offset);
        });
    }
}

// Output i of lane l goes to medians[i][l].
struct RowTileOutput {
    double (*medians)[lanes];

    __attribute__((always_inline)) void store(int i, const Lanes &x) const
    {
        std::memcpy(medians[i], &x, sizeof x);
    }
};

template <int Half, int Columns>
QUARN_NETWORK_TARGET void row_tiles(const double *image, int32_t ncols, const int32_t *row,
                                    const int32_t *start, double (*medians)[lanes], bool *had_nan)
{
    const double *origin[lanes];
    for (int l = 0; l < lanes; ++l)
        origin[l] = image + (std::ptrdiff_t{row[l]} - Half) * ncols + (start[l] - Half);
    LaneBlock<Columns + 2 * Half, 2 * Half + 1> block;
    fill_row_tile_block<Half, Columns>(block, origin, ncols);
    TileEvaluation<Half, Columns> evaluation;
    evaluation.run(block, RowTileOutput{medians});
    for (int l = 0; l < lanes; ++l)
        had_nan[l] = evaluation.nan_seen[l] != 0;
}

// The function of each network in this unit.
template <typename Network>
constexpr std::nullptr_t kernel_of = nullptr;
template <int Half>
constexpr auto kernel_of<InteriorTileRows<Half>> = interior_tile_row<Half>;
template <int Half>
constexpr auto kernel_of<ClippedGroupNetwork<Half>> = clipped_group<Half>;
template <int Half>
constexpr auto kernel_of<PaddedListNetwork<Half>> = padded_lists<Half>;
template <int Half, int Columns>
constexpr auto kernel_of<RowTileNetwork<Half, Columns>> = row_tiles<Half, Columns>;

}  // namespace

template <typename Network, typename Function>
template <CpuVariant Variant>
Function BuiltPerVariant<Network, Function>::On<Variant>::function()
{
    static_assert(Variant == built_variant, "the unit builds this variant");
    return kernel_of<Network>;
}

}  // namespace median_networks
}  // namespace quarn

#endif
