// sigma_clip_mean.cpp - row-wise sigma-clipped mean: the shared clipping of
// sigma_clip.hpp with the mean of the surviving values as the final statistic.
#include "kernels.hpp"
#include "primitives/sigma_clip.hpp"
#include "quarn.h"

namespace quarn {

Status sigma_clip_mean(const double *pixels, int32_t nrows, int32_t ncols,
                       double *returned, int32_t max_repeat, double nsigma)
{
    return sigma_clip::clip_image<sigma_clip::Mean, sigma_clip::FastSort>(
        pixels, nrows, ncols, returned, max_repeat, nsigma);
}

}  // namespace quarn

extern "C" void sigma_clip_mean__cy(const double *pixels, int32_t nrows,
                                    int32_t ncols, double *returned,
                                    int32_t max_repeat, double nsigma)
{
    // A failed scratch allocation leaves returned untouched; the C form has
    // no way to report it.
    (void)quarn::sigma_clip_mean(pixels, nrows, ncols, returned, max_repeat, nsigma);
}
