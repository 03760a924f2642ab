// median_filter.hpp - the window medians of whole rows of an image.
//
// For every pixel (r, c) the result is exactly what window_median (see
// window_ops.hpp) returns for the window of half-width Half around it,
// clipped to the frame: the same double, bit for bit, except that a zero
// result may carry the other sign.  Windows holding NaN are reduced by
// window_median itself, so NaN follows its comparisons; NaN-free windows
// (infinities allowed) are reduced by selection networks
// (median_networks.hpp) that yield the same order statistic.
//
// Interior pixels go through tiles of vertically adjacent windows, which
// share most of their rows, `lanes` tiles side by side: this tile shape is
// what makes whole rows fast.  Every other pixel goes to one WindowBatch
// (window_batch.hpp): the windows that the frame's left or right edge clips
// down each edge column in groups, the rest (the rows that the tiles do
// not cover, corners, frames too small for a tile or a group) as runs.
#ifndef QUARN_MEDIAN_FILTER_HPP
#define QUARN_MEDIAN_FILTER_HPP

#include "median_engine/median_networks.hpp"
#include "median_engine/window_batch.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quarn {

// out(r, c) = window median of half-width Half (1, 2 or 3: 3x3, 5x5, 7x7)
// around (r, c) of image, for the output rows row_begin to row_end - 1
// (0 <= row_begin <= row_end <= nrows); the other rows of out are not
// touched.  image and out are nrows x ncols, row-major, and must not
// overlap.  The whole image is read as the windows need it; bands of
// distinct rows can be computed concurrently into one out array.  Nothing
// is allocated.  The kernels build the interior tiles of half-width 2
// only; those of 1 and 3 come with the test kernels (quarn_test_kernels).
template <int Half>
void median_filter_rows(const double *image, int32_t nrows, int32_t ncols, double *out,
                        int32_t row_begin, int32_t row_end)
{
    using namespace median_networks;
    constexpr int rows = tile_rows<Half>;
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
    // The pixels that the tiles do not take.
    WindowBatch<Half> batch(image, nrows, ncols, out);
    for (int32_t r = row_begin; r < row_end; ++r) {
        const std::ptrdiff_t row = std::ptrdiff_t{r} * ncols;
        const bool interior_row = r >= first_row && r < last_row;
        if (interior_row && tiles) {
            if (!column_groups) {
                batch.add(PixelRequest::along_row(r, 0, left_end, row));
                batch.add(PixelRequest::along_row(r, right_first, ncols, row + right_first));
            }
        } else if (interior_row && column_groups) {
            batch.add(PixelRequest::along_row(r, left_end, right_first, row + left_end));
        } else {
            batch.add(PixelRequest::along_row(r, 0, ncols, row));
        }
    }
    if (column_groups) {
        const std::ptrdiff_t top = std::ptrdiff_t{first_row} * ncols;
        for (int32_t c = 0; c < left_end; ++c)
            batch.add(PixelRequest::down_column(c, first_row, last_row, top + c, ncols));
        for (int32_t c = right_first; c < ncols; ++c)
            batch.add(PixelRequest::down_column(c, first_row, last_row, top + c, ncols));
    }
    if (tiles && last_row - first_row >= rows) {
        for_each_group(first_row, last_row, rows, [&](int32_t r) {
            InteriorTileRows<Half>::run(image, nrows, ncols, out, r, 0, rows, first_col,
                                        last_col);
        });
    } else if (tiles) {
        const int32_t r = std::min(first_row, nrows - Half - rows);
        InteriorTileRows<Half>::run(image, nrows, ncols, out, r, first_row - r, last_row - r,
                                    first_col, last_col);
    }
}

}  // namespace quarn

#endif
