// Tests of the row-wise sigma-clipping kernels sigma_clip_mean__cy and
// sigma_clip_median__cy and their status-returning forms.
#include "kernels.hpp"
#include "primitives/sigma_clip.hpp"
#include "primitives/sort_doubles.hpp"
#include "quarn.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

using CKernel = void (*)(const double *, int32_t, int32_t, double *, int32_t, double);
using StatusKernel = quarn::Status (*)(const double *, int32_t, int32_t, double *,
                                       int32_t, double);
using FinalStatistic = double (*)(const double *, std::size_t);

// The kernels, their final statistic, and the plain form that sorts with
// GSL: the reference the fast kernels must match bit for bit.
struct Kernel {
    const char *name;
    CKernel c_form;
    StatusKernel status_form;
    FinalStatistic statistic;
    StatusKernel reference;
};

using quarn::sigma_clip::clip_image;
using quarn::sigma_clip::GslSort;
using quarn::sigma_clip::Mean;
using quarn::sigma_clip::Median;

const Kernel kernels[] = {
    {"mean", sigma_clip_mean__cy, quarn::sigma_clip_mean, Mean::of,
     clip_image<Mean, GslSort>},
    {"median", sigma_clip_median__cy, quarn::sigma_clip_median, Median::of,
     clip_image<Median, GslSort>},
};

uint64_t bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The result slot of a row without a final value: the quiet NaN
// 0x7ff8000000000000.
const uint64_t quiet_nan_bits = 0x7ff8000000000000u;

// One row, its clipping parameters and the sorted values that make up the
// final range (empty: the row's result is NaN).  Results are demanded bit
// for bit: the kernels take the statistic of that range from GSL.
struct Case {
    const char *name;
    std::vector<double> row;
    int32_t max_repeat;
    double nsigma;
    std::vector<double> final_range;
};

const Case cases[] = {
    {"all NaN", {nan, nan, nan}, 3, 3.0, {}},
    {"one valid value", {nan, 5, nan}, 3, 3.0, {5}},
    {"two valid values", {5, 9}, 3, 3.0, {5, 9}},
    {"no pass with max_repeat 0", {1, 2, 3, 4, 50}, 0, 3.0, {1, 2, 3, 4, 50}},
    {"no pass with max_repeat -1", {1, 2, 3, 4, 50}, -1, 3.0, {1, 2, 3, 4, 50}},
    {"three values are not clipped", {1, 2, 100}, 3, 3.0, {1, 2, 100}},
    {"outlier rejected, second pass changes nothing",
     {10, 11, 9, 10.5, 9.5, 10.2, 9.8, 40, 10.1, 9.9}, 3, 3.0,
     {9, 9.5, 9.8, 9.9, 10, 10.1, 10.2, 10.5, 11}},
    // Pass 1 rejects 11, pass 2 rejects 7; two values remain after the last
    // allowed pass, so the range before it is used.
    {"fall back to the previous range", {11, 7, 8, 8}, 2, 2.0, {7, 8, 8}},
    // Pass 3 runs on 11, 12 because the range before it held 3 values, and
    // changes nothing: the two-value kept range is final.
    {"small range after an unchanged pass", {12, 11, 8, 3}, 3, 2.0, {11, 12}},
    {"pass limit before the range is small", {12, 11, 8, 3}, 2, 2.0, {8, 11, 12}},
    // Pass 1 loses every value, pass 2 on the empty range changes nothing.
    {"empty final range", {2, 1, 9, 12, 0, 11}, 3, 0.5, {}},
    // A zero band keeps only the median; the next pass changes nothing and
    // the one-value kept range is final.
    {"zero nsigma", {1, 2, 3, 4, 5}, 3, 0.0, {3}},
    {"negative nsigma empties the range", {1, 2, 3, 4, 5}, 3, -1.0, {}},
    {"negative nsigma, one pass", {1, 2, 3, 4, 5}, 1, -1.0, {1, 2, 3, 4, 5}},
    // A NaN band passes every value over from the bottom.
    {"NaN nsigma", {4, 1, 3, 2}, 3, nan, {}},
    {"NaN nsigma, one pass", {4, 1, 3, 2}, 1, nan, {1, 2, 3, 4}},
    {"ties", {5, 100, 5, 5, 5}, 3, 3.0, {5, 5, 5, 5}},
    // The spread 1.6e308 is halved before it is scaled by nsigma 2: the
    // band stays finite and rejects 1.7e308 (scaling first would overflow
    // to an infinite band).
    {"huge values", {-8e307, 8e307, -8e307, 0, 1.7e308, 8e307, 0, -8e307, 0, 8e307}, 3,
     2.0, {-8e307, -8e307, -8e307, 0, 0, 0, 8e307, 8e307, 8e307}},
    // Infinite percentiles give an infinite band that keeps everything;
    // the mean of -inf and +inf is NaN.
    {"infinities at both ends", {inf, 1, 2, -inf, 3}, 3, 3.0, {-inf, 1, 2, 3, inf}},
    {"infinite outlier", {1, 2, 3, 4, 5, inf, 6, 7, 8, 9}, 3, 3.0,
     {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    // inf - inf makes the band NaN.
    {"infinite median", {inf, 1, inf, inf}, 3, 3.0, {}},
    {"infinite median, one pass", {inf, 1, inf, inf}, 1, 3.0, {1, inf, inf, inf}},
};

TEST(SigmaClip, CasesTable)
{
    for (const Kernel &kernel : kernels) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kernel.name) + ": " + c.name);
            const int32_t ncols = static_cast<int32_t>(c.row.size());
            double result = -1.0, reference = -1.0;
            kernel.c_form(c.row.data(), 1, ncols, &result, c.max_repeat, c.nsigma);
            kernel.reference(c.row.data(), 1, ncols, &reference, c.max_repeat, c.nsigma);
            const uint64_t expected =
                c.final_range.empty()
                    ? quiet_nan_bits
                    : bits(kernel.statistic(c.final_range.data(), c.final_range.size()));
            EXPECT_EQ(bits(result), expected) << "result " << result;
            EXPECT_EQ(bits(reference), expected) << "reference " << reference;
        }
    }
}

