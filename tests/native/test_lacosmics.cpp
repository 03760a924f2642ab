// The cosmic-ray rejection driver on small synthetic frames.
#include "cosmic_ray/cr_state.hpp"
#include "kernels.hpp"
#include "quarn.h"
#include "rejection.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Stands for a median without any values. It never compares equal to itself, so results that may
// be NaN go through expect_same.
const double nan = std::numeric_limits<double>::quiet_NaN();

using quarn_test::Frame;
using quarn_test::captured_stdout;

// A sky near 100 ADU with a small fixed pattern, so that medians of
// different windows differ.
Frame sky(int32_t nrows, int32_t ncols)
{
    Frame f(nrows, ncols);
    // The pattern adds -2 to 2, so the sky lies between 98 and 102: (0,0) is 98, (0,1) is 100 + 13
    // % 5 - 2 = 101 and (1,1) is 100 + 20 % 5 - 2 = 98.
    for (int r = 0; r < nrows; ++r)
        for (int c = 0; c < ncols; ++c)
            f.at(r, c) = 100.0 + (r * 7 + c * 13) % 5 - 2.0;
    return f;
}

// Adds to what the frame already holds, so the sky stays underneath. The full peak falls on (r0,
// c0); at a distance of sigma, exp(-0.5) or about 61 % of it is left.
void add_star(Frame &f, int r0, int c0, double peak, double sigma)
{
    for (int r = 0; r < f.nrows; ++r)
        for (int c = 0; c < f.ncols; ++c) {
            const double d2 = (r - r0) * (r - r0) + (c - c0) * (c - c0);
            f.at(r, c) += peak * std::exp(-d2 / (2 * sigma * sigma));
        }
}

// The defaults, without progress lines.
struct Parameters : quarn::LacosmicsParameters {
    // Tests that check the progress text set verbose back to 1 themselves.
    Parameters() { verbose = 0; }
};

// One call; data holds data_in as the kernel left it.
struct Result {
    std::vector<double> data, cleaned;
    std::vector<int32_t> mask, saturated;
    // The mask is a flat array in row order, so the frame is needed for its row length.
    int32_t label(const Frame &f, int r, int c) const { return mask[r * f.ncols + c]; }
};

Result run(const Frame &f, const Parameters &p = Parameters())
{
    // The kernel may write to data_in, so it gets a copy and the test's frame stays as the
    // reference. The outputs start at -1, which no test expects as a result, so a pixel the kernel
    // skipped shows up in the comparisons.
    Result out{f.pixels, std::vector<double>(f.pixels.size(), -1.0),
               std::vector<int32_t>(f.pixels.size(), -1), std::vector<int32_t>(f.pixels.size(), -1)};
    // These tests go through the exported C form, which takes the parameters one by one. Their
    // order here must match its declaration, because a swap of two doubles would compile silently.
    lacosmics__cy(out.data.data(), out.cleaned.data(), out.mask.data(), out.saturated.data(),
                  f.nrows, f.ncols, p.gain, p.readnoise, p.sigclip, p.sigfrac, p.objlim,
                  p.saturation_limit, p.verbose, p.niter);
    return out;
}

// Median convention over the values of the 5x5 window around (r, c) of
// `values` at the pixels where `good` is true.
template <typename Good>
double median_of_good_neighbours(const Frame &values, int r, int c, Good &&good)
{
    // The window is clipped at the frame's edges, not padded: a corner pixel sees 3x3 = 9 values.
    // good is called once for each window pixel, which lets a caller count in it.
    std::vector<double> v;
    for (int y = std::max(0, r - 2); y <= std::min(values.nrows - 1, r + 2); ++y)
        for (int x = std::max(0, c - 2); x <= std::min(values.ncols - 1, c + 2); ++x)
            if (good(y, x))
                v.push_back(values.at(y, x));
    // std::sort needs a strict ordering, so the selected pixels must not be NaN.
    std::sort(v.begin(), v.end());
    const size_t k = v.size();
    // No good neighbour at all. The kernel is expected to give NaN here too.
    if (k == 0)
        return nan;
    // An odd count takes the middle value, an even count the mean of the two middle ones: 98, 100,
    // 101, 103 gives 100.5.
    return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

// Equality for values that may be NaN. EXPECT_EQ would reject two NaNs, so an expected NaN is
// tested with isnan; other values must be exactly equal, without a tolerance.
void expect_same(double got, double expected, const std::string &where)
{
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(got)) << where << ": got " << got;
    else
        EXPECT_EQ(got, expected) << where;
}

// ---------------------------------------------------------------------------

