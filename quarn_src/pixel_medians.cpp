// pixel_medians.cpp - window medians of runs and of scattered pixels
// through the selection networks of median_networks.hpp.
//
// Pixels of a row whose windows the frame does not clip go through the
// network of row_tile horizontally adjacent windows: its input block is
// the transposed piece of the frame under the tile, and the tiles of
// `lanes` lanes may lie anywhere in the row, so that short runs fill the
// lanes together; so do scattered pixels that follow each other along a
// row.  In the rows that the frame clips, runs go through the clipped
// groups where their windows are clipped alike.  The other clipped windows
// and scattered pixels go through the network of a single window, one
// window per lane.  WindowBatch sorts the requested windows into these
// lanes.  The frame lines that the windows reach are prefetched
// ahead, since sparse pixel sets of a large frame are otherwise dominated
// by cache misses.
#include "pixel_medians.hpp"

#include "median_networks.hpp"
#include "window_ops.hpp"

#include "quarn.h"

#include <cstddef>

namespace quarn {

namespace {

using namespace median_networks;

// Medians of lists of at most (2 Half + 1)^2 values, reduced `lanes` at a
// time through the network of Half, each list read where it lies: the
// doubles up to input (2 Half + 1)^2 - 1 of a list must be readable, but
// only its first count values are used.  A shorter list is padded with
// -infinity and +infinity (padding_below) so that its middle value, or the
// two middle values of an even count, are the middle rank and the rank
// below.  Lists holding NaN go to find_median, which for a window gathered
// row by row is what window_median returns.
template <int Half>
class ListBatch {
public:
    static constexpr int width = 2 * Half + 1;
    static constexpr int inputs = width * width;

    ListBatch() = default;
    ListBatch(const ListBatch &) = delete;
    ListBatch &operator=(const ListBatch &) = delete;
    ~ListBatch() { flush(); }

    // *out receives the median of values[0 .. count-1] (1 <= count <=
    // inputs) at the latest when the batch is flushed or destroyed; values
    // must stay until then and may be reordered.
    void add(double *values, int32_t count, double *out)
    {
        values_[used_] = values;
        count_[used_] = count;
        limit_[used_] = count + padding_below(inputs, count);
        out_[used_] = out;
        if (++used_ == lanes)
            flush();
    }

    // The window of half-width Half around (r, c), clipped to the frame,
    // gathered row by row as window_median gathers it.
    void add_window(const double *image, int32_t nrows, int32_t ncols, int32_t r, int32_t c,
                    double *out)
    {
        const Window w = clipped_window(nrows, ncols, r, c, Half);
        double *values = windows_[used_];
        int32_t count = 0;
        for (std::ptrdiff_t row = w.row_first; row <= w.row_last; ++row)
            for (std::ptrdiff_t col = w.col_first; col <= w.col_last; ++col)
                values[count++] = image[row * ncols + col];
        add(values, count, out);
    }

    void flush()
    {
        if (used_ == 0)
            return;
        for (int l = used_; l < lanes; ++l) {
            values_[l] = values_[0];
            count_[l] = count_[0];
            limit_[l] = limit_[0];
        }
        double middle[lanes], below[lanes];
        bool had_nan[lanes];
        PaddedListNetwork<Half>::run(values_, count_, limit_, middle, below, had_nan);
        for (int l = 0; l < used_; ++l) {
            const int32_t count = int32_t(count_[l]);
            if (had_nan[l])
                *out_[l] = find_median(values_[l], count);
            else
                *out_[l] = count % 2 == 0 ? (below[l] + middle[l]) / 2.0 : middle[l];
        }
        used_ = 0;
    }

private:
    double *values_[lanes] = {};
    double count_[lanes] = {}, limit_[lanes] = {};
    double *out_[lanes] = {};
    int used_ = 0;
    double windows_[lanes][inputs];  // the windows that add_window gathers, by lane
};

// Tiles gathered `lanes` at a time.  Each tile of Columns windows that the
// frame does not clip stores the medians of some of its columns into out;
// windows holding NaN are recomputed by window_median.
template <int Half, int Columns = row_tile<Half>>
class RowTiles {
public:
    static constexpr int columns = Columns;

    RowTiles(const double *image, int32_t nrows, int32_t ncols, double *out)
        : image_(image), nrows_(nrows), ncols_(ncols), out_(out)
    {
    }
    RowTiles(const RowTiles &) = delete;
    RowTiles &operator=(const RowTiles &) = delete;
    ~RowTiles() { flush(); }

