// cr_clean.cpp - replaces the pixels that one iteration of the cosmic-ray
// kernel detected by the median of their good neighbours.
//
// A neighbour is good when no iteration replaced it so far (label 0) and
// this one does not either (not affected), so replacement values always
// come from frame values as they were passed to the kernel.  A replaced
// pixel is labelled before its window is gathered, and the frame value of
// a replaced pixel is never read again in this iteration, so writing the
// replacements into the frame, a batch at a time, gives what a separate
// cleaned image would.
#include "cosmic_ray/cr_stages.hpp"

#include "primitives/window_ops.hpp"
#include "median_engine/pixel_medians.hpp"

#include <cstddef>
#include <limits>

namespace quarn {

namespace {

// The room that a list of the good pixels of a 5x5 window (at most 24)
// takes in a batch: the batch reads 25 values per list.
constexpr int32_t list_stride = 25;

// Pixels whose replacements are computed together.
constexpr int32_t batch_size = 64;

// What the windows of the replacements read: the frame, the labels and the
// affected pixels (views of them).
struct Neighbourhood {
    int32_t nrows;
    int32_t ncols;
    const double *frame;
    LabelImage label;
    PixelBits affected;
};

// Gathers the good pixels of the 5x5 window around (r, c) into good, in
// row-major order; returns their number.  Every value is written and only
// the good ones are kept, without a branch on each pixel: near a cosmic
// ray good and affected pixels alternate unpredictably.  good has room for
// list_stride values: the window holds at most one more, the affected
// centre.
int32_t gather_good(const Neighbourhood &near, int32_t r, int32_t c, double *good)
{
    const Window w = clipped_window(near.nrows, near.ncols, r, c, 2);
    int32_t count = 0;
    near.label.visit([&](const auto *labels) {
        for (std::ptrdiff_t y = w.row_first; y <= w.row_last; ++y) {
            const std::ptrdiff_t row = y * near.ncols;
            const PixelBits::Word *affected = near.affected.row(static_cast<int32_t>(y));
            for (std::ptrdiff_t x = w.col_first; x <= w.col_last; ++x) {
                const PixelBits::Word word = affected[x / PixelBits::word_bits];
                const unsigned affected_bit = (word >> (x % PixelBits::word_bits)) & 1u;
                const unsigned unlabelled = labels[row + x] == 0;
                good[count] = near.frame[row + x];
                count += static_cast<int32_t>((affected_bit ^ 1u) & unlabelled);
            }
        }
    });
    return count;
}

// The replacements of affected pixels, gathered pixel by pixel and
// written a batch at a time: the median of the good pixels of the 5x5
// window, the single good pixel, or NaN without any (the last two
// reported).  Writing later changes nothing: the windows read only pixels
// that are not affected, and only affected pixels are written.
class Replacements {
public:
    Replacements(const Neighbourhood &near, double *destination, bool verbose)
        : near_(near), destination_(destination), verbose_(verbose)
    {
    }
    Replacements(const Replacements &) = delete;
    Replacements &operator=(const Replacements &) = delete;
    ~Replacements() { flush(); }

    void add(int32_t r, int32_t c)
    {
        const std::ptrdiff_t p = std::ptrdiff_t{r} * near_.ncols + c;
        double *good = lists_ + pending_ * list_stride;
        const int32_t count = gather_good(near_, r, c, good);
        if (count >= 2) {
            counts_[pending_] = count;
            at_[pending_] = p;
            if (++pending_ == batch_size)
                flush();
            return;
        }
        if (count == 1) {
            if (verbose_)
                std::printf("found only a single pixel (x/y=%d,%d)!\n", r, c);
            destination_[p] = good[0];
            return;
        }
        if (verbose_)
            std::printf("No valid pixels found nearby (x/y=%d,%d)!\n", r, c);
        destination_[p] = std::numeric_limits<double>::quiet_NaN();
    }

    void flush()
    {
        if (pending_ == 0)
            return;
        double medians[batch_size];
        medians_of_values(lists_, list_stride, counts_, pending_, medians);
        for (int32_t i = 0; i < pending_; ++i)
            destination_[at_[i]] = medians[i];
        pending_ = 0;
    }

private:
    const Neighbourhood &near_;
    double *destination_;
    bool verbose_;
    double lists_[batch_size * list_stride] = {};
    int32_t counts_[batch_size];
    std::ptrdiff_t at_[batch_size];
    int32_t pending_ = 0;
};

// Asks for the frame values and labels of the 5x5 window around (r, c) in
// the cache: they are seldom there, and gathering the window waits for
// them otherwise.
// Inlined: a call of a function that only prefetches may be dropped as
// having no effect.
__attribute__((always_inline)) inline void prefetch_window(const Neighbourhood &near, int32_t r,
                                                           int32_t c)
{
    const Window w = clipped_window(near.nrows, near.ncols, r, c, 2);
    for (std::ptrdiff_t y = w.row_first; y <= w.row_last; ++y) {
        const std::ptrdiff_t row = y * near.ncols;
        __builtin_prefetch(near.frame + row + w.col_first);
        __builtin_prefetch(near.frame + row + w.col_last);
        near.label.prefetch(row + c);
    }
}

}  // namespace

void clean_detections(const CrBands &bands, int32_t iteration, const PixelBits &affected,
                      const double *frame, LabelImage &label, double *replaced,
                      const NextSelection *next, bool verbose)
{
    const Neighbourhood near{bands.nrows, bands.ncols, frame, label, affected};
    auto clean_rows = [&](int32_t first_row, int32_t end_row) {
        if (next) {
            // The frame changes at the replaced pixels: the next iteration
            // recomputes their 7x7 boxes, whose significance changes within
            // their 5x5 boxes.  Neither plane is read here.
            dilate_rows(affected, 3, next->selection, first_row, end_row);
            dilate_rows(affected, 2, next->to_recompute, first_row, end_row);
        }
        Replacements replacements(near, replaced, verbose);
        // The pixels whose windows were asked for and that wait for their
        // replacement, in a ring (window_prefetch_distance of them).
        int32_t rows[window_prefetch_distance], cols[window_prefetch_distance];
        std::int64_t seen = 0;
        auto replace = [&](int32_t k) {
            label.set(std::ptrdiff_t{rows[k]} * bands.ncols + cols[k], iteration);
            replacements.add(rows[k], cols[k]);
        };
        for (int32_t r = first_row; r < end_row; ++r) {
            for_each_set(affected, r, [&](int32_t c) {
                prefetch_window(near, r, c);
                const int32_t k = static_cast<int32_t>(seen++ % window_prefetch_distance);
                if (seen > window_prefetch_distance)
                    replace(k);
                rows[k] = r;
                cols[k] = c;
            });
        }
        constexpr int32_t ring = window_prefetch_distance;
        for (std::int64_t i = seen > ring ? seen - ring : 0; i < seen; ++i)
            replace(static_cast<int32_t>(i % ring));
    };
    // The reports of windows with one good pixel or none come in row-major
    // order; without them the rows are shared among the workers.  A worker
    // writes only affected pixels of its rows and the planes of its rows
    // that the cleaning does not read, and reads the label and the frame
    // value only of pixels that are not affected.
    if (verbose)
        clean_rows(0, bands.nrows);
    else
        for_each_row_band(bands, [&](int, int32_t first_row, int32_t end_row) {
            clean_rows(first_row, end_row);
        });
}

}  // namespace quarn
