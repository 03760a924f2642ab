// pixel_bits.hpp - one bit per pixel of an image, for the masks of the
// cosmic-ray kernel.
//
// Each row starts on a 64-bit word of its own (column c of a row is bit
// c % 64 of word c / 64, the low bit first), so that workers that own
// distinct rows never write the same word.  Bits past the last column of a
// row are always 0: every operation below keeps them so.
#ifndef QUARN_PIXEL_BITS_HPP
#define QUARN_PIXEL_BITS_HPP

#include <cstddef>
#include <cstdint>

namespace quarn {

class PixelBits {
public:
    using Word = std::uint64_t;
    static constexpr int word_bits = 64;

    // Words that a plane of nrows x ncols takes (nrows, ncols >= 0).
    static std::size_t words_for(int32_t nrows, int32_t ncols)
    {
        return static_cast<std::size_t>(nrows) * words_per_row_for(ncols);
    }
    // Widened first: ncols + 63 overflows int32_t for the widest frames.
    static std::ptrdiff_t words_per_row_for(int32_t ncols)
    {
        return (std::ptrdiff_t{ncols} + word_bits - 1) / word_bits;
    }

    PixelBits() = default;
    // Uses words_for(nrows, ncols) words at `words`; their content is
    // undefined until written.
    PixelBits(Word *words, int32_t nrows, int32_t ncols)
        : words_(words), nrows_(nrows), ncols_(ncols), words_per_row_(words_per_row_for(ncols))
    {
    }

    int32_t nrows() const { return nrows_; }
    int32_t ncols() const { return ncols_; }
    std::ptrdiff_t words_per_row() const { return words_per_row_; }
    std::size_t word_count() const { return static_cast<std::size_t>(nrows_) * words_per_row_; }
    Word *row(int32_t r) { return words_ + r * words_per_row_; }
    const Word *row(int32_t r) const { return words_ + r * words_per_row_; }

    bool test(int32_t r, int32_t c) const { return (row(r)[c / word_bits] >> (c % word_bits)) & 1u; }
    void set(int32_t r, int32_t c) { row(r)[c / word_bits] |= Word{1} << (c % word_bits); }
    void reset(int32_t r, int32_t c) { row(r)[c / word_bits] &= ~(Word{1} << (c % word_bits)); }

    // The valid bits of word j of a row: all but the columns past ncols.
    Word valid_bits(std::ptrdiff_t j) const
    {
        const int32_t rest = ncols_ - static_cast<int32_t>(j) * word_bits;
        return rest >= word_bits ? ~Word{0} : (Word{1} << rest) - 1;
    }

    // Rows first_row .. end_row - 1: every bit cleared, every pixel set,
    // and the number of set bits.
    void clear_rows(int32_t first_row, int32_t end_row);
    void set_rows(int32_t first_row, int32_t end_row);
    std::int64_t count_rows(int32_t first_row, int32_t end_row) const;

private:
    Word *words_ = nullptr;
    int32_t nrows_ = 0;
    int32_t ncols_ = 0;
    std::ptrdiff_t words_per_row_ = 0;
};

// Sets the bits of columns c0 .. c0 + count - 1 of row r from flags (one
// byte, 0 or 1, per column), c0 + count <= ncols; the other bits of the
// row stay as they are.
void store_flags(PixelBits &bits, int32_t r, int32_t c0, int32_t count,
                 const unsigned char *flags);

// Writes 1 or 0 into out[c] for every column c of row r.
void load_flags(const PixelBits &bits, int32_t r, int32_t *out);

// Rows first_row .. end_row - 1 of dst = the pixels with a set pixel of
// src in their square of half-width radius (1, 2 or 3), clipped to the
// image (src dilated by a (2 radius + 1)^2 box).  The other rows of dst
// are not written, so bands of distinct rows can be computed concurrently.
// src and dst are distinct planes of the same geometry.
void dilate_rows(const PixelBits &src, int radius, PixelBits &dst, int32_t first_row,
                 int32_t end_row);

// Calls visit(c) for every set bit of row r, in increasing column order.
template <typename Visit>
void for_each_set(const PixelBits &bits, int32_t r, Visit &&visit)
{
    const PixelBits::Word *words = bits.row(r);
    for (std::ptrdiff_t j = 0; j < bits.words_per_row(); ++j) {
        for (PixelBits::Word w = words[j]; w != 0; w &= w - 1)
            visit(static_cast<int32_t>(j * PixelBits::word_bits + __builtin_ctzll(w)));
    }
}

// Calls visit(c0, c1) for every maximal run c0..c1-1 of set bits of row r,
// from left to right.
template <typename Visit>
void for_each_run(const PixelBits &bits, int32_t r, Visit &&visit)
{
    using Word = PixelBits::Word;
    constexpr int wb = PixelBits::word_bits;
    const Word *words = bits.row(r);
    const std::ptrdiff_t nwords = bits.words_per_row();
    int32_t run_start = -1;
    for (std::ptrdiff_t j = 0; j < nwords; ++j) {
        const Word w = words[j];
        int pos = 0;  // the bits of this word below pos are done
        while (pos < wb) {
            if (run_start < 0) {
                const Word ones = w >> pos;
                if (ones == 0)
                    break;
                pos += __builtin_ctzll(ones);
                run_start = static_cast<int32_t>(j * wb + pos);
            } else {
                // Zeros shifted in at the top are no gaps: the run then goes
                // on into the next word.
                const Word gaps = ~w >> pos;
                if (gaps == 0)
                    break;
                pos += __builtin_ctzll(gaps);
                visit(run_start, static_cast<int32_t>(j * wb + pos));
                run_start = -1;
            }
        }
    }
    if (run_start >= 0)
        visit(run_start, static_cast<int32_t>(nwords * wb));
}

}  // namespace quarn

#endif
