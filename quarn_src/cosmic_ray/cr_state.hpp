// cr_state.hpp - the records that the stages of one cosmic-ray rejection
// (cr_stages.hpp) hand to each other and keep from one iteration to the
// next; CrState (cr_memory.hpp) holds them for one call.
//
// Only state that later iterations read is kept.  The frame changes only at
// replaced pixels, and every replaced pixel puts its 7x7 box into the next
// iteration's selection, so each image that depends on the frame within
// three pixels of a pixel (block replication, Laplacian, block average,
// 5x5 and 3x3 medians, noise, significance) holds the same value whether it
// is recomputed or kept from the last time the pixel was selected.  Those
// are therefore computed where they are needed, and only the significance
// is kept.  The large structure reaches four pixels, so a residual kept
// from an earlier selection may differ from a fresh one: outside the
// selection it is read only through the two strict comparisons of the
// growth passes, kept here as two bits per pixel.
#ifndef QUARN_CR_STATE_HPP
#define QUARN_CR_STATE_HPP

#include "kernels.hpp"
#include "primitives/pixel_bits.hpp"
#include "primitives/worker_threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quarn {

// 1 / x when x is a power of two whose reciprocal is a double, else 0.0.
// Then y * (1 / x) is y / x for every y: both are the real number y / x
// rounded once, since 1 / x holds it exactly.
inline double exact_reciprocal(double x)
{
    int exponent;
    if (!(x > 0.0) || std::frexp(x, &exponent) != 0.5)
        return 0.0;
    const double reciprocal = 1.0 / x;
    return std::isfinite(reciprocal) ? reciprocal : 0.0;
}

// The parameters as the stages use them: the caller's, with a gain of 0 or
// less taken as 1.0, and the values derived from them once per call.
struct CrParameters : LacosmicsParameters {
    explicit CrParameters(const LacosmicsParameters &given)
        : LacosmicsParameters(given),
          readnoise_squared(given.readnoise * given.readnoise),
          sigfrac_sigclip(given.sigfrac * given.sigclip)
    {
        // A NaN gain stays NaN.
        if (gain <= 0.0)
            gain = 1.0;
        gain_reciprocal = exact_reciprocal(gain);
    }

    double readnoise_squared;  // squared read noise in electrons
    double sigfrac_sigclip;    // residual limit of the second growth
    double gain_reciprocal;    // exact_reciprocal(gain)
};

// y / gain, by the reciprocal where that is exact.
inline double divided_by_gain(double y, const CrParameters &parameters)
{
    return parameters.gain_reciprocal != 0.0 ? y * parameters.gain_reciprocal
                                             : y / parameters.gain;
}

// The label of every pixel: the last iteration (from 1) that replaced it,
// 0 if none.  One byte per pixel when every label fits in one (at most 255
// iterations), four otherwise.
class LabelImage {
public:
    static std::size_t bytes_per_pixel(int32_t niter) { return niter <= 255 ? 1 : 4; }

    LabelImage() = default;
    // memory: npixels * bytes_per_pixel(niter) bytes, aligned for int32_t.
    LabelImage(void *memory, int32_t niter)
        : bytes_(niter <= 255 ? static_cast<std::uint8_t *>(memory) : nullptr),
          ints_(niter <= 255 ? nullptr : static_cast<int32_t *>(memory))
    {
    }

    bool unlabelled(std::ptrdiff_t p) const { return bytes_ ? bytes_[p] == 0 : ints_[p] == 0; }
    // Asks for the label of p in the cache ahead of reading it.
    __attribute__((always_inline)) void prefetch(std::ptrdiff_t p) const
    {
        if (bytes_)
            __builtin_prefetch(bytes_ + p);
        else
            __builtin_prefetch(ints_ + p);
    }
    void set(std::ptrdiff_t p, int32_t iteration)
    {
        if (bytes_)
            bytes_[p] = static_cast<std::uint8_t>(iteration);
        else
            ints_[p] = iteration;
    }

    // Calls fn(labels) with the labels as an array of their element type.
    template <typename Fn>
    void visit(Fn &&fn) const
    {
        if (bytes_)
            fn(static_cast<const std::uint8_t *>(bytes_));
        else
            fn(static_cast<const int32_t *>(ints_));
    }
    template <typename Fn>
    void visit(Fn &&fn)
    {
        if (bytes_)
            fn(bytes_);
        else
            fn(ints_);
    }

private:
    std::uint8_t *bytes_ = nullptr;
    int32_t *ints_ = nullptr;
};

// Output rows per piece of the whole-frame median of the significance.
constexpr int32_t large_structure_rows = 16;

// Most rows of candidates per piece of the fine-structure test.  A piece
// takes a band buffer of its rows and the three rows that their 7x7
// windows reach on either side; the 3x3 medians of those six rows are
// computed for both pieces that they border.
constexpr int32_t most_fine_structure_rows = 58;

