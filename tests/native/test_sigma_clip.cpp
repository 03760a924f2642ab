// Tests of the row-wise sigma-clipping kernels sigma_clip_mean__cy and
// sigma_clip_median__cy and their status-returning forms.
#include "kernels.hpp"
#include "quarn.h"
#include "sigma_clip.hpp"

#include <gsl/gsl_statistics_double.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

using CKernel = void (*)(const double *, int32_t, int32_t, double *, int32_t, double);
using StatusKernel = quarn::Status (*)(const double *, int32_t, int32_t, double *,
                                       int32_t, double);
using FinalStatistic = double (*)(const double *, std::size_t);

struct Kernel {
    const char *name;
    CKernel c_form;
    StatusKernel status_form;
    FinalStatistic statistic;
};

const Kernel kernels[] = {
    {"mean", sigma_clip_mean__cy, quarn::sigma_clip_mean, quarn::sigma_clip::Mean::of},
    {"median", sigma_clip_median__cy, quarn::sigma_clip_median,
     quarn::sigma_clip::Median::of},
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
            double result = -1.0;
            kernel.c_form(c.row.data(), 1, static_cast<int32_t>(c.row.size()), &result,
                          c.max_repeat, c.nsigma);
            const uint64_t expected =
                c.final_range.empty()
                    ? quiet_nan_bits
                    : bits(kernel.statistic(c.final_range.data(), c.final_range.size()));
            EXPECT_EQ(bits(result), expected) << "result " << result;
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

}  // namespace
