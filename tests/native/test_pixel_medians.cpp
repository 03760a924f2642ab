// Window medians of rows of runs and scattered pixels against
// window_median; medians of value lists, one or many per call, against
// find_median; all four kinds of request mixed in one window batch.
#include "primitives/window_ops.hpp"
#include "median_engine/pixel_medians.hpp"
#include "median_engine/window_batch.hpp"

#include "quarn.h"

#include <gtest/gtest.h>

#include <algorithm>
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

enum class Values { uniform, zero_ones, small_integers, specials };

struct Image {
    int32_t nrows, ncols;
    std::vector<double> pixels;
};

Image random_image(std::mt19937_64 &rng, int32_t nrows, int32_t ncols, Values kind)
{
    Image im{nrows, ncols, std::vector<double>(size_t(nrows) * ncols)};
    std::uniform_real_distribution<double> uniform(-50.0, 50.0);
    const double specials[] = {nan, -nan, inf, -inf, 0.0, -0.0};
    for (double &v : im.pixels) {
        switch (kind) {
        case Values::uniform: v = uniform(rng); break;
        case Values::zero_ones: v = double(rng() % 2); break;
        case Values::small_integers: v = double(rng() % 4) - 1.0; break;
        case Values::specials: v = rng() % 16 == 0 ? specials[rng() % 6] : double(rng() % 5); break;
        }
    }
    return im;
}

// Sorted disjoint runs of 1..max_length columns with gaps of 0..7 (so
// that neighbouring runs may touch), from a random first column.
std::vector<quarn::ColumnRun> random_runs(std::mt19937_64 &rng, int32_t ncols, int32_t max_length)
{
    std::vector<quarn::ColumnRun> runs;
    for (int32_t c = int32_t(rng() % 6); c < ncols; c += int32_t(rng() % 8)) {
        const int32_t end = std::min<int32_t>(ncols, c + 1 + int32_t(rng() % max_length));
        if (!runs.empty() && runs.back().end == c)
            runs.back().end = end;  // touching runs are one run
        else
            runs.push_back(quarn::ColumnRun{c, end});
        c = end;
    }
    return runs;
}

struct Shape {
    int32_t nrows, ncols;
};

// Tiny frames, single rows and columns, and frames wider than a few tiles.
const Shape shapes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 3}, {3, 5}, {4, 4}, {5, 12},
                        {7, 7}, {8, 11}, {11, 40}, {16, 67}, {3, 90}};
const Values value_kinds[] = {Values::uniform, Values::zero_ones, Values::small_integers,
                              Values::specials};

TEST(PixelMedians, RowsAndPixelsAgreeWithWindowMedian)
{
    constexpr uint64_t seed = 5150;
    std::mt19937_64 rng(seed);
    double buffer[quarn::window_buffer_size];
    int trial = 0;
    for (int repeat = 0; repeat < 20; ++repeat) {
        for (const Shape &shape : shapes) {
            for (Values kind : value_kinds) {
                for (int half = 1; half <= 3; ++half, ++trial) {
                    const Image im = random_image(rng, shape.nrows, shape.ncols, kind);
                    const double *image = im.pixels.data();
                    const int32_t r = int32_t(rng() % im.nrows);
                    const std::vector<quarn::ColumnRun> runs =
                        random_runs(rng, im.ncols, 1 + int32_t(rng() % 40));
                    const double untouched = -99.0;
                    std::vector<double> row_out(im.ncols, untouched);
                    quarn::window_medians_of_runs(image, im.nrows, im.ncols, half, r, runs.data(),
                                                  int32_t(runs.size()), row_out.data());
                    std::vector<double> want(im.ncols, untouched);
                    std::vector<int32_t> rows, cols;
                    for (const quarn::ColumnRun &run : runs) {
                        for (int32_t c = run.begin; c < run.end; ++c) {
                            want[c] = quarn::window_median(image, im.nrows, im.ncols, r, c, half,
                                                           buffer);
                            rows.push_back(r);
                            cols.push_back(c);
                        }
                    }
                    // Scattered: the same pixels and as many random ones.
                    const size_t in_runs = rows.size();
                    for (size_t i = 0; i < in_runs; ++i) {
                        rows.push_back(int32_t(rng() % im.nrows));
                        cols.push_back(int32_t(rng() % im.ncols));
                    }
                    std::vector<double> scattered(rows.size(), untouched);
                    quarn::window_medians_of_pixels(image, im.nrows, im.ncols, half, rows.data(),
                                                    cols.data(), int32_t(rows.size()),
                                                    scattered.data());
                    for (int32_t c = 0; c < im.ncols; ++c) {
                        ASSERT_TRUE(same_double(row_out[c], want[c]))
                            << "seed " << seed << " trial " << trial << " row form at (" << r
                            << "," << c << "): " << row_out[c] << " vs " << want[c];
                    }
                    for (size_t i = 0; i < rows.size(); ++i) {
                        const double expected = quarn::window_median(
                            image, im.nrows, im.ncols, rows[i], cols[i], half, buffer);
                        ASSERT_TRUE(same_double(scattered[i], expected))
                            << "seed " << seed << " trial " << trial << " pixel (" << rows[i]
                            << "," << cols[i] << "): " << scattered[i] << " vs " << expected;
                    }
                }
            }
        }
    }
}

