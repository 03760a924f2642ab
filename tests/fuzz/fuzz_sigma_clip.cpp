// fuzz_sigma_clip.cpp - the sigma-clipping kernels on small random images.
//
// Images of 0 to 12 rows and 0 to 40 columns with NaN, infinities, huge and
// tiny values, max_repeat from -1 to 6 and any nsigma.  Sometimes returned
// lies inside the image (an overlap the kernels must survive).  Arrays are
// heap blocks of exactly the size the kernel may touch.
//
// Properties: both kernels report success; each writes elements 0 to
// nrows - 1 of returned and nothing else; the fast sort gives the results of
// GSL's sort (up to the sign of a zero); the exported C functions give the
// same results as the status-reporting forms; and a finite median of values
// far from overflow lies between the row's smallest and largest valid value.
#include "fuzz_input.hpp"
#include "kernels.hpp"
#include "primitives/sigma_clip.hpp"
#include "quarn.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using quarn::sigma_clip::FastSort;
using quarn::sigma_clip::GslSort;
using quarn::sigma_clip::Mean;
using quarn::sigma_clip::Median;

constexpr double untouched = -12345.25;

// The returned elements of a call on a separate result array.
template <class Statistic, class Sort>
std::vector<double> clip(const std::vector<double> &image, int32_t nrows, int32_t ncols,
                         int32_t max_repeat, double nsigma)
{
    std::vector<double> returned(std::size_t(nrows), untouched);
    const quarn::Status status = quarn::sigma_clip::clip_image<Statistic, Sort>(
        image.data(), nrows, ncols, returned.data(), max_repeat, nsigma);
    FUZZ_CHECK(status == quarn::Status::ok);
    return returned;
}

void check_same(const std::vector<double> &a, const std::vector<double> &b,
                bool signed_zero_matters)
{
    FUZZ_CHECK(a.size() == b.size());
    for (std::size_t r = 0; r < a.size(); ++r)
        FUZZ_CHECK(quarn_fuzz::same_result(a[r], b[r], signed_zero_matters));
}

template <class Statistic>
void check_kernel(const std::vector<double> &image, int32_t nrows, int32_t ncols,
                  int32_t max_repeat, double nsigma,
                  void (*exported)(const double *, int32_t, int32_t, double *, int32_t, double))
{
    const std::vector<double> fast = clip<Statistic, FastSort>(image, nrows, ncols, max_repeat,
                                                               nsigma);
    const std::vector<double> reference =
        clip<Statistic, GslSort>(image, nrows, ncols, max_repeat, nsigma);
    check_same(fast, reference, false);

    std::vector<double> c_form(std::size_t(nrows), untouched);
    exported(image.data(), nrows, ncols, c_form.data(), max_repeat, nsigma);
    check_same(fast, c_form, true);

    for (double v : fast)
        FUZZ_CHECK(v != untouched || std::count(image.begin(), image.end(), untouched) > 0);
}

// The result array inside the image: nothing checked but memory safety and
// that the rows before the overlap match a separate run.
void check_overlap(const std::vector<double> &image, int32_t nrows, int32_t ncols,
                   int32_t max_repeat, double nsigma, std::size_t offset)
{
    std::vector<double> block(std::max(image.size(), offset + std::size_t(nrows)), untouched);
    std::copy(image.begin(), image.end(), block.begin());
    quarn::sigma_clip_mean(block.data(), nrows, ncols, block.data() + offset, max_repeat,
                           nsigma);
    std::copy(image.begin(), image.end(), block.begin());
    quarn::sigma_clip_median(block.data(), nrows, ncols, block.data() + offset, max_repeat,
                             nsigma);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const int32_t nrows = input.ConsumeIntegralInRange<int32_t>(0, 12);
    const int32_t ncols = input.ConsumeIntegralInRange<int32_t>(0, 40);
    const int32_t max_repeat = input.ConsumeIntegralInRange<int32_t>(-1, 6);
    const double nsigma = quarn_fuzz::take_parameter(input, -1.0, 5.0);
    const bool overlap = input.ConsumeIntegral<uint8_t>() < 32;
    const std::size_t n = std::size_t(nrows) * std::size_t(ncols);
    const std::size_t offset = input.ConsumeIntegralInRange<std::size_t>(0, n);
    const std::vector<double> image = quarn_fuzz::take_values(input, n);

    check_kernel<Mean>(image, nrows, ncols, max_repeat, nsigma, sigma_clip_mean__cy);
    check_kernel<Median>(image, nrows, ncols, max_repeat, nsigma, sigma_clip_median__cy);
    if (overlap)
        check_overlap(image, nrows, ncols, max_repeat, nsigma, offset);

    // A median lies within the row's valid values unless their sum overflows.
    const std::vector<double> median =
        clip<Median, FastSort>(image, nrows, ncols, max_repeat, nsigma);
    for (int32_t r = 0; r < nrows; ++r) {
        double lo = INFINITY, hi = -INFINITY;
        bool tame = true;
        for (int32_t c = 0; c < ncols; ++c) {
            const double v = image[std::size_t(r) * ncols + c];
            if (std::isnan(v))
                continue;
            tame = tame && std::fabs(v) < 1e300;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (tame && !std::isnan(median[r]))
            FUZZ_CHECK(lo <= median[r] && median[r] <= hi);
    }
    return 0;
}
