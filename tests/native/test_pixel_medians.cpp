// Window medians of runs and scattered pixels against window_median.
#include "pixel_medians.hpp"
#include "window_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Bit for bit, except that a zero may carry either sign.
bool same_double(double a, double b)
{
    return (a == 0.0 && b == 0.0) || std::memcmp(&a, &b, sizeof a) == 0;
}

struct Image {
    int32_t nrows, ncols;
    std::vector<double> pixels;
};

Image random_image(std::mt19937_64 &rng, int kind)
{
    Image im{1 + int32_t(rng() % 14), 1 + int32_t(rng() % 20), {}};
    im.pixels.resize(size_t(im.nrows) * im.ncols);
    std::uniform_real_distribution<double> uniform(-50.0, 50.0);
    const double specials[] = {nan, -nan, inf, -inf, 0.0, -0.0};
    for (double &v : im.pixels) {
        switch (kind) {
        case 0: v = uniform(rng); break;
        case 1: v = double(rng() % 2); break;  // zeros and ones
        case 2: v = double(rng() % 4) - 1.0; break;
        default: v = rng() % 16 == 0 ? specials[rng() % 6] : double(rng() % 5); break;
        }
    }
    return im;
}

TEST(PixelMedians, RunsAndPixelsAgreeWithWindowMedian)
{
    constexpr uint64_t seed = 5150;
    std::mt19937_64 rng(seed);
    double buffer[quarn::window_buffer_size];
    for (int trial = 0; trial < 3000; ++trial) {
        const Image im = random_image(rng, trial % 4);
        const int half = 1 + trial % 3;
        const int32_t r = int32_t(rng() % im.nrows);
        const int32_t c0 = int32_t(rng() % im.ncols);
        const int32_t c1 = c0 + 1 + int32_t(rng() % (im.ncols - c0));
        std::vector<double> run(c1 - c0, -99.0);
        quarn::window_medians_of_run(im.pixels.data(), im.nrows, im.ncols, half, r, c0, c1,
                                     run.data());
        std::vector<int32_t> rows, cols;
        for (int i = 0; i < 1 + int(rng() % 9); ++i) {
            rows.push_back(int32_t(rng() % im.nrows));
            cols.push_back(int32_t(rng() % im.ncols));
        }
        std::vector<double> scattered(rows.size(), -99.0);
        quarn::window_medians_of_pixels(im.pixels.data(), im.nrows, im.ncols, half, rows.data(),
                                        cols.data(), int32_t(rows.size()), scattered.data());
        for (int32_t c = c0; c < c1; ++c) {
            const double want =
                quarn::window_median(im.pixels.data(), im.nrows, im.ncols, r, c, half, buffer);
            ASSERT_TRUE(same_double(run[c - c0], want))
                << "seed " << seed << " trial " << trial << " run at (" << r << "," << c
                << "): " << run[c - c0] << " vs " << want;
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            const double want = quarn::window_median(im.pixels.data(), im.nrows, im.ncols,
                                                     rows[i], cols[i], half, buffer);
            ASSERT_TRUE(same_double(scattered[i], want))
                << "seed " << seed << " trial " << trial << " pixel (" << rows[i] << ","
                << cols[i] << "): " << scattered[i] << " vs " << want;
        }
    }
}

}  // namespace
