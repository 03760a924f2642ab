// pixel_medians.hpp - window medians of chosen pixels of an image: runs of
// a row, or scattered pixels.
//
// Every result is the double that window_median (window_ops.hpp) returns
// for the window of half-width half (1, 2 or 3) around the pixel, clipped
// to the frame, except that a zero may carry the other sign.  Windows
// holding NaN are reduced as window_median reduces them (find_median on
// the values gathered row by row).  NaN-free windows go through a
// selection network of min and max operations for (2 half + 1)^2 values,
// evaluated on four windows at once; a window that the frame clips is
// padded with as many -infinity as +infinity values (one more of either
// for each of the two middle values of an even count).  Min and max
// commute with every monotone map, and the network selects correctly on
// all 0/1 inputs, so it does on every NaN-free input.  Nothing is
// allocated.
//
// For whole images, median_filter (median_filter.hpp) is faster: it shares
// work between the windows of neighbouring rows.
#ifndef QUARN_PIXEL_MEDIANS_HPP
#define QUARN_PIXEL_MEDIANS_HPP

#include <cstdint>

namespace quarn {

// find_median(values, count) for 1 <= count <= 49, up to the sign of a
// zero; values may be reordered.  Without NaN through the network of the
// smallest window that holds count values, padded as above; with NaN
// find_median itself decides.
double median_of_values(double *values, int32_t count);

// out[i] = the window median around (r, c0 + i), for c0 <= c0 + i < c1.
void window_medians_of_run(const double *image, int32_t nrows, int32_t ncols, int half,
                           int32_t r, int32_t c0, int32_t c1, double *out);

// out[i] = the window median around (rows[i], cols[i]), for i < count.
void window_medians_of_pixels(const double *image, int32_t nrows, int32_t ncols, int half,
                              const int32_t *rows, const int32_t *cols, int32_t count,
                              double *out);

}  // namespace quarn

#endif
