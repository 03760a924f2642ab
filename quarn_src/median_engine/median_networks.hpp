// median_networks.hpp - the selection networks of the window medians, each
// applied to `lanes` tiles or windows at once.
//
// These are the back end of the window medians: the window batch of
// window_batch.hpp and the interior tiles of median_filter.hpp.  Each
// network of each half-width is compiled once per processor variant of
// cpu_clones.hpp (On<variant>), in a translation unit of its own:
// median_network_kernels.hpp holds the definitions, the build lists the
// instantiations.  So a parallel build spreads them, and a network that
// only the tests use is built with the tests only.  run() calls the
// variant of the running processor, chosen at its first call.
//
// Every result is the window median of window_median (window_ops.hpp) up
// to the sign of a zero; where a network saw NaN the caller, or the
// network's own fallback, takes window_median or find_median instead.
//
// Which route serves which window (Half: 1, 2, 3 for 3x3, 5x5, 7x7; a
// window is clipped when the frame cuts it; the top and bottom rows are
// those whose windows the frame clips there, Half of each):
//
//   route                      windows                            chosen in
//   InteriorTileRows<Half>     the unclipped pixels of whole      median_filter_rows
//     (the kernels build Half  rows, in tiles of tile_rows<Half>  (median_filter.hpp)
//     2, the tests 1 and 3)    rows and `lanes` columns
//   RowTileNetwork<Half, 8>    the unclipped columns of a run in  WindowBatch::add_run
//                              a row not at the top or bottom of  (window_batch.hpp)
//                              a frame of 2 Half + 8 columns or
//                              more, 8 columns a tile
//   RowTileNetwork<Half, 1>    a single unclipped pixel (Half 2   WindowBatch::add_pixel
//                              and 3)
//   ClippedGroupNetwork<Half>  the columns of a run that no edge  WindowBatch::add_run
//     along a row              column clips, at least `lanes`
//                              of them, in a top or bottom row
//                              or a frame too narrow for a tile
//   ClippedGroupNetwork<Half>  the Half edge columns of each      median_filter_rows
//     down a column            side, down at least `lanes` rows
//                              that are not top or bottom rows
//   PaddedListNetwork<Half>    every other window: corners, the   WindowBatch::add_listed
//                              edge columns of runs, fewer than
//                              `lanes` columns of a top or
//                              bottom row, single clipped pixels,
//                              single 3x3 pixels
//   PaddedListNetwork<1>, <2>  lists of given values, of at most  WindowBatch::add
//                              9 values and of more               (medians_of_values)
//   window_median,             any window or list that holds NaN  the network's caller
//     find_median
//
// Every clipped window through the padded lists instead, without the
// clipped groups, was measured: 4 % slower on 512 x 512 frames, and the
// whole-row filter 1.1 to 2.3 times slower on frames of 32 columns
// (docs/performance.md, "The clipped groups").
#ifndef QUARN_MEDIAN_NETWORKS_HPP
#define QUARN_MEDIAN_NETWORKS_HPP

#include "primitives/cpu_clones.hpp"

#include <cstddef>
#include <cstdint>

