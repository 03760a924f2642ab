// fuzz_input.hpp - decoding of fuzzer input into frames and parameters, and
// the check that stops a fuzz run on a broken property.
//
// Values are drawn so that the fuzzer reaches the awkward cases quickly: a
// selector byte picks NaN, the infinities, the extremes of the double range,
// signed zeros and denormals, small integers (which make ties and plateaus)
// or a raw 8-byte pattern.
#ifndef QUARN_FUZZ_INPUT_HPP
#define QUARN_FUZZ_INPUT_HPP

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace quarn_fuzz {

// Stops the run with a message; libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__,     \
                         #condition);                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

inline double take_value(FuzzedDataProvider &input)
{
    using limits = std::numeric_limits<double>;
    const uint8_t selector = input.ConsumeIntegral<uint8_t>();
    switch (selector % 32) {
    case 0: return limits::quiet_NaN();
    case 1: return -limits::quiet_NaN();
    case 2: return limits::infinity();
    case 3: return -limits::infinity();
    case 4: return limits::max();
    case 5: return -limits::max();
    case 6: return limits::min();
    case 7: return limits::denorm_min();
    case 8: return -limits::denorm_min();
    case 9: return 0.0;
    case 10: return -0.0;
    case 11: return 1e300;
    case 12: return -1e300;
    case 13: return 1e-300;
    case 14: return 60000.5;  // above the default saturation limit
    case 15: {
        double raw;
        const uint64_t bits = input.ConsumeIntegral<uint64_t>();
        std::memcpy(&raw, &bits, sizeof raw);
        return raw;
    }
    default:
        // Small integers around a background, with ties.
        return double(input.ConsumeIntegralInRange<int>(-20, 1000));
    }
}

// A parameter: mostly an ordinary value in [low, high], sometimes any value.
inline double take_parameter(FuzzedDataProvider &input, double low, double high)
{
    if (input.ConsumeIntegral<uint8_t>() < 200)
        return input.ConsumeFloatingPointInRange<double>(low, high);
    return take_value(input);
}

inline std::vector<double> take_values(FuzzedDataProvider &input, std::size_t count)
{
    std::vector<double> values(count);
    for (double &v : values)
        v = take_value(input);
    return values;
}

// Equality of two doubles as results: the same value, any NaN equal to any
// NaN, and 0.0 equal to -0.0 only when signed_zero_matters is false.
inline bool same_result(double a, double b, bool signed_zero_matters = true)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    if (a != b)
        return false;
    return !signed_zero_matters || std::signbit(a) == std::signbit(b);
}

inline bool same_bits(const void *a, const void *b, std::size_t bytes)
{
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

}  // namespace quarn_fuzz

#endif
