// median_filter.hpp - the window median of every pixel of an image at once.
//
// For every pixel (r, c) the result is exactly what window_median (see
// window_ops.hpp) returns for the window of half-width h around it, clipped
// to the frame: the same double, bit for bit, except that a zero result may
// carry the other sign.  Windows holding NaN are gathered and reduced by
// window_median itself, so NaN follows its comparisons; NaN-free windows
// (infinities allowed) are reduced by faster selection that yields the same
// order statistic.
#ifndef QUARN_MEDIAN_FILTER_HPP
#define QUARN_MEDIAN_FILTER_HPP

#include <cstddef>
#include <cstdint>

namespace quarn {

// out(r, c) = window median of half-width half (1, 2 or 3: 3x3, 5x5, 7x7)
// around (r, c) of image, for every pixel.  image and out are nrows x ncols,
// row-major, and must not overlap.  Nothing is allocated; other half-widths
// write nothing.
void median_filter(const double *image, int32_t nrows, int32_t ncols, int half, double *out);

// The same for output rows row_begin to row_end - 1 only (0 <= row_begin <=
// row_end <= nrows); the other rows of out are not touched.  The whole
// image is read as the windows need it.  Bands of distinct rows can be
// computed concurrently into one out array.
void median_filter_rows(const double *image, int32_t nrows, int32_t ncols, int half,
                        double *out, int32_t row_begin, int32_t row_end);

// Calls visit(i) for i = first, first + group, ... covering first..last-1
// with groups of `group`, the last group moved back to end at last (it
// overlaps the one before).  Needs last - first >= group.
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

// Which way the pixels of a clipped group follow each other.
enum class GroupAlong { row, column };

// Pixels in a clipped group (as many as selection_network::lanes).
constexpr int clipped_group_size = 4;

// group_out[l * out_step] = the window median of half-width half around
// pixel (r, c + l) (along a row) or (r + l, c) (down a column), for l = 0
// .. clipped_group_size - 1: windows that the frame clips alike, that is
// at the same rows and columns of the window, all of the pixels inside
// the frame.
void clipped_group_medians(const double *image, int32_t nrows, int32_t ncols, int half,
                           int32_t r, int32_t c, GroupAlong along, double *group_out,
                           std::ptrdiff_t out_step);

}  // namespace quarn

#endif