// Rows first_row .. end_row - 1 of one band.
struct RowBand {
    int32_t first_row;
    int32_t end_row;
};

// Band b of the rows of an image split into `bands` bands, 0 <= b < bands.
// The bands are made of units of large_structure_rows rows (the last unit
// may be short), so that the whole-frame median of a band is whole tiles.
// With several bands there are at least two units per band.  Each band
// has two units and a share of the units left over that falls linearly
// along the bands (weights bands, bands - 1, ..., 1): the workers take the
// bands in order, and the small ones at the end keep the last of them from
// running long after the others are done.
inline RowBand row_band(int32_t nrows, int bands, int b)
{
    const std::int64_t units =
        (std::int64_t{nrows} + large_structure_rows - 1) / large_structure_rows;
    const std::int64_t spare = units - 2 * std::int64_t{bands};
    const std::int64_t total_weight = std::int64_t{bands} * (bands + 1) / 2;
    auto first_unit = [&](std::int64_t k) {
        const std::int64_t weight_before = k * bands - k * (k - 1) / 2;
        return 2 * k + spare * weight_before / total_weight;
    };
    auto row_of = [&](std::int64_t unit) {
        return static_cast<int32_t>(std::min<std::int64_t>(nrows, unit * large_structure_rows));
    };
    return {row_of(first_unit(b)), row_of(first_unit(b + 1))};
}

// How one call shares its rows among the workers: images are nrows x
// ncols, row-major, and the rows go in row_bands bands (row_band) that the
// workers take in turn.
struct CrBands {
    int32_t nrows = 0;
    int32_t ncols = 0;
    WorkerThreads *workers = nullptr;
    int row_bands = 1;
};

// The significance of every pixel, kept across iterations, and whether
// it exceeds the lower of sigclip and sigfrac * sigclip, or is NaN (as last
// computed): only those pixels can have a residual above either limit.
struct Significance {
    double *values = nullptr;
    PixelBits significant;
};

// The two comparisons of each pixel's residual (significance minus its
// large structure) that the growth passes read, as last computed.
struct ResidualBits {
    PixelBits above_sigclip;  // residual > sigclip
    PixelBits above_sigfrac;  // residual > sigfrac * sigclip
};

// The residuals of the selected candidates of one iteration.  Those of a
// band of rows are held from the band's first pixel on, in the row-major
// order of the candidates: the large-structure removal appends them in that
// order and the fine-structure test reads them in it.
class CandidateResiduals {
public:
    CandidateResiduals() = default;
    // memory: nrows x ncols doubles.
    CandidateResiduals(double *memory, int32_t ncols) : memory_(memory), ncols_(ncols) {}

    // The residual of the band's first candidate, followed by the others.
    double *of_band(int32_t first_row) { return memory_ + std::ptrdiff_t{first_row} * ncols_; }
    const double *of_band(int32_t first_row) const
    {
        return memory_ + std::ptrdiff_t{first_row} * ncols_;
    }

private:
    double *memory_ = nullptr;
    int32_t ncols_ = 0;
};

// The selected pixels of one iteration that are candidates (residual above
// sigclip, not saturated), which the fine-structure test takes, with their
// residuals.
struct SelectedCandidates {
    PixelBits pixels;
    CandidateResiduals residuals;
};

// Per worker, a buffer of band_size doubles that a stage uses within one
// band of rows, and the rows of candidates per piece of the fine-structure
// test, whose buffer holds those rows and the three on either side.
struct BandBuffers {
    double *memory = nullptr;
    std::size_t band_size = 0;
    int32_t fine_structure_rows = 1;

    double *of(int worker) const { return memory + static_cast<std::size_t>(worker) * band_size; }
};

// Calls fn(worker, first_row, end_row) for the row_bands bands of rows
// (row_band), which together cover every row once, each band on the next
// free worker, concurrently.  The bands are the same in every call.  fn
// must write only to its own rows (bits included: rows never share words)
// and to its worker's band buffer.
template <typename Fn>
void for_each_row_band(const CrBands &bands, Fn &&fn)
{
    const int count = bands.row_bands;
    bands.workers->for_each_chunk(count, count, [&](int worker, std::int64_t b, std::int64_t) {
        const RowBand band = row_band(bands.nrows, count, static_cast<int>(b));
        if (band.first_row < band.end_row)
            fn(worker, band.first_row, band.end_row);
    });
}

// dst = dilate(src, radius, dst), the rows shared among the workers.
inline void dilate_in_bands(const CrBands &bands, const PixelBits &src, int radius, PixelBits &dst)
{
    for_each_row_band(bands, [&](int, int32_t first_row, int32_t end_row) {
        dilate_rows(src, radius, dst, first_row, end_row);
    });
}

}  // namespace quarn

#endif