    // The tile of columns start .. start + columns - 1 of row r, of which
    // first .. end - 1 are stored, column c into out[index + c - start].
    void add(int32_t r, int32_t start, int32_t first, int32_t end, std::ptrdiff_t index)
    {
        row_[count_] = r;
        start_[count_] = start;
        index_[count_] = index;
        lo_[count_] = first - start;
        hi_[count_] = end - start;
        if (++count_ == lanes)
            flush();
    }

    void flush()
    {
        if (count_ == 0)
            return;
        for (int l = count_; l < lanes; ++l) {
            row_[l] = row_[0];
            start_[l] = start_[0];
        }
        bool had_nan[lanes];
        double medians[columns][lanes];
        RowTileNetwork<Half, Columns>::run(image_, ncols_, row_, start_, medians, had_nan);
        double window_buffer[window_buffer_size];
        for (int l = 0; l < count_; ++l)
            for (int i = lo_[l]; i < hi_[l]; ++i)
                out_[index_[l] + i] = had_nan[l] ? window_median(image_, nrows_, ncols_, row_[l],
                                                                 start_[l] + i, Half, window_buffer)
                                                 : medians[i][l];
        count_ = 0;
    }

private:
    const double *image_;
    int32_t nrows_, ncols_;
    double *out_;
    int32_t row_[lanes], start_[lanes];
    std::ptrdiff_t index_[lanes];
    int lo_[lanes], hi_[lanes];
    int count_ = 0;
};

// Single windows of scattered pixels that the frame does not clip are read
// as tiles of one window where a window row holds a group of lanes (5x5,
// 7x7); 3x3 windows go through the lists.
template <int Half>
constexpr bool single_window_tiles = 2 * Half + 1 >= lanes;

// The window medians of requested pixels of a frame, out[index] for the
// pixel of each index.  Each window goes to the lanes that suit it: windows
// that the frame does not clip to the tiles along rows (of row_tile
// windows, or of one for single pixels); in rows that the frame clips, the
// windows of a run that it clips alike to the clipped groups; every other
// window to the lists, padded.  Windows holding NaN end in window_median
// or find_median.  Results are stored when the lanes fill, the rest when
// the batch is flushed or destroyed.
template <int Half>
class WindowBatch {
public:
    WindowBatch(const double *image, int32_t nrows, int32_t ncols, double *out)
        : image_(image), nrows_(nrows), ncols_(ncols), out_(out),
          tiles_(image, nrows, ncols, out), windows_(image, nrows, ncols, out)
    {
    }

    // The windows around (r, c) for the columns c = begin .. end - 1, into
    // out[index + c - begin].
    void add_run(int32_t r, int32_t begin, int32_t end, std::ptrdiff_t index)
    {
        constexpr int32_t columns = row_tile<Half>;
        // Tiles start at Half .. last_start, where the frame clips no window.
        const int32_t last_start = ncols_ - Half - columns;
        const bool tiled = r >= Half && r < nrows_ - Half && last_start >= Half;
        const int32_t middle_first = begin > Half ? begin : Half;
        const int32_t middle_last = end < ncols_ - Half ? end : ncols_ - Half;
        const bool grouped = !tiled && middle_last - middle_first >= lanes;
        const int32_t first = tiled || grouped ? middle_first : end;
        const int32_t last = tiled || grouped ? middle_last : end;
        if (grouped)
            for_each_group(first, last, lanes, [&](int32_t c) {
                ClippedGroupNetwork<Half>::run(image_, nrows_, ncols_, r, c, GroupAlong::row,
                                               out_ + (index + (c - begin)), 1);
            });
        for (int32_t c = tiled ? first : last; c < last; c += columns) {
            const int32_t start = c < last_start ? c : last_start;
            tiles_.add(r, start, c, last - c < columns ? last : c + columns,
                       index + (start - begin));
        }
        for (int32_t c = begin; c < end && c < first; ++c)
            add_listed(r, c, index + (c - begin));
        for (int32_t c = last > begin ? last : begin; c < end; ++c)
            add_listed(r, c, index + (c - begin));
    }

    // The window around (r, c), into out[index].
    void add_pixel(int32_t r, int32_t c, std::ptrdiff_t index)
    {
        if (single_window_tiles<Half> && r >= Half && r < nrows_ - Half && c >= Half &&
            c < ncols_ - Half)
            windows_.add(r, c, c, c + 1, index);
        else
            add_listed(r, c, index);
    }

private:
    void add_listed(int32_t r, int32_t c, std::ptrdiff_t index)
    {
        lists_.add_window(image_, nrows_, ncols_, r, c, out_ + index);
    }

