// pixel_medians.hpp - window medians of chosen pixels of an image: runs of
// a row, or scattered pixels; and medians of lists of values.  Each is a
// thin adapter over the one window batch (window_batch.hpp).
//
// Every result is the double that window_median (window_ops.hpp) returns
// for the window of half-width half (1, 2 or 3) around the pixel, clipped
// to the frame, except that a zero may carry the other sign.  Windows
// holding NaN are reduced by window_median itself, the others by the
// selection networks that the batch fills.  Nothing is allocated.
//
// For whole rows, median_filter_rows (median_filter.hpp) is faster: it shares
// work between the windows of neighbouring rows.
#ifndef QUARN_PIXEL_MEDIANS_HPP
#define QUARN_PIXEL_MEDIANS_HPP

#include <cstdint>

namespace quarn {

// out[i] = find_median(lists + i * stride, counts[i]) for i < count, up to
// the sign of a zero, with 1 <= counts[i] <= 25 and stride >= 25; the lists
// may be reordered.  Without NaN through the network of the smallest window
// that holds the count, padded as above; with NaN find_median decides.
// All 25 doubles of every list must be readable, but only the first
// counts[i] are used, whatever the others hold.  The lists fill the lanes
// of the networks together, so one call for many lists costs much less
// than one call per list.
void medians_of_values(double *lists, int32_t stride, const int32_t *counts, int32_t count,
                       double *out);

// Columns begin .. end-1 of a row.
struct ColumnRun {
    int32_t begin, end;
};

// row_out[c] = the window median around (r, c) for every column c of the
// runs, which are sorted, disjoint and within 0 .. ncols; the other
// entries of row_out (ncols doubles) are not touched.  The frame lines
// that the windows of the runs reach in rows r - half .. r + half + 1 are
// prefetched first, so that calls for rows in increasing order find the
// rows they need in the cache.
void window_medians_of_runs(const double *image, int32_t nrows, int32_t ncols, int half,
                            int32_t r, const ColumnRun *runs, int32_t run_count,
                            double *row_out);

// out[i] = the window median around (rows[i], cols[i]), for i < count.
void window_medians_of_pixels(const double *image, int32_t nrows, int32_t ncols, int half,
                              const int32_t *rows, const int32_t *cols, int32_t count,
                              double *out);

}  // namespace quarn

#endif
