// selected_pixels.cpp - block replication, Laplacian, block average and
// window filling of the reference cosmic-ray kernel.
#include "selected_pixels.hpp"

#include <algorithm>

namespace quarn {

namespace {

// Position in an upsampled image of the top-left pixel of the 2x2 block that
// frame pixel (r, c) covers.
std::ptrdiff_t block_origin(int32_t r, int32_t c, std::ptrdiff_t up_width)
{
    // Widened before multiplying, so the products are formed in ptrdiff_t, not int32_t. With ncols
    // 4, up_width is 8 and pixel (1, 2) gives 2*1*8 + 2*2 = 20: upsampled row 2, column 4.
    return 2 * static_cast<std::ptrdiff_t>(r) * up_width + 2 * static_cast<std::ptrdiff_t>(c);
}

}  // namespace

void fill_window(int32_t *mask, int32_t nrows, int32_t ncols, int32_t r, int32_t c, int32_t h,
                 int32_t value)
{
    const Window w = clipped_window(nrows, ncols, r, c, h);
    // Both window bounds are inclusive: hence the <= here and the + 1 on the end that std::fill
    // excludes.
    for (std::ptrdiff_t row = w.row_first; row <= w.row_last; ++row)
        std::fill(mask + row * ncols + w.col_first, mask + row * ncols + w.col_last + 1, value);
}

void block_replicate(const double *frame, int32_t nrows, int32_t ncols, double *blkrep_image,
                     Selection selection)
{
    const std::ptrdiff_t up_width = 2 * static_cast<std::ptrdiff_t>(ncols);
    for_each_selected(nrows, ncols, selection, [&](int32_t r, int32_t c, std::ptrdiff_t pixel) {
        const double v = frame[pixel];
        double *top = blkrep_image + block_origin(r, c, up_width);
        top[0] = v;
        top[1] = v;
        top[up_width] = v;
        top[up_width + 1] = v;
    });
}

void laplace_filter(const double *blkrep_image, int32_t nrows, int32_t ncols,
                    double *laplace_image, Selection selection)
{
    const std::ptrdiff_t up_rows = 2 * static_cast<std::ptrdiff_t>(nrows);
    const std::ptrdiff_t up_cols = 2 * static_cast<std::ptrdiff_t>(ncols);
    for (std::ptrdiff_t R = 0; R < up_rows; ++R) {
        for (std::ptrdiff_t C = 0; C < up_cols; ++C) {
            // Integer halving maps an upsampled position back to its frame pixel: with ncols 4,
            // (3, 5) belongs to pixel 1*4 + 2 = 6.
            if (!selection.contains((R / 2) * ncols + C / 2))
                continue;
            // The stencil also reads neighbouring blocks that may be unselected, so blkrep_image
            // must already hold their values from an earlier pass.
            laplace_image[R * up_cols + C] =
                upsampled_laplacian(R, C, up_rows, up_cols, [&](std::ptrdiff_t row, std::ptrdiff_t col) {
                    return blkrep_image[row * up_cols + col];
                });
        }
    }
}

void block_average(const double *laplace_image, int32_t nrows, int32_t ncols,
                   double *blkavg_image, Selection selection)
{
    const std::ptrdiff_t up_width = 2 * static_cast<std::ptrdiff_t>(ncols);
    for_each_selected(nrows, ncols, selection, [&](int32_t r, int32_t c, std::ptrdiff_t pixel) {
        const double *top = laplace_image + block_origin(r, c, up_width);
        // The grouping is part of the result: floating-point addition is not associative, so
        // another order could change the last bits. Values 0, 4, 0 and 8 average to 3.
        blkavg_image[pixel] = (((top[0] + top[1]) + top[up_width]) + top[up_width + 1]) * 0.25;
    });
}

}  // namespace quarn