// The worked values, spelled out.
TEST(SigmaClip, WorkedValues)
{
    const double row[] = {11, 7, 8, 8};
    double mean = 0, median = 0;
    sigma_clip_mean__cy(row, 1, 4, &mean, 2, 2.0);
    sigma_clip_median__cy(row, 1, 4, &median, 2, 2.0);
    EXPECT_EQ(mean, 23.0 / 3.0);
    EXPECT_EQ(median, 8.0);

    const double defaults[] = {10, 11, 9, 10.5, 9.5, 10.2, 9.8, 40, 10.1, 9.9};
    sigma_clip_mean__cy(defaults, 1, 10, &mean, 3, 3.0);
    sigma_clip_median__cy(defaults, 1, 10, &median, 3, 3.0);
    EXPECT_EQ(mean, 10.0);
    EXPECT_EQ(median, 10.0);
}

// Every row of a multi-row image gets the result it gets alone, and only
// returned[0 .. nrows-1] is written.
TEST(SigmaClip, WritesOneResultPerRowAndNothingElse)
{
    const int32_t nrows = 3, ncols = 4;
    const double pixels[nrows * ncols] = {
        11, 7, 8, 8,          //
        nan, nan, nan, nan,   //
        2, nan, 4, 1000,      //
    };
    const double guard = 1234.5;
    for (const Kernel &kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        double returned[nrows + 2] = {guard, 0, 0, 0, guard};
        ASSERT_EQ(kernel.status_form(pixels, nrows, ncols, returned + 1, 2, 2.0),
                  quarn::Status::ok);
        EXPECT_EQ(bits(returned[0]), bits(guard));
        EXPECT_EQ(bits(returned[nrows + 1]), bits(guard));
        for (int32_t r = 0; r < nrows; ++r) {
            double alone = 0;
            kernel.c_form(pixels + r * ncols, 1, ncols, &alone, 2, 2.0);
            EXPECT_EQ(bits(returned[1 + r]), bits(alone)) << "row " << r;
        }
        EXPECT_EQ(bits(returned[2]), quiet_nan_bits);
    }
}

