// median_filter.cpp - window medians of every pixel of an image.
#include "median_filter.hpp"

#include "window_ops.hpp"

namespace quarn {

Status median_filter_rows(const double *image, int32_t nrows, int32_t ncols, int half,
                          double *out, int32_t row_begin, int32_t row_end)
{
    double window_buffer[window_buffer_size];
    for (int32_t r = row_begin; r < row_end; ++r)
        for (int32_t c = 0; c < ncols; ++c)
            out[std::ptrdiff_t{r} * ncols + c] =
                window_median(image, nrows, ncols, r, c, half, window_buffer);
    return Status::ok;
}

Status median_filter(const double *image, int32_t nrows, int32_t ncols, int half, double *out)
{
    return median_filter_rows(image, nrows, ncols, half, out, 0, nrows);
}

}  // namespace quarn