// Working images held in vectors, every element preset to a sentinel.
struct PresetImages {
    // Differs from the 0 and 1 of the masks, so a mask element that was never written can be told
    // from one that was set to 0.
    static constexpr double untouched = -7.0;
    std::vector<std::vector<double>> doubles;
    std::vector<std::vector<int32_t>> ints;
    quarn::reference::WorkingImages images{};

    // The images point into the vectors of this object, so it must outlive any use of them.
    PresetImages(size_t npixels)
    {
        double **double_images[] = {
            &images.blkrep_image,       &images.laplace_image,         &images.blkavg_image,
            &images.median5_image,      &images.noise_image,           &images.significance_image,
            &images.large_structure_image, &images.residual_image,     &images.candidate_mask,
            &images.median3_image,      &images.grown_mask,            &images.final_mask,
            &images.cleaned_image,      &images.window_buffer};
        for (double **image : double_images) {
            // The two upsampled images hold a 2x2 block for each pixel and so need four times the
            // elements.
            const bool upsampled = image == &images.blkrep_image || image == &images.laplace_image;
            // A later emplace_back may move the inner vectors to a new place, but moving a vector
            // keeps its heap block, so the pointers stored so far remain valid.
            doubles.emplace_back(upsampled ? 4 * npixels : std::max<size_t>(npixels, 49), untouched);
            *image = doubles.back().data();
        }
        int32_t **int_images[] = {&images.recheck_flags, &images.label_mask,
                                  &images.saturation_mask};
        for (int32_t **image : int_images) {
            // The integer images start at zero, not at the sentinel. No pixel is flagged for
            // recomputation until the test sets its flag, and a saturation mask that stays zero
            // was not filled.
            ints.emplace_back(npixels, 0);
            *image = ints.back().data();
        }
    }
};

// The plain form's stages, whose working images can be inspected.
TEST(ReferenceDetectionStages, LaterIterationsRecomputeOnlyTheFlaggedPixels)
{
    Frame f = sky(15, 15);
    f.at(7, 7) += 1000.0;
    PresetImages preset(f.pixels.size());
    const quarn::reference::WorkingImages &w = preset.images;
    // The flags cover a 7x7 block around the hit at (7,7), which is 49 of the 225 pixels.
    // Everything outside it must keep its preset.
    auto flagged = [](int r, int c) { return r >= 4 && r <= 10 && c >= 4 && c <= 10; };
    for (int r = 0; r < f.nrows; ++r)
        for (int c = 0; c < f.ncols; ++c)
            w.recheck_flags[r * f.ncols + c] = flagged(r, c);

    quarn::LacosmicsParameters given;
    // The limit lies below the whole sky. If iteration 2 built the saturation mask again, its
    // medians near 100 would mark pixels and the check for zeros below would fail.
    given.saturation_limit = 50.0;
    given.verbose = 0;
    const quarn::reference::RejectionParameters parameters(given);
    // The argument 2 is the iteration number. It selects the path that recomputes flagged pixels
    // only, which is why the flags had to be filled by hand above.
    const int64_t count = quarn::reference::detect_cosmic_rays(f.pixels.data(), f.nrows, f.ncols, 2,
                                                    parameters, w);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(w.final_mask[7 * f.ncols + 7], 1.0);

    // Images of the frame alone, and images that also read other pixels of
    // the working images (where a stale neighbour may well be the median).
    const double *from_frame[] = {w.blkavg_image, w.median5_image, w.noise_image,
                                  w.significance_image, w.median3_image};
    const double *from_neighbours[] = {w.large_structure_image, w.residual_image};
    for (int r = 0; r < f.nrows; ++r)
        for (int c = 0; c < f.ncols; ++c) {
            const int p = r * f.ncols + c;
            const std::string at = "(" + std::to_string(r) + "," + std::to_string(c) + ")";
            // The test works both ways: a flagged pixel must have been written, and an unflagged
            // one must not have been.
            for (const double *image : from_frame)
                EXPECT_EQ(image[p] == PresetImages::untouched, !flagged(r, c)) << at;
            if (flagged(r, c)) {
                EXPECT_TRUE(w.candidate_mask[p] == 0.0 || w.candidate_mask[p] == 1.0) << at;
            } else {
                // Outside the flagged block even these images must be untouched. Inside it they
                // are not compared with the sentinel, because a value taken from an unwritten
                // neighbour could equal it.
                for (const double *image : from_neighbours)
                    EXPECT_EQ(image[p], PresetImages::untouched) << at;
                EXPECT_EQ(w.candidate_mask[p], PresetImages::untouched) << at;
            }
            // The 2x2 block of a pixel in the upsampled images, whose rows are 2 * ncols long. For
            // (7,7) it is rows and columns 14 and 15, and its first element is 14 * 30 + 14 = 434.
            for (int R = 2 * r; R <= 2 * r + 1; ++R)
                for (int C = 2 * c; C <= 2 * c + 1; ++C) {
                    const int up = R * 2 * f.ncols + C;
                    EXPECT_EQ(w.blkrep_image[up] == PresetImages::untouched, !flagged(r, c));
                    EXPECT_EQ(w.laplace_image[up] == PresetImages::untouched, !flagged(r, c));
                }
            EXPECT_EQ(w.recheck_flags[p], 0) << "every flag is cleared";
            // The grown and final masks are written over the whole frame, flagged or not, so no
            // sentinel may be left in them.
            EXPECT_TRUE(w.grown_mask[p] == 0.0 || w.grown_mask[p] == 1.0);
            EXPECT_TRUE(w.final_mask[p] == 0.0 || w.final_mask[p] == 1.0);
            EXPECT_EQ(w.saturation_mask[p], 0) << "only iteration 1 marks saturated stars";
        }
}

