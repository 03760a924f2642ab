// cleaning.cpp - replaces the detected pixels of one iteration by the median
// of their good neighbours.
//
// A neighbour is good when no earlier iteration replaced it (label 0) and
// this one does not either (final_mask exactly 0.0), so replacement values
// always come from frame values as they were passed to the kernel.  The
// values go to cleaned_image, never to the frame, so the result does not
// depend on the order of the pixels.
#include "rejection.hpp"

#include "primitives/window_ops.hpp"
#include "quarn.h"
#include "selected_pixels.hpp"

#include <cstddef>
#include <limits>

namespace quarn {
namespace reference {

namespace {

// Median of the good pixels of the 5x5 window around (r, c), or NaN without
// any; reports the windows with one good pixel or none.
double replacement_value(const double *frame, int32_t nrows, int32_t ncols, int32_t r, int32_t c,
                         bool verbose, const WorkingImages &images)
{
    const Window w = clipped_window(nrows, ncols, r, c, 2);
    int32_t count = 0;
    for (std::ptrdiff_t row = w.row_first; row <= w.row_last; ++row) {
        for (std::ptrdiff_t col = w.col_first; col <= w.col_last; ++col) {
            const std::ptrdiff_t q = row * ncols + col;
            if (images.label_mask[q] == 0 && images.final_mask[q] == 0.0)
                images.window_buffer[count++] = frame[q];
        }
    }
    if (count >= 2)
        return find_median(images.window_buffer, count);
    if (count == 1) {
        if (verbose)
            std::printf("found only a single pixel (x/y=%d,%d)!\n", r, c);
        return images.window_buffer[0];
    }
    if (verbose)
        std::printf("No valid pixels found nearby (x/y=%d,%d)!\n", r, c);
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void clean_frame(const double *frame, int32_t nrows, int32_t ncols, int32_t iteration,
                 bool verbose, const WorkingImages &images)
{
    progress(verbose, "create cleaned output image");
    for_each_selected(nrows, ncols, Selection::every_pixel(),
                      [&](int32_t r, int32_t c, std::ptrdiff_t p) {
        if (!(images.final_mask[p] > 0)) {
            images.cleaned_image[p] = frame[p];
            return;
        }
        // Labelled first: the pixel itself is then never one of its good
        // neighbours.
        images.label_mask[p] = iteration;
        images.cleaned_image[p] = replacement_value(frame, nrows, ncols, r, c, verbose, images);
        fill_window(images.recheck_flags, nrows, ncols, r, c, 3, 1);
    });
    progress(verbose, "Done cleaning!");
}

}  // namespace reference
}  // namespace quarn
