// fuzz_convolve.cpp - the sparse convolution on random small images and
// kernels of odd size 1 to 7.
//
// Properties: every element of out is overwritten, and out equals the
// unflipped sum over in-frame sources, each non-zero source adding
// weight * value to the running sum in row-major order of the sources
// (which is the order the sparse form adds them in), bit for bit.
#include "fuzz_input.hpp"
#include "quarn.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const int32_t nrows = input.ConsumeIntegralInRange<int32_t>(0, 12);
    const int32_t ncols = input.ConsumeIntegralInRange<int32_t>(0, 12);
    const int32_t ksize = 2 * input.ConsumeIntegralInRange<int32_t>(0, 3) + 1;
    const int32_t half = (ksize - 1) / 2;
    const std::vector<double> kernel =
        quarn_fuzz::take_values(input, std::size_t(ksize) * std::size_t(ksize));
    const std::size_t n = std::size_t(nrows) * std::size_t(ncols);
    std::vector<double> image = quarn_fuzz::take_values(input, n);
    // Mostly zeros, as in the masks that the kernel grows.
    for (double &v : image)
        if (input.ConsumeBool())
            v = 0.0;

    std::vector<double> out(n);
    if (n)
        std::memset(out.data(), 0x5a, n * sizeof(double));
    convolve(image.data(), nrows, ncols, out.data(), kernel.data(), ksize);

    for (int32_t y = 0; y < nrows; ++y) {
        for (int32_t x = 0; x < ncols; ++x) {
            double sum = 0.0;
            for (int32_t u = 0; u < ksize; ++u) {
                const int32_t r = y + u - half;
                if (r < 0 || r >= nrows)
                    continue;
                for (int32_t v = 0; v < ksize; ++v) {
                    const int32_t c = x + v - half;
                    if (c < 0 || c >= ncols)
                        continue;
                    const double p = image[std::size_t(r) * ncols + c];
                    if (p == 0.0)
                        continue;
                    sum = p * kernel[std::size_t(u) * ksize + v] + sum;
                }
            }
            FUZZ_CHECK(quarn_fuzz::same_result(out[std::size_t(y) * ncols + x], sum));
        }
    }
    return 0;
}
