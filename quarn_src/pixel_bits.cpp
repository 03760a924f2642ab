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

// Sets the bits of columns first .. last (inclusive, within the row) of a
// row of words.
void set_columns(PixelBits::Word *words, int32_t first, int32_t last)
{
    using Word = PixelBits::Word;
    constexpr int wb = PixelBits::word_bits;
    const int32_t first_word = first / wb, last_word = last / wb;
    const Word from_first = ~Word{0} << (first % wb);
    const Word to_last = ~Word{0} >> (wb - 1 - last % wb);
    if (first_word == last_word) {
        words[first_word] |= from_first & to_last;
        return;
    }
    words[first_word] |= from_first;
    for (int32_t j = first_word + 1; j < last_word; ++j)
        words[j] = ~Word{0};
    words[last_word] |= to_last;
}

// Few set pixels: each sets its box.
void dilate_sparse(const PixelBits &src, int radius, PixelBits &dst, int32_t first_row,
                   int32_t end_row)
{
    const int32_t nrows = src.nrows(), ncols = src.ncols();
    for (int32_t y = first_row; y < end_row; ++y)
        std::fill(dst.row(y), dst.row(y) + dst.words_per_row(), PixelBits::Word{0});
    for (int32_t r = std::max(0, first_row - radius); r < std::min(nrows, end_row + radius); ++r) {
        const int32_t top = std::max(first_row, r - radius);
        const int32_t bottom = std::min(end_row - 1, r + radius);
        for_each_run(src, r, [&](int32_t c0, int32_t c1) {
            const int32_t first = std::max(0, c0 - radius);
            const int32_t last = std::min(ncols - 1, c1 - 1 + radius);
            for (int32_t y = top; y <= bottom; ++y)
                set_columns(dst.row(y), first, last);
        });
    }
}

// Many set pixels: whole words, rows ORed together, then shifted.
void dilate_dense(const PixelBits &src, int radius, PixelBits &dst, int32_t first_row,
                  int32_t end_row)
{
    using Word = PixelBits::Word;
    constexpr int wb = PixelBits::word_bits;
    const int32_t nrows = src.nrows();
    const std::ptrdiff_t nwords = src.words_per_row();
    for (int32_t r = first_row; r < end_row; ++r) {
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

}  // namespace

void dilate_rows(const PixelBits &src, int radius, PixelBits &dst, int32_t first_row,
                 int32_t end_row)
{
    // A run costs about (2 radius + 1) word writes, a dense pass about
    // (2 radius + 1) word reads and a few shifts per word: boxes unless
    // most words that the rows read hold set pixels.
    const int32_t top = std::max(0, first_row - radius);
    const int32_t bottom = std::min(src.nrows(), end_row + radius);
    std::size_t occupied = 0, words = 0;
    for (int32_t r = top; r < bottom; ++r) {
        const PixelBits::Word *row = src.row(r);
        for (std::ptrdiff_t j = 0; j < src.words_per_row(); ++j)
            occupied += row[j] != 0;
        words += static_cast<std::size_t>(src.words_per_row());
    }
    if (occupied < words / 2)
        dilate_sparse(src, radius, dst, first_row, end_row);
    else
        dilate_dense(src, radius, dst, first_row, end_row);
}

}  // namespace quarn
