// Failed scratch allocations, injected through the hook of test builds
// (QUARN_ALLOC_FAILURE_HOOK, TESK_QUARN_FAIL_ALLOCATION): the kernels report
// Status::out_of_memory and write nothing; the exported C forms write
// nothing either.
#include "kernels.hpp"
#include "primitives/scratch.hpp"
#include "quarn.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Requests failures from the first_failure-th allocation on while alive.
class FailingAllocations {
public:
    // The number counts from 1: "1" fails the very first allocation and those after it, "3" lets
    // two through. The failures last as long as the object, so the tests put it in a block of its
    // own and leave that block before they expect success.
    explicit FailingAllocations(const char *first_failure)
        : variable_("TESK_QUARN_FAIL_ALLOCATION", first_failure)
    {
    }

private:
    quarn_test::ScopedEnvironment variable_;
};

std::vector<double> frame(int32_t nrows, int32_t ncols)
{
    // The cast comes first so that the product is formed in size_t, not in int32_t.
    std::vector<double> pixels(static_cast<std::size_t>(nrows) * ncols);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = 100.0 + static_cast<double>(i % 7);
    // One bright pixel on a sky of 100 to 106. For 9 x 11 it is index 49, that is row 4, column 5;
    // for 6 x 13 it is index 39, row 3, column 0.
    pixels[pixels.size() / 2] = 5000.0;
    return pixels;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    // Comparing bytes is stricter than ==: it tells 0.0 from -0.0 and accepts equal NaNs. The size
    // test comes first and keeps memcmp inside both arrays.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(AllocationFailure, HookFailsFromTheRequestedAllocationOn)
{
    {
        FailingAllocations failing("3");
        // Requests 1 and 2 succeed, requests 3 and 4 fail. The two real blocks are released while
        // the hook is still active, so freeing must work then too.
        void *first = quarn::scratch_alloc(16);
        void *second = quarn::scratch_alloc(16);
        EXPECT_NE(first, nullptr);
        EXPECT_NE(second, nullptr);
        EXPECT_EQ(quarn::scratch_alloc(16), nullptr);
        EXPECT_EQ(quarn::scratch_alloc(16), nullptr);
        quarn::scratch_free(first);
        quarn::scratch_free(second);
    }
    void *block = quarn::scratch_alloc(16);  // unset: the count restarts, nothing fails
    EXPECT_NE(block, nullptr);
    quarn::scratch_free(block);
}

TEST(AllocationFailure, LacosmicsReportsAndWritesNothing)
{
    const int32_t nrows = 9, ncols = 11;
    const std::size_t n = static_cast<std::size_t>(nrows) * ncols;
    // With niter 0 no iteration runs, but the kernel still has to allocate and so must still
    // report the failure.
    for (int32_t niter : {0, 1, 4}) {
        std::vector<double> data = frame(nrows, ncols), cleaned(n, -1.5);
        std::vector<int32_t> mask(n, 7), saturated(n, 7);
        const std::vector<double> data_before = data, cleaned_before = cleaned;
        quarn::LacosmicsParameters quiet;
        quiet.verbose = 0;
        quiet.niter = niter;
        {
            FailingAllocations failing("1");
            EXPECT_EQ(quarn::lacosmics(data.data(), cleaned.data(), mask.data(), saturated.data(),
                                       nrows, ncols, quiet),
                      quarn::Status::out_of_memory)
                << "niter " << niter;
            // The C form returns no status. The unchanged arrays below are the only evidence of
            // how it behaved, and they cover the call above as well.
            lacosmics__cy(data.data(), cleaned.data(), mask.data(), saturated.data(), nrows, ncols,
                          1.0, 0.0, 4.5, 0.5, 1.0, 60000.0, 0, niter);
        }
        EXPECT_TRUE(same_bits(data, data_before)) << "niter " << niter;
        EXPECT_TRUE(same_bits(cleaned, cleaned_before)) << "niter " << niter;
        EXPECT_EQ(mask, std::vector<int32_t>(n, 7)) << "niter " << niter;
        EXPECT_EQ(saturated, std::vector<int32_t>(n, 7)) << "niter " << niter;

        // Once allocations succeed again the same call works.
        EXPECT_EQ(quarn::lacosmics(data.data(), cleaned.data(), mask.data(), saturated.data(),
                                   nrows, ncols, quiet),
                  quarn::Status::ok);
    }
}

TEST(AllocationFailure, SigmaClipReportsAndWritesNothing)
{
    using Kernel = quarn::Status (*)(const double *, int32_t, int32_t, double *, int32_t, double);
    using CForm = void (*)(const double *, int32_t, int32_t, double *, int32_t, double);
    // Both forms of a kernel share one signature apart from the return type, so one loop body can
    // test the pairs.
    const struct {
        Kernel kernel;
        CForm c_form;
    } kernels[] = {{quarn::sigma_clip_mean, sigma_clip_mean__cy},
                   {quarn::sigma_clip_median, sigma_clip_median__cy}};
    const int32_t nrows = 6, ncols = 13;
    const std::vector<double> pixels = frame(nrows, ncols);
    for (const auto &k : kernels) {
        // Two elements more than the kernel has rows to fill. The sentinel at index nrows must
        // survive the successful call too, which shows that the kernel stops after its last row.
        std::vector<double> returned(nrows + 2, -3.25);
        const std::vector<double> before = returned;
        {
            FailingAllocations failing("1");
            EXPECT_EQ(k.kernel(pixels.data(), nrows, ncols, returned.data(), 3, 3.0),
                      quarn::Status::out_of_memory);
            k.c_form(pixels.data(), nrows, ncols, returned.data(), 3, 3.0);
        }
        EXPECT_TRUE(same_bits(returned, before));
        EXPECT_EQ(k.kernel(pixels.data(), nrows, ncols, returned.data(), 3, 3.0),
                  quarn::Status::ok);
        EXPECT_EQ(returned[nrows], -3.25);
    }
}

}  // namespace
