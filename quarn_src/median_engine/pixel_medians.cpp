// pixel_medians.cpp - window medians of runs and of scattered pixels, and
// medians of lists of values, as requests to the batch of window_batch.hpp.
//
// Scattered pixels that follow each other along a row go to the batch as
// runs, so that they fill the tiles along the row together.  The frame
// lines that the windows reach are prefetched ahead, since sparse pixel
// sets of a large frame are otherwise dominated by cache misses.
#include "median_engine/pixel_medians.hpp"

#include "primitives/window_ops.hpp"
#include "median_engine/window_batch.hpp"

#include <cstddef>
#include <type_traits>

namespace quarn {

namespace {

using namespace median_networks;

// Prefetches the frame lines of rows top .. bottom, columns first ..
// last, clipped to the frame.
void prefetch_lines(const double *image, int32_t nrows, int32_t ncols, int32_t top,
                    int32_t bottom, int32_t first, int32_t last)
{
    constexpr int32_t line = 64 / sizeof(double);
    top = top > 0 ? top : 0;
    bottom = bottom < nrows - 1 ? bottom : nrows - 1;
    first = first > 0 ? first : 0;
    last = last < ncols - 1 ? last : ncols - 1;
    for (int32_t y = top; y <= bottom; ++y) {
        const double *row = image + std::ptrdiff_t{y} * ncols;
        for (int32_t c = first; c < last; c += line)
            __builtin_prefetch(row + c);
        __builtin_prefetch(row + last);
    }
}

// row_out[c] = the window median around (r, c) for the columns c of the
// runs.
template <int Half>
void run_medians(const double *image, int32_t nrows, int32_t ncols, int32_t r,
                 const ColumnRun *runs, int32_t run_count, double *row_out)
{
    for (int32_t i = 0; i < run_count; ++i)
        prefetch_lines(image, nrows, ncols, r - Half, r + Half + 1, runs[i].begin - Half,
                       runs[i].end - 1 + Half);
    WindowBatch<Half> batch(image, nrows, ncols, row_out);
    for (int32_t i = 0; i < run_count; ++i)
        batch.add(PixelRequest::along_row(r, runs[i].begin, runs[i].end, runs[i].begin));
}

// Pixels that follow each other along a row, at least this many, go
// through the tiles of their row.
constexpr int32_t shortest_tiled_run = 3;

template <int Half>
void pixel_medians(const double *image, int32_t nrows, int32_t ncols, const int32_t *rows,
                   const int32_t *cols, int32_t count, double *out)
{
    WindowBatch<Half> batch(image, nrows, ncols, out);
    for (int32_t i = 0; i < count;) {
        int32_t j = i + 1;
        while (j < count && rows[j] == rows[i] && cols[j] == cols[j - 1] + 1)
            ++j;
        const int32_t ahead = window_prefetch_distance;
        for (int32_t k = i + ahead; k < j + ahead && k < count; ++k)
            prefetch_lines(image, nrows, ncols, rows[k] - Half, rows[k] + Half, cols[k] - Half,
                           cols[k] + Half);
        if (j - i >= shortest_tiled_run)
            batch.add(PixelRequest::along_row(rows[i], cols[i], cols[j - 1] + 1, i));
        else
            for (int32_t k = i; k < j; ++k)
                batch.add(PixelRequest::pixel(rows[k], cols[k], k));
        i = j;
    }
}

// Calls call(std::integral_constant<int, half>) for the half-widths that
// the batch is built for, 1 to 3; any other half-width does nothing.
template <typename Call>
void with_half_width(int half, Call call)
{
    switch (half) {
    case 1: call(std::integral_constant<int, 1>{}); break;
    case 2: call(std::integral_constant<int, 2>{}); break;
    case 3: call(std::integral_constant<int, 3>{}); break;
    default: break;
    }
}

}  // namespace

void medians_of_values(double *lists, int32_t stride, const int32_t *counts, int32_t count,
                       double *out)
{
    WindowBatch<2> batch(nullptr, 0, 0, out);
    for (int32_t i = 0; i < count; ++i)
        batch.add(PixelRequest::list(lists + std::ptrdiff_t{i} * stride, counts[i], i));
}

void window_medians_of_runs(const double *image, int32_t nrows, int32_t ncols, int half,
                            int32_t r, const ColumnRun *runs, int32_t run_count,
                            double *row_out)
{
    with_half_width(half, [&](auto width) {
        run_medians<decltype(width)::value>(image, nrows, ncols, r, runs, run_count, row_out);
    });
}

void window_medians_of_pixels(const double *image, int32_t nrows, int32_t ncols, int half,
                              const int32_t *rows, const int32_t *cols, int32_t count,
                              double *out)
{
    with_half_width(half, [&](auto width) {
        pixel_medians<decltype(width)::value>(image, nrows, ncols, rows, cols, count, out);
    });
}

}  // namespace quarn
