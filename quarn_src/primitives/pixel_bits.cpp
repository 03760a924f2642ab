// pixel_bits.cpp - whole-plane operations on one-bit-per-pixel masks.
#include "primitives/pixel_bits.hpp"

#include "primitives/cpu_clones.hpp"

#include <algorithm>
#include <cstring>

namespace quarn {

void PixelBits::clear_rows(int32_t first_row, int32_t end_row)
{
    std::fill(row(first_row), row(end_row), Word{0});
}

void PixelBits::set_rows(int32_t first_row, int32_t end_row)
{
    for (int32_t r = first_row; r < end_row; ++r)
        for (std::ptrdiff_t j = 0; j < words_per_row_; ++j)
            row(r)[j] = valid_bits(j);
}

std::int64_t PixelBits::count_rows(int32_t first_row, int32_t end_row) const
{
    std::int64_t n = 0;
    for (const Word *w = row(first_row); w != row(end_row); ++w)
        if (*w != 0)
            n += __builtin_popcountll(*w);
    return n;
}

void store_flags(PixelBits &bits, int32_t r, int32_t c0, int32_t count,
                 const unsigned char *flags)
{
    using Word = PixelBits::Word;
    Word *words = bits.row(r);
    for (int32_t done = 0; done < count;) {
        const int32_t c = c0 + done;
        const int shift = c % PixelBits::word_bits;
        const int32_t n = std::min(count - done, PixelBits::word_bits - shift);
        Word w = 0;
        int32_t i = 0;
        // Eight flags at a time: the multiplication moves the low bit of
        // byte k to bit 56 + k, with no carries between them.
        for (; i + 8 <= n; i += 8) {
            Word eight;
            std::memcpy(&eight, flags + done + i, sizeof eight);
            w |= ((eight * 0x0102040810204080u) >> 56) << i;
        }
        for (; i < n; ++i)
            w |= Word{flags[done + i]} << i;
        const Word kept = n == PixelBits::word_bits ? 0 : ~(((Word{1} << n) - 1) << shift);
        Word &word = words[c / PixelBits::word_bits];
        word = (word & kept) | (w << shift);
        done += n;
    }
}

QUARN_CPU_CLONES void load_flags(const PixelBits &bits, int32_t r, int32_t *out)
{
    const PixelBits::Word *words = bits.row(r);
    const int32_t ncols = bits.ncols();
    int32_t c = 0;
    // Whole words 32 bits at a time, in a form that vectorises.
    for (; c + PixelBits::word_bits <= ncols; c += PixelBits::word_bits) {
        const PixelBits::Word w = words[c / PixelBits::word_bits];
        for (int half = 0; half < 2; ++half) {
            const std::uint32_t bits32 = static_cast<std::uint32_t>(w >> (32 * half));
            int32_t *target = out + c + 32 * half;
            for (int i = 0; i < 32; ++i)
                target[i] = (bits32 & (std::uint32_t{1} << i)) != 0 ? 1 : 0;
        }
    }
    for (; c < ncols; ++c)
        out[c] = static_cast<int32_t>((words[c / PixelBits::word_bits] >> (c % PixelBits::word_bits)) & 1u);
}

namespace {

// Words of a row that the dilation tests together for a set bit.
constexpr int scan_words = 8;

// Rows first_row .. end_row - 1 of dst from the set words of the rows of
// src that reach them: the bits of each word spread to their `Radius`
// neighbours on either side, spilling into the words beside it, and the
// result is ORed into every row within Radius.  The masks dilated are
// sparse: the work follows the set words, and an empty word costs a test.
template <int Radius>
void dilate_rows_by(const PixelBits &src, PixelBits &dst, int32_t first_row, int32_t end_row)
{
    using Word = PixelBits::Word;
    constexpr int wb = PixelBits::word_bits;
    const std::ptrdiff_t nwords = src.words_per_row();
    for (int32_t r = first_row; r < end_row; ++r)
        std::fill(dst.row(r), dst.row(r) + nwords, Word{0});
    const int32_t y_first = std::max(0, first_row - Radius);
    const int32_t y_end = std::min(src.nrows(), end_row + Radius);
    for (int32_t y = y_first; y < y_end; ++y) {
        const Word *words = src.row(y);
        const int32_t r_first = std::max(first_row, y - Radius);
        const int32_t r_last = std::min(end_row - 1, y + Radius);
        auto spread = [&](std::ptrdiff_t j) {
            const Word w = words[j];
            if (w == 0)
                return;
            Word here = w, before = 0, after = 0;
            for (int s = 1; s <= Radius; ++s) {
                here |= (w << s) | (w >> s);
                before |= w << (wb - s);  // the lowest bits reach word j - 1
                after |= w >> (wb - s);   // the highest bits reach word j + 1
            }
            for (int32_t r = r_first; r <= r_last; ++r) {
                Word *out = dst.row(r);
                out[j] |= here;
                if (j > 0)
                    out[j - 1] |= before;
                if (j + 1 < nwords)
                    out[j + 1] |= after;
            }
        };
        // Empty stretches of a row are skipped a group of words at a time.
        std::ptrdiff_t j = 0;
        for (; j + scan_words <= nwords; j += scan_words) {
            Word any = 0;
            for (int k = 0; k < scan_words; ++k)
                any |= words[j + k];
            if (any != 0)
                for (int k = 0; k < scan_words; ++k)
                    spread(j + k);
        }
        for (; j < nwords; ++j)
            spread(j);
    }
    if (nwords > 0)
        for (int32_t r = first_row; r < end_row; ++r)
            dst.row(r)[nwords - 1] &= dst.valid_bits(nwords - 1);
}

}  // namespace

void dilate_rows(const PixelBits &src, int radius, PixelBits &dst, int32_t first_row,
                 int32_t end_row)
{
    switch (radius) {
    case 1: dilate_rows_by<1>(src, dst, first_row, end_row); break;
    case 2: dilate_rows_by<2>(src, dst, first_row, end_row); break;
    case 3: dilate_rows_by<3>(src, dst, first_row, end_row); break;
    default: break;  // no other radius is used
    }
}

}  // namespace quarn