// Batches of 0..80 lists of 1..25 values (more lists than the lanes of
// one evaluation, odd and even counts mixed, the stride larger than a list
// or equal to it) against find_median of each list.
TEST(PixelMedians, MediansOfValuesAgreeWithFindMedian)
{
    constexpr uint64_t seed = 2718;
    std::mt19937_64 rng(seed);
    for (int trial = 0; trial < 400; ++trial) {
        const int32_t count = int32_t(rng() % 81);
        const int32_t stride = trial % 2 == 0 ? 25 : 25 + int32_t(rng() % 4);
        const Image im = random_image(rng, count + 1, stride, value_kinds[trial % 4]);
        std::vector<double> lists = im.pixels;
        std::vector<int32_t> counts(count);
        for (int32_t &n : counts)
            n = 1 + int32_t(rng() % 25);
        const double untouched = -99.0;
        std::vector<double> out(count + 1, untouched);
        quarn::medians_of_values(lists.data(), stride, counts.data(), count, out.data());
        ASSERT_EQ(out[count], untouched) << "seed " << seed << " trial " << trial;
        for (int32_t i = 0; i < count; ++i) {
            std::vector<double> copy(im.pixels.begin() + std::ptrdiff_t{i} * stride,
                                     im.pixels.begin() + std::ptrdiff_t{i} * stride + counts[i]);
            const double want = find_median(copy.data(), counts[i]);
            ASSERT_TRUE(same_double(out[i], want))
                << "seed " << seed << " trial " << trial << " list " << i << " of " << count
                << ", " << counts[i] << " values: " << out[i] << " vs " << want;
        }
    }
}

// NaN-free lists whose median the padding or the lane pairing of even
// counts could get wrong, all in one batch, each with its expected median
// (lists with NaN are find_median's, tested above).
TEST(PixelMedians, MediansOfValuesTable)
{
    struct Case {
        std::vector<double> values;
        double median;
    };
    const std::vector<Case> cases = {
        {{7.0}, 7.0},
        {{inf}, inf},
        {{-inf}, -inf},
        {{3.0, 1.0}, 2.0},
        {{-inf, inf}, nan},          // mean of the two middle values
        {{inf, inf, 1.0, 2.0}, inf},
        {{-inf, -inf, -inf, 5.0}, -inf},
        {{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0}, 5.5},
        {{2.0, 2.0, 2.0, 1.0, 1.0, 9.0, 9.0, 9.0, 9.0, 9.0, 2.0, 2.0}, 2.0},
        {std::vector<double>(24, -inf), -inf},
        {std::vector<double>(25, inf), inf},
    };
    // Twelve values 0..11 and twelve larger ones: the two middle values
    // are 11 and 100.
    std::vector<double> two_halves(24, 100.0);
    for (int i = 0; i < 12; ++i)
        two_halves[2 * i] = 11.0 - i;
    std::vector<double> lists(25 * (cases.size() + 1), 0.0);
    std::vector<int32_t> counts;
    for (size_t i = 0; i <= cases.size(); ++i) {
        const std::vector<double> &v = i < cases.size() ? cases[i].values : two_halves;
        std::copy(v.begin(), v.end(), lists.begin() + 25 * i);
        counts.push_back(int32_t(v.size()));
    }
    std::vector<double> out(counts.size());
    quarn::medians_of_values(lists.data(), 25, counts.data(), int32_t(counts.size()), out.data());
    for (size_t i = 0; i < cases.size(); ++i) {
        if (std::isnan(cases[i].median))
            EXPECT_TRUE(std::isnan(out[i])) << "case " << i << ": " << out[i];
        else
            EXPECT_EQ(out[i], cases[i].median) << "case " << i;
    }
    EXPECT_EQ(out.back(), 55.5);
}

