// cr_detect.cpp - the detection stages of one iteration of the cosmic-ray
// kernel (cr_stages.hpp): significance, saturation mask, large-structure
// removal with the candidates, the fine-structure test and the two growth
// passes.
//
// Every comparison is strict and written so that NaN fails it: a NaN
// residual never makes a candidate nor lets a pixel be grown.
//
// The build compiles this file with -fno-math-errno: no function here reads
// errno, and std::sqrt without it is the same instruction, which the
// compiler can then vectorise.

#include "cosmic_ray/cr_stages.hpp"

#include "primitives/cpu_clones.hpp"
#include "primitives/window_ops.hpp"
#include "median_engine/median_filter.hpp"
#include "median_engine/pixel_medians.hpp"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarn {

namespace {

// ---------------------------------------------------------------------------
// Block average of the Laplacian of the upsampled frame, from the frame.
//
// The upsampled pixel (R, C) holds frame pixel (R / 2, C / 2), so the block
// average of frame pixel (r, c) depends on the frame's 3x3 neighbourhood
// of (r, c) alone.

double clip_negative(double sum) { return sum < 0.0 ? 0.0 : sum; }

// The block average of a pixel whose 3x3 neighbourhood is finite, from
// the centre e and its neighbours above (b), left (d), right (f) and below
// (h).  The zero-weight products are then zeros, which change a sum at
// most in the sign of a zero: the nonzero terms are added in the order in
// which the Laplacians of the upsampled frame add them (see
// block_average_at_edge), so the result is the same double up to the sign
// of a zero.
double block_average_of_cross(double b, double d, double e, double f, double h)
{
    const double e4 = 4.0 * e;
    const double top_left = ((((-b) + (-d)) + e4) + (-e)) + (-e);
    const double top_right = ((((-b) + (-e)) + e4) + (-f)) + (-e);
    const double bottom_left = ((((-e) + (-d)) + e4) + (-e)) + (-h);
    const double bottom_right = ((((-e) + (-e)) + e4) + (-f)) + (-h);
    return (((clip_negative(top_left) + clip_negative(top_right)) + clip_negative(bottom_left)) +
            clip_negative(bottom_right)) *
           0.25;
}

// The block average of a pixel whose 3x3 neighbourhood the frame clips or
// that holds a non-finite value; the taps beyond the frame are left out.
// Where the rest of the neighbourhood is finite, that is the block average
// of the cross with 0.0 for the neighbours beyond the frame: each of them
// adds -0.0 to its sum, which changes no sum.  Otherwise the Laplacians of
// the upsampled frame are added tap by tap; the upsampled pixels that they
// read all lie over the neighbourhood, which is read once.
double block_average_at_edge(const double *frame, int32_t nrows, int32_t ncols, int32_t r,
                             int32_t c)
{
    double near[3][3];
    bool finite = true;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const std::ptrdiff_t y = std::ptrdiff_t{r} + dy, x = std::ptrdiff_t{c} + dx;
            const bool inside = y >= 0 && y < nrows && x >= 0 && x < ncols;
            near[dy + 1][dx + 1] = inside ? frame[y * ncols + x] : 0.0;
            finite = finite && std::isfinite(near[dy + 1][dx + 1]);
        }
    if (finite)
        return block_average_of_cross(near[0][1], near[1][0], near[1][1], near[1][2], near[2][1]);
    const std::ptrdiff_t R = 2 * std::ptrdiff_t{r}, C = 2 * std::ptrdiff_t{c};
    const std::ptrdiff_t up_rows = 2 * std::ptrdiff_t{nrows}, up_cols = 2 * std::ptrdiff_t{ncols};
    // Called for upsampled pixels within the frame only, so row, col >= 0.
    auto value_at = [&](std::ptrdiff_t row, std::ptrdiff_t col) {
        return near[(row >> 1) - r + 1][(col >> 1) - c + 1];
    };
    return (((upsampled_laplacian(R, C, up_rows, up_cols, value_at) +
              upsampled_laplacian(R, C + 1, up_rows, up_cols, value_at)) +
             upsampled_laplacian(R + 1, C, up_rows, up_cols, value_at)) +
            upsampled_laplacian(R + 1, C + 1, up_rows, up_cols, value_at)) *
           0.25;
}