    const double *image_;
    int32_t nrows_, ncols_;
    double *out_;
    RowTiles<Half> tiles_;
    RowTiles<Half, single_window_tiles<Half> ? 1 : row_tile<Half>> windows_;
    ListBatch<Half> lists_;
};

// Prefetches the frame lines of rows top .. bottom, columns first ..
// last, clipped to the frame.
void prefetch_lines(const double *image, int32_t nrows, int32_t ncols, int32_t top,
                    int32_t bottom, int32_t first, int32_t last)
{
    constexpr int32_t line = 64 / sizeof(double);
    top = top > 0 ? top : 0;
    bottom = bottom < nrows - 1 ? bottom : nrows - 1;
    first = first > 0 ? first : 0;
    last = last < ncols - 1 ? last : ncols - 1;
    for (int32_t y = top; y <= bottom; ++y) {
        const double *row = image + std::ptrdiff_t{y} * ncols;
        for (int32_t c = first; c < last; c += line)
            __builtin_prefetch(row + c);
        __builtin_prefetch(row + last);
    }
}

// row_out[c] = the window median around (r, c) for the columns c of the
// runs.
template <int Half>
void run_medians(const double *image, int32_t nrows, int32_t ncols, int32_t r,
                 const ColumnRun *runs, int32_t run_count, double *row_out)
{
    for (int32_t i = 0; i < run_count; ++i)
        prefetch_lines(image, nrows, ncols, r - Half, r + Half + 1, runs[i].begin - Half,
                       runs[i].end - 1 + Half);
    WindowBatch<Half> batch(image, nrows, ncols, row_out);
    for (int32_t i = 0; i < run_count; ++i)
        batch.add_run(r, runs[i].begin, runs[i].end, runs[i].begin);
}

// Pixels that follow each other along a row, at least this many, go
// through the tiles of their row.
constexpr int32_t shortest_tiled_run = 3;

// How many pixels ahead the windows of scattered pixels are prefetched.
constexpr int32_t prefetch_distance = 16;

template <int Half>
void pixel_medians(const double *image, int32_t nrows, int32_t ncols, const int32_t *rows,
                   const int32_t *cols, int32_t count, double *out)
{
    WindowBatch<Half> batch(image, nrows, ncols, out);
    for (int32_t i = 0; i < count;) {
        int32_t j = i + 1;
        while (j < count && rows[j] == rows[i] && cols[j] == cols[j - 1] + 1)
            ++j;
        for (int32_t k = i + prefetch_distance; k < j + prefetch_distance && k < count; ++k)
            prefetch_lines(image, nrows, ncols, rows[k] - Half, rows[k] + Half, cols[k] - Half,
                           cols[k] + Half);
        if (j - i >= shortest_tiled_run)
            batch.add_run(rows[i], cols[i], cols[j - 1] + 1, i);
        else
            for (int32_t k = i; k < j; ++k)
                batch.add_pixel(rows[k], cols[k], k);
        i = j;
    }
}

}  // namespace

void medians_of_values(double *lists, int32_t stride, const int32_t *counts, int32_t count,
                       double *out)
{
    ListBatch<1> small;
    ListBatch<2> large;
    for (int32_t i = 0; i < count; ++i) {
        double *values = lists + std::ptrdiff_t{i} * stride;
        if (counts[i] <= ListBatch<1>::inputs)
            small.add(values, counts[i], out + i);
        else
            large.add(values, counts[i], out + i);
    }
}

void window_medians_of_runs(const double *image, int32_t nrows, int32_t ncols, int half,
                            int32_t r, const ColumnRun *runs, int32_t run_count,
                            double *row_out)
{
    switch (half) {
    case 1: run_medians<1>(image, nrows, ncols, r, runs, run_count, row_out); break;
    case 2: run_medians<2>(image, nrows, ncols, r, runs, run_count, row_out); break;
    case 3: run_medians<3>(image, nrows, ncols, r, runs, run_count, row_out); break;
    default: break;  // no other half-width is supported
    }
}

void window_medians_of_pixels(const double *image, int32_t nrows, int32_t ncols, int half,
                              const int32_t *rows, const int32_t *cols, int32_t count,
                              double *out)
{
    switch (half) {
    case 1: pixel_medians<1>(image, nrows, ncols, rows, cols, count, out); break;
    case 2: pixel_medians<2>(image, nrows, ncols, rows, cols, count, out); break;
    case 3: pixel_medians<3>(image, nrows, ncols, rows, cols, count, out); break;
    default: break;  // no other half-width is supported
    }
}

}  // namespace quarn
