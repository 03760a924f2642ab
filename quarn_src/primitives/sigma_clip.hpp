// sigma_clip.hpp - the one implementation of the row-wise sigma-clipping
// kernels.  sigma_clip_mean.cpp and sigma_clip_median.cpp differ only in the
// statistic taken of the values that survive the clipping of a row.
//
// Every row is reduced on its own: the row's non-NaN values are copied into
// a scratch run and sorted once; each clipping pass then narrows a range
// [lo, hi) of that sorted run by two short scans from its ends, so the kept
// values always stay one contiguous sorted run that GSL reads directly.
#ifndef QUARN_SIGMA_CLIP_HPP
#define QUARN_SIGMA_CLIP_HPP

#include "kernels.hpp"
#include "primitives/scratch.hpp"
#include "primitives/sort_doubles.hpp"
#include "primitives/worker_threads.hpp"

#include <gsl/gsl_sort_double.h>
#include <gsl/gsl_statistics_double.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quarn {
namespace sigma_clip {

// Final statistics of a run of k >= 1 sorted values.
struct Mean {
    // gsl_stats_mean keeps its running mean in extended precision, so a
    // plain sum divided by k would not give the same bits.
    static double of(const double *sorted, std::size_t k)
    {
        return gsl_stats_mean(sorted, 1, k);
    }
};

struct Median {
    static double of(const double *sorted, std::size_t k)
    {
        return gsl_stats_median_from_sorted_data(sorted, 1, k);
    }
};

// Sort policies: sort(values, n, work) sorts n NaN-free values ascending in
// place, with work pointing at work_bytes_per_value * n bytes (8-aligned).
// Both give the same sorted run up to the order of -0.0 and +0.0, which can
// change only the sign of a zero result.

// The kernels' sort: radix sort of long runs (sort_doubles.hpp).
struct FastSort {
    static constexpr std::size_t work_bytes_per_value = 2 * sizeof(std::uint64_t);
    static void sort(double *values, std::size_t n, void *work)
    {
        sort_doubles(values, n, static_cast<std::uint64_t *>(work));
    }
};

// GSL's sort: the plain form, kept as the reference the fast one is
// checked and timed against.
struct GslSort {
    static constexpr std::size_t work_bytes_per_value = 0;
    static void sort(double *values, std::size_t n, void * /*work*/)
    {
        gsl_sort(values, 1, n);
    }
};

// Clips the sorted, NaN-free run values[0, m), m >= 1, and returns the
// statistic of the final range; NaN when that range is empty.
template <class Statistic>
double clip_sorted_run(const double *values, std::size_t m, int32_t max_repeat,
                       double nsigma)
{
    // Kept range [lo, hi) and the previous range [plo, phi): the kept range
    // as it was at the start of the last pass.
    std::size_t lo = 0, hi = m, plo = 0, phi = m;
    int32_t passes = 0;
    while (passes < max_repeat && phi - plo >= 3) {
        const std::size_t k = hi - lo;
        std::size_t i = 0;  // values below the band, from the bottom
        std::size_t j = 0;  // values above the band, from the top
        // A pass on an empty range changes nothing (and never hands GSL a
        // count of 0).
        if (k > 0) {
            const double *run = values + lo;
            const double med = gsl_stats_median_from_sorted_data(run, 1, k);
            const double q16 = gsl_stats_quantile_from_sorted_data(run, 1, k, 0.16);
            const double q84 = gsl_stats_quantile_from_sorted_data(run, 1, k, 0.84);
            const double s = ((q84 - q16) * 0.5) * nsigma;
            const double lower = med - s;
            const double upper = med + s;
            // The stop tests are written as comparisons that fail on a NaN
            // band: then every value is passed over from the bottom.
            while (i < k && !(run[i] >= lower)) {
                ++i;
            }
            while (j < k - i && !(run[k - 1 - j] <= upper)) {
                ++j;
            }
        }
        plo = lo;
        phi = hi;
        if (i == 0 && j == 0) {
            break;
        }
        lo += i;
        hi -= j;
        ++passes;
    }
    // The kept range if it holds 3 or more values, else the previous one.
    const bool use_kept = hi - lo > 2;
    const std::size_t first = use_kept ? lo : plo;
    const std::size_t count = use_kept ? hi - lo : phi - plo;
    if (count == 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return Statistic::of(values + first, count);
}

// Clips the rows [row_begin, row_end) of the image and writes returned[r]
// for each of them.  row_values holds ncols doubles and sort_work the
// workspace of Sort for ncols values; both are overwritten.  Rows are
// independent, so disjoint row ranges may run with separate scratch.
template <class Statistic, class Sort>
void clip_rows(const double *pixels, int32_t ncols, int32_t row_begin,
               int32_t row_end, double *returned, int32_t max_repeat,
               double nsigma, double *row_values, void *sort_work)
{
    for (int32_t r = row_begin; r < row_end; ++r) {
        // Set before the row is read: a result slot that lies inside the
        // image is seen as NaN by its own row.
        returned[r] = std::numeric_limits<double>::quiet_NaN();
        const double *row = pixels + static_cast<std::ptrdiff_t>(r) * ncols;
        std::size_t m = 0;
        for (int32_t c = 0; c < ncols; ++c) {
            if (!std::isnan(row[c])) {
                row_values[m++] = row[c];
            }
        }
        if (m == 0) {
            continue;
        }
        Sort::sort(row_values, m, sort_work);
        returned[r] = clip_sorted_run<Statistic>(row_values, m, max_repeat, nsigma);
    }
}

// Pixels per worker below which another thread is not worth starting.
constexpr std::int64_t min_pixels_per_worker = 16384;

// How many workers share the rows: TESK_QUARN_THREADS, but no more than
// there are rows or blocks of min_pixels_per_worker pixels.  A returned array
// that overlaps the image makes a row's result an input of later rows, so
// then the rows run in order on the calling thread.
inline int clip_workers(const double *pixels, int32_t nrows, int32_t ncols,
                        const double *returned)
{
    if (nrows <= 1) {
        return 1;
    }
    const std::int64_t npixels = std::int64_t(nrows) * (ncols > 0 ? ncols : 0);
    const std::uintptr_t image_begin = reinterpret_cast<std::uintptr_t>(pixels);
    const std::uintptr_t image_end =
        image_begin + static_cast<std::uintptr_t>(npixels) * sizeof(double);
    const std::uintptr_t returned_begin = reinterpret_cast<std::uintptr_t>(returned);
    const std::uintptr_t returned_end =
        returned_begin + static_cast<std::uintptr_t>(nrows) * sizeof(double);
    if (returned_begin < image_end && image_begin < returned_end) {
        return 1;
    }
    std::int64_t workers = requested_worker_count();
    workers = std::min<std::int64_t>(workers, nrows);
    workers = std::min<std::int64_t>(
        workers, (npixels + min_pixels_per_worker - 1) / min_pixels_per_worker);
    return workers > 1 ? int(workers) : 1;
}

// A whole kernel call: one scratch allocation holding the row scratch of
// every worker, the rows shared among the workers in bands that each takes
// as it comes to them, release.  Each row is computed by the same code
// whatever band it lands in, so the results do not depend on the number of
// workers.  When the scratch of several workers cannot be had the call
// runs on one; when not even that can, it writes nothing and returns
// Status::out_of_memory.
template <class Statistic, class Sort>
Status clip_image(const double *pixels, int32_t nrows, int32_t ncols,
                  double *returned, int32_t max_repeat, double nsigma)
{
    const std::size_t values = ncols > 0 ? static_cast<std::size_t>(ncols) : 0;
    // A multiple of 8 bytes, so every worker's part stays 8-aligned.
    const std::size_t bytes = values * (sizeof(double) + Sort::work_bytes_per_value);
    int workers = clip_workers(pixels, nrows, ncols, returned);
    // A request for 0 bytes may give null; that is no failure.
    void *scratch = scratch_alloc(bytes * workers);
    if (scratch == nullptr && bytes != 0 && workers > 1) {
        workers = 1;
        scratch = scratch_alloc(bytes);
    }
    if (scratch == nullptr && bytes != 0) {
        return Status::out_of_memory;
    }
    {
        WorkerThreads pool(workers);
        pool.for_each_chunk(nrows, workers * bands_per_worker,
                            [&](int worker, std::int64_t begin, std::int64_t end) {
            double *row_values = reinterpret_cast<double *>(
                static_cast<unsigned char *>(scratch) + bytes * worker);
            clip_rows<Statistic, Sort>(pixels, ncols, int32_t(begin), int32_t(end), returned,
                                       max_repeat, nsigma, row_values, row_values + values);
        });
    }
    scratch_free(scratch);
    return Status::ok;
}

}  // namespace sigma_clip
}  // namespace quarn

#endif
