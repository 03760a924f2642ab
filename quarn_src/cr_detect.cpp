// cr_detect.cpp - the detection stages of one iteration of the cosmic-ray
// kernel over the kept state of cr_state.hpp: significance, saturation
// mask, large-structure removal with the candidates, the fine-structure
// test and the two growth passes.
//
// Every comparison is strict and written so that NaN fails it: a NaN
// residual never makes a candidate nor lets a pixel be grown.
#include "cr_state.hpp"

#include "median_filter.hpp"
#include "window_ops.hpp"

#include <cmath>
#include <cstddef>

namespace quarn {

namespace {

// ---------------------------------------------------------------------------
// Block average of the Laplacian of the upsampled frame, from the frame.
//
// The upsampled pixel (R, C) holds frame pixel (R / 2, C / 2), so the block
// average of frame pixel (r, c) depends on the frame's 3x3 neighbourhood
// of (r, c) alone.

// Rows top to bottom (offsets -1, 0, +1), columns left to right.
constexpr double laplace_weights[3][3] = {
    {0.0, -1.0, 0.0},
    {-1.0, 4.0, -1.0},
    {0.0, -1.0, 0.0},
};

// The Laplacian at upsampled pixel (R, C) exactly as the upsampled image
// defines it: every in-image position multiplied and added in row-major
// order (the zero weights too, so that NaN or an infinity there gives
// NaN), negative sums clipped to 0.0, NaN kept.
double laplacian_of_upsampled(const double *frame, int32_t nrows, int32_t ncols, std::ptrdiff_t R,
                              std::ptrdiff_t C)
{
    const std::ptrdiff_t up_rows = 2 * std::ptrdiff_t{nrows};
    const std::ptrdiff_t up_cols = 2 * std::ptrdiff_t{ncols};
    double sum = 0.0;
    for (int dr = -1; dr <= 1; ++dr) {
        const std::ptrdiff_t row = R + dr;
        if (row < 0 || row >= up_rows)
            continue;
        for (int dc = -1; dc <= 1; ++dc) {
            const std::ptrdiff_t col = C + dc;
            if (col < 0 || col >= up_cols)
                continue;
            sum = sum + laplace_weights[dr + 1][dc + 1] * frame[(row / 2) * ncols + col / 2];
        }
    }
    return sum < 0.0 ? 0.0 : sum;
}

double block_average_at_edge(const double *frame, int32_t nrows, int32_t ncols, int32_t r,
                             int32_t c)
{
    const std::ptrdiff_t R = 2 * std::ptrdiff_t{r}, C = 2 * std::ptrdiff_t{c};
    return (((laplacian_of_upsampled(frame, nrows, ncols, R, C) +
              laplacian_of_upsampled(frame, nrows, ncols, R, C + 1)) +
             laplacian_of_upsampled(frame, nrows, ncols, R + 1, C)) +
            laplacian_of_upsampled(frame, nrows, ncols, R + 1, C + 1)) *
           0.25;
}

double clip_negative(double sum) { return sum < 0.0 ? 0.0 : sum; }

// The block average of an interior pixel whose 3x3 neighbourhood is
// finite, from the centre e and its neighbours above (b), left (d), right
// (f) and below (h).  The zero-weight products are then zeros, which change
// a sum at most in the sign of a zero: the nonzero terms are added in the
// same order as above, so the result is the same double up to the sign of
// a zero.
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

// The 5x5 median as the noise model uses it: raised to 1e-5, NaN kept.
double raised_median(double m) { return m < 1e-5 ? 1e-5 : m; }

double noise_of(double raised_median5, const CrParameters &parameters)
{
    return std::sqrt(raised_median5 * parameters.gain + parameters.readnoise_squared) /
           parameters.gain;
}

double significance_of(double blkavg, double noise) { return (blkavg / noise) * 0.5; }

std::ptrdiff_t index_of(const CrState &state, int32_t r, int32_t c)
{
    return std::ptrdiff_t{r} * state.ncols + c;
}

void assign_bit(PixelBits &bits, int32_t r, int32_t c, bool value)
{
    if (value)
        bits.set(r, c);
    else
        bits.reset(r, c);
}

}  // namespace

// ---------------------------------------------------------------------------

void compute_significance(CrState &state, const CrParameters &parameters, bool first)
{
    const int32_t nrows = state.nrows, ncols = state.ncols;
    const double *frame = state.frame;
    const bool seeds = first && parameters.saturation_limit > 0;
    for_each_row_band(state, [&](int32_t first_row, int32_t end_row) {
        double window_buffer[window_buffer_size];
        if (first) {
            // The 5x5 medians of whole rows go into the significance rows
            // first; each is then replaced by the significance.
            if (median_filter_rows(frame, nrows, ncols, 2, state.significance, first_row,
                                   end_row) != Status::ok) {
                for (int32_t r = first_row; r < end_row; ++r)
                    for (int32_t c = 0; c < ncols; ++c)
                        state.significance[index_of(state, r, c)] =
                            window_median(frame, nrows, ncols, r, c, 2, window_buffer);
            }
            for (int32_t r = first_row; r < end_row; ++r) {
                PixelBits::Word *seed_words = state.scratch.row(r);
                for (std::ptrdiff_t j = 0; j < state.scratch.words_per_row(); ++j)
                    seed_words[j] = 0;
                double *row = state.significance + index_of(state, r, 0);
                for (int32_t c = 0; c < ncols; ++c) {
                    const double m = raised_median(row[c]);
                    if (seeds && m > parameters.saturation_limit)
                        state.scratch.set(r, c);
                    row[c] = significance_of(block_average(frame, nrows, ncols, r, c),
                                             noise_of(m, parameters));
                }
            }
            return;
        }
        for (int32_t r = first_row; r < end_row; ++r) {
            // The frame may have changed within the selection.
            PixelBits::Word *valid = state.median3_valid.row(r);
            const PixelBits::Word *selected = state.selection.row(r);
            for (std::ptrdiff_t j = 0; j < state.selection.words_per_row(); ++j)
                valid[j] &= ~selected[j];
            for_each_run(state.selection, r, [&](int32_t c0, int32_t c1) {
                for (int32_t c = c0; c < c1; ++c) {
                    const double m = raised_median(
                        window_median(frame, nrows, ncols, r, c, 2, window_buffer));
                    state.significance[index_of(state, r, c)] = significance_of(
                        block_average(frame, nrows, ncols, r, c), noise_of(m, parameters));
                }
            });
        }
    });
}

void mark_saturated_stars(CrState &state)
{
    dilate(state.scratch, 3, state.saturated);
}

void remove_large_structure(CrState &state, const CrParameters &parameters)
{
    const int32_t nrows = state.nrows, ncols = state.ncols;
    for_each_row_band(state, [&](int32_t first_row, int32_t end_row) {
        double window_buffer[window_buffer_size];
        for (int32_t r = first_row; r < end_row; ++r) {
            for_each_run(state.selection, r, [&](int32_t c0, int32_t c1) {
                for (int32_t c = c0; c < c1; ++c) {
                    const double large = window_median(state.significance, nrows, ncols, r, c,
                                                       2, window_buffer);
                    const double residual = state.significance[index_of(state, r, c)] - large;
                    assign_bit(state.above_sigclip, r, c, residual > parameters.sigclip);
                    assign_bit(state.above_sigfrac, r, c, residual > parameters.sigfrac_sigclip);
                }
            });
            // Candidates: the selected pixels above sigclip and not
            // saturated; the others keep what the last test left.
            PixelBits::Word *candidate = state.candidate.row(r);
            const PixelBits::Word *selected = state.selection.row(r);
            const PixelBits::Word *above = state.above_sigclip.row(r);
            const PixelBits::Word *saturated = state.saturated.row(r);
            for (std::ptrdiff_t j = 0; j < state.candidate.words_per_row(); ++j)
                candidate[j] =
                    (candidate[j] & ~selected[j]) | (selected[j] & above[j] & ~saturated[j]);
        }
    });
}

void fine_structure_test(CrState &state, const CrParameters &parameters)
{
    const int32_t nrows = state.nrows, ncols = state.ncols;
    const double *frame = state.frame;

    // The candidates to test, and the 3x3 medians that their 7x7 windows
    // need and that are not known yet.
    PixelBits &tested = state.affected;
    PixelBits &wanted = state.scratch;
    {
        PixelBits::Word *t = tested.words();
        const PixelBits::Word *candidate = state.candidate.words();
        const PixelBits::Word *selected = state.selection.words();
        for (std::size_t i = 0; i < tested.word_count(); ++i)
            t[i] = candidate[i] & selected[i];
    }
    dilate(tested, 3, wanted);
    {
        PixelBits::Word *w = wanted.words();
        const PixelBits::Word *valid = state.median3_valid.words();
        for (std::size_t i = 0; i < wanted.word_count(); ++i)
            w[i] &= ~valid[i];
    }

    for_each_row_band(state, [&](int32_t first_row, int32_t end_row) {
        double window_buffer[window_buffer_size];
        for (int32_t r = first_row; r < end_row; ++r) {
            for_each_set(wanted, r, [&](int32_t c) {
                state.median3[index_of(state, r, c)] =
                    window_median(frame, nrows, ncols, r, c, 1, window_buffer);
                state.median3_valid.set(r, c);
            });
        }
    });

    for_each_row_band(state, [&](int32_t first_row, int32_t end_row) {
        double window_buffer[window_buffer_size];
        for (int32_t r = first_row; r < end_row; ++r) {
            for_each_set(tested, r, [&](int32_t c) {
                const std::ptrdiff_t p = index_of(state, r, c);
                const double noise = noise_of(
                    raised_median(window_median(frame, nrows, ncols, r, c, 2, window_buffer)),
                    parameters);
                const double residual =
                    state.significance[p] -
                    window_median(state.significance, nrows, ncols, r, c, 2, window_buffer);
                const double m7 =
                    window_median(state.median3, nrows, ncols, r, c, 3, window_buffer);
                double f = (state.median3[p] - m7) / noise;
                if (f < 0.01)
                    f = 0.01;
                if (!(residual > f * parameters.objlim))
                    state.candidate.reset(r, c);
            });
        }
    });
}

int64_t grow_detections(CrState &state)
{
    // With masks of 0 and 1, a sum over the 3x3 neighbourhood above 0.5
    // means that a pixel of the neighbourhood is set.
    PixelBits &grown = state.scratch;
    dilate(state.candidate, 1, grown);
    PixelBits::Word *g = grown.words();
    const PixelBits::Word *above_sigclip = state.above_sigclip.words();
    const PixelBits::Word *above_sigfrac = state.above_sigfrac.words();
    const PixelBits::Word *saturated = state.saturated.words();
    for (std::size_t i = 0; i < grown.word_count(); ++i)
        g[i] &= above_sigclip[i] & ~saturated[i];
    dilate(grown, 1, state.affected);
    PixelBits::Word *a = state.affected.words();
    for (std::size_t i = 0; i < state.affected.word_count(); ++i)
        a[i] &= above_sigfrac[i] & ~saturated[i];
    return state.affected.count();
}

}  // namespace quarn
