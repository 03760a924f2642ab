// lacosmics.cpp - the cosmic-ray rejection driver: the kept state, the
// iteration loop with its selection of pixels to recompute, the stopping
// rule and the outputs.
#include "kernels/cr_stages.hpp"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "quarn.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quarn {

namespace {

struct ScratchDeleter {
    void operator()(void *block) const noexcept { scratch_free(block); }
};

// Fresh memory is mapped page by page as it is first written, and for the
// tens of megabytes of a large frame mapping small pages takes about as
// long as a whole-frame median.  Where the system has large pages, they
// are asked for (a hint: nothing depends on whether it is taken); the
// parts of a range beyond its first and its last boundary of a large page
// take small pages, so a large range is laid out from such a boundary.
constexpr std::size_t large_page = std::size_t{2} << 20;

void ask_for_large_pages(void *block, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + bytes) / page * page;
    if (end > first)
        madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// Maps the large pages of [block, block + bytes) from the calling thread,
// writing the first byte of each back unchanged.  On a virtual machine a
// worker's first write to a fresh large page can stall it for ten
// milliseconds: the system hands the worker's core a free page that the
// host has taken back and must map again.  The calling thread, which freed
// the memory of the previous call, gets those pages back still mapped, in
// a tenth of a millisecond or less.  For the scratch only: the outputs, up
// to 16 bytes a pixel, are mapped by the workers that first write them,
// since mapping them from one thread takes longer than the workers' stalls.
void map_large_pages_here(void *block, std::size_t bytes)
{
    volatile unsigned char *const bytes_of = static_cast<volatile unsigned char *>(block);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    for (std::size_t at = 0; at < bytes;
         at = (start + at) / large_page * large_page + large_page - start)
        bytes_of[at] = bytes_of[at];
}

// The kept state of one call in one block of scratch memory: the
// significance (unless the caller's memory holds it), the bit planes, the
// label image, the band buffers of the workers and the candidate
// residuals, each aligned for its element type.  About 2 bytes per pixel (5
// beyond 255 iterations), 8 more with the significance, 8 for the candidate
// residuals (of which only as many pages are ever touched as the
// candidates fill), and the band buffers: six rows more than a piece of
// the fine-structure test, which has at most the average rows of a band
// and most_fine_structure_rows, per worker; at most about 10 bytes per
// pixel together, since there are at most nrows / (2 large_structure_rows)
// bands.
class CrMemory {
public:
    // significance: nrows x ncols doubles for the significance, or null to
    // take them from the block.  The rows go in row_bands bands.
    CrMemory(int32_t nrows, int32_t ncols, int32_t niter, int workers, int row_bands,
             double *significance)
    {
        const std::size_t npixels = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
        const std::size_t plane_words = PixelBits::words_for(nrows, ncols);
        // Pieces of the fine-structure test of equal height, the fewest
        // that a band of the average height needs with at most
        // most_fine_structure_rows rows; longer bands take more pieces.
        const std::int64_t band_height = (std::int64_t{nrows} + row_bands - 1) / row_bands;
        const std::int64_t pieces =
            (band_height + most_fine_structure_rows - 1) / most_fine_structure_rows;
        const int32_t piece_rows = static_cast<int32_t>(
            pieces < 1 ? 1 : (band_height + pieces - 1) / pieces);
        const std::size_t band_rows = std::min<std::size_t>(nrows, piece_rows + 6);
        const std::size_t band_size = band_rows * static_cast<std::size_t>(ncols);
        const std::size_t bytes_per_pixel = (significance ? 0 : sizeof(double)) +
                                            sizeof(double) + LabelImage::bytes_per_pixel(niter);
        constexpr std::size_t bytes_per_plane_word = cr_bit_planes * sizeof(PixelBits::Word);
        if (npixels > SIZE_MAX / 4 / bytes_per_pixel ||
            plane_words > SIZE_MAX / 4 / bytes_per_plane_word ||
            band_size > SIZE_MAX / 4 / sizeof(double) / static_cast<std::size_t>(workers))
            return;
        // The dense parts first, from a large-page boundary and advised to
        // take large pages: every pixel's bits and label are written (and
        // its significance where the block holds it), and the band buffers
        // are written over and over, on small pages a fault per page and
        // worker in every call.  The candidate residuals, of which only parts
        // are written, follow on small pages: a large page is mapped whole at
        // its first write, and mapping one can wait for the system to free
        // one up.
        const std::size_t label_bytes = npixels * LabelImage::bytes_per_pixel(niter);
        const std::size_t band_buffer_bytes =
            band_size * static_cast<std::size_t>(workers) * sizeof(double);
        const std::size_t dense_bytes = (significance ? 0 : npixels * sizeof(double)) +
                                        plane_words * bytes_per_plane_word + label_bytes +
                                        alignof(double) - 1 + band_buffer_bytes;
        const std::size_t sparse_bytes = npixels * sizeof(double);
        const std::size_t alignment = dense_bytes >= large_page ? large_page : alignof(double);
        block_.reset(scratch_alloc(alignment - 1 + dense_bytes + alignof(double) - 1 +
                                   sparse_bytes + 1));
        if (!block_)
            return;
        char *next = static_cast<char *>(block_.get());
        auto take = [&next](std::size_t bytes, std::size_t align) {
            const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(next);
            char *part = next + (align - at % align) % align;
            next = part + bytes;
            return part;
        };
        state_.nrows = nrows;
        state_.ncols = ncols;
        char *const dense = take(0, alignment);
        ask_for_large_pages(dense, dense_bytes);
        if (workers > 1)
            map_large_pages_here(dense, dense_bytes);
        state_.significance =
            significance ? significance
                         : reinterpret_cast<double *>(take(npixels * sizeof(double), 1));
        for (PixelBits *plane : state_.bit_planes())
            *plane = PixelBits(reinterpret_cast<PixelBits::Word *>(
                                   take(plane_words * sizeof(PixelBits::Word), 1)),
                               nrows, ncols);
        state_.label = LabelImage(take(label_bytes, 1), niter);
        state_.row_bands = row_bands;
        state_.band_buffer_size = band_size;
        state_.fine_structure_rows = piece_rows;
        state_.band_buffers =
            reinterpret_cast<double *>(take(band_buffer_bytes, alignof(double)));
        state_.candidate_residuals =
            reinterpret_cast<double *>(take(npixels * sizeof(double), 1));
    }

