// pixel_bits.cpp - whole-plane operations on one-bit-per-pixel masks.
#include "pixel_bits.hpp"

#include "cpu_clones.hpp"

#include <algorithm>
#include <cstring>

namespace quarn {

void PixelBits::clear_all()
{
    std::fill(words_, words_ + static_cast<std::size_t>(nrows_) * words_per_row_, Word{0});
}

void PixelBits::set_all()
{
    for (int32_t r = 0; r < nrows_; ++r)
        for (std::ptrdiff_t j = 0; j < words_per_row_; ++j)
            row(r)[j] = valid_bits(j);
}

std::int64_t PixelBits::count() const
{
    std::int64_t n = 0;
    const std::size_t total = static_cast<std::size_t>(nrows_) * words_per_row_;
    for (std::size_t i = 0; i < total; ++i)
        if (words_[i] != 0)
            n += __builtin_popcountll(words_[i]);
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

// Words of a row per piece of the dilation: with one word on either side,
// the ORed rows of a piece live on the stack.
constexpr std::ptrdiff_t piece_words = 64;

// Row r of dst from the rows of src that its squares reach: the words of
// those rows ORed together, then each bit spread to its `Radius`
// neighbours on either side, across word boundaries.  Every word costs the
// same few vector operations, however many pixels are set.
template <int Radius>
QUARN_CPU_CLONES void dilate_row(const PixelBits &src, PixelBits &dst, int32_t r)
{
    using Word = PixelBits::Word;
    constexpr int wb = PixelBits::word_bits;
    const int32_t first = std::max(0, r - Radius);
    const int32_t last = std::min(src.nrows() - 1, r + Radius);
    const std::ptrdiff_t nwords = src.words_per_row();
    Word *out = dst.row(r);
    for (std::ptrdiff_t j0 = 0; j0 < nwords; j0 += piece_words) {
        const std::ptrdiff_t lo = j0 > 0 ? j0 - 1 : 0;
        const std::ptrdiff_t hi = std::min(nwords, j0 + piece_words + 1);
        // vertical[k] holds word j0 - 1 + k; words outside the row are 0.
        Word vertical[piece_words + 2] = {};
        for (int32_t y = first; y <= last; ++y) {
            const Word *words = src.row(y);
            for (std::ptrdiff_t j = lo; j < hi; ++j)
                vertical[j - j0 + 1] |= words[j];
        }
        const std::ptrdiff_t n = std::min(piece_words, nwords - j0);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const Word previous = vertical[i], current = vertical[i + 1], next = vertical[i + 2];
            Word h = current;
            for (int s = 1; s <= Radius; ++s)
                h |= (current << s) | (previous >> (wb - s)) | (current >> s) | (next << (wb - s));
            out[j0 + i] = h;
        }
    }
    if (nwords > 0)
        out[nwords - 1] &= dst.valid_bits(nwords - 1);
}

template <int Radius>
void dilate_rows_by(const PixelBits &src, PixelBits &dst, int32_t first_row, int32_t end_row)
{
    for (int32_t r = first_row; r < end_row; ++r)
        dilate_row<Radius>(src, dst, r);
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
