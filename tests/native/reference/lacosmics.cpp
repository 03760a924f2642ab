// lacosmics.cpp - the plain cosmic-ray rejection driver (the reference of
// the tests): working images, the iteration loop with its re-examination
// set, the stopping rule and the outputs.
#include "rejection.hpp"

#include "kernels.hpp"
#include "primitives/window_ops.hpp"
#include "quarn.h"
#include "selected_pixels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quarn {
namespace reference {

namespace {

struct FreeDeleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

// All working images of one call in one block from the system allocator:
// two upsampled double images (32 bytes per frame pixel each), eleven frame
// double images, the window buffer, then the three int32 images, so that
// every image is aligned for its element type.  164 bytes per frame pixel.
class WorkingMemory {
public:
    explicit WorkingMemory(std::size_t npixels)
    {
        constexpr std::size_t frame_doubles = 11;
        constexpr std::size_t frame_ints = 3;
        constexpr std::size_t bytes_per_pixel =
            2 * 4 * sizeof(double) + frame_doubles * sizeof(double) + frame_ints * sizeof(int32_t);
        constexpr std::size_t fixed_bytes = window_buffer_size * sizeof(double);
        if (npixels > (SIZE_MAX - fixed_bytes) / bytes_per_pixel)
            return;
        block_.reset(std::malloc(npixels * bytes_per_pixel + fixed_bytes));
        if (!block_)
            return;

        double *next_double = static_cast<double *>(block_.get());
        auto take_doubles = [&](std::size_t count) {
            double *image = next_double;
            next_double += count;
            return image;
        };
        images_.blkrep_image = take_doubles(4 * npixels);
        images_.laplace_image = take_doubles(4 * npixels);
        images_.blkavg_image = take_doubles(npixels);
        images_.median5_image = take_doubles(npixels);
        images_.noise_image = take_doubles(npixels);
        images_.significance_image = take_doubles(npixels);
        images_.large_structure_image = take_doubles(npixels);
        images_.residual_image = take_doubles(npixels);
        images_.candidate_mask = take_doubles(npixels);
        images_.median3_image = take_doubles(npixels);
        images_.grown_mask = take_doubles(npixels);
        images_.final_mask = take_doubles(npixels);
        images_.cleaned_image = take_doubles(npixels);
        images_.window_buffer = take_doubles(window_buffer_size);

        int32_t *next_int = reinterpret_cast<int32_t *>(next_double);
        images_.recheck_flags = next_int;
        images_.label_mask = next_int + npixels;
        images_.saturation_mask = next_int + 2 * npixels;
    }

    bool allocated() const { return block_ != nullptr; }
    const WorkingImages &images() const { return images_; }
    void release() { block_.reset(); }

private:
    std::unique_ptr<void, FreeDeleter> block_;
    WorkingImages images_{};
};

// Verbose calls flush before returning, so that a caller that captures the
// file descriptor sees every line.
Status finish(bool verbose, Status status)
{
    if (verbose)
        std::fflush(stdout);
    return status;
}

}  // namespace

Status lacosmics(double *data_in, double *cleaned, int32_t *mask, int32_t *saturated,
                 int32_t nrows, int32_t ncols, const LacosmicsParameters &given)
{
    const bool chatty = given.verbose != 0;
    const int32_t niter = given.niter;
    if (chatty) {
        std::printf("Gain=%f\n", given.gain);
        std::printf("readnoise=%f\n", given.readnoise);
    }

    // A frame without rows or columns runs the same steps over no pixels.
    const bool empty = nrows <= 0 || ncols <= 0;
    const int32_t rows = empty ? 0 : nrows;
    const int32_t cols = empty ? 0 : ncols;
    const std::size_t npixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);

    WorkingMemory memory(npixels);
    if (!memory.allocated())
        return finish(chatty, Status::out_of_memory);
    const WorkingImages &images = memory.images();
    std::fill(images.label_mask, images.label_mask + npixels, 0);
    std::fill(images.saturation_mask, images.saturation_mask + npixels, 0);

    if (chatty)
        std::printf("Working on frame with dimensions %d x %d\n", nrows, ncols);

    if (niter >= 1) {
        const RejectionParameters parameters(given);
        for (int32_t i = 1;; ++i) {
            if (chatty)
                std::printf("\nStarting iteration %d (of %d)...\n\n", i, niter);
            const int64_t affected_count =
                detect_cosmic_rays(data_in, rows, cols, i, parameters, images);
            clean_frame(data_in, rows, cols, i, chatty, images);
            if (i < niter)
                std::copy(images.cleaned_image, images.cleaned_image + npixels, data_in);
            if (chatty)
                std::printf("Done with iteration %d (of %d)...\n\n", i, niter);
            if (!(i < niter && affected_count > 0))
                break;
        }
    }

    progress(chatty, "Preparing output...");
    // Without an iteration nothing was cleaned: the frame as passed is the
    // result.
    const double *result = niter >= 1 ? images.cleaned_image : data_in;
    std::copy(result, result + npixels, cleaned);
    std::copy(images.label_mask, images.label_mask + npixels, mask);
    std::copy(images.saturation_mask, images.saturation_mask + npixels, saturated);
    memory.release();
    progress(chatty, "done!");
    return finish(chatty, Status::ok);
}

}  // namespace reference
}  // namespace quarn
