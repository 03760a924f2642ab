// Bit planes against their pixels written out one by one: dilation, and
// flags stored into runs.
#include "primitives/pixel_bits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using quarn::PixelBits;

struct Plane {
    std::vector<PixelBits::Word> words;
    PixelBits bits;

    Plane(int32_t nrows, int32_t ncols, PixelBits::Word fill)
        : words(PixelBits::words_for(nrows, ncols), fill),
          bits(words.data(), nrows, ncols)
    {
    }
};

// Whether a set pixel of src lies within radius of (r, c).
bool box_hits(const PixelBits &src, int radius, int32_t r, int32_t c)
{
    for (int32_t y = std::max(0, r - radius); y <= std::min(src.nrows() - 1, r + radius); ++y)
        for (int32_t x = std::max(0, c - radius); x <= std::min(src.ncols() - 1, c + radius); ++x)
            if (src.test(y, x))
                return true;
    return false;
}

// Random planes of every density, widths around word boundaries,
// rows dilated in two bands; rows outside the bands keep what dst held.
TEST(DilateRows, MatchesTheBoxOfEveryPixel)
{
    std::mt19937_64 rng(7);
    const int32_t widths[] = {1, 2, 63, 64, 65, 127, 130, 4095, 4097, 64 * 64 + 64};
    const double densities[] = {0.0, 0.002, 0.05, 0.5, 1.0};
    for (int32_t ncols : widths)
        for (double density : densities)
            for (int radius = 1; radius <= 3; ++radius) {
                const int32_t nrows = 1 + static_cast<int32_t>(rng() % 9);
                Plane src(nrows, ncols, 0);
                std::bernoulli_distribution set(density);
                for (int32_t r = 0; r < nrows; ++r)
                    for (int32_t c = 0; c < ncols; ++c)
                        if (set(rng))
                            src.bits.set(r, c);
                // dst starts with every word set, bits past ncols included,
                // so that a word the dilation fails to write shows.
                Plane dst(nrows, ncols, ~PixelBits::Word{0});
                const int32_t split = static_cast<int32_t>(rng() % (nrows + 1));
                const int32_t end = split + static_cast<int32_t>(rng() % (nrows - split + 1));
                quarn::dilate_rows(src.bits, radius, dst.bits, 0, split);
                quarn::dilate_rows(src.bits, radius, dst.bits, split, end);
                for (int32_t r = 0; r < nrows; ++r) {
                    const PixelBits::Word *row = dst.bits.row(r);
                    if (r >= end) {
                        for (std::ptrdiff_t j = 0; j < dst.bits.words_per_row(); ++j)
                            ASSERT_EQ(row[j], ~PixelBits::Word{0});
                        continue;
                    }
                    for (int32_t c = 0; c < ncols; ++c)
                        ASSERT_EQ(dst.bits.test(r, c), box_hits(src.bits, radius, r, c))
                            << "ncols " << ncols << " radius " << radius << " density "
                            << density << " at " << r << "," << c;
                    const std::ptrdiff_t last = dst.bits.words_per_row() - 1;
                    ASSERT_EQ(row[last] & ~dst.bits.valid_bits(last), 0u);
                }
            }
}

// Runs of flags stored at every offset within a word and across words;
// the bits around each run keep their value, whether 0 or 1.
TEST(StoreFlags, ChangesOnlyTheColumnsOfTheRun)
{
    std::mt19937_64 rng(11);
    const int32_t ncols = 64 * 3 + 5;
    for (PixelBits::Word fill : {PixelBits::Word{0}, ~PixelBits::Word{0}})
        for (int32_t c0 = 0; c0 < ncols; c0 += 3)
            for (int32_t count : {0, 1, 7, 8, 9, 63, 64, 65, 128, ncols}) {
                if (c0 + count > ncols)
                    continue;
                Plane plane(2, ncols, fill);
                std::vector<unsigned char> flags(count);
                for (unsigned char &flag : flags)
                    flag = static_cast<unsigned char>(rng() & 1u);
                quarn::store_flags(plane.bits, 1, c0, count, flags.data());
                for (int32_t c = 0; c < ncols; ++c) {
                    const bool inside = c >= c0 && c < c0 + count;
                    ASSERT_EQ(plane.bits.test(1, c), inside ? flags[c - c0] != 0 : fill != 0)
                        << "run " << c0 << "+" << count << " at " << c;
                }
                ASSERT_EQ(plane.bits.row(0)[0], fill);
            }
}

}  // namespace
