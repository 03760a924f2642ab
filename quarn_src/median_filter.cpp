// median_filter.cpp - the window medians of whole rows that the networks
// leave: single windows clipped by the frame edge.
#include "median_filter.hpp"

#include "window_ops.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quarn {

// The values are gathered row by row and, unless one of them is NaN,
// reduced by selection.  Without NaN the values are totally ordered (up to
// the sign of zeros), so the middle one (odd count) or the two middle ones
// (even count) of any correct sort are the order statistics found here, and
// the even case takes their sum divided by 2 as the median of sorted data
// does.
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

}  // namespace quarn