// The noise model multiplies by 1 / gain where that gives the division's
// double for every dividend: gains that are powers of two with a finite
// reciprocal.  Dividends include results that underflow and overflow.
TEST(GainReciprocal, ExactExactlyForPowersOfTwo)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double gain;
        // The edge cases lie in the range of the exponents. 0x1p-1023 is subnormal but its
        // reciprocal 0x1p1023 is finite, so it counts as exact; 0x1p-1074 is a power of two as
        // well, but its reciprocal overflows. Zero, negative, infinite and NaN gains have none
        // either.
        bool exact;
    } cases[] = {{1.0, true},      {2.0, true},       {0.5, true},     {0x1p-1022, true},
                 {0x1p-1023, true}, {0x1p1023, true},  {0x1p-1074, false}, {3.0, false},
                 {0.1, false},     {1e-300, false},   {0.0, false},    {-2.0, false},
                 {inf, false},     {nan, false}};
    // The smallest values are there for rounding. 0x1.8p-1073 is three times the smallest double;
    // divided by 2 it falls halfway between two doubles, and the product with 0.5 must round to
    // the same one. The largest double divided by 0.5 overflows to infinity both ways.
    const double dividends[] = {1.0,       3.0,          0.1,     -7.25,   0x1.fffffffffffffp1023,
                                0x1p-1074, 0x1.8p-1073,  1e-310,  -0.0,    inf,
                                nan,       12345.678,    1e300,   1e-300};
    // Comparing bit patterns catches a zero of the wrong sign, which == would let pass, and lets
    // equal NaNs agree, which == would not.
    auto bits = [](double x) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    for (const auto &k : cases) {
        // A result of 0.0 means that there is no exact reciprocal. It cannot be mistaken for a
        // real one, since the finite gains that qualify have a nonzero reciprocal.
        const double reciprocal = quarn::exact_reciprocal(k.gain);
        EXPECT_EQ(reciprocal != 0.0, k.exact) << k.gain;
        if (reciprocal == 0.0)
            continue;
        quarn::LacosmicsParameters given;
        given.gain = k.gain;
        const quarn::CrParameters parameters(given);
        for (double y : dividends)
            EXPECT_EQ(bits(quarn::divided_by_gain(y, parameters)), bits(y / k.gain))
                << y << " / " << k.gain;
    }
}

// The row bands cover the rows once, in order, in whole units of
// large_structure_rows rows (but the last), at least two units each when
// there are several, and get no longer along the bands but for rounding.
// The kernel asks for at most half as many bands as there are units.
TEST(RowBands, CoverTheRowsInWholeUnits)
{
    constexpr int32_t unit = quarn::large_structure_rows;
    const struct {
        int32_t nrows;
        int bands;
    } cases[] = {{0, 1},     {1, 1},      {16, 1},     {17, 1},    {64, 2},
                 {65, 2},    {100, 3},    {190, 5},    {2048, 16}, {2048, 64},
                 {2047, 63}, {4096, 120}, {4096, 128}, {std::numeric_limits<int32_t>::max(), 2048}};
    for (const auto &k : cases) {
        // End of the previous band. Each band must start exactly there, which rules out gaps and
        // overlaps and fixes the order.
        int32_t end = 0;
        // Length of the shortest band so far. It is 64 bits wide because it starts at the largest
        // int32_t, and adding a unit to that in the first comparison would overflow 32 bits.
        std::int64_t shortest = std::numeric_limits<int32_t>::max();
        for (int b = 0; b < k.bands; ++b) {
            const quarn::RowBand band = quarn::row_band(k.nrows, k.bands, b);
            SCOPED_TRACE(::testing::Message()
                         << k.nrows << " rows, band " << b << " of " << k.bands);
            EXPECT_EQ(band.first_row, end);
            EXPECT_TRUE(band.end_row == k.nrows || band.end_row % unit == 0);
            const int32_t rows = band.end_row - band.first_row;
            if (k.bands > 1) {
                // The last band is exempt because its final unit may be cut off by the end of the
                // frame.
                EXPECT_TRUE(rows >= 2 * unit || band.end_row == k.nrows);
            }
            // Rounding to whole units may make a band longer than an earlier one, but by no more
            // than one unit.
            EXPECT_LE(rows, shortest + unit);
            shortest = std::min<std::int64_t>(shortest, rows);
            end = band.end_row;
        }
        // Together with the chained starts this shows that the bands cover the frame completely. A
        // frame without rows passes with one empty band.
        EXPECT_EQ(end, k.nrows) << k.nrows << " rows in " << k.bands << " bands";
    }
}

