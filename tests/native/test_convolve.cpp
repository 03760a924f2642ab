// Sparse convolution: unflipped kernel, out-of-frame sources left out.
#include "quarn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// With equal weights an output pixel is the plain sum of its 3x3 surroundings. The kernel is
// symmetric, so it cannot reveal a flip; other tests use uneven weights for that.
const double ones3[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

// The plain sum seen from each output pixel, as a reference.
std::vector<double> direct_sum(const std::vector<double> &image, int nrows, int ncols,
                               const std::vector<double> &kernel, int ksize)
{
    // The kernel's centre, for an odd ksize: 3 gives 1 and 5 gives 2.
    const int half = (ksize - 1) / 2;
    std::vector<double> out(image.size(), 0.0);
    for (int y = 0; y < nrows; ++y)
        for (int x = 0; x < ncols; ++x)
            for (int u = 0; u < ksize; ++u)
                for (int v = 0; v < ksize; ++v) {
                    // Kernel element (u, v) weights the pixel at its own displacement from the
                    // centre, without mirroring. Sources outside the frame add nothing, and the
                    // other weights are not rescaled.
                    const int sy = y + u - half, sx = x + v - half;
                    if (sy >= 0 && sy < nrows && sx >= 0 && sx < ncols)
                        out[y * ncols + x] += kernel[u * ksize + v] * image[sy * ncols + sx];
                }
    return out;
}

TEST(Convolve, AllZeroInputClearsTheOutput)
{
    std::vector<double> image(12, 0.0);
    // Compares equal to 0.0 and so counts as an empty pixel. Its sign must not reach the output,
    // which the signbit check shows because EXPECT_EQ cannot tell the two zeros apart.
    image[5] = -0.0;
    std::vector<double> out(12, 42.0);
    convolve(image.data(), 3, 4, out.data(), ones3, 3);
    for (double v : out) {
        EXPECT_EQ(v, 0.0);
        EXPECT_FALSE(std::signbit(v));
    }
}

TEST(Convolve, SinglePixelFillsItsInFrameNeighbourhood)
{
    const int nrows = 4, ncols = 5;
    // The four corners, one pixel on each edge and one inside, so that clipping is met on each
    // side.
    struct Case {
        int r, c;
    } cases[] = {{0, 0}, {0, 4}, {3, 0}, {3, 4}, {0, 2}, {3, 2}, {1, 0}, {2, 4}, {1, 2}};
    for (const auto &k : cases) {
        std::vector<double> image(nrows * ncols, 0.0);
        image[k.r * ncols + k.c] = 1.0;
        std::vector<double> out(nrows * ncols, -1.0);
        convolve(image.data(), nrows, ncols, out.data(), ones3, 3);
        for (int r = 0; r < nrows; ++r)
            for (int c = 0; c < ncols; ++c) {
                const bool near = std::abs(r - k.r) <= 1 && std::abs(c - k.c) <= 1;
                EXPECT_EQ(out[r * ncols + c], near ? 1.0 : 0.0)
                    << "source (" << k.r << "," << k.c << "), output (" << r << "," << c << ")";
            }
    }
}

TEST(Convolve, KernelIsAppliedUnflipped)
{
    const double kernel[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<double> image(25, 0.0);
    // One bright pixel at (2, 2) makes the kernel appear reversed in the output: (1, 1) sees it
    // one row down and one column right, at kernel element (2, 2), which is 9.
    image[2 * 5 + 2] = 1.0;
    std::vector<double> out(25, 0.0);
    convolve(image.data(), 5, 5, out.data(), kernel, 3);
    const double expected[25] = {
        0, 0, 0, 0, 0,
        0, 9, 8, 7, 0,
        0, 6, 5, 4, 0,
        0, 3, 2, 1, 0,
        0, 0, 0, 0, 0,
    };
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(out[i], expected[i]) << "element " << i;
}

TEST(Convolve, MatchesTheDirectSumWithAsymmetricKernels)
{
    // Values chosen so that every partial sum is exact in binary.
    const int nrows = 6, ncols = 7;
    // The pixels are powers of two with signs and the weights small integers, so the order of
    // summation cannot change the result and the vectors can be compared exactly.
    std::vector<double> image(nrows * ncols, 0.0);
    image[0] = 1.0;
    image[1 * ncols + 3] = 2.0;
    image[3 * ncols + 6] = -4.0;
    image[5 * ncols + 5] = 0.5;
    image[4 * ncols + 1] = 8.0;
    for (int ksize : {1, 3, 5}) {
        std::vector<double> kernel(ksize * ksize);
        for (int i = 0; i < ksize * ksize; ++i)
            kernel[i] = i + 1;
        // Preset to a value that must vanish: the output is overwritten, not added to.
        std::vector<double> out(image.size(), 99.0);
        convolve(image.data(), nrows, ncols, out.data(), kernel.data(), ksize);
        EXPECT_EQ(out, direct_sum(image, nrows, ncols, kernel, ksize)) << "ksize " << ksize;
    }
}

TEST(Convolve, NaNSpreadsAndNegativeZeroIsSkipped)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int nrows = 5, ncols = 5;
    std::vector<double> image(nrows * ncols, 0.0);
    image[1 * ncols + 1] = nan;
    image[3 * ncols + 3] = -0.0;
    std::vector<double> out(image.size(), 7.0);
    convolve(image.data(), nrows, ncols, out.data(), ones3, 3);
    for (int r = 0; r < nrows; ++r)
        for (int c = 0; c < ncols; ++c) {
            const double v = out[r * ncols + c];
            // The NaN at (1, 1) reaches rows and columns 0 to 2. Elsewhere the result must be a
            // positive zero, also around the -0.0 at (3, 3).
            if (r <= 2 && c <= 2) {
                EXPECT_TRUE(std::isnan(v)) << r << "," << c;
            } else {
                EXPECT_EQ(v, 0.0) << r << "," << c;
                EXPECT_FALSE(std::signbit(v)) << r << "," << c;
            }
        }
}

TEST(Convolve, EmptyFramesWriteNothing)
{
    const double image[1] = {1.0};
    double out[1] = {5.0};
    // A dimension of zero or less leaves the output as it was, rather than clearing it.
    for (auto dims : {std::pair<int, int>{0, 3}, {3, 0}, {0, 0}, {-1, -1}}) {
        convolve(image, dims.first, dims.second, out, ones3, 3);
        EXPECT_EQ(out[0], 5.0) << dims.first << " x " << dims.second;
    }
}

}  // namespace