namespace quarn {
namespace median_networks {

// Windows (tiles, lists) side by side in one application of a network:
// the lanes of selection_network.hpp.
constexpr int lanes = 4;

// Output rows per interior tile for each half-width, chosen for speed.
template <int Half> inline constexpr int tile_rows = 8;
template <> inline constexpr int tile_rows<2> = 16;

// Output columns per tile along a row, chosen for speed.
template <int Half> inline constexpr int row_tile = 8;

// How many of the inputs - count padding values of a list of count values
// are -infinity, the others being +infinity: as many as +infinity for odd
// counts, one fewer for even ones, so that the middle of the padded list is
// the middle value (odd count) or the upper of the two middle values (even
// count), and the rank below it the lower one.  This holds with infinities
// among the values too: sorted, the padded list is the padding -infinity,
// the values, the padding +infinity.
constexpr int32_t padding_below(int32_t inputs, int32_t count)
{
    return count % 2 == 0 ? (inputs - count - 1) / 2 : (inputs - count) / 2;
}

// The median of a list of count values from the middle pair of its padded
// list (the middle rank and the rank below): the middle one for an odd
// count, the mean of the two for an even one, as the median of sorted data
// takes it.
inline double median_of_middles(int32_t count, double middle, double below)
{
    return count % 2 == 0 ? (below + middle) / 2.0 : middle;
}

// Calls visit(i) for i = first, first + group, ... covering first..last-1
// with groups of `group`, the last group moved back to end at last (it
// overlaps the one before).  Needs last - first >= group.
template <typename Visit>
void for_each_group(int32_t first, int32_t last, int32_t group, Visit &&visit)
{
    for (int32_t i = first;; i += group) {
        if (i > last - group)
            i = last - group;
        visit(i);
        if (i == last - group)
            break;
    }
}

// A network built once per processor variant: Function is its signature,
// On<variant>::function() returns the variant (defined by the unit that
// builds it), and run() calls the variant of the running processor, chosen
// at its first call.
template <typename Network, typename Function>
struct BuiltPerVariant {
    template <CpuVariant Variant>
    struct On {
        static Function function();
    };
    template <typename... Args>
    static void run(Args... args)
    {
        static const Function function = function_for_cpu<On>();
        function(args...);
    }
};

// Tiles of tile_rows<Half> vertically adjacent output pixels whose windows
// the frame does not clip, `lanes` horizontally adjacent tiles at once:
// out(first_row + g, c) for g = kept_first .. kept_end - 1 and the columns
// c = first_col .. last_col - 1 (at least `lanes` of them), the tiles
// covering rows first_row .. first_row + tile_rows<Half> - 1, all of them
// interior.  Windows holding NaN go to window_median.
template <int Half>
struct InteriorTileRows
    : BuiltPerVariant<InteriorTileRows<Half>,
                      void (*)(const double *image, int32_t nrows, int32_t ncols, double *out,
                               int32_t first_row, int kept_first, int kept_end,
                               int32_t first_col, int32_t last_col)> {};

// Which way the pixels of a clipped group follow each other.
enum class GroupAlong { row, column };

// `lanes` pixels along a row or down a column whose windows the frame
// clips alike (at the same rows and columns of the window, all of the
// pixels inside the frame), the missing pixels padded as padding_below
// says: group_out[l * out_step] = the window median around pixel (r, c + l)
// (along a row) or (r + l, c) (down a column), for l < lanes.
template <int Half>
struct ClippedGroupNetwork
    : BuiltPerVariant<ClippedGroupNetwork<Half>,
                      void (*)(const double *image, int32_t nrows, int32_t ncols, int32_t r,
                               int32_t c, GroupAlong along, double *group_out,
                               std::ptrdiff_t out_step)> {};

// `lanes` lists of at most (2 Half + 1)^2 values, each read where it lies:
// list l is values[l][0 .. count[l] - 1], padded with -infinity up to input
// limit[l] - 1 and +infinity beyond (the reads reach input (2 Half + 1)^2 -
// 1 of every list, whatever its count).  middle[l], below[l] = the middle
// rank and the rank below it of the padded list l; had_nan[l]: list l held
// NaN, and both are meaningless.
template <int Half>
struct PaddedListNetwork
    : BuiltPerVariant<PaddedListNetwork<Half>,
                      void (*)(const double *const *values, const double *count,
                               const double *limit, double *middle, double *below,
                               bool *had_nan)> {};

// `lanes` tiles of Columns horizontally adjacent windows, anywhere in the
// frame but not clipped by it: medians[i][l] = the window median around
// (row[l], start[l] + i), for i < Columns; had_nan[l]: some window of lane
// l held NaN, and its medians are meaningless.
template <int Half, int Columns>
struct RowTileNetwork
    : BuiltPerVariant<RowTileNetwork<Half, Columns>,
                      void (*)(const double *image, int32_t ncols, const int32_t *row,
                               const int32_t *start, double (*medians)[lanes],
                               bool *had_nan)> {};

}  // namespace median_networks
}  // namespace quarn

#endif
