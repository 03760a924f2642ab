// Window median, block replication, Laplacian and block average.
#include "test_support.hpp"
#include "selected_pixels.hpp"
#include "primitives/window_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using quarn::Selection;

using quarn_test::Frame;

// h is the half-width: the window covers 2h + 1 pixels on a side, less whatever falls outside the
// frame.
double window_median_of(const Frame &f, int r, int c, int h)
{
    // Work space that the caller has to supply, uninitialised and new for each call, so no result
    // can rest on values left by an earlier one.
    double buffer[quarn::window_buffer_size];
    return quarn::window_median(f.pixels.data(), f.nrows, f.ncols, r, c, h, buffer);
}

// The three block operations over every pixel of a frame.
struct Upsampled {
    // The first two hold a 2x2 block for each frame pixel, row-major with 2 * ncols columns;
    // blkavg has one value per frame pixel.
    std::vector<double> blkrep, laplace, blkavg;
    // Every output starts at -7.0, a mark for entries that were not written. A test that looks for
    // it needs input whose true results differ from -7.
    explicit Upsampled(const Frame &f, Selection selection = Selection::every_pixel())
        : blkrep(4 * f.pixels.size(), -7.0), laplace(4 * f.pixels.size(), -7.0),
          blkavg(f.pixels.size(), -7.0)
    {
        // The order matters, as each step reads the array the one before it filled. All three take
        // the frame's own dimensions, not the doubled ones.
        quarn::block_replicate(f.pixels.data(), f.nrows, f.ncols, blkrep.data(), selection);
        quarn::laplace_filter(blkrep.data(), f.nrows, f.ncols, laplace.data(), selection);
        quarn::block_average(laplace.data(), f.nrows, f.ncols, blkavg.data(), selection);
    }
};

TEST(BlockOps, ConstantFrameGivesEdgeValues)
{
    const double v = 3.0;
    // Both sides must be at least 2: in a one-row frame a pixel is on the top and the bottom edge
    // at once, and the averages expected below would not hold.
    for (auto dims : {std::pair<int, int>{2, 2}, {2, 5}, {4, 3}, {5, 6}}) {
        Frame f(dims.first, dims.second, v);
        Upsampled u(f);
        const int up_rows = 2 * f.nrows, up_cols = 2 * f.ncols;
        for (int R = 0; R < up_rows; ++R)
            for (int C = 0; C < up_cols; ++C) {
                // Each 4-neighbour outside the image leaves one +v uncancelled.
                const int outside = (R == 0) + (R == up_rows - 1) + (C == 0) + (C == up_cols - 1);
                ASSERT_EQ(u.blkrep[R * up_cols + C], v);
                EXPECT_EQ(u.laplace[R * up_cols + C], outside * v)
                    << f.nrows << "x" << f.ncols << " at (" << R << "," << C << ")";
            }
        for (int r = 0; r < f.nrows; ++r)
            for (int c = 0; c < f.ncols; ++c) {
                const bool top_or_bottom = r == 0 || r == f.nrows - 1;
                const bool left_or_right = c == 0 || c == f.ncols - 1;
                // The average of the block's four clipped Laplacians. A corner block has 2, 1, 1
                // and 0 neighbours outside, so 4v / 4 = 3; an edge block has 1, 1, 0 and 0, so 2v
                // / 4 = 1.5.
                const double expected = top_or_bottom && left_or_right   ? v
                                        : top_or_bottom || left_or_right ? v / 2
                                                                         : 0.0;
                EXPECT_EQ(u.blkavg[r * f.ncols + c], expected)
                    << f.nrows << "x" << f.ncols << " at (" << r << "," << c << ")";
            }
    }
}

TEST(BlockOps, NegativeLaplacianIsClippedToZero)
{
    Frame f(3, 3, 0.0);
    f.at(1, 1) = 8.0;
    Upsampled u(f);
    // Next to the bright block the Laplacian is -8, clipped to 0; inside it
    // is 4*8 - 2*8 = 16.
    const int up_cols = 6;
    EXPECT_EQ(u.laplace[1 * up_cols + 2], 0.0);
    EXPECT_EQ(u.laplace[2 * up_cols + 2], 16.0);
    // Frame pixel (1, 1), whose four upsampled values are all 16. Index 1 is pixel (0, 1): its
    // lower two values would be -8 each and average to -4 without the clipping.
    EXPECT_EQ(u.blkavg[4], 16.0);
    EXPECT_EQ(u.blkavg[1], 0.0);
}

TEST(BlockOps, NaNAndInfinitySpreadThroughTheWholeNeighbourhood)
{
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL}) {
        Frame f(4, 4, 1.0);
        f.at(1, 2) = bad;
        Upsampled u(f);
        // The block of frame pixel (1, 2) is upsampled rows 2-3, columns 4-5;
        // its 3x3 reach, diagonals included, is rows 1-4 and columns 3-6.
        for (int R = 0; R < 8; ++R)
            for (int C = 0; C < 8; ++C) {
                // A plain 4-neighbour Laplacian would fail this: it does not reach the diagonals,
                // and beside +infinity it gives -infinity, which clips to 0. The test wants NaN in
                // the whole reach for infinities too.
                const bool reached = R >= 1 && R <= 4 && C >= 3 && C <= 6;
                const double value = u.laplace[R * 8 + C];
                EXPECT_EQ(std::isnan(value), reached) << bad << " at (" << R << "," << C << ")";
            }
    }
}