TEST(SigmaClip, NoRowsLeaveReturnedUnchanged)
{
    const double pixels[2] = {1, 2};
    for (const Kernel &kernel : kernels) {
        for (int32_t nrows : {0, -1}) {
            SCOPED_TRACE(std::string(kernel.name) + ", nrows " + std::to_string(nrows));
            double returned[2] = {42, 43};
            EXPECT_EQ(kernel.status_form(pixels, nrows, 2, returned, 3, 3.0),
                      quarn::Status::ok);
            EXPECT_EQ(returned[0], 42);
            EXPECT_EQ(returned[1], 43);
        }
    }
}

TEST(SigmaClip, NoColumnsGiveNaN)
{
    const double pixels[1] = {1};
    for (const Kernel &kernel : kernels) {
        for (int32_t ncols : {0, -3}) {
            SCOPED_TRACE(std::string(kernel.name) + ", ncols " + std::to_string(ncols));
            double returned[2] = {42, 43};
            EXPECT_EQ(kernel.status_form(pixels, 2, ncols, returned, 3, 3.0),
                      quarn::Status::ok);
            EXPECT_EQ(bits(returned[0]), quiet_nan_bits);
            EXPECT_EQ(bits(returned[1]), quiet_nan_bits);
        }
    }
}

// The result slot is set to NaN before its row is read, so a slot inside the
// image is seen as an invalid pixel of that row.
TEST(SigmaClip, ResultSlotIsNaNWhileItsRowIsRead)
{
    for (const Kernel &kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        double image[6] = {1, 2, 3, 4, 5, 6};
        kernel.c_form(image, 2, 3, image, 3, 3.0);
        EXPECT_EQ(image[0], 2.5);  // row 0 read as NaN, 2, 3
        EXPECT_EQ(image[1], 5.0);  // row 1 untouched until its result
    }
}

// Lowers the soft address-space limit for its lifetime.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_AS, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// A scratch row of INT32_MAX doubles (16 GiB) cannot be allocated under an
// 8 GiB address-space limit.  The kernels fail before reading a pixel, so
// the small image stands in for the huge one.
TEST(SigmaClip, FailedAllocationWritesNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
    const double pixels[2] = {1, 2};
    const int32_t huge_ncols = std::numeric_limits<int32_t>::max();
    for (const Kernel &kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        double returned[2] = {42, 43};
        quarn::Status status;
        {
            AddressSpaceLimit limit(rlim_t(8) << 30);
            ASSERT_TRUE(limit.ok());
            status = kernel.status_form(pixels, 2, huge_ncols, returned, 3, 3.0);
            kernel.c_form(pixels, 2, huge_ncols, returned, 3, 3.0);
        }
        EXPECT_EQ(status, quarn::Status::out_of_memory);
        EXPECT_EQ(returned[0], 42);
        EXPECT_EQ(returned[1], 43);
    }
}

