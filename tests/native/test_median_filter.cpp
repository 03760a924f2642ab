// Whole-image window medians against window_median evaluated pixel by pixel:
// the results must be the same doubles bit for bit, except that a zero may
// carry the other sign.
#include "primitives/window_ops.hpp"
#include "median_filter_any_half.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Makes one window_median call for each pixel in row-major order, so no state of one window
// carries over into the next except the scratch array. The image must hold nrows * ncols values.
std::vector<double> reference_filter(const std::vector<double> &image, int32_t nrows,
                                     int32_t ncols, int half)
{
    std::vector<double> out(image.size());
    // Every call gets the same scratch array, so its contents mean nothing between pixels; each
    // median goes straight into out.
    double window_buffer[quarn::window_buffer_size];
    for (int32_t r = 0; r < nrows; ++r)
        for (int32_t c = 0; c < ncols; ++c)
            out[std::size_t(r) * ncols + c] =
                quarn::window_median(image.data(), nrows, ncols, r, c, half, window_buffer);
    return out;
}

bool same_result(double expected, double actual)
{
    // The two zeros compare equal under == but differ in their sign bit, so they have to be
    // accepted before the byte comparison.
    if (expected == 0.0 && actual == 0.0)
        return true;
    // Bytes are compared because NaN == NaN is false. Two NaNs agree only if sign and payload
    // agree too, and finite values get no tolerance at all.
    return std::memcmp(&expected, &actual, sizeof(double)) == 0;
}

// Reports the first few differing pixels; returns the number of differences.
int count_mismatches(const std::vector<double> &expected, const std::vector<double> &actual,
                     int32_t ncols, const std::string &what)
{
    int mismatches = 0;
    // The loop runs over expected and indexes both vectors, so actual must be at least as long.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (same_result(expected[i], actual[i]))
            continue;
        // Every difference is counted, but only the first five are printed. ADD_FAILURE is not
        // fatal: it marks the test as failed and the loop goes on. The flat index is turned back
        // into a pixel, so with 23 columns index 50 is reported as (2, 4).
        if (++mismatches <= 5)
            ADD_FAILURE() << what << ": pixel (" << i / ncols << ", " << i % ncols
                          << ") expected " << expected[i] << " got " << actual[i];
    }
    return mismatches;
}

// Value distributions of the generated images.
enum class Values { uniform, small_integers, zero_ones, signed_zeros, infinities,
                    tiny_and_huge, sparse_nan, dense_nan, all_nan };

// The switch has no default label, so a compiler that checks enum switches can point out an
// enumerator without a name. The return after it serves only values outside the enumeration.
const char *name_of(Values v)
{
    switch (v) {
    case Values::uniform: return "uniform";
    case Values::small_integers: return "small_integers";
    case Values::zero_ones: return "zero_ones";
    case Values::signed_zeros: return "signed_zeros";
    case Values::infinities: return "infinities";
    case Values::tiny_and_huge: return "tiny_and_huge";
    case Values::sparse_nan: return "sparse_nan";
    case Values::dense_nan: return "dense_nan";
    case Values::all_nan: return "all_nan";
    }
    return "?";
}

// The same kind, shape and seed give the same image again within one standard library. The
// engine's sequence is fixed by the standard, but the distributions may turn it into different
// values elsewhere.
std::vector<double> make_image(Values kind, int32_t nrows, int32_t ncols, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(-100.0, 100.0);
    std::uniform_int_distribution<int> pick(0, 99);
    std::vector<double> image(std::size_t(nrows) * ncols);
    for (double &v : image) {
        // Drawn for every pixel, even for kinds that do not use it. A value from 0 to 99 lets the
        // cases below read their thresholds as percentages.
        const int p = pick(rng);
        switch (kind) {
        case Values::uniform: v = uniform(rng); break;
        case Values::small_integers: v = p % 4; break;
        case Values::zero_ones: v = p < 50 ? 0.0 : 1.0; break;
        // 40% negative zeros, 40% positive zeros, 10% ones and 10% minus ones, so many medians are
        // zeros whose sign depends on how ties are ordered.
        case Values::signed_zeros: v = p < 40 ? -0.0 : p < 80 ? 0.0 : p < 90 ? 1.0 : -1.0; break;
        case Values::infinities: v = p < 20 ? inf : p < 40 ? -inf : p % 3; break;
        // The three small magnitudes are subnormal and the last is the largest finite double. Two
        // of the largest with equal sign add up to infinity, so adding before halving and halving
        // before adding give different means in an even window.
        case Values::tiny_and_huge: {
            const double mags[] = {4.9e-324, 1e-310, 2.2e-308, 1e300, 1.7976931348623157e308};
            // Sign and magnitude are independent although both come from p: the ten remainders of
            // p modulo 10 cover each pair once. For example, p = 7 gives -2.2e-308 and p = 2 gives
            // +2.2e-308.
            v = (p % 2 ? -1.0 : 1.0) * mags[p % 5];
            break;
        }
        // With 2% NaN, about 17% of full 3x3 windows and 63% of full 7x7 windows hold one, so
        // windows with and without NaN lie side by side.
        case Values::sparse_nan: v = p < 2 ? nan : uniform(rng); break;
        case Values::dense_nan: v = p < 50 ? nan : p % 5; break;
        case Values::all_nan: v = nan; break;
        }
    }
    return image;
}