// 0.0 when all nine values are finite, NaN otherwise.
double zero_if_finite(const double *above, const double *here, const double *below)
{
    return ((((((((0.0 * above[-1] + 0.0 * above[0]) + 0.0 * above[1]) + 0.0 * here[-1]) +
                0.0 * here[0]) +
               0.0 * here[1]) +
              0.0 * below[-1]) +
             0.0 * below[0]) +
            0.0 * below[1]);
}

double block_average(const double *frame, int32_t nrows, int32_t ncols, int32_t r, int32_t c)
{
    if (r < 1 || r >= nrows - 1 || c < 1 || c >= ncols - 1)
        return block_average_at_edge(frame, nrows, ncols, r, c);
    const double *here = frame + std::ptrdiff_t{r} * ncols + c;
    const double *above = here - ncols;
    const double *below = here + ncols;
    if (!(zero_if_finite(above, here, below) == 0.0))
        return block_average_at_edge(frame, nrows, ncols, r, c);
    return block_average_of_cross(above[0], here[-1], here[0], here[1], below[0]);
}

// ---------------------------------------------------------------------------
// Noise model and significance.

// Pixels per chunk of the per-run and per-pixel work below: the results of
// a chunk live on the stack.
constexpr int32_t chunk = 128;

// The 5x5 median as the noise model uses it: raised to 1e-5, NaN kept.
double raised_median(double m) { return m < 1e-5 ? 1e-5 : m; }

double noise_of(double raised_median5, const CrParameters &parameters)
{
    return divided_by_gain(
        std::sqrt(raised_median5 * parameters.gain + parameters.readnoise_squared), parameters);
}

double significance_of(double blkavg, double noise) { return (blkavg / noise) * 0.5; }

// 1 when a double is NaN or infinite (its exponent bits are all set), else
// 0: an integer test, which vectorises.
std::uint64_t nonfinite_bits(const double *value)
{
    constexpr std::uint64_t exponent = 0x7ff0000000000000u;
    std::uint64_t bits;
    std::memcpy(&bits, value, sizeof bits);
    return (bits & exponent) == exponent;
}

// The significance of `count` interior pixels of one row from their 5x5
// medians m5, through the block average of the cross; above, here and
// below point at the first pixel's column in the rows r - 1, r and r + 1.
// Returns false when a 3x3 neighbourhood held NaN or an infinity: those
// pixels must then be recomputed by the exact form.
QUARN_CPU_CLONES bool significance_of_interior(const double *above, const double *here,
                                               const double *below, const double *m5,
                                               int32_t count, const CrParameters &parameters,
                                               double *out)
{
    const double gain = parameters.gain, readnoise_squared = parameters.readnoise_squared;
    // The columns -1 .. count of the three rows, tested as they are read
    // (above and below at i, here at i + 1, the rest after the loop).
    std::uint64_t nonfinite = 0;
    // The loop for one way of dividing by the gain.  Inlined: it handles
    // vectors, and a call out of this clone would cross instruction sets.
    auto pixels = [&](auto by_gain) __attribute__((always_inline)) {
        for (int32_t i = 0; i < count; ++i) {
            nonfinite |= nonfinite_bits(above + i) | nonfinite_bits(here + i + 1) |
                         nonfinite_bits(below + i);
            const double blkavg =
                block_average_of_cross(above[i], here[i - 1], here[i], here[i + 1], below[i]);
            const double raised = raised_median(m5[i]);
            const double noise = by_gain(std::sqrt(raised * gain + readnoise_squared));
            out[i] = (blkavg / noise) * 0.5;
        }
    };
    // The division unit is what the loop waits for: a multiplication
    // replaces one of its divisions where that is exact.
    const double reciprocal = parameters.gain_reciprocal;
    if (reciprocal != 0.0)
        pixels([reciprocal](double y) { return y * reciprocal; });
    else
        pixels([gain](double y) { return y / gain; });
    const double *rest[] = {here - 1, here, above - 1, above + count, below - 1, below + count};
    for (const double *value : rest)
        nonfinite |= nonfinite_bits(value);
    return nonfinite == 0;
}

// Whether a pixel is a saturation seed: its raised 5x5 median exceeds the
// limit.
bool is_seed(double m5, double saturation_limit) { return raised_median(m5) > saturation_limit; }

// Whether any of the pixels is a seed.
QUARN_CPU_CLONES bool any_seed(const double *m5, int32_t count, double saturation_limit)
{
    unsigned any = 0;
    for (int32_t i = 0; i < count; ++i)
        any |= is_seed(m5[i], saturation_limit);
    return any != 0;
}

