// sort_doubles.hpp - fast ascending sort of NaN-free doubles.
//
// Long runs are sorted by a least-significant-digit radix sort on a 64-bit
// key that orders like the values: a non-negative double gets its sign bit
// set, a negative one has all its bits inverted, so comparing keys as
// unsigned integers gives -inf < negatives < -0.0 < +0.0 < positives < +inf.
// The mapping is one to one, so the sorted run is exactly the input
// multiset, bit for bit.  The only difference from a comparison sort is
// that -0.0 always comes before +0.0, where a comparison sort leaves equal
// zeros in any order.  Short runs go to std::sort, which is faster there.
#ifndef QUARN_SORT_DOUBLES_HPP
#define QUARN_SORT_DOUBLES_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quarn {

namespace sort_doubles_detail {

constexpr std::uint64_t sign_bit = std::uint64_t(1) << 63;

inline std::uint64_t order_key(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return (b & sign_bit) ? ~b : (b | sign_bit);
}

inline double from_order_key(std::uint64_t key)
{
    const std::uint64_t b = (key & sign_bit) ? (key ^ sign_bit) : ~key;
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

}  // namespace sort_doubles_detail

// Below this many values std::sort beats the radix sort's fixed cost (the
// histograms).
constexpr std::size_t radix_sort_min_values = 96;

// Sorts values[0, n) ascending in place.  The values hold no NaN and n is
// below 2^32.  work holds 2 * n uint64_t and is overwritten.
inline void sort_doubles(double *values, std::size_t n, std::uint64_t *work)
{
    using namespace sort_doubles_detail;
    if (n < radix_sort_min_values) {
        std::sort(values, values + n);
        return;
    }
    constexpr int digit_bits = 8;
    constexpr int digits = 64 / digit_bits;
    constexpr std::size_t buckets = std::size_t(1) << digit_bits;
    constexpr std::uint64_t digit_mask = buckets - 1;

    // All digit histograms in one pass over the values.
    std::uint32_t counts[digits][buckets] = {};
    std::uint64_t *keys = work;
    std::uint64_t *spare = work + n;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = order_key(values[i]);
        keys[i] = key;
        for (int d = 0; d < digits; ++d) {
            ++counts[d][(key >> (d * digit_bits)) & digit_mask];
        }
    }
    for (int d = 0; d < digits; ++d) {
        const int shift = d * digit_bits;
        std::uint32_t *count = counts[d];
        // A digit shared by every key leaves the order as it is.
        if (count[(keys[0] >> shift) & digit_mask] == n) {
            continue;
        }
        std::uint32_t start = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::uint32_t c = count[b];
            count[b] = start;
            start += c;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t key = keys[i];
            spare[count[(key >> shift) & digit_mask]++] = key;
        }
        std::swap(keys, spare);
    }
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = from_order_key(keys[i]);
    }
}

}  // namespace quarn

#endif