TEST(Lacosmics, HitsAreReplacedByTheMedianOfTheirGoodNeighbours)
{
    // The counts follow from the window: 5x5 = 25 pixels less the hit itself gives 24, a corner
    // clips the window to 3x3 and leaves 8, and two adjacent hits lie in each other's windows,
    // which leaves 23.
    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> hits;
        size_t good_neighbours;  // of each hit
    } cases[] = {
        {"lone hit inside", {{15, 15}}, 24},
        {"hit at a corner", {{0, 0}}, 8},
        {"hit at the opposite corner", {{30, 30}}, 8},
        {"two adjacent hits", {{10, 12}, {10, 13}}, 23},
    };
    for (const auto &k : cases) {
        Frame f = sky(31, 31);
        for (auto [r, c] : k.hits)
            f.at(r, c) += 1000.0;
        Parameters p;
        // A second iteration would put the cleaned frame into data_in, so the check that data_in
        // is unchanged holds for a single iteration only.
        p.niter = 1;
        const Result res = run(f, p);

        std::vector<int32_t> expected_mask(f.pixels.size(), 0);
        for (auto [r, c] : k.hits)
            expected_mask[r * f.ncols + c] = 1;
        // Comparing the whole mask also rules out false detections elsewhere on the patterned sky.
        EXPECT_EQ(res.mask, expected_mask) << k.what;
        EXPECT_EQ(res.data, f.pixels) << k.what << ": niter 1 leaves data_in alone";
        EXPECT_EQ(res.saturated, std::vector<int32_t>(f.pixels.size(), 0)) << k.what;

        for (int r = 0; r < f.nrows; ++r)
            for (int c = 0; c < f.ncols; ++c) {
                size_t good = 0;
                // Besides selecting pixels this counts them. It reads the expected mask, not the
                // kernel's, so the expected median does not depend on the result under test; good
                // starts at zero again for each pixel.
                auto is_good = [&](int y, int x) {
                    const bool never_replaced = expected_mask[y * f.ncols + x] == 0;
                    good += never_replaced;
                    return never_replaced;
                };
                const double expected = expected_mask[r * f.ncols + c]
                                            ? median_of_good_neighbours(f, r, c, is_good)
                                            : f.at(r, c);
                // Exact equality is intended: the replacement is one of the input values or the
                // mean of two, and the other pixels are copies.
                EXPECT_EQ(res.cleaned[r * f.ncols + c], expected)
                    << k.what << " at (" << r << "," << c << ")";
                if (expected_mask[r * f.ncols + c]) {
                    EXPECT_EQ(good, k.good_neighbours) << k.what;
                }
            }
    }
}

TEST(Lacosmics, StarCoresSurviveTheFineStructureTest)
{
    for (double sigma : {1.0, 1.5, 2.0}) {
        Frame f = sky(31, 31);
        // The peak of about 5100 stays far below the saturation limit of 60000, so the core is
        // kept by the contrast test and not by the saturation mask.
        add_star(f, 15, 15, 5000.0, sigma);
        const Result kept = run(f);
        EXPECT_EQ(kept.mask, std::vector<int32_t>(f.pixels.size(), 0)) << "sigma " << sigma;
        EXPECT_EQ(kept.cleaned, f.pixels) << "sigma " << sigma;
        EXPECT_EQ(kept.data, f.pixels) << "an iteration without detections ends the loop";
    }
    // Without the contrast limit the sharper cores are taken for hits.
    Frame f = sky(31, 31);
    add_star(f, 15, 15, 5000.0, 1.0);
    Parameters p;
    // Same frame as the first round of the loop above; only objlim differs, so the detection is
    // due to it alone.
    p.objlim = 0.0;
    // The label is the iteration that replaced the pixel last, so the test asks for any positive
    // value instead of 1.
    EXPECT_GT(run(f, p).label(f, 15, 15), 0);
}

