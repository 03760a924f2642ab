// cr_clean.cpp - replaces the pixels that one iteration of the cosmic-ray
// kernel detected by the median of their good neighbours.
//
// A neighbour is good when no iteration replaced it so far (label 0) and
// this one does not either (not affected), so replacement values always
// come from frame values as they were passed to the kernel.  A replaced
// pixel is labelled before its window is gathered, and the frame value of
// a replaced pixel is never read again in this iteration, so writing the
// replacement into the frame at once gives what a separate cleaned image
// would.
#include "cr_state.hpp"

#include "pixel_medians.hpp"

#include <cstddef>
#include <limits>

namespace quarn {

namespace {

// The most good pixels a 5x5 window can hold.
constexpr int max_good = 24;

// Median of the good pixels of the 5x5 window around (r, c), or NaN without
// any; reports the windows with one good pixel or none.
double replacement_value(const CrState &state, int32_t r, int32_t c, bool verbose)
{
    const int32_t row_first = r >= 2 ? r - 2 : 0;
    const int32_t row_last = r + 2 < state.nrows ? r + 2 : state.nrows - 1;
    const int32_t col_first = c >= 2 ? c - 2 : 0;
    const int32_t col_last = c + 2 < state.ncols ? c + 2 : state.ncols - 1;
    double good[max_good + 1];
    int32_t count = 0;
    for (int32_t y = row_first; y <= row_last; ++y) {
        const std::ptrdiff_t row = std::ptrdiff_t{y} * state.ncols;
        for (int32_t x = col_first; x <= col_last; ++x) {
            if (!state.affected.test(y, x) && state.label.unlabelled(row + x))
                good[count++] = state.frame[row + x];
        }
    }
    if (count >= 2)
        return median_of_values(good, count);
    if (count == 1) {
        if (verbose)
            std::printf("found only a single pixel (x/y=%d,%d)!\n", r, c);
        return good[0];
    }
    if (verbose)
        std::printf("No valid pixels found nearby (x/y=%d,%d)!\n", r, c);
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void clean_detections(CrState &state, int32_t iteration, bool last, bool verbose)
{
    if (!last) {
        // The frame changes at the replaced pixels: the next iteration
        // recomputes their 7x7 boxes, whose significance changes within
        // their 5x5 boxes.
        dilate_in_bands(state, state.affected, 3, state.selection);
        dilate_in_bands(state, state.affected, 2, state.scratch);
    }
    double *destination = last ? state.significance : state.frame;
    auto clean_rows = [&](int32_t first_row, int32_t end_row) {
        for (int32_t r = first_row; r < end_row; ++r) {
            for_each_set(state.affected, r, [&](int32_t c) {
                const std::ptrdiff_t p = std::ptrdiff_t{r} * state.ncols + c;
                state.label.set(p, iteration);
                destination[p] = replacement_value(state, r, c, verbose);
            });
        }
    };
    // The reports of windows with one good pixel or none come in row-major
    // order; without them the rows are shared among the workers.  A worker
    // writes only affected pixels of its rows, and reads the label and the
    // frame value only of pixels that are not affected.
    if (verbose)
        clean_rows(0, state.nrows);
    else
        for_each_row_band(state, [&](int, int32_t first_row, int32_t end_row) {
            clean_rows(first_row, end_row);
        });
}

}  // namespace quarn