std::ptrdiff_t index_of(int32_t ncols, int32_t r, int32_t c)
{
    return std::ptrdiff_t{r} * ncols + c;
}

// Which pixels need their large structure, the 5x5 median of the
// significance that the residual significance - median is compared with.
// Only the two comparisons are kept, and most pixels are decided without
// the median.  A significance is never negative, or NaN: the block average
// is a sum of terms clipped at 0.0, the noise a square root divided by a
// positive gain.  The median of a window is one of its values or the mean
// of two of them, so it is never negative either, or NaN.  The residual of
// a pixel whose significance is at most both limits is then at most the
// significance (rounding is monotone), or NaN: both comparisons come out
// false, whatever the median.  The pixels above the lower limit are the
// significant ones.

// flags[i] = whether significance[i] exceeds limit, or is NaN.
QUARN_CPU_CLONES void above_limit(const double *significance, int32_t count, double limit,
                                  unsigned char *flags)
{
    for (int32_t i = 0; i < count; ++i)
        flags[i] = !(significance[i] <= limit);
}

// The smaller of the two residual limits (sigclip if the other is NaN).
double lower_residual_limit(const CrParameters &parameters)
{
    return parameters.sigfrac_sigclip < parameters.sigclip ? parameters.sigfrac_sigclip
                                                           : parameters.sigclip;
}

// significance[r, c0 .. c1-1] from the 5x5 medians m5[0 .. c1-c0-1] (as the
// median filter gives them) of the frame (nrows x ncols), c1 - c0 <= chunk,
// and their bits in significant.  With seeds, also the saturation seeds:
// the pixels whose raised median exceeds the limit.  m5 may be the run's
// significance: it is read before the run is written.
void significance_of_run(const CrBands &bands, const CrParameters &parameters,
                         const double *frame, Significance &significance, PixelBits *seeds,
                         int32_t r, int32_t c0, int32_t c1, const double *m5)
{
    const int32_t nrows = bands.nrows, ncols = bands.ncols;
    const int32_t count = c1 - c0;
    if (seeds && any_seed(m5, count, parameters.saturation_limit)) {
        for (int32_t i = 0; i < count; ++i)
            if (is_seed(m5[i], parameters.saturation_limit))
                seeds->set(r, c0 + i);
    }

    // The values go into the significance last: its lines are seldom in
    // the cache in later iterations, and the flags need not wait for them.
    double values[chunk];
    auto exact = [&](int32_t c) {
        values[c - c0] = significance_of(block_average(frame, nrows, ncols, r, c),
                                         noise_of(raised_median(m5[c - c0]), parameters));
    };
    // Interior: rows and columns whose 3x3 neighbourhood the frame does not
    // clip.
    const bool interior_row = r >= 1 && r < nrows - 1;
    const int32_t first = interior_row ? (c0 > 1 ? c0 : 1) : c1;
    const int32_t end = interior_row ? (c1 < ncols - 1 ? c1 : ncols - 1) : c1;
    if (end > first) {
        const double *here = frame + index_of(ncols, r, first);
        if (!significance_of_interior(here - ncols, here, here + ncols, m5 + (first - c0),
                                      end - first, parameters, values + (first - c0))) {
            for (int32_t c = first; c < end; ++c)
                exact(c);
        }
    }
    for (int32_t c = c0; c < first && c < c1; ++c)
        exact(c);
    for (int32_t c = end > first ? end : first; c < c1; ++c)
        exact(c);

    unsigned char flags[chunk];
    above_limit(values, count, lower_residual_limit(parameters), flags);
    store_flags(significance.significant, r, c0, count, flags);
    std::memcpy(significance.values + index_of(ncols, r, c0), values, sizeof(double) * count);
}

// Calls fn(c0, c1) for the runs of row r cut into pieces of at most chunk
// pixels.
template <typename Fn>
void for_each_chunk_of_runs(const PixelBits &bits, int32_t r, Fn &&fn)
{
    for_each_run(bits, r, [&](int32_t c0, int32_t c1) {
        for (int32_t c = c0; c < c1; c += chunk)
            fn(c, c1 - c < chunk ? c1 : c + chunk);
    });
}