// One batch takes row runs, column runs, pixels and lists of values in
// any order, into one out array: the lanes of each kind fill across
// requests of different kinds and flush at the end.
template <int Half>
void check_mixed_requests(std::mt19937_64 &rng, uint64_t seed, int trial)
{
    using quarn::median_networks::PixelRequest;
    using quarn::median_networks::lanes;
    const Shape shape = shapes[rng() % (sizeof shapes / sizeof shapes[0])];
    const Image im = random_image(rng, shape.nrows, shape.ncols, value_kinds[trial % 4]);
    const double *image = im.pixels.data();
    constexpr int32_t longest = (2 * Half + 1) * (2 * Half + 1);
    struct Expected {
        std::ptrdiff_t index;
        double median;
    };
    std::vector<Expected> expected;
    std::vector<double> lists(size_t(longest) * 40);
    std::vector<double> out(size_t(im.nrows) * im.ncols + 40 + 2 * (60 + im.nrows), -99.0);
    const std::ptrdiff_t frame_size = std::ptrdiff_t{im.nrows} * im.ncols;
    double buffer[quarn::window_buffer_size];
    const auto window = [&](int32_t r, int32_t c) {
        return quarn::window_median(image, im.nrows, im.ncols, r, c, Half, buffer);
    };
    {
        quarn::median_networks::WindowBatch<Half> batch(image, im.nrows, im.ncols, out.data());
        int32_t listed = 0, pixels = 0;
        bool column_taken = false;
        std::vector<bool> row_taken(im.nrows);
        for (int step = 0; step < 30; ++step) {
            const unsigned kind = unsigned(rng() % 4);
            if (kind == 0) {
                // A run of one row, into that row of the frame-sized part.
                const int32_t r = int32_t(rng() % im.nrows);
                if (row_taken[r])
                    continue;
                row_taken[r] = true;
                const int32_t begin = int32_t(rng() % im.ncols);
                const int32_t end = begin + 1 + int32_t(rng() % (im.ncols - begin));
                batch.add(PixelRequest::along_row(r, begin, end, std::ptrdiff_t{r} * im.ncols +
                                                                     begin));
                for (int32_t c = begin; c < end; ++c)
                    expected.push_back({std::ptrdiff_t{r} * im.ncols + c, window(r, c)});
            } else if (kind == 1 && !column_taken && im.nrows - 2 * Half >= lanes) {
                // Rows whose windows the frame does not clip at the top or
                // bottom, into a column of the part after the lists.
                column_taken = true;
                const int32_t c = int32_t(rng() % im.ncols);
                const int32_t begin = Half, end = im.nrows - Half;
                const std::ptrdiff_t index = frame_size + 40;
                batch.add(PixelRequest::down_column(c, begin, end, index, 2));
                for (int32_t r = begin; r < end; ++r)
                    expected.push_back({index + 2 * (r - begin), window(r, c)});
            } else if (kind == 2 && pixels < 60) {
                const int32_t r = int32_t(rng() % im.nrows), c = int32_t(rng() % im.ncols);
                const std::ptrdiff_t index = frame_size + 40 + 2 * pixels++ + 1;
                batch.add(PixelRequest::pixel(r, c, index));
                expected.push_back({index, window(r, c)});
            } else if (kind == 3 && listed < 40) {
                double *values = &lists[size_t(longest) * listed];
                const int32_t count = 1 + int32_t(rng() % longest);
                for (int32_t i = 0; i < longest; ++i)
                    values[i] = im.pixels[rng() % im.pixels.size()];
                std::vector<double> copy(values, values + count);
                batch.add(PixelRequest::list(values, count, frame_size + listed));
                expected.push_back({frame_size + listed++, find_median(copy.data(), count)});
            }
        }
    }
    for (const Expected &e : expected)
        ASSERT_TRUE(same_double(out[e.index], e.median))
            << "seed " << seed << " trial " << trial << " half " << Half << " out[" << e.index
            << "] of a " << im.nrows << " x " << im.ncols << " frame: " << out[e.index]
            << " vs " << e.median;
}

TEST(PixelMedians, MixedRequestsInOneBatch)
{
    constexpr uint64_t seed = 4242;
    std::mt19937_64 rng(seed);
    for (int trial = 0; trial < 300; ++trial) {
        check_mixed_requests<1>(rng, seed, trial);
        check_mixed_requests<2>(rng, seed, trial);
        check_mixed_requests<3>(rng, seed, trial);
    }
}

}  // namespace
