// fuzz_median.cpp - heapMedian3, find_median and gsl_find_median on random
// value lists of 1 to 4999 values (NaN, infinities, signed zeros included).
//
// Properties: heapMedian3 (odd counts) and find_median on odd counts leave
// the values unchanged; find_median on even counts and gsl_find_median leave
// them sorted; without NaN every result is the median of the Median
// convention taken from a sorted copy: the middle value, or the sum of the
// two middle values divided by 2.
#include "fuzz_input.hpp"
#include "quarn.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

double convention_median(std::vector<double> sorted)
{
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    if (n % 2 == 1)
        return sorted[n / 2];
    return (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const int32_t n = input.ConsumeBool() ? input.ConsumeIntegralInRange<int32_t>(1, 49)
                                          : input.ConsumeIntegralInRange<int32_t>(1, 4999);
    const std::vector<double> values = quarn_fuzz::take_values(input, std::size_t(n));
    const bool has_nan = std::any_of(values.begin(), values.end(),
                                     [](double v) { return std::isnan(v); });
    const double expected = has_nan ? 0.0 : convention_median(values);

    if (n % 2 == 1) {
        const double heap = heapMedian3(values.data(), n);
        std::vector<double> copy = values;
        const double general = find_median(copy.data(), n);
        FUZZ_CHECK(quarn_fuzz::same_bits(copy.data(), values.data(), copy.size() * sizeof(double)));
        FUZZ_CHECK(quarn_fuzz::same_result(heap, general));
        if (!has_nan)
            FUZZ_CHECK(quarn_fuzz::same_result(heap, expected, false));
    } else {
        std::vector<double> copy = values;
        const double general = find_median(copy.data(), n);
        FUZZ_CHECK(std::is_sorted(copy.begin(), copy.end()) || has_nan);
        if (!has_nan)
            FUZZ_CHECK(quarn_fuzz::same_result(general, expected, false));
    }
    std::vector<double> copy = values;
    const double sorted = gsl_find_median(copy.data(), n);
    if (!has_nan) {
        FUZZ_CHECK(std::is_sorted(copy.begin(), copy.end()));
        FUZZ_CHECK(quarn_fuzz::same_result(sorted, expected, false));
    }
    return 0;
}