// A 5x5 plateau is eaten from the outside in: iterations 1, 2 and 3 each
// replace pixels, iteration 4 finds nothing.
Frame plateau_frame()
{
    Frame f = sky(31, 31);
    for (int r = 13; r <= 17; ++r)
        for (int c = 13; c <= 17; ++c)
            f.at(r, c) = 3000.0;
    return f;
}

TEST(Lacosmics, EveryIterationCleansFromTheFrameAsPassed)
{
    const Frame original = plateau_frame();
    // Result for niter - 1, which the checks for niter 2 and 3 refer to. The loop must therefore
    // count up from 1; in its first round this is empty and is not read.
    Result previous;
    for (int32_t niter = 1; niter <= 3; ++niter) {
        Parameters p;
        p.niter = niter;
        const Result res = run(original, p);
        const std::string what = "niter " + std::to_string(niter);

        // data_in holds the cleaned frame of iteration niter - 1.
        if (niter == 1)
            EXPECT_EQ(res.data, original.pixels) << what;
        else
            EXPECT_EQ(res.data, previous.cleaned) << what;
        // The largest label equals niter only if the last iteration still replaced something.
        // Without that, the checks for label == niter would test nothing.
        EXPECT_EQ(*std::max_element(res.mask.begin(), res.mask.end()), niter) << what;

        // Copied for its dimensions; the pixels are then exchanged for data_in as the kernel left
        // it.
        Frame data = original;
        data.pixels = res.data;
        for (int r = 0; r < original.nrows; ++r)
            for (int c = 0; c < original.ncols; ++c) {
                const int32_t label = res.label(original, r, c);
                const std::string at = what + " at (" + std::to_string(r) + "," +
                                       std::to_string(c) + "), label " + std::to_string(label);
                // A pixel replaced by the last iteration. For niter 3 its neighbours with labels 1
                // and 2 are left out of the median, although data_in already holds cleaned values
                // for them.
                if (label == niter) {
                    // Good neighbours were never replaced: their values are
                    // those passed in, although data_in holds cleaned values.
                    auto never_replaced = [&](int y, int x) { return res.label(original, y, x) == 0; };
                    // expect_same is needed because the centre of the plateau has no good
                    // neighbour left in iteration 3 and becomes NaN.
                    expect_same(res.cleaned[r * original.ncols + c],
                                median_of_good_neighbours(original, r, c, never_replaced), at);
                } else {
                    // Not replaced by the last iteration: its frame value.
                    EXPECT_EQ(res.cleaned[r * original.ncols + c], data.at(r, c)) << at;
                }
                // A pixel detected again takes the number of the newer iteration. One whose label
                // is still smaller than niter was not, so the shorter run must have given it the
                // same label.
                if (niter >= 2 && label > 0 && label < niter) {
                    EXPECT_EQ(label, previous.label(original, r, c))
                        << at << ": labels of earlier iterations stay unless relabelled";
                }
            }
        previous = res;
    }
}

TEST(Lacosmics, EarlyEndLeavesTheLastCleanedFrameInDataIn)
{
    const Frame original = plateau_frame();
    Parameters p;
    // More iterations than the plateau needs, so the loop ends by itself in iteration 4 and not at
    // the limit.
    p.niter = 6;
    Parameters three = p;
    three.niter = 3;
    const Result res = run(original, p);  // iteration 4 finds nothing
    const Result after_three = run(original, three);
    // The iteration that finds nothing adds no labels, so six allowed iterations give the mask of
    // three.
    EXPECT_EQ(res.mask, after_three.mask);
    // The centre has no good neighbour left in iteration 3: NaN.
    EXPECT_TRUE(std::isnan(res.cleaned[15 * original.ncols + 15]));
    // Iteration 4 starts from the cleaned frame of iteration 3 and replaces nothing, so data_in
    // and cleaned agree at the end. The comparison goes pixel by pixel because the NaN at the
    // centre would make equal vectors compare unequal.
    for (size_t i = 0; i < original.pixels.size(); ++i) {
        expect_same(res.data[i], res.cleaned[i], "data_in " + std::to_string(i));
        expect_same(res.cleaned[i], after_three.cleaned[i], "cleaned " + std::to_string(i));
    }
}

