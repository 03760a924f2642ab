// Median selection: heap selection for odd counts, sorting for even ones.
#include "quarn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

// One row of the tables below. The text in what appears in the failure message, since the numbers
// alone would not tell which row broke.
struct HeapCase {
    const char *what;
    std::vector<double> vals;
    double expected;
};

TEST(HeapMedian3, SelectsTheMiddleValue)
{
    const HeapCase cases[] = {
        {"one value", {7.5}, 7.5},
        {"lower heap fills first", {5, 1, 3}, 3},
        {"upper heap fills first", {1, 5, 3}, 3},
        {"ties", {2, 2, 2, 1, 3}, 2},
        {"ties at the pivot", {3, 3, 1, 3, 1}, 3},
        {"negative zero and zero", {0.0, -0.0, 0.0}, 0.0},
        {"infinities", {INFINITY, -INFINITY, 1.0, INFINITY, -INFINITY}, 1.0},
        {"seven values", {9, 4, 7, 1, 8, 2, 6}, 6},
        {"the largest window", [] {
             // 17 and 49 share no factor, so i * 17 % 49 meets each of 0..48 once. 24 values lie
             // below 24 and 24 above it, which makes 24 the median.
             std::vector<double> v(49);
             for (int i = 0; i < 49; ++i)
                 v[i] = (i * 17) % 49;  // a permutation of 0..48
             return v;
         }(), 24},
    };
    for (const auto &c : cases) {
        // Vector equality uses == on each element, so a NaN in this table would fail the check
        // below even with the input untouched. The NaN rows have their own test for that reason.
        const std::vector<double> before = c.vals;
        EXPECT_EQ(heapMedian3(c.vals.data(), static_cast<int32_t>(c.vals.size())), c.expected) << c.what;
        EXPECT_EQ(c.vals, before) << c.what << ": the input must stay as it was";
    }
}

TEST(HeapMedian3, NaNFollowsTheComparisons)
{
    // Every ordered comparison with NaN is false, so the result depends on where the NaN stands:
    // {nan, 1, 2} gives NaN, while {2, nan, 1} gives 2. These rows pin that behaviour down, and a
    // change in the order of comparisons can alter them.
    const HeapCase cases[] = {
        {"NaN first becomes the result", {nan, 1, 2}, nan},
        {"NaN first among five", {nan, 1, 2, 3, 4}, nan},
        {"NaN below a pivot is skipped", {2, nan, 1}, 2},
        {"NaN at a root becomes the pivot", {1, nan, 2, 3, 0}, nan},
    };
    for (const auto &c : cases) {
        const double got = heapMedian3(c.vals.data(), static_cast<int32_t>(c.vals.size()));
        // NaN is unequal to itself, so EXPECT_EQ would fail even when both sides are NaN.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << c.what << ": got " << got;
        else
            EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(HeapMedian3, FullCapacityInBothOrders)
{
    // The values are 1..4999, with 2499 of them on either side of 2500. Rising and falling input
    // push the values towards opposite heaps.
    std::vector<double> ascending(4999);
    std::iota(ascending.begin(), ascending.end(), 1.0);
    std::vector<double> descending(ascending.rbegin(), ascending.rend());
    EXPECT_EQ(heapMedian3(ascending.data(), 4999), 2500.0);
    EXPECT_EQ(heapMedian3(descending.data(), 4999), 2500.0);
}

TEST(HeapMedian3, CountsBeyondTheHeapsAreNaN)
{
    // The storage really holds 5001 values, and all are 1.0, so a NaN result can come only from
    // the count.
    std::vector<double> vals(5001, 1.0);
    EXPECT_TRUE(std::isnan(heapMedian3(vals.data(), 5001)));
    EXPECT_TRUE(std::isnan(heapMedian3(vals.data(), 0)));
    EXPECT_TRUE(std::isnan(heapMedian3(vals.data(), -3)));
}

TEST(HeapMedian3, AgreesWithSortingOnRandomOddCounts)
{
    const unsigned seed = 20240611;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> small(-5, 5);  // many ties
    std::normal_distribution<double> wide(0.0, 100.0);
    for (int trial = 0; trial < 2000; ++trial) {
        // Odd counts from 1 (trial 0) to 79 (trial 39), then round again, so that 2000 trials meet
        // each count 50 times.
        const int n = 2 * (trial % 40) + 1;
        std::vector<double> vals(n);
        for (double &v : vals)
            v = trial % 2 ? wide(rng) : small(rng);
        std::vector<double> sorted = vals;
        std::sort(sorted.begin(), sorted.end());
        // The generator runs on from trial to trial, so repeating a failed trial means running the
        // ones before it as well.
        ASSERT_EQ(heapMedian3(vals.data(), n), sorted[n / 2])
            << "seed " << seed << ", trial " << trial << ", n " << n;
    }
}

TEST(FindMedian, OddCountsKeepTheInput)
{
    std::vector<double> vals = {3, 1, 2};
    EXPECT_EQ(find_median(vals.data(), 3), 2.0);
    EXPECT_EQ(vals, (std::vector<double>{3, 1, 2}));
}

TEST(FindMedian, EvenCountsSortTheInput)
{
    std::vector<double> four = {4, 1, 3, 2};
    // The middle values of 1, 2, 3, 4 are 2 and 3, and their mean is 2.5. The check after it fixes
    // the side effect: the caller's array is left in ascending order.
    EXPECT_EQ(find_median(four.data(), 4), 2.5);
    EXPECT_EQ(four, (std::vector<double>{1, 2, 3, 4}));

    std::vector<double> two = {5, 1};
    EXPECT_EQ(find_median(two.data(), 2), 3.0);
    EXPECT_EQ(two, (std::vector<double>{1, 5}));
}

TEST(GslFindMedian, SortsForEveryCount)
{
    // Unlike find_median, this one reorders the array for an odd count too.
    std::vector<double> three = {3, 1, 2};
    EXPECT_EQ(gsl_find_median(three.data(), 3), 2.0);
    EXPECT_EQ(three, (std::vector<double>{1, 2, 3}));

    std::vector<double> four = {4, 1, 3, 2};
    EXPECT_EQ(gsl_find_median(four.data(), 4), 2.5);
    EXPECT_EQ(four, (std::vector<double>{1, 2, 3, 4}));
}

TEST(Median, EmptyAndNegativeCountsAreNaN)
{
    double vals[2] = {1.0, 2.0};
    // -1 and -2 cover both parities, which matter because find_median treats odd and even counts
    // differently. The array must come through unchanged.
    for (int32_t n : {0, -1, -2}) {
        EXPECT_TRUE(std::isnan(find_median(vals, n))) << n;
        EXPECT_TRUE(std::isnan(gsl_find_median(vals, n))) << n;
    }
    EXPECT_EQ(vals[0], 1.0);
    EXPECT_EQ(vals[1], 2.0);
}

}  // namespace
