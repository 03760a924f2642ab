// Window medians of a whole 2048x2048 NaN-free frame: median_filter against
// window_median called pixel by pixel.  Prints the time per frame.
#include "median_filter.hpp"
#include "window_ops.hpp"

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

void BM_median_filter(benchmark::State &state)
{
    const int half = static_cast<int>(state.range(0));
    const std::vector<double> &image = frame();
    std::vector<double> out(image.size());
    for (auto _ : state) {
        quarn::median_filter(image.data(), frame_rows, frame_cols, half, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(image.size()));
}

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

}  // namespace

// Argument: the half-width (1: 3x3, 2: 5x5, 3: 7x7).
BENCHMARK(BM_median_filter)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_window_median_per_pixel)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->Iterations(1);