// row_out[c] = the window median of half-width half around (r, c) of image
// for every set pixel (r, c) of bits, the runs of the row a batch at a
// time.
void window_medians_of_set_pixels(const double *image, int32_t nrows, int32_t ncols, int half,
                                  const PixelBits &bits, int32_t r, double *row_out)
{
    constexpr int32_t batch = 256;
    ColumnRun runs[batch];
    int32_t count = 0;
    for_each_run(bits, r, [&](int32_t c0, int32_t c1) {
        runs[count++] = ColumnRun{c0, c1};
        if (count == batch) {
            window_medians_of_runs(image, nrows, ncols, half, r, runs, count, row_out);
            count = 0;
        }
    });
    if (count > 0)
        window_medians_of_runs(image, nrows, ncols, half, r, runs, count, row_out);
}

// Calls fn(count, rows, cols) for the set pixels of rows first_row ..
// end_row - 1 in pieces of at most chunk pixels, in row-major order.
template <typename Fn>
void for_each_chunk_of_pixels(const PixelBits &bits, int32_t first_row, int32_t end_row, Fn &&fn)
{
    int32_t rows[chunk], cols[chunk];
    int32_t count = 0;
    for (int32_t r = first_row; r < end_row; ++r) {
        for_each_set(bits, r, [&](int32_t c) {
            rows[count] = r;
            cols[count] = c;
            if (++count == chunk) {
                fn(count, rows, cols);
                count = 0;
            }
        });
    }
    if (count > 0)
        fn(count, rows, cols);
}

// Rows ahead of the one recomputed in later iterations whose lines are
// asked for.
constexpr int32_t prefetch_rows = 2;