// Random test data: values of many kinds, NaN at a chosen rate.
class ValueSource {
public:
    explicit ValueSource(uint64_t seed) : rng_(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
    double normal() { return std::normal_distribution<double>()(rng_); }

    // Fills n values of one randomly chosen kind; NaN-free when nan_rate
    // is 0.
    void fill(double *out, std::size_t n, double nan_rate)
    {
        const int kind = pick(7);
        const double center = std::vector<double>{0, 1000, -5, 1e-3}[pick(4)];
        const double scale = std::vector<double>{1, 1e-3, 1e5}[pick(3)];
        for (std::size_t i = 0; i < n; ++i) {
            double v;
            switch (kind) {
            case 0:  // plain noise
                v = center + scale * normal();
                break;
            case 1:  // many ties
                v = center + scale * pick(4);
                break;
            case 2:  // noise with outliers
                v = center + scale * normal() * (pick(10) == 0 ? 1000 : 1);
                break;
            case 3:  // huge: sums and spreads may overflow
                v = 1e307 * normal() * (pick(2) ? 10 : 1);
                break;
            case 4:  // tiny and subnormal
                v = 1e-310 * normal() * pick(8);
                break;
            case 5:  // signed zeros among a few values
                v = std::vector<double>{0.0, -0.0, 1.0, -1.0}[pick(4)];
                break;
            default:  // special values among noise
                v = std::vector<double>{normal(), inf, -inf, 0.0, -0.0, DBL_MAX, -DBL_MAX,
                                        DBL_TRUE_MIN, -DBL_TRUE_MIN, DBL_MIN}[pick(10)];
                break;
            }
            out[i] = uniform(0, 1) < nan_rate ? nan : v;
        }
    }

private:
    std::mt19937_64 rng_;
};

// The fast sort gives the multiset of its input in ascending order, like a
// comparison sort, zeros of both signs included.
TEST(SortDoubles, SortsLikeAComparisonSort)
{
    const uint64_t seed = 20240611;
    ValueSource source(seed);
    std::vector<uint64_t> work;
    for (std::size_t n : {0, 1, 2, 3, 95, 96, 97, 200, 255, 256, 257, 1000, 4096}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> values(n);
            source.fill(values.data(), n, 0.0);
            std::vector<double> expected = values;
            std::sort(expected.begin(), expected.end());
            work.assign(2 * n, 0);
            quarn::sort_doubles(values.data(), n, work.data());
            std::size_t negative_zeros = 0, expected_negative_zeros = 0;
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(values[i], expected[i])
                    << "seed " << seed << ", n " << n << ", trial " << trial << ", at " << i;
                if (values[i] != 0) {
                    ASSERT_EQ(bits(values[i]), bits(expected[i]));
                }
                negative_zeros += values[i] == 0 && std::signbit(values[i]);
                expected_negative_zeros += expected[i] == 0 && std::signbit(expected[i]);
            }
            ASSERT_EQ(negative_zeros, expected_negative_zeros)
                << "seed " << seed << ", n " << n << ", trial " << trial;
        }
    }
}

// The fast kernels give the reference's results bit for bit, except that a
// zero result may differ in sign (the sorts may order -0.0 and +0.0
// differently).
TEST(SigmaClip, FastMatchesReference)
{
    const uint64_t seed = 7103;
    ValueSource source(seed);
    const int32_t long_ncols[] = {96, 97, 150, 255, 256, 257, 1000, 4096};
    const double nsigmas[] = {3.0, 2.0, 1.0, 0.5, 0.1, 0.0, -1.0, -3.0, nan, inf, 1e300};
    const int32_t max_repeats[] = {3, 0, -1, -100, 1, 2, 5, 20, 1000,
                                   std::numeric_limits<int32_t>::max()};
    const double nan_rates[] = {0.0, 0.05, 0.3, 0.9, 1.0};
    int mismatches = 0;
    for (int image = 0; image < 2500 && mismatches < 10; ++image) {
        const bool long_rows = source.pick(6) == 0;
        const int32_t ncols = long_rows ? long_ncols[source.pick(8)] : source.pick(101);
        const int32_t nrows = 1 + source.pick(long_rows ? 4 : 16);
        const double nsigma = source.pick(4) == 0 ? source.uniform(0, 5)
                                                  : nsigmas[source.pick(11)];
        const int32_t max_repeat = max_repeats[source.pick(10)];
        std::vector<double> pixels(static_cast<std::size_t>(nrows) * ncols);
        for (int32_t r = 0; r < nrows; ++r) {
            source.fill(pixels.data() + static_cast<std::size_t>(r) * ncols, ncols,
                        nan_rates[source.pick(5)]);
        }
        for (const Kernel &kernel : kernels) {
            std::vector<double> fast(nrows, -1.0), reference(nrows, -1.0);
            ASSERT_EQ(kernel.status_form(pixels.data(), nrows, ncols, fast.data(),
                                         max_repeat, nsigma),
                      quarn::Status::ok);
            ASSERT_EQ(kernel.reference(pixels.data(), nrows, ncols, reference.data(),
                                       max_repeat, nsigma),
                      quarn::Status::ok);
            for (int32_t r = 0; r < nrows; ++r) {
                const double a = fast[r], b = reference[r];
                if (std::memcmp(&a, &b, sizeof a) == 0 || (a == 0 && b == 0)) {
                    continue;
                }
                ++mismatches;
                ADD_FAILURE() << kernel.name << ": seed " << seed << ", image " << image
                              << ", row " << r << ", ncols " << ncols << ", nsigma "
                              << nsigma << ", max_repeat " << max_repeat << ": fast " << a
                              << ", reference " << b;
            }
        }
    }
}

}  // namespace
