// detection.cpp - the detection stages of one iteration of the cosmic-ray
// kernel: Laplacian significance, saturation mask, large-structure removal,
// candidates, fine-structure test and the two growth passes.
//
// Every comparison is strict and written so that NaN fails it: a NaN
// residual never makes a candidate nor lets a pixel be grown.
#include "rejection.hpp"

#include "primitives/window_ops.hpp"
#include "quarn.h"
#include "selected_pixels.hpp"

#include <cmath>
#include <cstddef>

namespace quarn {
namespace reference {

namespace {

// Grows masks: an output pixel counts the set pixels of its 3x3 neighbourhood.
constexpr double growth_kernel[9] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};

// Stage 4: 5x5 median, noise model and significance of every selected pixel.
void compute_significance(const double *frame, int32_t nrows, int32_t ncols,
                          Selection selection, const RejectionParameters &parameters,
                          const WorkingImages &images)
{
    for_each_selected(nrows, ncols, selection, [&](int32_t r, int32_t c, std::ptrdiff_t p) {
        double m = window_median(frame, nrows, ncols, r, c, 2, images.window_buffer);
        if (m < 1e-5)
            m = 1e-5;
        images.median5_image[p] = m;
        const double noise = std::sqrt(m * parameters.gain + parameters.readnoise_squared) /
                             parameters.gain;
        images.noise_image[p] = noise;
        images.significance_image[p] = (images.blkavg_image[p] / noise) * 0.5;
    });
}

// Stage 5: the 7x7 box around every pixel whose 5x5 median exceeds the limit.
void mark_saturated_stars(int32_t nrows, int32_t ncols, double saturation_limit,
                          const WorkingImages &images)
{
    for_each_selected(nrows, ncols, Selection::every_pixel(),
                      [&](int32_t r, int32_t c, std::ptrdiff_t p) {
                          if (images.median5_image[p] > saturation_limit)
                              fill_window(images.saturation_mask, nrows, ncols, r, c, 3, 1);
                      });
}

// Stage 6: significance minus its 5x5 median.
void remove_large_structure(int32_t nrows, int32_t ncols, Selection selection,
                            const WorkingImages &images)
{
    for_each_selected(nrows, ncols, selection, [&](int32_t r, int32_t c, std::ptrdiff_t p) {
        const double large = window_median(images.significance_image, nrows, ncols, r, c, 2,
                                           images.window_buffer);
        images.large_structure_image[p] = large;
        images.residual_image[p] = images.significance_image[p] - large;
    });
}

// Stage 7.
void select_candidates(int32_t nrows, int32_t ncols, Selection selection, double sigclip,
                       const WorkingImages &images)
{
    for_each_selected(nrows, ncols, selection, [&](int32_t, int32_t, std::ptrdiff_t p) {
        images.candidate_mask[p] =
            images.residual_image[p] > sigclip && images.saturation_mask[p] == 0 ? 1.0 : 0.0;
    });
}

// Stage 8: rejects candidates that look like the sharp cores of stars, then
// clears the re-examination flag of every pixel, selected or not.
void fine_structure_test(const double *frame, int32_t nrows, int32_t ncols, Selection selection,
                         double objlim, const WorkingImages &images)
{
    // The 3x3 medians are complete before the 7x7 medians read them.
    for_each_selected(nrows, ncols, selection, [&](int32_t r, int32_t c, std::ptrdiff_t p) {
        images.median3_image[p] = window_median(frame, nrows, ncols, r, c, 1, images.window_buffer);
    });
    for_each_selected(nrows, ncols, Selection::every_pixel(),
                      [&](int32_t r, int32_t c, std::ptrdiff_t p) {
        if (selection.contains(p) && images.candidate_mask[p] > 0) {
            const double m7 = window_median(images.median3_image, nrows, ncols, r, c, 3,
                                            images.window_buffer);
            double f = (images.median3_image[p] - m7) / images.noise_image[p];
            if (f < 0.01)
                f = 0.01;
            images.candidate_mask[p] = images.residual_image[p] > f * objlim ? 1.0 : 0.0;
        }
        images.recheck_flags[p] = 0;
    });
}

// Stages 9 and 10: grows mask_in by one pixel into mask_out, keeping only
// pixels whose residual exceeds limit and that are not saturated.
void grow(const double *mask_in, double *mask_out, int32_t nrows, int32_t ncols, double limit,
          const WorkingImages &images)
{
    convolve(mask_in, nrows, ncols, mask_out, growth_kernel, 3);
    for_each_selected(nrows, ncols, Selection::every_pixel(), [&](int32_t, int32_t, std::ptrdiff_t p) {
        mask_out[p] = images.residual_image[p] > limit && mask_out[p] > 0.5 &&
                              images.saturation_mask[p] == 0
                          ? 1.0
                          : 0.0;
    });
}

}  // namespace

int64_t detect_cosmic_rays(const double *frame, int32_t nrows, int32_t ncols,
                           int32_t iteration, const RejectionParameters &parameters,
                           const WorkingImages &images)
{
    const bool verbose = parameters.verbose;
    const Selection selection =
        iteration == 1 ? Selection::every_pixel() : Selection::flagged(images.recheck_flags);

    progress(verbose, "Computing larger 2x2 blkrep array");
    block_replicate(frame, nrows, ncols, images.blkrep_image, selection);
    progress(verbose, "Convolving with 3x3 laplace kernel!");
    laplace_filter(images.blkrep_image, nrows, ncols, images.laplace_image, selection);
    progress(verbose, "Running blkavg");
    block_average(images.laplace_image, nrows, ncols, images.blkavg_image, selection);
    progress(verbose, "Median-filtering the data, computing noise and significance");
    compute_significance(frame, nrows, ncols, selection, parameters, images);
    if (iteration == 1 && parameters.saturation_limit > 0) {
        progress(verbose, "Creating saturated pixel mask");
        mark_saturated_stars(nrows, ncols, parameters.saturation_limit, images);
    }
    progress(verbose, "removing large structure");
    remove_large_structure(nrows, ncols, selection, images);
    progress(verbose, "Selecting candidate CRs");
    select_candidates(nrows, ncols, selection, parameters.sigclip, images);
    progress(verbose, "subtract background and smooth component of objects");
    fine_structure_test(frame, nrows, ncols, selection, parameters.objlim, images);
    progress(verbose, "Growing mask and checking neighboring pixels");
    grow(images.candidate_mask, images.grown_mask, nrows, ncols, parameters.sigclip, images);
    progress(verbose, "Growing mask again and checking for weaker neighboring pixels");
    grow(images.grown_mask, images.final_mask, nrows, ncols, parameters.sigfrac_sigclip, images);

    int64_t affected_count = 0;
    for_each_selected(nrows, ncols, Selection::every_pixel(), [&](int32_t, int32_t, std::ptrdiff_t p) {
        affected_count += images.final_mask[p] > 0.5;
    });
    if (verbose)
        std::printf("Found a total of %d cosmic-ray affected pixels\n",
                    static_cast<int32_t>(affected_count));
    return affected_count;
}

}  // namespace reference
}  // namespace quarn
