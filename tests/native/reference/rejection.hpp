// rejection.hpp - the plain form of the cosmic-ray kernel, kept in the
// tests as the reference that the fast kernel is compared with: the working
// state of one rejection and the two halves of an iteration, detection and
// cleaning, over whole-frame working images.
//
// The frame is the current content of data_in, nrows x ncols (both >= 0).
// Iteration 1 processes every pixel.  Later iterations recompute the
// per-pixel images only where recheck_flags is 1 (the 7x7 boxes around the
// pixels replaced by the previous iteration); every other pixel keeps the
// values it received when it was last processed.
#ifndef QUARN_REFERENCE_REJECTION_HPP
#define QUARN_REFERENCE_REJECTION_HPP

#include "kernels.hpp"

#include <cstdint>
#include <cstdio>

namespace quarn {
namespace reference {

// The parameters as the detection stages use them: the caller's, with a
// gain of 0 or less taken as 1.0, and the values derived from them.
struct RejectionParameters : LacosmicsParameters {
    explicit RejectionParameters(const LacosmicsParameters &given)
        : LacosmicsParameters(given),
          readnoise_squared(given.readnoise * given.readnoise),
          sigfrac_sigclip(given.sigfrac * given.sigclip)
    {
        // A NaN gain stays NaN.
        if (gain <= 0.0)
            gain = 1.0;
    }

    double readnoise_squared;  // squared read noise in electrons
    double sigfrac_sigclip;    // limit of the residual for the second growth
};

// Whole-frame working images; masks held in doubles are exactly 0.0 or 1.0.
// "Upsampled" images are 2*nrows x 2*ncols, the others nrows x ncols.
struct WorkingImages {
    double *blkrep_image;           // upsampled: every frame pixel as a 2x2 block
    double *laplace_image;          // upsampled: Laplacian, negative values 0.0
    double *blkavg_image;           // 2x2 block average of laplace_image
    double *median5_image;          // 5x5 median of the frame, at least 1e-5
    double *noise_image;            // noise model in data units
    double *significance_image;     // blkavg_image over twice the noise
    double *large_structure_image;  // 5x5 median of significance_image
    double *residual_image;         // significance minus large structure
    double *candidate_mask;         // candidates, then those passing fine structure
    double *median3_image;          // 3x3 median of the frame
    double *grown_mask;             // first growth pass
    double *final_mask;             // second growth pass: replaced this iteration
    double *cleaned_image;          // the cleaned frame of this iteration
    int32_t *recheck_flags;         // 1: recomputed by the next iteration
    int32_t *label_mask;            // last iteration (from 1) that replaced a pixel
    int32_t *saturation_mask;       // 1 near saturated stars (iteration 1)
    double *window_buffer;          // gather buffer of every window (49 values)
};

// Runs the detection stages of iteration `iteration` (from 1) on the frame:
// fills final_mask and returns the number of its pixels that are 1.0.
int64_t detect_cosmic_rays(const double *frame, int32_t nrows, int32_t ncols,
                           int32_t iteration, const RejectionParameters &parameters,
                           const WorkingImages &images);

// Builds cleaned_image: every pixel of final_mask becomes the median of the
// good pixels of its 5x5 window (neither labelled before nor in final_mask),
// NaN when there are none; every other pixel keeps its frame value.  Labels
// the replaced pixels with `iteration` and flags the 7x7 box around each.
void clean_frame(const double *frame, int32_t nrows, int32_t ncols, int32_t iteration,
                 bool verbose, const WorkingImages &images);

// A progress line without arguments, followed by a newline.
inline void progress(bool verbose, const char *line)
{
    if (verbose)
        std::puts(line);
}

// The whole rejection, with the arguments and results of lacosmics__cy.
// Scratch: 164 bytes per pixel.
Status lacosmics(double *data_in, double *cleaned, int32_t *mask, int32_t *saturated,
                 int32_t nrows, int32_t ncols, const LacosmicsParameters &given);

}  // namespace reference
}  // namespace quarn

#endif
