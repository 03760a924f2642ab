// convolve.cpp - sparse convolution, driven by the non-zero input pixels.
//
// Masks of 0.0 and 1.0 are almost all zero, so each non-zero source pixel
// scatters its weighted value into its neighbourhood and a zero pixel costs
// one comparison.  Scattering with the kernel mirrored through its centre is
// the unflipped sum seen from the output pixel.
#include "quarn.h"

#include <cstddef>

extern "C" void convolve(const double *image, int32_t nrows, int32_t ncols,
                         double *out, const double *kernel, int32_t ksize)
{
    if (nrows <= 0 || ncols <= 0)
        return;
    const std::ptrdiff_t width = ncols;
    const std::ptrdiff_t npixels = static_cast<std::ptrdiff_t>(nrows) * width;
    for (std::ptrdiff_t p = 0; p < npixels; ++p)
        out[p] = 0.0;

    const int32_t half = (ksize - 1) / 2;
    for (int32_t r = 0; r < nrows; ++r) {
        const double *source_row = image + r * width;
        for (int32_t c = 0; c < ncols; ++c) {
            const double p = source_row[c];
            // An ordered comparison: 0.0 and -0.0 are skipped, NaN is not.
            if (p == 0.0)
                continue;
            for (int32_t i = 0; i < ksize; ++i) {
                const int64_t t = static_cast<int64_t>(r) + i - half;
                if (t < 0 || t >= nrows)
                    continue;
                double *target_row = out + t * width;
                const double *weights = kernel + static_cast<std::ptrdiff_t>(ksize - 1 - i) * ksize;
                for (int32_t j = 0; j < ksize; ++j) {
                    const int64_t s = static_cast<int64_t>(c) + j - half;
                    if (s < 0 || s >= ncols)
                        continue;
                    target_row[s] = p * weights[ksize - 1 - j] + target_row[s];
                }
            }
        }
    }
}
