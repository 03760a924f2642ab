// Every processor variant of every window-median network against the
// plain rule (window_median, find_median) on random windows.  The kernels
// call only the variant of the running processor, so on a processor with
// AVX-512 the others run only here, through On<variant>::function(); a
// variant that the processor lacks is skipped.
#include "primitives/window_ops.hpp"
#include "median_engine/median_networks.hpp"

#include "quarn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace quarn::median_networks;
using quarn::CpuVariant;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Bit for bit, except that a zero may carry either sign.
bool same_double(double a, double b)
{
    // NaNs are compared by their bits, so a variant has to return the same NaN as the plain rule
    // and not just some NaN.
    return (a == 0.0 && b == 0.0) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Decides at run time whether a variant may be called, since executing instructions that the
// processor lacks would end the whole test program. Without QUARN_CPU_VARIANTS only base is
// reported as present.
bool cpu_has(CpuVariant variant)
{
#if QUARN_CPU_VARIANTS
    // The compiler's feature data must be set up before __builtin_cpu_supports is asked; calling
    // this more than once does no harm.
    __builtin_cpu_init();
    if (variant == CpuVariant::x86_64_v4)
        return __builtin_cpu_supports("x86-64-v4");
    if (variant == CpuVariant::avx2)
        return __builtin_cpu_supports("avx2");
#endif
    return variant == CpuVariant::base;
}

const char *name_of(CpuVariant variant)
{
    switch (variant) {
    case CpuVariant::x86_64_v4: return "x86_64_v4";
    case CpuVariant::avx2: return "avx2";
    case CpuVariant::base: break;
    }
    return "base";
}

// Pixels are stored row by row. at() does not check its indices, so callers have to stay inside
// the frame.
struct Frame {
    int32_t nrows, ncols;
    std::vector<double> pixels;

    const double *data() const { return pixels.data(); }
    double at(int32_t r, int32_t c) const { return pixels[size_t(r) * ncols + c]; }
};

// Ties (a few small integers), signed zeros, infinities and now and then
// a NaN, so that most windows hold none and some hold one.
Frame random_frame(std::mt19937_64 &rng, int32_t nrows, int32_t ncols)
{
    Frame f{nrows, ncols, std::vector<double>(size_t(nrows) * ncols)};
    const double specials[] = {nan, inf, -inf, 0.0, -0.0, 0.5};
    // Drawn once per frame: a frame is either full of ties among 0 to 3 or has mostly distinct
    // values, with the specials mixed into both sorts.
    const bool integers = rng() % 2 == 0;
    std::uniform_real_distribution<double> uniform(-50.0, 50.0);
    // One pixel in 40 is special and one special in six is NaN, so a pixel is NaN once in 240
    // times. About 4% of full 3x3 windows and 18% of full 7x7 windows hold one.
    for (double &v : f.pixels)
        v = rng() % 40 == 0 ? specials[rng() % 6] : integers ? double(rng() % 4) : uniform(rng);
    return f;
}

// All four bounds are inclusive and are cut to the frame, so a block that hangs over the edge is
// judged by its inside pixels. A block wholly outside gives false.
bool block_has_nan(const Frame &f, int32_t top, int32_t bottom, int32_t left, int32_t right)
{
    for (int32_t r = std::max(top, 0); r <= std::min(bottom, f.nrows - 1); ++r)
        for (int32_t c = std::max(left, 0); c <= std::min(right, f.ncols - 1); ++c)
            if (std::isnan(f.at(r, c)))
                return true;
    return false;
}

// Needs lo <= hi; with hi just below lo the modulus would be zero. Callers size their frames, or
// test the range first, to guarantee this.
int32_t between(std::mt19937_64 &rng, int32_t lo, int32_t hi)  // lo .. hi inclusive
{
    return lo + int32_t(rng() % uint64_t(hi - lo + 1));
}

// Runs one band of tiles over a random column range, then checks the whole frame: kept pixels must
// equal window_median and all others must be left alone.
template <CpuVariant Variant, int Half>
void check_interior_tiles(std::mt19937_64 &rng)
{
    constexpr int rows = tile_rows<Half>;
    // The smallest frame holds one tile of rows by lanes pixels plus a margin of Half on each
    // side, so the ranges drawn below are never empty.
    const Frame f = random_frame(rng, rows + 2 * Half + between(rng, 0, 3),
                                 2 * Half + lanes + between(rng, 0, 20));
    const int32_t first_row = between(rng, Half, f.nrows - Half - rows);
    // A non-empty half-open range of tile rows, counted from first_row. Rows of the tile outside
    // it must not be written, even though the tile spans them.
    const int kept_first = between(rng, 0, rows - 1), kept_end = between(rng, kept_first + 1, rows);
    const int32_t first_col = between(rng, Half, f.ncols - Half - lanes);
    // Exclusive, and at least lanes columns after first_col. The width need not be a multiple of
    // lanes, so the leftover columns at the end of a row are tested too.
    const int32_t last_col = between(rng, first_col + lanes, f.ncols - Half);
    // Pixels are infinite or lie within -50 to 50, so no median can be mistaken for this mark.
    const double untouched = -99.0;
    std::vector<double> out(f.pixels.size(), untouched);
    InteriorTileRows<Half>::template On<Variant>::function()(
        f.data(), f.nrows, f.ncols, out.data(), first_row, kept_first, kept_end, first_col,
        last_col);
    double buffer[quarn::window_buffer_size];
    for (int32_t r = 0; r < f.nrows; ++r) {
        for (int32_t c = 0; c < f.ncols; ++c) {
            const bool kept = r >= first_row + kept_first && r < first_row + kept_end &&
                              c >= first_col && c < last_col;
            const double want = kept ? quarn::window_median(f.data(), f.nrows, f.ncols, r, c,
                                                            Half, buffer)
                                     : untouched;
            ASSERT_TRUE(same_double(out[size_t(r) * f.ncols + c], want))
                << "interior tiles, half " << Half << " at (" << r << "," << c << ")";
        }
    }
}

// Tests a group of lanes neighbouring pixels along a row or a column. The group keeps Half away
// from the frame's edges in its own direction, so its windows can be clipped only across it.
template <CpuVariant Variant, int Half>
void check_clipped_groups(std::mt19937_64 &rng)
{
    const Frame f = random_frame(rng, between(rng, 1, 2 * Half + lanes + 4),
                                 between(rng, 1, 2 * Half + lanes + 4));
    const bool along_row = rng() % 2 == 0;
    // The last position at which the group can start. Along a row any row will do, but the start
    // column must leave room for lanes pixels and the margin.
    const int32_t r_last = along_row ? f.nrows - 1 : f.nrows - Half - lanes;
    const int32_t c_last = along_row ? f.ncols - Half - lanes : f.ncols - 1;
    // Small frames can leave no valid start, and this has to be found out before between() is
    // given an empty range.
    if (r_last < (along_row ? 0 : Half) || c_last < (along_row ? Half : 0))
        return;  // no group fits
    const int32_t r = between(rng, along_row ? 0 : Half, r_last);
    const int32_t c = between(rng, along_row ? Half : 0, c_last);
    // Distance between results in out: with step 2, lane 3 is written to out[6].
    const std::ptrdiff_t step = between(rng, 1, 2);
    std::vector<double> out(lanes * step);
    ClippedGroupNetwork<Half>::template On<Variant>::function()(
        f.data(), f.nrows, f.ncols, r, c, along_row ? GroupAlong::row : GroupAlong::column,
        out.data(), step);
    double buffer[quarn::window_buffer_size];
    for (int l = 0; l < lanes; ++l) {
        const int32_t pr = along_row ? r : r + l, pc = along_row ? c + l : c;
        const double want = quarn::window_median(f.data(), f.nrows, f.ncols, pr, pc, Half, buffer);
        ASSERT_TRUE(same_double(out[l * step], want))
            << "clipped group, half " << Half << ", " << f.nrows << " x " << f.ncols
            << " frame, pixel (" << pr << "," << pc << ")";
    }
}

// Each lane gets a list of its own length, from one value to a full window, so one call mixes odd
// and even counts.
template <CpuVariant Variant, int Half>
void check_padded_lists(std::mt19937_64 &rng)
{
    constexpr int inputs = (2 * Half + 1) * (2 * Half + 1);
    const Frame f = random_frame(rng, lanes, inputs);  // one list per lane
    const double *values[lanes];
    double count[lanes], limit[lanes], middle[lanes], below[lanes];
    bool had_nan[lanes];
    for (int l = 0; l < lanes; ++l) {
        // Row l of the frame is the list of lane l, but only its first n values count. The rest
        // stay random and may be NaN, and must not affect the result.
        values[l] = f.data() + l * inputs;
        const int32_t n = between(rng, 1, inputs);
        count[l] = n;
        limit[l] = n + padding_below(inputs, n);
    }
    PaddedListNetwork<Half>::template On<Variant>::function()(values, count, limit, middle,
                                                              below, had_nan);
    for (int l = 0; l < lanes; ++l) {
        const int32_t n = int32_t(count[l]);
        // The flag has to be exact in both directions, so a NaN behind the end of the list must
        // not raise it.
        ASSERT_EQ(had_nan[l], block_has_nan(f, l, l, 0, n - 1))
            << "padded list, half " << Half << ", lane " << l << " of " << n << " values";
        if (had_nan[l])
            continue;
        // find_median takes a pointer to non-const values, so it is given a copy and the frame
        // stays as it was.
        std::vector<double> copy(values[l], values[l] + n);
        const double want = find_median(copy.data(), n);
        // An odd count uses middle alone. For an even count such as 1 2 4 5, below is 2 and middle
        // is 4, which gives 3.0.
        const double got = n % 2 == 0 ? (below[l] + middle[l]) / 2.0 : middle[l];
        ASSERT_TRUE(same_double(got, want))
            << "padded list, half " << Half << ", lane " << l << " of " << n << " values";
    }
}

// Each lane works on its own tile of Columns neighbouring pixels in one row; lanes share the frame
// but may lie anywhere in its interior, even on top of each other.
template <CpuVariant Variant, int Half, int Columns>
void check_row_tiles(std::mt19937_64 &rng)
{
    const Frame f = random_frame(rng, 2 * Half + between(rng, 1, 6),
                                 2 * Half + Columns + between(rng, 0, 12));
    int32_t row[lanes], start[lanes];
    for (int l = 0; l < lanes; ++l) {
        row[l] = between(rng, Half, f.nrows - Half - 1);
        start[l] = between(rng, Half, f.ncols - Half - Columns);
    }
    // Indexed by column of the tile first and lane second.
    double medians[Columns][lanes];
    bool had_nan[lanes];
    RowTileNetwork<Half, Columns>::template On<Variant>::function()(f.data(), f.ncols, row, start,
                                                                    medians, had_nan);
    double buffer[quarn::window_buffer_size];
    for (int l = 0; l < lanes; ++l) {
        // One flag covers all the pixels that the tile's windows touch. With Half 2, 8 columns and
        // start s these are columns s - 2 to s + 9, so the flag can be set although some of the
        // windows hold no NaN.
        ASSERT_EQ(had_nan[l], block_has_nan(f, row[l] - Half, row[l] + Half, start[l] - Half,
                                            start[l] + Columns - 1 + Half))
            << "row tile of " << Columns << ", half " << Half << ", lane " << l;
        // Medians of a flagged lane are not looked at, not even those whose own window is free of
        // NaN.
        for (int i = 0; i < Columns && !had_nan[l]; ++i) {
            const double want = quarn::window_median(f.data(), f.nrows, f.ncols, row[l],
                                                     start[l] + i, Half, buffer);
            ASSERT_TRUE(same_double(medians[i][l], want))
                << "row tile of " << Columns << ", half " << Half << " at (" << row[l] << ","
                << start[l] + i << ")";
        }
    }
}

template <CpuVariant Variant>
void check_variant(std::mt19937_64 &rng)
{
    for (int trial = 0; trial < 2000; ++trial) {
        // Adds the trial number to each failure message raised in this round.
        SCOPED_TRACE(trial);
        check_interior_tiles<Variant, 1>(rng);
        check_interior_tiles<Variant, 2>(rng);
        check_interior_tiles<Variant, 3>(rng);
        check_clipped_groups<Variant, 1>(rng);
        check_clipped_groups<Variant, 2>(rng);
        check_clipped_groups<Variant, 3>(rng);
        check_padded_lists<Variant, 1>(rng);
        check_padded_lists<Variant, 2>(rng);
        check_padded_lists<Variant, 3>(rng);
        check_row_tiles<Variant, 1, 8>(rng);
        check_row_tiles<Variant, 2, 8>(rng);
        check_row_tiles<Variant, 3, 8>(rng);
        check_row_tiles<Variant, 2, 1>(rng);
        check_row_tiles<Variant, 3, 1>(rng);
        // A failed ASSERT returns only from the check it stands in, so the remaining checks of the
        // trial still run and the loop has to be stopped here.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

template <CpuVariant Variant>
void check_variant_if_present(std::mt19937_64 &rng)
{
    if (!cpu_has(Variant)) {
        // A skipped variant leaves only this line in the output; the test goes on with the other
        // variants and can still pass.
        std::printf("variant %s: not on this processor, skipped\n", name_of(Variant));
        return;
    }
    SCOPED_TRACE(name_of(Variant));
    check_variant<Variant>(rng);
}

TEST(NetworkVariants, EveryVariantAgreesWithThePlainRule)
{
    constexpr uint64_t seed = 9001;
    // All checks draw from this one generator, so the frames of a variant depend on every draw
    // before it. Adding a check, or skipping a variant on another processor, changes the frames
    // that follow under the same seed.
    std::mt19937_64 rng(seed);
    SCOPED_TRACE(seed);
#if QUARN_CPU_VARIANTS
    check_variant_if_present<CpuVariant::x86_64_v4>(rng);
    check_variant_if_present<CpuVariant::avx2>(rng);
#endif
    check_variant_if_present<CpuVariant::base>(rng);
}

}  // namespace
