// Window medians of a 2048x2048 NaN-free frame: median_filter over the
// whole frame (and over the same pixels as a frame of 32 columns) against
// window_median called pixel by pixel, and the medians
// of a sparse pixel set (the boxes around scattered replaced pixels that
// the later cosmic-ray iterations recompute) by rows of runs and by
// scattered pixels, and of isolated pixels (the fine-structure test of
// the cosmic-ray kernel).  Medians of lists of 12..24 values (the good pixels of
// the 5x5 windows of replaced pixels), 64 lists per call against one call
// per list.  Prints the time per frame, per pixel or per list.
#include "primitives/window_ops.hpp"
#include "median_engine/pixel_medians.hpp"
#include "median_filter_any_half.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int32_t frame_rows = 2048;
constexpr int32_t frame_cols = 2048;

const std::vector<double> &frame()
{
    static const std::vector<double> image = [] {
        std::mt19937_64 rng(42);
        std::normal_distribution<double> sky(1000.0, 30.0);
        std::vector<double> v(std::size_t(frame_rows) * frame_cols);
        for (double &x : v)
            x = sky(rng);
        return v;
    }();
    return image;
}

// A sky of 200 +- 10 and the pixels of random 5x5 and 7x7 boxes around
// about one pixel in 800, as runs of each row.
struct SparseSet {
    std::vector<double> image;
    std::vector<std::vector<quarn::ColumnRun>> runs;  // per row
    std::vector<int32_t> rows, cols;                  // the same pixels, row-major
};

const SparseSet &sparse_set()
{
    static const SparseSet set = [] {
        SparseSet s;
        std::mt19937_64 rng(7);
        std::normal_distribution<double> sky(200.0, 10.0);
        s.image.resize(std::size_t(frame_rows) * frame_cols);
        for (double &x : s.image)
            x = sky(rng);
        std::vector<unsigned char> chosen(s.image.size(), 0);
        for (std::size_t i = 0; i < s.image.size() / 800; ++i) {
            const int32_t r = int32_t(rng() % frame_rows), c = int32_t(rng() % frame_cols);
            const int32_t h = rng() % 2 == 0 ? 2 : 3;
            for (int32_t y = r - h; y <= r + h; ++y)
                for (int32_t x = c - h; x <= c + h; ++x)
                    if (y >= 0 && y < frame_rows && x >= 0 && x < frame_cols)
                        chosen[std::size_t(y) * frame_cols + x] = 1;
        }
        s.runs.resize(frame_rows);
        for (int32_t r = 0; r < frame_rows; ++r) {
            const unsigned char *row = chosen.data() + std::size_t(r) * frame_cols;
            for (int32_t c = 0; c < frame_cols;) {
                if (!row[c]) {
                    ++c;
                    continue;
                }
                const int32_t begin = c;
                while (c < frame_cols && row[c]) {
                    s.rows.push_back(r);
                    s.cols.push_back(c);
                    ++c;
                }
                s.runs[r].push_back(quarn::ColumnRun{begin, c});
            }
        }
        return s;
    }();
    return set;
}

