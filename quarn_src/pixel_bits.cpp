// pixel_bits.cpp - whole-plane operations on one-bit-per-pixel masks.
#include "pixel_bits.hpp"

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
        n += __builtin_popcountll(words_[i]);
    return n;
}

void store_flags(PixelBits &bits, int32_t r, int32_t c0, int32_t count,
                 const unsigned char *flags)
{
    using Word = PixelBits::Word;
    Word *words = bits.row(r) + c0 / PixelBits::word_bits;
    for (int32_t done = 0; done < count; done += PixelBits::word_bits) {
        const int32_t n = std::min(count - done, PixelBits::word_bits);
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
        *words++ = w;
    }
}

void load_flags(const PixelBits &bits, int32_t r, int32_t *out)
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

void dilate(const PixelBits &src, int radius, PixelBits &dst)
{
    using Word = PixelBits::Word;
    constexpr int wb = PixelBits::word_bits;
    const int32_t nrows = src.nrows();
    const std::ptrdiff_t nwords = src.words_per_row();
    for (int32_t r = 0; r < nrows; ++r) {
        const int32_t first = std::max(0, r - radius);
        const int32_t last = std::min(nrows - 1, r + radius);
        // Word j of the rows first..last ORed together.
        auto vertical = [&](std::ptrdiff_t j) {
            if (j < 0 || j >= nwords)
                return Word{0};
            Word v = 0;
            for (int32_t y = first; y <= last; ++y)
                v |= src.row(y)[j];
            return v;
        };
        Word *out = dst.row(r);
        Word previous = 0, current = vertical(0);
        for (std::ptrdiff_t j = 0; j < nwords; ++j) {
            const Word next = vertical(j + 1);
            Word h = current;
            if ((previous | current | next) != 0) {
                for (int s = 1; s <= radius; ++s)
                    h |= (current << s) | (previous >> (wb - s)) | (current >> s) |
                         (next << (wb - s));
            }
            out[j] = h & dst.valid_bits(j);
            previous = current;
            current = next;
        }
    }
}

}  // namespace quarn