struct Shape { int32_t nrows, ncols; };

// Kept by hand: a new enumerator is tested only once it is listed here as well.
const Values all_values[] = {Values::uniform,     Values::small_integers, Values::zero_ones,
                             Values::signed_zeros, Values::infinities,     Values::tiny_and_huge,
                             Values::sparse_nan,  Values::dense_nan,      Values::all_nan};

// Runs each value kind on each shape with half widths 1 to 3 and stops at the first combination
// that differs, so one defect does not flood the log.
void expect_matches_reference(const std::vector<Shape> &shapes, unsigned seed_base)
{
    unsigned seed = seed_base;
    for (const Shape s : shapes) {
        for (Values kind : all_values) {
            // Each pair of shape and kind has its own seed, shared by the three half widths. With
            // base 1000 the first shape uses 1001 to 1009 and the second starts at 1010. Inserting
            // a shape or kind shifts the seeds after it.
            ++seed;
            const std::vector<double> image = make_image(kind, s.nrows, s.ncols, seed);
            for (int half = 1; half <= 3; ++half) {
                // No generated image has a median of -12345, so a pixel that the filter leaves
                // unwritten shows up as a difference.
                std::vector<double> out(image.size(), -12345.0);
                quarn_test::median_filter(image.data(), s.nrows, s.ncols, half, out.data());
                // Holds all the arguments of make_image plus the half width, which is enough to
                // rebuild a failing case alone.
                const std::string what = std::string(name_of(kind)) + " " +
                                         std::to_string(s.nrows) + "x" + std::to_string(s.ncols) +
                                         " half " + std::to_string(half) + " seed " +
                                         std::to_string(seed);
                if (count_mismatches(reference_filter(image, s.nrows, s.ncols, half), out,
                                     s.ncols, what) > 0)
                    return;
            }
        }
    }
}

TEST(MedianFilter, TinyAndDegenerateShapes)
{
    std::vector<Shape> shapes;
    // Covers frames narrower than a window as well as those that just hold one: a 7x7 window fits
    // a 7x7 frame at a single pixel, and in a 6x9 frame every such window is clipped.
    for (int32_t nrows : {1, 2, 3, 4, 5, 6, 7, 8, 9})
        for (int32_t ncols : {1, 2, 3, 4, 5, 6, 7, 8, 9})
            shapes.push_back({nrows, ncols});
    // Long strips of one or two rows or columns, where even a 3x3 window is clipped at every
    // pixel.
    for (int32_t n : {13, 17, 40})
        shapes.insert(shapes.end(), {{1, n}, {n, 1}, {2, n}, {n, 2}});
    expect_matches_reference(shapes, 1000);
}

TEST(MedianFilter, ShapesAroundBlockWidths)
{
    std::vector<Shape> shapes;
    for (int32_t nrows : {10, 11, 12, 15, 16, 17})
        for (int32_t ncols : {10, 11, 12, 13, 14, 15, 16, 17, 21})
            shapes.push_back({nrows, ncols});
    expect_matches_reference(shapes, 2000);
}

TEST(MedianFilter, LargerFrames)
{
    expect_matches_reference({{67, 131}, {131, 67}, {64, 64}, {33, 200}}, 3000);
}

// A single NaN at every position of a frame that holds whole tiles: the
// filter tests only some of the loads of a tile for NaN, and every window
// that holds the NaN must still take the NaN path.
TEST(MedianFilter, OneNaNAnywhere)
{
    // At half width 3 the unclipped windows are centred on 34 rows by 17 columns; the rest of the
    // 920 NaN positions lie in the border.
    const int32_t nrows = 40, ncols = 23;
    std::vector<double> image = make_image(Values::uniform, nrows, ncols, 4000);
    for (int half = 1; half <= 3; ++half)
        for (std::size_t p = 0; p < image.size(); ++p) {
            // Saved and put back after the check, so that exactly one NaN is in the image at a
            // time.
            const double kept = image[p];
            image[p] = nan;
            std::vector<double> out(image.size(), -12345.0);
            quarn_test::median_filter(image.data(), nrows, ncols, half, out.data());
            const std::string what =
                "half " + std::to_string(half) + " NaN at " + std::to_string(p);
            ASSERT_EQ(count_mismatches(reference_filter(image, nrows, ncols, half), out, ncols,
                                       what),
                      0);
            image[p] = kept;
        }
}

