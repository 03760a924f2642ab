// lacosmics.cpp - the cosmic-ray rejection driver: the iteration loop with
// its selection of pixels to recompute, the stopping rule and the outputs,
// over the kept state of cosmic_ray/.
#include "cosmic_ray/cr_memory.hpp"
#include "cosmic_ray/cr_stages.hpp"
#include "kernels.hpp"
#include "quarn.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quarn {

namespace {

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

// One iteration: the stages in order, each handed what it reads and what
// it writes.  The memory that stages reuse is handed out here, and only
// here:
//  - shared_bits holds in turn the saturation seeds (iteration 1, from
//    compute_significance to mark_saturated_stars), the pixels whose 3x3
//    medians the fine-structure test wants, the first growth, and the
//    pixels to recompute (from the cleaning to compute_significance of the
//    next iteration);
//  - affected holds the selected candidates from the removal of large
//    structure to the fine-structure test, then the affected pixels;
//  - the band buffers hold the 5x5 medians of recomputed rows, then the
//    3x3 medians of the fine-structure test.
// Returns the number of affected pixels.
int64_t run_iteration(CrState &state, const CrParameters &parameters, int32_t iteration,
                      bool last)
{
    const bool verbose = parameters.verbose;
    const bool first = iteration == 1;
    const CrBands &bands = state.bands;
    const bool seeds = first && parameters.saturation_limit > 0;
    // The four planes of shared_bits, one at a time.
    PixelBits &saturation_seeds = state.shared_bits;
    PixelBits &wanted = state.shared_bits;
    PixelBits &grown = state.shared_bits;
    PixelBits &to_recompute = state.shared_bits;
    progress(verbose, "Computing larger 2x2 blkrep array");
    progress(verbose, "Convolving with 3x3 laplace kernel!");
    progress(verbose, "Running blkavg");
    progress(verbose, "Median-filtering the data, computing noise and significance");
    if (first)
        compute_significance(bands, parameters, state.frame, state.significance,
                             seeds ? &saturation_seeds : nullptr);
    else
        recompute_significance(bands, parameters, state.frame, to_recompute,
                               state.band_buffers, state.significance);
    if (seeds) {
        progress(verbose, "Creating saturated pixel mask");
        mark_saturated_stars(bands, saturation_seeds, state.saturated);
    }
    progress(verbose, "removing large structure");
    SelectedCandidates selected{state.affected, state.candidate_residuals};
    remove_large_structure(bands, parameters, state.significance, state.selection,
                           state.saturated, state.residual_bits, state.candidate, selected);
    progress(verbose, "Selecting candidate CRs");
    progress(verbose, "subtract background and smooth component of objects");
    fine_structure_test(bands, parameters, state.frame, selected, wanted, state.band_buffers,
                        state.candidate);
    progress(verbose, "Growing mask and checking neighboring pixels");
    progress(verbose, "Growing mask again and checking for weaker neighboring pixels");
    const int64_t affected_count = grow_detections(bands, state.candidate, state.residual_bits,
                                                   state.saturated, grown, state.affected);
    if (verbose)
        std::printf("Found a total of %d cosmic-ray affected pixels\n",
                    static_cast<int32_t>(affected_count));

    // Not last: the replacements go into the frame.  Last: into the
    // significance, and the frame is left alone.
    progress(verbose, "create cleaned output image");
    const NextSelection next{state.selection, to_recompute};
    clean_detections(bands, iteration, state.affected, state.frame, state.label,
                     last ? state.significance.values : state.frame, last ? nullptr : &next,
                     verbose);
    progress(verbose, "Done cleaning!");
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
    state.bands.workers = &pool;
    // No labels, no saturated pixels or candidates, and every pixel
    // selected for iteration 1.
    for_each_row_band(state.bands, [&](int, int32_t first_row, int32_t end_row) {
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
            const bool last = i >= niter;
            const int64_t affected_count = run_iteration(state, parameters, i, last);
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
                        cleaned[p] = state.significance.values[p];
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
        for_each_row_band(state.bands, write_outputs);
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