TEST(Lacosmics, ProgressLinesOfTwoIterations)
{
    Frame f = sky(15, 15);
    f.at(7, 7) += 1000.0;
    Parameters p;
    p.verbose = 1;
    p.niter = 2;
    p.gain = -2.0;  // shown as passed, used as 1.0
    p.readnoise = 0.5;
    Result res;
    // The call runs inside the capture and assigns to res outside it, so that text and images come
    // from the same run.
    const std::string text = captured_stdout([&] { res = run(f, p); });

    // The progress lines are split here because iteration 1 prints one more line between the two
    // parts, for the saturation mask. Iteration 2 goes from stages straight to detection.
    const std::string stages =
        "Computing larger 2x2 blkrep array\n"
        "Convolving with 3x3 laplace kernel!\n"
        "Running blkavg\n"
        "Median-filtering the data, computing noise and significance\n";
    const std::string detection =
        "removing large structure\n"
        "Selecting candidate CRs\n"
        "subtract background and smooth component of objects\n"
        "Growing mask and checking neighboring pixels\n"
        "Growing mask again and checking for weaker neighboring pixels\n";
    // Iteration 2 finds nothing, yet it still prints its cleaning and closing lines before the
    // output is prepared.
    EXPECT_EQ(text,
              "Gain=-2.000000\n"
              "readnoise=0.500000\n"
              "Working on frame with dimensions 15 x 15\n"
              "\nStarting iteration 1 (of 2)...\n\n" +
                  stages + "Creating saturated pixel mask\n" + detection +
                  "Found a total of 1 cosmic-ray affected pixels\n"
                  "create cleaned output image\n"
                  "Done cleaning!\n"
                  "Done with iteration 1 (of 2)...\n\n"
                  "\nStarting iteration 2 (of 2)...\n\n" +
                  stages + detection +
                  "Found a total of 0 cosmic-ray affected pixels\n"
                  "create cleaned output image\n"
                  "Done cleaning!\n"
                  "Done with iteration 2 (of 2)...\n\n"
                  "Preparing output...\n"
                  "done!\n");

    // A silent run with a gain of 1.0 must give the same images. This shows both that the gain of
    // -2.0 was replaced and that printing does not change the result.
    Parameters unit_gain = p;
    unit_gain.gain = 1.0;
    unit_gain.verbose = 0;
    const Result reference = run(f, unit_gain);
    EXPECT_EQ(res.cleaned, reference.cleaned);
    EXPECT_EQ(res.mask, reference.mask);
}