// Every interior window of a frame of zeros and ones is a test of the
// selection: its median is 1 exactly when more than half of its values are.
TEST(MedianFilter, ZeroOneFramesOfEveryDensity)
{
    const int32_t nrows = 61, ncols = 83;
    for (int percent = 5; percent <= 95; percent += 5) {
        const unsigned seed = 4000 + percent;
        std::mt19937_64 rng(seed);
        // Only unclipped windows are sure to have an odd count. A clipped one may hold four or six
        // values, half of them ones, and then its median is 0.5.
        std::bernoulli_distribution one(percent / 100.0);
        std::vector<double> image(std::size_t(nrows) * ncols);
        for (double &v : image)
            v = one(rng) ? 1.0 : 0.0;
        for (int half = 1; half <= 3; ++half) {
            std::vector<double> out(image.size());
            quarn_test::median_filter(image.data(), nrows, ncols, half, out.data());
            const std::string what = "density " + std::to_string(percent) + "% half " +
                                     std::to_string(half) + " seed " + std::to_string(seed);
            ASSERT_EQ(count_mismatches(reference_filter(image, nrows, ncols, half), out, ncols,
                                       what), 0);
        }
    }
}

// Bands of rows computed separately give the whole result and leave the
// rows outside the band alone.
TEST(MedianFilter, RowBandsComposeAndTouchNothingElse)
{
    const int32_t nrows = 37, ncols = 45;
    const unsigned seed = 5000;
    const std::vector<double> image = make_image(Values::sparse_nan, nrows, ncols, seed);
    for (int half = 1; half <= 3; ++half) {
        const std::vector<double> expected = reference_filter(image, nrows, ncols, half);
        for (int32_t band : {1, 2, 5, 9, 16}) {
            // Collects the bands. A pixel that its band did not write arrives here as -7.0 and
            // fails the comparison with expected.
            std::vector<double> out(image.size(), -7.0);
            for (int32_t begin = 0; begin < nrows; begin += band) {
                // The end is exclusive and the last band may be short: with 37 rows and bands of
                // 16 the calls cover 0..16, 16..32 and 32..37.
                const int32_t end = std::min(nrows, begin + band);
                // Filled afresh for each band, so a stray write is pinned on the call that made it
                // and cannot be hidden by a neighbouring band.
                std::vector<double> alone(image.size(), -7.0);
                quarn_test::median_filter_rows(image.data(), nrows, ncols, half, alone.data(), begin,
                                          end);
                for (std::size_t i = 0; i < alone.size(); ++i) {
                    const auto row = static_cast<int32_t>(i / ncols);
                    // The gtest assertion macros are built to be used in an if without braces, so
                    // the else below pairs with this if.
                    if (row < begin || row >= end)
                        ASSERT_EQ(alone[i], -7.0) << "row " << row << " outside band " << begin
                                                  << ".." << end << " half " << half;
                    else
                        out[i] = alone[i];
                }
            }
            const std::string what = "band " + std::to_string(band) + " half " +
                                     std::to_string(half) + " seed " + std::to_string(seed);
            EXPECT_EQ(count_mismatches(expected, out, ncols, what), 0);
        }
    }
}

// Spot checks of the values themselves, independent of window_median.
TEST(MedianFilter, KnownValues)
{
    // 3x3 frame 1..9: the corner windows hold 4 values (even count: mean of
    // the middle two), the centre window all 9.
    const std::vector<double> image = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<double> out(9);
    quarn_test::median_filter(image.data(), 3, 3, 1, out.data());
    // The middle two are 2 and 4, and their mean 3.0 is exact, as are the other expected values,
    // so EXPECT_EQ needs no tolerance.
    EXPECT_EQ(out[0], 3.0);  // 1 2 4 5
    EXPECT_EQ(out[1], 3.5);  // 1 2 3 4 5 6
    EXPECT_EQ(out[4], 5.0);
    EXPECT_EQ(out[8], 7.0);  // 5 6 8 9

    // An even window whose middle values are -inf and +inf: NaN.
    const std::vector<double> pair = {-inf, inf};
    std::vector<double> two(2);
    quarn_test::median_filter(pair.data(), 1, 2, 1, two.data());
    EXPECT_TRUE(std::isnan(two[0]));
    EXPECT_TRUE(std::isnan(two[1]));
}

}  // namespace
