// selected_pixels.hpp - the plain whole-frame operations of the reference
// cosmic-ray kernel over a selection of frame pixels: block replication,
// Laplacian, block average, and filling windows of a mask.
//
// Images are as in window_ops.hpp.  The operations process a Selection of
// frame pixels; unselected pixels of an output keep whatever they held.
// None of them reads its own output, so the visiting order does not change
// a result.
#ifndef QUARN_REFERENCE_SELECTED_PIXELS_HPP
#define QUARN_REFERENCE_SELECTED_PIXELS_HPP

#include "primitives/window_ops.hpp"

#include <cstddef>
#include <cstdint>

namespace quarn {

// The frame pixels an operation processes: every pixel, or those whose
// re-examination flag is 1.
class Selection {
public:
    static Selection every_pixel() { return Selection(nullptr); }
    static Selection flagged(const int32_t *recheck_flags) { return Selection(recheck_flags); }

    bool contains(std::ptrdiff_t pixel) const { return flags_ == nullptr || flags_[pixel] == 1; }

private:
    explicit Selection(const int32_t *flags) : flags_(flags) {}
    const int32_t *flags_;
};

// Calls visit(r, c, pixel) for every selected frame pixel in row-major
// order, pixel being r * ncols + c.
template <typename Visit>
void for_each_selected(int32_t nrows, int32_t ncols, Selection selection, Visit &&visit)
{
    for (int32_t r = 0; r < nrows; ++r) {
        for (int32_t c = 0; c < ncols; ++c) {
            const std::ptrdiff_t pixel = static_cast<std::ptrdiff_t>(r) * ncols + c;
            if (selection.contains(pixel))
                visit(r, c, pixel);
        }
    }
}

// Sets every element of the clipped window of half-width h around (r, c) of
// a mask image to value.
void fill_window(int32_t *mask, int32_t nrows, int32_t ncols, int32_t r, int32_t c, int32_t h,
                 int32_t value);

// Repeats every selected frame pixel into its 2x2 block of blkrep_image.
void block_replicate(const double *frame, int32_t nrows, int32_t ncols, double *blkrep_image,
                     Selection selection);

// 3x3 Laplacian 0,-1,0 / -1,4,-1 / 0,-1,0 of blkrep_image at every upsampled
// pixel whose frame pixel is selected; positions outside the upsampled image
// contribute nothing.  Negative sums become 0.0, NaN stays NaN.  The zero
// weights are multiplied like the others, so NaN or an infinity anywhere in
// the 3x3 neighbourhood makes the sum NaN.
void laplace_filter(const double *blkrep_image, int32_t nrows, int32_t ncols,
                    double *laplace_image, Selection selection);

// blkavg_image(r, c) = (((L(2r,2c) + L(2r,2c+1)) + L(2r+1,2c)) + L(2r+1,2c+1))
// * 0.25 for every selected frame pixel, L being laplace_image.
void block_average(const double *laplace_image, int32_t nrows, int32_t ncols,
                   double *blkavg_image, Selection selection);

}  // namespace quarn

#endif
