// kernels.hpp - the kernels in the form that reports a failed scratch
// allocation.  The exported C functions of quarn.h call these and drop the
// status; the extension module calls these directly so that it can raise
// MemoryError.
#ifndef QUARN_KERNELS_HPP
#define QUARN_KERNELS_HPP

#include <cstdint>

namespace quarn {

enum class Status { ok, out_of_memory };

Status lacosmics(double *data_in, double *cleaned, int32_t *mask,
                 int32_t *saturated, int32_t nrows, int32_t ncols, double gain,
                 double readnoise, double sigclip, double sigfrac,
                 double objlim, double saturation_limit, int32_t verbose,
                 int32_t niter);

Status sigma_clip_mean(const double *pixels, int32_t nrows, int32_t ncols,
                       double *returned, int32_t max_repeat, double nsigma);

Status sigma_clip_median(const double *pixels, int32_t nrows, int32_t ncols,
                         double *returned, int32_t max_repeat, double nsigma);

}  // namespace quarn

#endif