// median_filter over the pixels of the frame taken as rows of ncols.
void time_median_filter(benchmark::State &state, int32_t ncols)
{
    const int half = static_cast<int>(state.range(0));
    const std::vector<double> &image = frame();
    const int32_t nrows = int32_t(image.size() / ncols);
    std::vector<double> out(image.size());
    for (auto _ : state) {
        quarn_test::median_filter(image.data(), nrows, ncols, half, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(image.size()));
}

void BM_median_filter(benchmark::State &state) { time_median_filter(state, frame_cols); }

// A frame of 32 columns, where the windows that the left and right edges
// clip are one pixel in eight.
void BM_median_filter_narrow(benchmark::State &state) { time_median_filter(state, 32); }

void BM_window_median_per_pixel(benchmark::State &state)
{
    const int half = static_cast<int>(state.range(0));
    const std::vector<double> &image = frame();
    std::vector<double> out(image.size());
    double window_buffer[quarn::window_buffer_size];
    for (auto _ : state) {
        for (int32_t r = 0; r < frame_rows; ++r)
            for (int32_t c = 0; c < frame_cols; ++c)
                out[std::size_t(r) * frame_cols + c] = quarn::window_median(
                    image.data(), frame_rows, frame_cols, r, c, half, window_buffer);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(image.size()));
}

// Time per pixel of the sparse set.
void report_per_pixel(benchmark::State &state, const SparseSet &set)
{
    state.counters["time_per_pixel"] =
        benchmark::Counter(double(state.iterations()) * double(set.rows.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_sparse_rows_of_runs(benchmark::State &state)
{
    const int half = static_cast<int>(state.range(0));
    const SparseSet &set = sparse_set();
    std::vector<double> row_out(frame_cols);
    for (auto _ : state) {
        for (int32_t r = 0; r < frame_rows; ++r) {
            quarn::window_medians_of_runs(set.image.data(), frame_rows, frame_cols, half, r,
                                          set.runs[r].data(), int32_t(set.runs[r].size()),
                                          row_out.data());
            benchmark::DoNotOptimize(row_out.data());
        }
        benchmark::ClobberMemory();
    }
    report_per_pixel(state, set);
}

void BM_sparse_scattered_pixels(benchmark::State &state)
{
    const int half = static_cast<int>(state.range(0));
    const SparseSet &set = sparse_set();
    std::vector<double> out(set.rows.size());
    for (auto _ : state) {
        quarn::window_medians_of_pixels(set.image.data(), frame_rows, frame_cols, half,
                                        set.rows.data(), set.cols.data(),
                                        int32_t(set.rows.size()), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report_per_pixel(state, set);
}

// About 27000 isolated pixels of the sky of the sparse set, row-major.
struct IsolatedPixels {
    std::vector<int32_t> rows, cols;
};

const IsolatedPixels &isolated_pixels()
{
    static const IsolatedPixels set = [] {
        IsolatedPixels s;
        std::mt19937_64 rng(5);
        std::vector<unsigned char> chosen(std::size_t(frame_rows) * frame_cols, 0);
        for (int i = 0; i < 27000; ++i)
            chosen[rng() % chosen.size()] = 1;
        for (std::size_t p = 0; p < chosen.size(); ++p) {
            if (chosen[p]) {
                s.rows.push_back(int32_t(p / frame_cols));
                s.cols.push_back(int32_t(p % frame_cols));
            }
        }
        return s;
    }();
    return set;
}

void BM_isolated_pixels(benchmark::State &state)
{
    const int half = static_cast<int>(state.range(0));
    const SparseSet &sky = sparse_set();
    const IsolatedPixels &set = isolated_pixels();
    std::vector<double> out(set.rows.size());
    for (auto _ : state) {
        quarn::window_medians_of_pixels(sky.image.data(), frame_rows, frame_cols, half,
                                        set.rows.data(), set.cols.data(),
                                        int32_t(set.rows.size()), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["time_per_pixel"] =
        benchmark::Counter(double(state.iterations()) * double(set.rows.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Lists of 12..24 values of a sky of 200 +- 10, in rows of list_stride.
constexpr int32_t list_count = 20000;
constexpr int32_t list_stride = 25;

struct ValueLists {
    std::vector<double> values;
    std::vector<int32_t> counts;
};

const ValueLists &value_lists()
{
    static const ValueLists lists = [] {
        ValueLists l;
        std::mt19937_64 rng(11);
        std::normal_distribution<double> sky(200.0, 10.0);
        l.values.resize(std::size_t(list_count) * list_stride);
        for (double &x : l.values)
            x = sky(rng);
        for (int32_t i = 0; i < list_count; ++i)
            l.counts.push_back(12 + int32_t(rng() % 13));
        return l;
    }();
    return lists;
}

void report_per_list(benchmark::State &state)
{
    state.counters["time_per_list"] =
        benchmark::Counter(double(state.iterations()) * list_count,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The lists are NaN-free, so neither form reorders them.
void BM_value_lists_one_call_each(benchmark::State &state)
{
    ValueLists lists = value_lists();
    std::vector<double> out(list_count);
    for (auto _ : state) {
        for (int32_t i = 0; i < list_count; ++i)
            quarn::medians_of_values(lists.values.data() + std::size_t(i) * list_stride,
                                     list_stride, &lists.counts[i], 1, &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report_per_list(state);
}

void BM_value_lists_batched(benchmark::State &state)
{
    constexpr int32_t batch = 64;
    ValueLists lists = value_lists();
    std::vector<double> out(list_count);
    for (auto _ : state) {
        for (int32_t i = 0; i < list_count; i += batch)
            quarn::medians_of_values(lists.values.data() + std::size_t(i) * list_stride,
                                     list_stride, lists.counts.data() + i,
                                     i + batch < list_count ? batch : list_count - i,
                                     out.data() + i);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report_per_list(state);
}

}  // namespace

// Argument: the half-width (1: 3x3, 2: 5x5, 3: 7x7).
BENCHMARK(BM_median_filter)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_median_filter_narrow)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_window_median_per_pixel)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_sparse_rows_of_runs)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sparse_scattered_pixels)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_isolated_pixels)->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_value_lists_one_call_each)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_value_lists_batched)->Unit(benchmark::kMicrosecond);
