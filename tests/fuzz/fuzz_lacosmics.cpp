// fuzz_lacosmics.cpp - the cosmic-ray kernel on small random frames.
//
// Frames of 0 to 16 rows and columns (one-row and one-column frames
// included), pixels with NaN, infinities, huge and tiny values, niter from -1
// to 8 and any parameters.  Every array is a heap block of exactly the size
// the kernel may touch, so any access beyond it is caught.  Progress lines
// are printed only for a rare value of one input byte.
//
// Properties: the kernel reports success; it gives the results of the plain
// form of tests/native/reference (doubles bit for bit, NaN payloads
// included, a zero's sign aside), data_in included; niter <= 1 leaves data_in
// as passed; the labels lie in 0..niter and the saturation mask in {0, 1} (all
// 0 when the limit is 0 or less); a pixel that was never replaced comes
// back in cleaned exactly as passed; and the results do not depend on what
// the output arrays held before the call (the kernel never reads them).
#include "fuzz_input.hpp"
#include "kernels.hpp"
#include "rejection.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Outputs {
    std::vector<double> data_in, cleaned;
    std::vector<int32_t> mask, saturated;
};

using Kernel = quarn::Status (*)(double *, double *, int32_t *, int32_t *, int32_t, int32_t,
                                 const quarn::LacosmicsParameters &);

Outputs run(Kernel kernel, const std::vector<double> &frame, unsigned char fill, int32_t nrows,
            int32_t ncols, const quarn::LacosmicsParameters &parameters)
{
    const std::size_t n = frame.size();
    Outputs out{frame, std::vector<double>(n), std::vector<int32_t>(n),
                std::vector<int32_t>(n)};
    if (n) {
        std::memset(out.cleaned.data(), fill, n * sizeof(double));
        std::memset(out.mask.data(), fill, n * sizeof(int32_t));
        std::memset(out.saturated.data(), fill, n * sizeof(int32_t));
    }
    const quarn::Status status = kernel(out.data_in.data(), out.cleaned.data(), out.mask.data(),
                                        out.saturated.data(), nrows, ncols, parameters);
    FUZZ_CHECK(status == quarn::Status::ok);
    return out;
}

bool same_doubles(const std::vector<double> &a, const std::vector<double> &b)
{
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool zeros = a[i] == 0.0 && b[i] == 0.0;
        if (!zeros && !quarn_fuzz::same_bits(&a[i], &b[i], sizeof(double)))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const int32_t nrows = input.ConsumeIntegralInRange<int32_t>(0, 16);
    const int32_t ncols = input.ConsumeIntegralInRange<int32_t>(0, 16);
    const int32_t niter = input.ConsumeIntegralInRange<int32_t>(-1, 8);
    const int32_t verbose = input.ConsumeIntegral<uint8_t>() == 0xA5 ? 1 : 0;
    const quarn::LacosmicsParameters parameters{
        quarn_fuzz::take_parameter(input, -1.0, 10.0),     // gain
        quarn_fuzz::take_parameter(input, 0.0, 20.0),      // readnoise
        quarn_fuzz::take_parameter(input, 0.0, 10.0),      // sigclip
        quarn_fuzz::take_parameter(input, 0.0, 1.0),       // sigfrac
        quarn_fuzz::take_parameter(input, 0.0, 5.0),       // objlim
        quarn_fuzz::take_parameter(input, -1.0, 70000.0),  // saturation_limit
        verbose,
        niter,
    };
    quarn::LacosmicsParameters quiet = parameters;
    quiet.verbose = 0;
    const std::size_t n = std::size_t(nrows) * std::size_t(ncols);
    const std::vector<double> frame = quarn_fuzz::take_values(input, n);

    const Outputs a = run(quarn::lacosmics, frame, 0x00, nrows, ncols, parameters);
    const Outputs b = run(quarn::lacosmics, frame, 0xff, nrows, ncols, quiet);
    const Outputs plain = run(quarn::reference::lacosmics, frame, 0x00, nrows, ncols, quiet);

    FUZZ_CHECK(quarn_fuzz::same_bits(a.data_in.data(), b.data_in.data(), n * sizeof(double)));
    FUZZ_CHECK(quarn_fuzz::same_bits(a.cleaned.data(), b.cleaned.data(), n * sizeof(double)));
    FUZZ_CHECK(quarn_fuzz::same_bits(a.mask.data(), b.mask.data(), n * sizeof(int32_t)));
    FUZZ_CHECK(
        quarn_fuzz::same_bits(a.saturated.data(), b.saturated.data(), n * sizeof(int32_t)));

    FUZZ_CHECK(same_doubles(a.data_in, plain.data_in));
    FUZZ_CHECK(same_doubles(a.cleaned, plain.cleaned));
    FUZZ_CHECK(a.mask == plain.mask);
    FUZZ_CHECK(a.saturated == plain.saturated);

    if (niter <= 1)
        FUZZ_CHECK(quarn_fuzz::same_bits(a.data_in.data(), frame.data(), n * sizeof(double)));
    const int32_t max_label = std::max(niter, 0);
    for (std::size_t p = 0; p < n; ++p) {
        FUZZ_CHECK(a.mask[p] >= 0 && a.mask[p] <= max_label);
        FUZZ_CHECK(a.saturated[p] == 0 || a.saturated[p] == 1);
        if (parameters.saturation_limit <= 0.0)
            FUZZ_CHECK(a.saturated[p] == 0);
        if (a.mask[p] == 0)
            FUZZ_CHECK(quarn_fuzz::same_bits(&a.cleaned[p], &frame[p], sizeof(double)));
    }
    return 0;
}
