// window_ops.hpp - the window operations of the cosmic-ray kernel: clipped
// windows, the upsampled Laplacian and the plain window median.
//
// Images are row-major, nrows x ncols ("frame") or 2*nrows x 2*ncols
// ("upsampled"; upsampled pixel (R, C) lies in frame pixel (R/2, C/2)).
// Positions are computed in 64-bit arithmetic.
#ifndef QUARN_WINDOW_OPS_HPP
#define QUARN_WINDOW_OPS_HPP

#include <cstddef>
#include <cstdint>

namespace quarn {

// The square window of half-width h around (r, c), clipped to the frame
// (never padded): rows row_first..row_last, columns col_first..col_last.
// It always holds the centre pixel.
struct Window {
    std::ptrdiff_t row_first, row_last, col_first, col_last;
};
Window clipped_window(int32_t nrows, int32_t ncols, int32_t r, int32_t c, int32_t h);

// The Laplacian of the upsampled image: rows top to bottom (offsets -1, 0,
// +1), columns left to right.
inline constexpr double laplace_kernel[3][3] = {
    {0.0, -1.0, 0.0},
    {-1.0, 4.0, -1.0},
    {0.0, -1.0, 0.0},
};

// The Laplacian at upsampled pixel (R, C) of an image of up_rows x up_cols
// whose values value_at(row, col) gives: every in-image position of the 3x3
// neighbourhood multiplied by its weight and added in row-major order (the
// zero weights too, so that NaN or an infinity there gives NaN); positions
// outside the image contribute nothing.  Negative sums become 0.0, NaN is
// kept.
template <typename ValueAt>
double upsampled_laplacian(std::ptrdiff_t R, std::ptrdiff_t C, std::ptrdiff_t up_rows,
                           std::ptrdiff_t up_cols, ValueAt &&value_at)
{
    double sum = 0.0;
    for (int dr = -1; dr <= 1; ++dr) {
        const std::ptrdiff_t row = R + dr;
        if (row < 0 || row >= up_rows)
            continue;
        for (int dc = -1; dc <= 1; ++dc) {
            const std::ptrdiff_t col = C + dc;
            if (col < 0 || col >= up_cols)
                continue;
            sum = sum + laplace_kernel[dr + 1][dc + 1] * value_at(row, col);
        }
    }
    return sum < 0.0 ? 0.0 : sum;
}

// Largest window gathered: half-width 3, 7x7.
constexpr int window_buffer_size = 49;

// How many scattered pixels ahead of the one whose window is gathered the
// frame lines of their windows are prefetched: far enough for the lines to
// arrive, near enough for them to stay in the cache.
constexpr int32_t window_prefetch_distance = 16;

// Median of the window of half-width h (1, 2 or 3) around (r, c), clipped to
// the frame (never padded).  The values are gathered row by row into
// window_buffer (window_buffer_size doubles), which is left as the median
// selection left it.  Odd counts through heapMedian3, even counts by sorting
// the buffer with GSL, as find_median does.
double window_median(const double *image, int32_t nrows, int32_t ncols, int32_t r,
                     int32_t c, int32_t h, double *window_buffer);

}  // namespace quarn

#endif
