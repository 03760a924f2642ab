// window_batch.hpp - the front end of the window medians: requested
// windows sorted into the lanes of the networks of median_networks.hpp.
//
// Every result is the double that window_median (window_ops.hpp) returns
// for the window of half-width Half around the pixel, clipped to the frame,
// except that a zero may carry the other sign.  Windows holding NaN are
// reduced by window_median or find_median itself.  NaN-free windows go
// through the networks: those that the frame does not clip as tiles along
// rows, whose input block is the transposed piece of the frame under the
// tile (the tiles of `lanes` lanes may lie anywhere in the frame, so that
// short runs fill the lanes together); those that the frame clips alike in
// groups of `lanes` along a row or down a column; the other clipped windows
// and lists of values one per lane, padded with -infinity and +infinity so
// that the middle value, or the two middle values of an even count, fall on
// the middle rank of the network and the rank below.  Nothing is allocated.
#ifndef QUARN_WINDOW_BATCH_HPP
#define QUARN_WINDOW_BATCH_HPP

#include "primitives/window_ops.hpp"
#include "median_engine/median_networks.hpp"

#include "quarn.h"

#include <cstddef>
#include <cstdint>

namespace quarn {
namespace median_networks {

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
                *out_[l] = median_of_middles(count, middle[l], below[l]);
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

// One piece of a set of requested pixels, and where its medians go in
// the batch's out array: the windows around a run of pixels along a row or
// down a column, around one pixel, or one list of given values (which needs
// no frame).  The i-th pixel of a run goes to out[index + i * step].
struct PixelRequest {
    enum class Kind { row_run, column_run, pixel, values };
    Kind kind;
    int32_t row, col;  // the first pixel
    int32_t length;    // pixels of the run, 1 for a pixel; values: the count
    std::ptrdiff_t index, step;
    double *values;  // values: the list, kept until the batch is flushed

    // Columns begin .. end - 1 of row r.
    static PixelRequest along_row(int32_t r, int32_t begin, int32_t end, std::ptrdiff_t index)
    {
        return {Kind::row_run, r, begin, end - begin, index, 1, nullptr};
    }
    // Rows begin .. end - 1 of column c, at least `lanes` of them, none of
    // whose windows the frame clips at the top or bottom, so that the
    // windows of a group of `lanes` down the column are clipped alike.
    static PixelRequest down_column(int32_t c, int32_t begin, int32_t end,
                                    std::ptrdiff_t index, std::ptrdiff_t step)
    {
        return {Kind::column_run, begin, c, end - begin, index, step, nullptr};
    }
    static PixelRequest pixel(int32_t r, int32_t c, std::ptrdiff_t index)
    {
        return {Kind::pixel, r, c, 1, index, 1, nullptr};
    }
    // The median of values[0 .. count - 1], 1 <= count <= (2 Half + 1)^2
    // of the batch; the values may be reordered, and the doubles up to
    // values[(2 Half + 1)^2 - 1] must be readable (values[8] when count <=
    // 9), whatever they hold.
    static PixelRequest list(double *values, int32_t count, std::ptrdiff_t index)
    {
        return {Kind::values, 0, 0, count, index, 1, values};
    }
};

// The window medians of a set of requested pixels of a frame, out[index]
// for each pixel of each PixelRequest, and the medians of lists of given
// values: the one front end of the networks.  Each window goes to the lanes
// that suit it: windows that the frame does not clip to the tiles along
// rows (of row_tile windows, or of one for single pixels); in rows that the
// frame clips, the windows of a run that it clips alike to the clipped
// groups, as all windows of a column run; every other window, and the lists
// of values, to the lists, padded (lists of at most 9 values through the
// network of 3x3 windows).  Windows holding NaN end in window_median or
// find_median.  Results are stored when the lanes fill, the rest when the
// batch is flushed or destroyed.
template <int Half>
class WindowBatch {
public:
    WindowBatch(const double *image, int32_t nrows, int32_t ncols, double *out)
        : image_(image), nrows_(nrows), ncols_(ncols), out_(out),
          tiles_(image, nrows, ncols, out), windows_(image, nrows, ncols, out)
    {
    }

    void add(const PixelRequest &request)
    {
        switch (request.kind) {
        case PixelRequest::Kind::row_run:
            add_run(request.row, request.col, request.col + request.length, request.index);
            break;
        case PixelRequest::Kind::column_run:
            add_column_run(request.col, request.row, request.row + request.length,
                           request.index, request.step);
            break;
        case PixelRequest::Kind::pixel: add_pixel(request.row, request.col, request.index); break;
        case PixelRequest::Kind::values:
            if (request.length <= ListBatch<1>::inputs)
                short_lists_.add(request.values, request.length, out_ + request.index);
            else
                lists_.add(request.values, request.length, out_ + request.index);
            break;
        }
    }

private:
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

    void add_column_run(int32_t c, int32_t begin, int32_t end, std::ptrdiff_t index,
                        std::ptrdiff_t step)
    {
        for_each_group(begin, end, lanes, [&](int32_t r) {
            ClippedGroupNetwork<Half>::run(image_, nrows_, ncols_, r, c, GroupAlong::column,
                                           out_ + (index + (r - begin) * step), step);
        });
    }

    void add_pixel(int32_t r, int32_t c, std::ptrdiff_t index)
    {
        if (single_window_tiles<Half> && r >= Half && r < nrows_ - Half && c >= Half &&
            c < ncols_ - Half)
            windows_.add(r, c, c, c + 1, index);
        else
            add_listed(r, c, index);
    }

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
    ListBatch<1> short_lists_;
};

}  // namespace median_networks
}  // namespace quarn

#endif
