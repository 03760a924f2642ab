// window_ops.cpp - clipped windows and the plain window median.
#include "primitives/window_ops.hpp"

#include "quarn.h"

#include <algorithm>

namespace quarn {

Window clipped_window(int32_t nrows, int32_t ncols, int32_t r, int32_t c, int32_t h)
{
    // Widening r and c before h is applied keeps the sums from overflowing int32_t. With nrows 10,
    // r 0 and h 2, the rows are 0..2.
    return Window{std::max<std::ptrdiff_t>(0, std::ptrdiff_t{r} - h),
                  std::min<std::ptrdiff_t>(nrows - 1, std::ptrdiff_t{r} + h),
                  std::max<std::ptrdiff_t>(0, std::ptrdiff_t{c} - h),
                  std::min<std::ptrdiff_t>(ncols - 1, std::ptrdiff_t{c} + h)};
}

double window_median(const double *image, int32_t nrows, int32_t ncols, int32_t r,
                     int32_t c, int32_t h, double *window_buffer)
{
    const Window w = clipped_window(nrows, ncols, r, c, h);
    const std::ptrdiff_t run = w.col_last - w.col_first + 1;
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t row = w.row_first; row <= w.row_last; ++row) {
        // row is 64-bit, so the product with ncols is too.
        const double *source = image + row * ncols + w.col_first;
        std::copy(source, source + run, window_buffer + count);
        count += run;
    }
    // In a 3x3 frame with h 1, a corner gathers 2 x 2 = 4 values, which find_median sorts inside
    // window_buffer; the centre gathers 9, left in row order.
    return find_median(window_buffer, static_cast<int32_t>(count));
}

}  // namespace quarn
