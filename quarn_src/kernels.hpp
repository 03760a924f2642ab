// kernels.hpp - the kernels in the form that reports a failed scratch
// allocation.  The exported C functions of quarn.h call these and drop the
// status; the extension module calls these directly so that it can raise
// MemoryError.
#ifndef QUARN_KERNELS_HPP
#define QUARN_KERNELS_HPP

#include <cstdint>

namespace quarn {

enum class Status { ok, out_of_memory };

// The scalar parameters of one cosmic-ray rejection, as lacosmics__cy in
// quarn.h describes them, with their defaults.
struct LacosmicsParameters {
    double gain = 1.0;
    double readnoise = 0.0;
    double sigclip = 4.5;
    double sigfrac = 0.5;
    double objlim = 1.0;
    double saturation_limit = 60000.0;
    int32_t verbose = 1;
    int32_t niter = 4;
};

Status lacosmics(double *data_in, double *cleaned, int32_t *mask,
                 int32_t *saturated, int32_t nrows, int32_t ncols,
                 const LacosmicsParameters &parameters);

Status sigma_clip_mean(const double *pixels, int32_t nrows, int32_t ncols,
                       double *returned, int32_t max_repeat, double nsigma);

Status sigma_clip_median(const double *pixels, int32_t nrows, int32_t ncols,
                         double *returned, int32_t max_repeat, double nsigma);

}  // namespace quarn

#endif