TEST(Lacosmics, ReplacedPixelsWithOneOrNoGoodNeighbour)
{
    // Negative limits make every pixel a detection, except the saturated
    // surroundings of the bright pixels in columns 0 and 1, which stay good:
    // columns 0-4 are saturated, so column 5 has two good neighbours,
    // column 6 one and column 7 none.
    Frame f(1, 8, 10.0);
    // The clipped windows give medians of 1000 for column 0 (1000, 1000, 10) and 505 for column 1
    // (1000, 1000, 10, 10), both above the limit of 50. Column 2 sees two bright values among five
    // and gets 10. Growing columns 0 and 1 by 3 marks columns 0 to 4.
    f.at(0, 0) = 1000.0;
    f.at(0, 1) = 1000.0;
    Parameters p;
    p.sigclip = -1000.0;
    p.sigfrac = 1.0;
    p.objlim = -1000.0;
    p.saturation_limit = 50.0;
    p.niter = 1;
    p.verbose = 1;
    Result res;
    const std::string text = captured_stdout([&] { res = run(f, p); });

    EXPECT_EQ(res.saturated, (std::vector<int32_t>{1, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(res.mask, (std::vector<int32_t>{0, 0, 0, 0, 0, 1, 1, 1}));
    // Column 5 sees columns 3 to 7, of which 3 and 4 are good; column 6 sees only column 4 as
    // good. Both medians are 10. Column 7 sees columns 5 to 7, all replaced, and becomes NaN.
    EXPECT_EQ(res.cleaned[5], 10.0);
    EXPECT_EQ(res.cleaned[6], 10.0);
    EXPECT_TRUE(std::isnan(res.cleaned[7]));
    // The messages give row and column in that order, despite their label. Column 5 has two good
    // neighbours and gets no message.
    const std::string cleaning = "create cleaned output image\n"
                                 "found only a single pixel (x/y=0,6)!\n"
                                 "No valid pixels found nearby (x/y=0,7)!\n"
                                 "Done cleaning!\n";
    // Only this part of the text is searched for. As it runs from the first cleaning line to the
    // last, it also fixes the order of the two messages and excludes others between them.
    EXPECT_NE(text.find(cleaning), std::string::npos) << text;
}

// The pixels whose plain sorted 5x5 median exceeds the limit, grown by 3.
std::vector<int32_t> expected_saturation(const Frame &f, double limit)
{
    // The saturation mask worked out directly from its definition, as an independent check of the
    // kernel.
    std::vector<int32_t> sat(f.pixels.size(), 0);
    for (int r = 0; r < f.nrows; ++r)
        for (int c = 0; c < f.ncols; ++c) {
            // The comparison is strict, so a median equal to the limit does not count, and a NaN
            // median does not either.
            if (!(median_of_good_neighbours(f, r, c, [](int, int) { return true; }) > limit))
                continue;
            // Marks a 7x7 block clipped to the frame. Blocks overlap, and a pixel marked twice
            // simply stays 1.
            for (int y = std::max(0, r - 3); y <= std::min(f.nrows - 1, r + 3); ++y)
                for (int x = std::max(0, c - 3); x <= std::min(f.ncols - 1, c + 3); ++x)
                    sat[y * f.ncols + x] = 1;
        }
    return sat;
}

TEST(Lacosmics, SaturatedStarsAreExcluded)
{
    Frame f = sky(41, 41);
    add_star(f, 20, 20, 200000.0, 2.0);
    // Five columns from the centre the star itself still adds about 200000 * exp(-25 / 8), or
    // 8800. That is below the limit, so this pixel depends on the growth of the mask around the
    // core.
    f.at(20, 25) += 5000.0;  // a hit inside the saturated surroundings
    f.at(5, 30) += 1000.0;   // and one far away
    const std::vector<int32_t> sat = expected_saturation(f, 60000.0);
    // Checks the setup first: the test only means something if one hit is inside the mask and the
    // other outside. ASSERT stops it here otherwise.
    ASSERT_EQ(sat[20 * 41 + 25], 1);
    ASSERT_EQ(sat[5 * 41 + 30], 0);

    const Result res = run(f);
    EXPECT_EQ(res.saturated, sat);
    for (size_t p = 0; p < f.pixels.size(); ++p)
        if (sat[p]) {
            // Saturated surroundings are neither labelled nor cleaned, even where a hit was added.
            EXPECT_EQ(res.mask[p], 0) << "pixel " << p;
            EXPECT_EQ(res.cleaned[p], f.pixels[p]) << "pixel " << p;
        }
    // The mask is local: the hit far from the star is still found, in iteration 1.
    EXPECT_EQ(res.label(f, 5, 30), 1);

    Parameters off;
    // A limit of zero switches the saturation test off, although the medians are all above zero.
    off.saturation_limit = 0.0;
    EXPECT_EQ(run(f, off).saturated, std::vector<int32_t>(f.pixels.size(), 0));
}

TEST(Lacosmics, MedianEqualToTheLimitIsNotSaturated)
{
    Frame f = sky(21, 21);
    // An 11x11 plateau exactly at the default limit. Pixels well inside it have windows filled
    // with 60000 alone, so their median equals the limit.
    for (int r = 5; r <= 15; ++r)
        for (int c = 5; c <= 15; ++c)
            f.at(r, c) = 60000.0;
    Parameters p;
    p.niter = 1;
    EXPECT_EQ(run(f, p).saturated, std::vector<int32_t>(f.pixels.size(), 0));
    // One unit lower, the same medians exceed the limit and the surroundings must be marked, which
    // shows that the first check did not pass for lack of a plateau.
    p.saturation_limit = 59999.0;
    EXPECT_EQ(run(f, p).saturated, expected_saturation(f, 59999.0));
}

TEST(Lacosmics, NoIterationCopiesTheFrame)
{
    Frame f = sky(9, 7);
    f.at(4, 3) = 5000.0;
    // A NaN must come through the copy as NaN, so the images are compared with expect_same below.
    f.at(1, 1) = nan;
    // A negative count is treated like zero: no iteration runs and no iteration lines are printed.
    for (int32_t niter : {0, -3}) {
        Parameters p;
        p.niter = niter;
        p.verbose = 1;
        Result res;
        const std::string text = captured_stdout([&] { res = run(f, p); });
        EXPECT_EQ(text, "Gain=1.000000\nreadnoise=0.000000\n"
                        "Working on frame with dimensions 9 x 7\n"
                        "Preparing output...\ndone!\n");
        for (size_t i = 0; i < f.pixels.size(); ++i) {
            expect_same(res.cleaned[i], f.pixels[i], "cleaned " + std::to_string(i));
            expect_same(res.data[i], f.pixels[i], "data_in " + std::to_string(i));
        }
        // The masks are cleared even without an iteration; the -1 from run must not remain.
        EXPECT_EQ(res.mask, std::vector<int32_t>(f.pixels.size(), 0));
        EXPECT_EQ(res.saturated, std::vector<int32_t>(f.pixels.size(), 0));
    }
}

TEST(Lacosmics, OnePixelFrame)
{
    // The clipped window holds just the pixel itself, so its median is the value. Infinity
    // therefore counts as saturated, while NaN fails the comparison and does not.
    for (double v : {250.0, 0.0, -5.0, HUGE_VAL, nan}) {
        Frame f(1, 1, v);
        const Result res = run(f);
        expect_same(res.cleaned[0], v, "cleaned");
        EXPECT_EQ(res.mask[0], 0) << v;
        EXPECT_EQ(res.saturated[0], v > 60000.0) << v;
    }
}

TEST(Lacosmics, EmptyFramesWriteNothing)
{
    // Zero in either dimension, in both, and negative sizes. In the last case the product of the
    // dimensions is positive, so a check of the product alone would not find the frame empty.
    const int32_t dims[][2] = {{0, 5}, {5, 0}, {0, 0}, {-2, -3}};
    quarn::LacosmicsParameters parameters;
    parameters.gain = 2.0;
    parameters.readnoise = 5.0;
    for (const auto &d : dims) {
        // Single variables stand in for the arrays. The kernel must not touch them, whatever the
        // other dimension says.
        double data = 7.0, cleaned = -1.0;
        int32_t mask = -1, saturated = -1;
        const std::string text = captured_stdout([&] {
            // Three iterations are allowed, but the first finds nothing and ends the loop. The
            // saturation limit of 0.0 also explains why the text below has no line about the
            // saturation mask.
            lacosmics__cy(&data, &cleaned, &mask, &saturated, d[0], d[1], 1.0, 0.0, 4.5, 0.5,
                          1.0, 0.0, 1, 3);
        });
        EXPECT_EQ(data, 7.0);
        EXPECT_EQ(cleaned, -1.0);
        EXPECT_EQ(mask, -1);
        EXPECT_EQ(saturated, -1);
        const std::string dimensions = std::to_string(d[0]) + " x " + std::to_string(d[1]);
        EXPECT_EQ(text, "Gain=1.000000\nreadnoise=0.000000\n"
                        "Working on frame with dimensions " + dimensions + "\n"
                        "\nStarting iteration 1 (of 3)...\n\n"
                        "Computing larger 2x2 blkrep array\n"
                        "Convolving with 3x3 laplace kernel!\n"
                        "Running blkavg\n"
                        "Median-filtering the data, computing noise and significance\n"
                        "removing large structure\n"
                        "Selecting candidate CRs\n"
                        "subtract background and smooth component of objects\n"
                        "Growing mask and checking neighboring pixels\n"
                        "Growing mask again and checking for weaker neighboring pixels\n"
                        "Found a total of 0 cosmic-ray affected pixels\n"
                        "create cleaned output image\n"
                        "Done cleaning!\n"
                        "Done with iteration 1 (of 3)...\n\n"
                        "Preparing output...\ndone!\n");
    }
}

TEST(Lacosmics, FailedAllocationWritesNothing)
{
    // Frames far beyond any memory: the first overflows the size of the
    // scratch block, the second is refused by the allocator (AddressSanitizer
    // would report that request instead of returning null).
    const std::vector<std::pair<int32_t, int32_t>> dims = {
        {2147483647, 2147483647},
#ifndef __SANITIZE_ADDRESS__
        {2147483647, 100000},
#endif
    };
    quarn::LacosmicsParameters parameters;
    parameters.gain = 2.0;
    parameters.readnoise = 5.0;
    for (const auto &d : dims) {
        double data = 7.0, cleaned = -1.0;
        int32_t mask = -1, saturated = -1;
        // Starts as ok so that the check below can pass only if the kernel returned the failure.
        quarn::Status status = quarn::Status::ok;
        const std::string text = captured_stdout([&] {
            // Calls the kernel itself, since the C form has no status to return.
            status = quarn::lacosmics(&data, &cleaned, &mask, &saturated, d.first, d.second,
                                      parameters);
        });
        EXPECT_EQ(status, quarn::Status::out_of_memory) << d.first << " x " << d.second;
        // The text ends after the parameters: the allocation fails before the line with the
        // dimensions is printed.
        EXPECT_EQ(text, "Gain=2.000000\nreadnoise=5.000000\n");
        EXPECT_EQ(data, 7.0);
        EXPECT_EQ(cleaned, -1.0);
        EXPECT_EQ(mask, -1);
        EXPECT_EQ(saturated, -1);
    }
}

}  // namespace