// Asks for the lines that row r of a later iteration will need in the
// cache: the frame row that the 5x5 windows of its pixels reach last (the
// rows above it were read for the rows before), and its significance,
// which will be written.  A line at a time, for the lines that hold such
// a pixel or one within two columns of it.  Inlined, and without a call:
// GCC drops the call of a function that only prefetches.
__attribute__((always_inline)) inline void prefetch_row_of_runs(const double *frame,
                                                                double *significance,
                                                                const PixelBits &wanted, int32_t r)
{
    constexpr int line = 64 / sizeof(double);
    constexpr PixelBits::Word line_bits = (PixelBits::Word{1} << line) - 1;
    const int32_t nrows = wanted.nrows(), ncols = wanted.ncols();
    const int32_t bottom = r + 2 < nrows ? r + 2 : nrows - 1;
    const double *frame_row = frame + index_of(ncols, bottom, 0);
    double *significance_row = significance + index_of(ncols, r, 0);
    const PixelBits::Word *words = wanted.row(r);
    for (std::ptrdiff_t j = 0; j < wanted.words_per_row(); ++j) {
        const PixelBits::Word w = words[j];
        if (w == 0)
            continue;
        const PixelBits::Word reached = (w | (w << 2) | (w >> 2)) & wanted.valid_bits(j);
        for (int k = 0; k < PixelBits::word_bits; k += line) {
            const std::ptrdiff_t c = j * PixelBits::word_bits + k;
            if (((reached >> k) & line_bits) != 0)
                __builtin_prefetch(frame_row + c);
            if (((w >> k) & line_bits) != 0)
                __builtin_prefetch(significance_row + c, 1);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------

void compute_significance(const CrBands &bands, const CrParameters &parameters,
                          const double *frame, Significance &significance, PixelBits *seeds)
{
    const int32_t nrows = bands.nrows, ncols = bands.ncols;
    for_each_row_band(bands, [&](int, int32_t first_row, int32_t end_row) {
        // The 5x5 medians of whole rows go into the significance rows
        // first; each is then replaced by the significance.  A piece of
        // rows at a time, so that the medians and the frame rows are still
        // in the cache when the significance reads them.
        for (int32_t r0 = first_row; r0 < end_row; r0 += large_structure_rows) {
            const int32_t r1 =
                end_row - r0 < large_structure_rows ? end_row : r0 + large_structure_rows;
            median_filter_rows<2>(frame, nrows, ncols, significance.values, r0, r1);
            for (int32_t r = r0; r < r1; ++r) {
                if (seeds) {
                    PixelBits::Word *seed_words = seeds->row(r);
                    for (std::ptrdiff_t j = 0; j < seeds->words_per_row(); ++j)
                        seed_words[j] = 0;
                }
                const double *m5 = significance.values + index_of(ncols, r, 0);
                for (int32_t c0 = 0; c0 < ncols; c0 += chunk) {
                    const int32_t c1 = ncols - c0 < chunk ? ncols : c0 + chunk;
                    significance_of_run(bands, parameters, frame, significance, seeds, r, c0, c1,
                                        m5 + c0);
                }
            }
        }
    });
}

void recompute_significance(const CrBands &bands, const CrParameters &parameters,
                            const double *frame, const PixelBits &to_recompute,
                            const BandBuffers &buffers, Significance &significance)
{
    const int32_t nrows = bands.nrows, ncols = bands.ncols;
    for_each_row_band(bands, [&](int worker, int32_t first_row, int32_t end_row) {
        double *m5 = buffers.of(worker);
        for (int32_t r = first_row; r < end_row; ++r) {
            if (r + prefetch_rows < end_row)
                prefetch_row_of_runs(frame, significance.values, to_recompute, r + prefetch_rows);
            window_medians_of_set_pixels(frame, nrows, ncols, 2, to_recompute, r, m5);
            for_each_chunk_of_runs(to_recompute, r, [&](int32_t c0, int32_t c1) {
                significance_of_run(bands, parameters, frame, significance, nullptr, r, c0, c1,
                                    m5 + c0);
            });
        }
    });
}

void mark_saturated_stars(const CrBands &bands, const PixelBits &seeds, PixelBits &saturated)
{
    dilate_in_bands(bands, seeds, 3, saturated);
}

void remove_large_structure(const CrBands &bands, const CrParameters &parameters,
                            const Significance &significance, const PixelBits &selection,
                            const PixelBits &saturated, ResidualBits &residual_bits,
                            PixelBits &candidate, SelectedCandidates &selected)
{
    const int32_t nrows = bands.nrows, ncols = bands.ncols;
    const double *values = significance.values;
    for_each_row_band(bands, [&](int, int32_t first_row, int32_t end_row) {
        // The medians of the needed pixels, a batch at a time across rows:
        // most of them are scattered single pixels.  The candidates among
        // them are the needed pixels above sigclip and not saturated, whose
        // residuals go into the band's CandidateResiduals.
        double *candidate_residual = selected.residuals.of_band(first_row);
        int32_t rows[chunk], cols[chunk];
        int32_t pending = 0;
        auto flush = [&]() {
            double large[chunk];
            window_medians_of_pixels(values, nrows, ncols, 2, rows, cols, pending, large);
            for (int32_t k = 0; k < pending; ++k) {
                const double residual = values[index_of(ncols, rows[k], cols[k])] - large[k];
                if (residual > parameters.sigclip) {
                    residual_bits.above_sigclip.set(rows[k], cols[k]);
                    if (!saturated.test(rows[k], cols[k]))
                        *candidate_residual++ = residual;
                }
                if (residual > parameters.sigfrac_sigclip)
                    residual_bits.above_sigfrac.set(rows[k], cols[k]);
            }
            pending = 0;
        };
        for (int32_t r = first_row; r < end_row; ++r) {
            // The selected pixels lose the bits of their last residual; the
            // significant ones among them get those of the new one.
            const PixelBits::Word *selected_words = selection.row(r);
            const PixelBits::Word *significant = significance.significant.row(r);
            PixelBits::Word *above_sigclip = residual_bits.above_sigclip.row(r);
            PixelBits::Word *above_sigfrac = residual_bits.above_sigfrac.row(r);
            for (std::ptrdiff_t j = 0; j < selection.words_per_row(); ++j) {
                above_sigclip[j] &= ~selected_words[j];
                above_sigfrac[j] &= ~selected_words[j];
                for (PixelBits::Word needed = selected_words[j] & significant[j]; needed != 0;
                     needed &= needed - 1) {
                    rows[pending] = r;
                    cols[pending] = static_cast<int32_t>(j * PixelBits::word_bits +
                                                         __builtin_ctzll(needed));
                    if (++pending == chunk)
                        flush();
                }
            }
        }
        if (pending > 0)
            flush();

        // The selected candidates: the selected pixels above sigclip and
        // not saturated; the other pixels keep what the last test left.
        for (int32_t r = first_row; r < end_row; ++r) {
            PixelBits::Word *candidate_words = candidate.row(r);
            PixelBits::Word *tested = selected.pixels.row(r);
            const PixelBits::Word *selected_words = selection.row(r);
            const PixelBits::Word *above = residual_bits.above_sigclip.row(r);
            const PixelBits::Word *saturated_words = saturated.row(r);
            for (std::ptrdiff_t j = 0; j < candidate.words_per_row(); ++j) {
                tested[j] = selected_words[j] & above[j] & ~saturated_words[j];
                candidate_words[j] = (candidate_words[j] & ~selected_words[j]) | tested[j];
            }
        }
    });
}

void fine_structure_test(const CrBands &bands, const CrParameters &parameters,
                         const double *frame, const SelectedCandidates &selected,
                         PixelBits &wanted, const BandBuffers &buffers, PixelBits &candidate)
{
    const int32_t nrows = bands.nrows, ncols = bands.ncols;
    const int32_t fine_structure_rows = buffers.fine_structure_rows;

    // The pixels whose 3x3 median the 7x7 windows of the selected
    // candidates read.
    const PixelBits &tested = selected.pixels;
    dilate_in_bands(bands, tested, 3, wanted);

    // 3x3 medians are not kept: those of the rows that a piece of
    // candidates reaches go into the worker's band buffer, an image of
    // those rows (the frame clips its windows where it clips the 7x7
    // windows), computed where wanted.
    for_each_row_band(bands, [&](int worker, int32_t first_row, int32_t end_row) {
        double *band = buffers.of(worker);
        // The band's residuals, in the order of CandidateResiduals.
        const double *residual = selected.residuals.of_band(first_row);
        for (int32_t r0 = first_row; r0 < end_row; r0 += fine_structure_rows) {
            const int32_t r1 = end_row - r0 < fine_structure_rows ? end_row : r0 + fine_structure_rows;
            const int32_t top = r0 >= 3 ? r0 - 3 : 0;
            const int32_t bottom = nrows - r1 >= 3 ? r1 + 3 : nrows;
            bool any = false;
            for (int32_t r = r0; r < r1 && !any; ++r)
                for (std::ptrdiff_t j = 0; j < tested.words_per_row() && !any; ++j)
                    any = tested.row(r)[j] != 0;
            if (!any)
                continue;
            for (int32_t y = top; y < bottom; ++y)
                window_medians_of_set_pixels(frame, nrows, ncols, 1, wanted, y,
                                             band + std::ptrdiff_t{y - top} * ncols);
            for_each_chunk_of_pixels(tested, r0, r1, [&](int32_t count, const int32_t *rows,
                                                         const int32_t *cols) {
                double m5[chunk], m7[chunk];
                int32_t band_rows[chunk];
                window_medians_of_pixels(frame, nrows, ncols, 2, rows, cols, count, m5);
                for (int32_t i = 0; i < count; ++i)
                    band_rows[i] = rows[i] - top;
                window_medians_of_pixels(band, bottom - top, ncols, 3, band_rows, cols, count, m7);
                for (int32_t i = 0; i < count; ++i) {
                    const double median3 = band[std::ptrdiff_t{band_rows[i]} * ncols + cols[i]];
                    const double noise = noise_of(raised_median(m5[i]), parameters);
                    double f = (median3 - m7[i]) / noise;
                    if (f < 0.01)
                        f = 0.01;
                    if (!(residual[i] > f * parameters.objlim))
                        candidate.reset(rows[i], cols[i]);
                }
                residual += count;
            });
        }
    });
}

int64_t grow_detections(const CrBands &bands, const PixelBits &candidate,
                        const ResidualBits &residual_bits, const PixelBits &saturated,
                        PixelBits &grown, PixelBits &affected)
{
    // With masks of 0 and 1, a sum over the 3x3 neighbourhood above 0.5
    // means that a pixel of the neighbourhood is set.  grow returns the
    // number of pixels of `to` if counted.
    auto grow = [&](const PixelBits &from, const PixelBits &above, PixelBits &to, bool counted) {
        std::atomic<std::int64_t> pixels{0};
        for_each_row_band(bands, [&](int, int32_t first_row, int32_t end_row) {
            dilate_rows(from, 1, to, first_row, end_row);
            for (int32_t r = first_row; r < end_row; ++r) {
                PixelBits::Word *out = to.row(r);
                const PixelBits::Word *residual_above = above.row(r);
                const PixelBits::Word *saturated_words = saturated.row(r);
                for (std::ptrdiff_t j = 0; j < to.words_per_row(); ++j)
                    out[j] &= residual_above[j] & ~saturated_words[j];
            }
            if (counted)
                pixels += to.count_rows(first_row, end_row);
        });
        return pixels.load();
    };
    grow(candidate, residual_bits.above_sigclip, grown, false);
    return grow(grown, residual_bits.above_sigfrac, affected, true);
}

}  // namespace quarn
