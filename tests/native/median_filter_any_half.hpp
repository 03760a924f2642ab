// median_filter_any_half.hpp - median_filter_rows of a half-width chosen at
// run time (1, 2 or 3; others write nothing), and over the whole frame, for
// the tests and benchmarks that go through all half-widths.  Half-widths 1
// and 3 need the test kernels (quarn_test_kernels).
#ifndef QUARN_MEDIAN_FILTER_ANY_HALF_HPP
#define QUARN_MEDIAN_FILTER_ANY_HALF_HPP

#include "median_engine/median_filter.hpp"

#include <cstdint>

namespace quarn_test {

inline void median_filter_rows(const double *image, int32_t nrows, int32_t ncols, int half,
                               double *out, int32_t row_begin, int32_t row_end)
{
    switch (half) {
    case 1: quarn::median_filter_rows<1>(image, nrows, ncols, out, row_begin, row_end); break;
    case 2: quarn::median_filter_rows<2>(image, nrows, ncols, out, row_begin, row_end); break;
    case 3: quarn::median_filter_rows<3>(image, nrows, ncols, out, row_begin, row_end); break;
    default: break;
    }
}

inline void median_filter(const double *image, int32_t nrows, int32_t ncols, int half,
                          double *out)
{
    median_filter_rows(image, nrows, ncols, half, out, 0, nrows);
}

}  // namespace quarn_test

#endif