TEST(BlockOps, OnlySelectedPixelsAreWritten)
{
    Frame f(3, 4, 2.0);
    std::vector<int32_t> flags(12, 0);
    // Frame pixel (1, 2), that is upsampled rows 2-3 and columns 4-5.
    flags[1 * 4 + 2] = 1;
    Upsampled u(f, Selection::flagged(flags.data()));
    for (int R = 0; R < 6; ++R)
        for (int C = 0; C < 8; ++C) {
            // Halving an upsampled index gives the frame pixel it belongs to. The checks are on
            // which entries changed, not on their values.
            const bool in_block = R / 2 == 1 && C / 2 == 2;
            EXPECT_EQ(u.blkrep[R * 8 + C] != -7.0, in_block) << R << "," << C;
            EXPECT_EQ(u.laplace[R * 8 + C] != -7.0, in_block) << R << "," << C;
        }
    for (int p = 0; p < 12; ++p)
        EXPECT_EQ(u.blkavg[p] != -7.0, p == 1 * 4 + 2) << p;
}

TEST(WindowMedian, ClippedWindowsAtTheEdges)
{
    // Pixel (r, c) holds 10 r + c, so a window's values are easy to list.
    Frame f(8, 10);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 10; ++c)
            f.at(r, c) = 10 * r + c;
    // Values rise in row-major order, so the median can be read off. At (1, 1) with h = 2 the
    // window is rows 0-3 by columns 0-3, 16 values, and the 8th and 9th are 13 and 20, giving
    // 16.5.
    struct Case {
        const char *what;
        int r, c, h;
        double expected;
    } cases[] = {
        {"3x3 at a corner holds 4", 0, 0, 1, (1 + 10) / 2.0},
        {"3x3 at the opposite corner", 7, 9, 1, (69 + 78) / 2.0},
        {"5x5 at a corner holds 9", 0, 0, 2, 11},
        {"5x5 at (0, 1) holds 12", 0, 1, 2, (11 + 12) / 2.0},
        {"5x5 at (1, 1) holds 16", 1, 1, 2, (13 + 20) / 2.0},
        {"5x5 on an edge holds 15", 0, 5, 2, 15},
        {"7x7 at a corner holds 16", 0, 0, 3, (13 + 20) / 2.0},
        {"7x7 inside holds 49", 4, 4, 3, 44},
    };
    for (const auto &k : cases)
        EXPECT_EQ(window_median_of(f, k.r, k.c, k.h), k.expected) << k.what;
}

TEST(WindowMedian, OneRowAndOnePixelFrames)
{
    Frame row(1, 6);
    const double values[6] = {5, 1, 4, 2, 3, 0};
    std::copy(values, values + 6, row.pixels.begin());
    EXPECT_EQ(window_median_of(row, 0, 0, 2), 4.0);  // 5, 1, 4
    EXPECT_EQ(window_median_of(row, 0, 2, 2), 3.0);  // 5, 1, 4, 2, 3
    EXPECT_EQ(window_median_of(row, 0, 5, 2), 2.0);  // 2, 3, 0
    EXPECT_EQ(window_median_of(row, 0, 0, 1), 3.0);  // 5, 1

    Frame pixel(1, 1, -2.5);
    // The window is larger than the frame for every h and shrinks to the one pixel.
    for (int h : {1, 2, 3})
        EXPECT_EQ(window_median_of(pixel, 0, 0, h), -2.5);
    pixel.at(0, 0) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(window_median_of(pixel, 0, 0, 3)));
}

TEST(WindowMedian, AgreesWithASortedWindowOnRandomFrames)
{
    // Fixed, so that a failure comes back on the next run; the failure message prints it with the
    // trial number.
    const unsigned seed = 7001;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dim(1, 9);
    std::uniform_int_distribution<int> level(-20, 20);  // ties are common
    for (int trial = 0; trial < 200; ++trial) {
        Frame f(dim(rng), dim(rng));
        // Multiples of 0.25 are exact in binary, and so is the mean of two of them, which is why
        // the comparison below can ask for equality.
        for (double &v : f.pixels)
            v = level(rng) * 0.25;
        for (int h = 1; h <= 3; ++h)
            for (int r = 0; r < f.nrows; ++r)
                for (int c = 0; c < f.ncols; ++c) {
                    // The reference result: gather the pixels inside the frame, sort them all and
                    // take the middle. Frames under 7 on a side cannot hold a full 7x7 window, so
                    // clipping on opposite sides is covered as well.
                    std::vector<double> window;
                    for (int y = std::max(0, r - h); y <= std::min(f.nrows - 1, r + h); ++y)
                        for (int x = std::max(0, c - h); x <= std::min(f.ncols - 1, c + h); ++x)
                            window.push_back(f.at(y, x));
                    std::sort(window.begin(), window.end());
                    const size_t k = window.size();
                    // An even count averages the two middle values: with 6 pixels, window[2] and
                    // window[3].
                    const double expected =
                        k % 2 ? window[k / 2] : (window[k / 2 - 1] + window[k / 2]) / 2;
                    ASSERT_EQ(window_median_of(f, r, c, h), expected)
                        << "seed " << seed << ", trial " << trial << ", " << f.nrows << "x"
                        << f.ncols << " frame, (" << r << "," << c << "), h " << h;
                }
    }
}

}  // namespace