    bool allocated() const { return block_ != nullptr; }
    CrState &state() { return state_; }
    void release() { block_.reset(); }

private:
    std::unique_ptr<void, ScratchDeleter> block_;
    CrState state_;
};

// Whether the byte ranges [a, a + a_bytes) and [b, b + b_bytes) share a
// byte.
bool overlap(const void *a, std::size_t a_bytes, const void *b, std::size_t b_bytes)
{
    const std::uintptr_t x = reinterpret_cast<std::uintptr_t>(a);
    const std::uintptr_t y = reinterpret_cast<std::uintptr_t>(b);
    return x < y + b_bytes && y < x + a_bytes;
}

// Whether the output copy must run as one band on the calling thread: when
// some two of the frame and the outputs share memory in another way than
// as one array (cleaned the frame itself, or mask and saturated one
// array), a row of one band reaches into the rows of others, and the
// result would depend on how the workers meet.
bool outputs_share_rows(const double *data_in, const double *cleaned, const int32_t *mask,
                        const int32_t *saturated, std::size_t npixels)
{
    const std::size_t doubles = npixels * sizeof(double), ints = npixels * sizeof(int32_t);
    return (cleaned != data_in && overlap(cleaned, doubles, data_in, doubles)) ||
           (mask != saturated && overlap(mask, ints, saturated, ints)) ||
           overlap(mask, ints, data_in, doubles) || overlap(mask, ints, cleaned, doubles) ||
           overlap(saturated, ints, data_in, doubles) || overlap(saturated, ints, cleaned, doubles);
}

// to[c] = from[c] for the columns c of row r whose bit in skip is clear.
void copy_row_except(const double *from, const PixelBits &skip, int32_t r, double *to)
{
    const PixelBits::Word *words = skip.row(r);
    for (std::ptrdiff_t j = 0; j < skip.words_per_row(); ++j) {
        const int32_t c0 = static_cast<int32_t>(j * PixelBits::word_bits);
        const int32_t count =
            skip.ncols() - c0 < PixelBits::word_bits ? skip.ncols() - c0 : PixelBits::word_bits;
        if (words[j] == 0) {
            std::memcpy(to + c0, from + c0, sizeof(double) * count);
            continue;
        }
        for (int32_t i = 0; i < count; ++i)
            if (((words[j] >> i) & 1u) == 0)
                to[c0 + i] = from[c0 + i];
    }
}

// Verbose calls flush before returning, so that a caller that captures the
// file descriptor sees every line.
Status finish(bool verbose, Status status)
{
    if (verbose)
        std::fflush(stdout);
    return status;
}

// The detection stages of one iteration; returns the number of affected
// pixels.
int64_t detect(CrState &state, const CrParameters &parameters, bool first)
{
    const bool verbose = parameters.verbose;
    progress(verbose, "Computing larger 2x2 blkrep array");
    progress(verbose, "Convolving with 3x3 laplace kernel!");
    progress(verbose, "Running blkavg");
    progress(verbose, "Median-filtering the data, computing noise and significance");
    compute_significance(state, parameters, first);
    if (first && parameters.saturation_limit > 0) {
        progress(verbose, "Creating saturated pixel mask");
        mark_saturated_stars(state);
    }
    progress(verbose, "removing large structure");
    remove_large_structure(state, parameters);
    progress(verbose, "Selecting candidate CRs");
    progress(verbose, "subtract background and smooth component of objects");
    fine_structure_test(state, parameters);
    progress(verbose, "Growing mask and checking neighboring pixels");
    progress(verbose, "Growing mask again and checking for weaker neighboring pixels");
    const int64_t affected_count = grow_detections(state);
    if (verbose)
        std::printf("Found a total of %d cosmic-ray affected pixels\n",
                    static_cast<int32_t>(affected_count));
    return affected_count;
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

    // Workers share the rows; each needs a band buffer, so small frames get
    // fewer of them.  Several workers take bands of rows in turn, several
    // bands each, so that one that the machine slows down takes fewer.  A
    // band has at least two units of rows (row_band).
    const std::int64_t row_units =
        (std::int64_t{rows} + large_structure_rows - 1) / large_structure_rows;
    const int most_bands = static_cast<int>(row_units / 2);
    const int workers = std::max(1, std::min(requested_worker_count(), most_bands));
    const int row_bands =
        workers == 1 ? 1 : std::min(workers * bands_per_worker, most_bands);
    // The significance lives in cleaned until the output is written, unless
    // cleaned shares memory with the frame or the masks.
    const std::size_t npixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    const bool significance_in_cleaned =
        npixels > 0 && !overlap(cleaned, npixels * sizeof(double), data_in, npixels * sizeof(double)) &&
        !overlap(cleaned, npixels * sizeof(double), mask, npixels * sizeof(int32_t)) &&
        !overlap(cleaned, npixels * sizeof(double), saturated, npixels * sizeof(int32_t));
    // The threads start up while the scratch is allocated.
    WorkerThreads pool(workers);
    CrMemory memory(rows, cols, niter, workers, row_bands,
                    significance_in_cleaned ? cleaned : nullptr);
    if (!memory.allocated())
        return finish(chatty, Status::out_of_memory);
    CrState &state = memory.state();
    state.frame = data_in;
    state.workers = &pool;
    // No labels, no saturated pixels or candidates, and every pixel
    // selected for iteration 1.
    for_each_row_band(state, [&](int, int32_t first_row, int32_t end_row) {
        state.label.visit([&](auto *labels) {
            std::fill(labels + std::int64_t{first_row} * cols,
                      labels + std::int64_t{end_row} * cols, 0);
        });
        state.saturated.clear_rows(first_row, end_row);
        state.candidate.clear_rows(first_row, end_row);
        state.selection.set_rows(first_row, end_row);
    });

    if (chatty)
        std::printf("Working on frame with dimensions %d x %d\n", nrows, ncols);

    // Whether the last iteration run was iteration niter and replaced
    // pixels: they are then the affected pixels, and their values are held
    // in significance (in cleaned, where it lives there).
    bool replaced_by_last = false;
    if (niter >= 1) {
        const CrParameters parameters(given);
        for (int32_t i = 1;; ++i) {
            if (chatty)
                std::printf("\nStarting iteration %d (of %d)...\n\n", i, niter);
            const int64_t affected_count = detect(state, parameters, i == 1);
            const bool last = i >= niter;
            progress(chatty, "create cleaned output image");
            clean_detections(state, i, last, chatty);
            progress(chatty, "Done cleaning!");
            if (chatty)
                std::printf("Done with iteration %d (of %d)...\n\n", i, niter);
            if (last || affected_count <= 0) {
                replaced_by_last = last && affected_count > 0;
                break;
            }
        }
    }

    progress(chatty, "Preparing output...");
    // Row by row, each row's mask before its saturation mask (the caller
    // may pass one array for both).
    const auto write_outputs = [&](int, std::int64_t first_row, std::int64_t end_row) {
        const std::size_t begin = static_cast<std::size_t>(first_row) * cols;
        const std::size_t end = static_cast<std::size_t>(end_row) * cols;
        if (significance_in_cleaned && replaced_by_last) {
            for (std::int64_t r = first_row; r < end_row; ++r)
                copy_row_except(data_in + r * cols, state.affected, static_cast<int32_t>(r),
                                cleaned + r * cols);
        } else {
            if (cleaned != data_in)
                std::memmove(cleaned + begin, data_in + begin, (end - begin) * sizeof(double));
            if (replaced_by_last)
                for (std::int64_t r = first_row; r < end_row; ++r)
                    for_each_set(state.affected, static_cast<int32_t>(r), [&](int32_t c) {
                        const std::size_t p = static_cast<std::size_t>(r) * cols + c;
                        cleaned[p] = state.significance[p];
                    });
        }
        state.label.visit([&](const auto *labels) {
            std::copy(labels + begin, labels + end, mask + begin);
        });
        for (std::int64_t r = first_row; r < end_row; ++r)
            load_flags(state.saturated, static_cast<int32_t>(r), saturated + r * cols);
    };
    if (outputs_share_rows(data_in, cleaned, mask, saturated, npixels))
        write_outputs(0, 0, rows);
    else
        for_each_row_band(state, write_outputs);
    memory.release();
    progress(chatty, "done!");
    return finish(chatty, Status::ok);
}

}  // namespace quarn

extern "C" void lacosmics__cy(double *data_in, double *cleaned, int32_t *mask, int32_t *saturated,
                              int32_t nrows, int32_t ncols, double gain, double readnoise,
                              double sigclip, double sigfrac, double objlim,
                              double saturation_limit, int32_t verbose, int32_t niter)
{
    // The C interface has no way to report a failed allocation; the kernel
    // then returns without writing anything.
    const quarn::LacosmicsParameters parameters{gain,   readnoise,        sigclip, sigfrac,
                                                objlim, saturation_limit, verbose, niter};
    quarn::lacosmics(data_in, cleaned, mask, saturated, nrows, ncols, parameters);
}
