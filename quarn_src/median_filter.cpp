// median_filter.cpp - window medians of every pixel of an image.
//
// A window holding NaN is computed by window_median itself, so NaN follows
// its comparisons.  The median of a NaN-free window is the middle value of
// its values sorted (the mean of the two middle ones for an even count), an
// order statistic that a network of min and max operations yields exactly,
// up to the sign of a zero (min and max take -0.0 and 0.0 as equal).
//
// The network (selection_network.hpp) works on a tile of tile_rows
// vertically adjacent output pixels, whose windows share most of their
// rows, and is applied to `lanes` horizontally adjacent tiles at once, one
// per lane of a small vector that the compiler maps onto SIMD registers.
// The tests check it on frames of zeros and ones besides random values with
// ties.
//
// Windows clipped by the frame edge go through the network of one-row
// tiles, the missing pixels padded with infinities (see Padding), in groups
// of `lanes` pixels along an edge row or down an edge column; corners and
// frames too small for a group are done pixel by pixel.
#include "median_filter.hpp"

#include "cpu_clones.hpp"
#include "selection_network.hpp"
#include "window_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarn {

static_assert(clipped_group_size == selection_network::lanes,
              "a clipped group fills the lanes of the network");

namespace {

using namespace selection_network;

// Output rows per tile for each half-width, chosen for speed.
template <int Half> constexpr int tile_rows = 8;
template <> constexpr int tile_rows<2> = 16;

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


bool window_has_nan(const double *image, int32_t ncols, int32_t r, int32_t c, int half)
{
    for (int32_t i = r - half; i <= r + half; ++i)
        for (int32_t j = c - half; j <= c + half; ++j)
            if (std::isnan(image[std::ptrdiff_t{i} * ncols + j]))
                return true;
    return false;
}

// Output rows first_row + kept_first .. first_row + kept_end - 1 of the
// tiles of rows first_row .. first_row + tile_rows - 1 (all interior), for
// interior columns first_col .. last_col - 1 (at least `lanes` of them).
template <int Half>
QUARN_CPU_CLONES void filter_interior_tile_row(const double *image, int32_t nrows,
                                               int32_t ncols, double *out, int32_t first_row,
                                               int kept_first, int kept_end, int32_t first_col,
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
                  BlockOutput{out + origin, ncols, kept_first, kept_end});
        if (tiles.any_nan()) {
            for (int l = 0; l < lanes; ++l) {
                for (int g = kept_first; g < kept_end; ++g)
                    if (window_has_nan(image, ncols, first_row + g, c + l, Half))
                        out[origin + g * std::ptrdiff_t{ncols} + l] = window_median(
                            image, nrows, ncols, first_row + g, c + l, Half, window_buffer);
            }
        }
        if (c == last_col - lanes)
            break;
    }
}

// Pixels (r, c + l) (along a row) or (r + l, c) (down a column) for the
// `lanes` values of l, into group_out[l * out_step]; the frame must clip
// their windows alike.
template <int Half>
QUARN_CPU_CLONES void filter_clipped_group(const double *image, int32_t nrows, int32_t ncols,
                                           int32_t r, int32_t c, GroupAlong along,
                                           double *group_out, std::ptrdiff_t out_step)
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
    for (int l = 0; l < lanes; ++l) {
        group_out[l * out_step] =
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
    // Fewer interior rows than a tile has (next to the frame's top or
    // bottom edge) take one tile that reaches beyond them, where the frame
    // has the rows; the tile's other rows are not stored.
    const bool tiles = row_groups && last_row > first_row && nrows - 2 * Half >= rows;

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
                filter_clipped_group<Half>(image, nrows, ncols, r, c, GroupAlong::row,
                                           out + (std::ptrdiff_t{r} * ncols + c), 1);
            });
        } else {
            for (int32_t c = left_end; c < right_first; ++c)
                by_pixel(r, c);
        }
    }
    if (column_groups) {
        auto column = [&](int32_t c) {
            for_each_group(first_row, last_row, lanes, [&](int32_t r) {
                filter_clipped_group<Half>(image, nrows, ncols, r, c, GroupAlong::column,
                                           out + (std::ptrdiff_t{r} * ncols + c), ncols);
            });
        };
        for (int32_t c = 0; c < left_end; ++c)
            column(c);
        for (int32_t c = right_first; c < ncols; ++c)
            column(c);
    }
    if (tiles && last_row - first_row >= rows) {
        for_each_group(first_row, last_row, rows, [&](int32_t r) {
            filter_interior_tile_row<Half>(image, nrows, ncols, out, r, 0, rows, first_col,
                                           last_col);
        });
    } else if (tiles) {
        const int32_t r = std::min(first_row, nrows - Half - rows);
        filter_interior_tile_row<Half>(image, nrows, ncols, out, r, first_row - r, last_row - r,
                                       first_col, last_col);
    }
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

void clipped_group_medians(const double *image, int32_t nrows, int32_t ncols, int half,
                           int32_t r, int32_t c, GroupAlong along, double *group_out,
                           std::ptrdiff_t out_step)
{
    switch (half) {
    case 1: filter_clipped_group<1>(image, nrows, ncols, r, c, along, group_out, out_step); break;
    case 2: filter_clipped_group<2>(image, nrows, ncols, r, c, along, group_out, out_step); break;
    case 3: filter_clipped_group<3>(image, nrows, ncols, r, c, along, group_out, out_step); break;
    default: break;  // no other half-width is supported
    }
}

void median_filter(const double *image, int32_t nrows, int32_t ncols, int half, double *out)
{
    median_filter_rows(image, nrows, ncols, half, out, 0, nrows);
}

}  // namespace quarn
