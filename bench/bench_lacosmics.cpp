// The cosmic-ray kernel on synthetic frames of 512x512 and 2048x2048 pixels
// (sky near 200 ADU, Gaussian stars of FWHM 2.5 to 4 pixels with a few
// saturated ones, photon noise for gain 2 and read noise 5 electrons, and
// about 0.3% of the pixels hit by single-pixel, small-cluster and short-track
// cosmic rays), and convolve on a sparse mask.  Prints times; asserts
// nothing.  TESK_QUARN_THREADS sets the worker count of lacosmics__cy.
#include "quarn.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr double gain = 2.0;       // electrons per ADU
constexpr double readnoise = 5.0;  // electrons

// Uniform and normal deviates from mt19937_64 alone, so that the frame is
// the same with every standard library.
class Deviates {
public:
    explicit Deviates(uint64_t seed) : engine_(seed) {}
    double uniform() { return (static_cast<double>(engine_() >> 11) + 0.5) / 9007199254740992.0; }
    int below(int n) { return static_cast<int>(uniform() * n); }
    double normal()
    {
        const double u = uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

private:
    std::mt19937_64 engine_;
};

std::vector<double> synthetic_frame(int32_t size)
{
    Deviates random(20261220u + static_cast<uint64_t>(size));
    const size_t n = static_cast<size_t>(size) * size;
    std::vector<double> light(n, 200.0);

    // One star per 2800 pixels, a few of them far beyond full well.
    const int nstars = static_cast<int>(n / 2800);
    for (int s = 0; s < nstars; ++s) {
        const bool saturated = s < std::max(2, nstars / 300);
        const double peak = saturated ? 2e5 + 8e5 * random.uniform()
                                      : 30.0 * std::exp(6.5 * random.uniform());
        const double sigma = (2.5 + 1.5 * random.uniform()) / 2.3548;
        const double row = random.uniform() * size, col = random.uniform() * size;
        const int reach = static_cast<int>(std::ceil(sigma * std::sqrt(2.0 * std::log(peak / 0.01))));
        for (int r = std::max(0, int(row) - reach); r <= std::min(size - 1, int(row) + reach); ++r)
            for (int c = std::max(0, int(col) - reach); c <= std::min(size - 1, int(col) + reach); ++c) {
                const double d2 = (r - row) * (r - row) + (c - col) * (c - col);
                light[size_t(r) * size + c] += peak * std::exp(-d2 / (2 * sigma * sigma));
            }
    }

    std::vector<double> frame(n);
    for (size_t p = 0; p < n; ++p) {
        const double electrons = light[p] * gain;
        const double noisy =
            electrons + std::sqrt(electrons) * random.normal() + readnoise * random.normal();
        frame[p] = std::min(65535.0, noisy / gain);
    }

    // Cosmic rays until 0.3% of the pixels are hit: single pixels, small
    // clusters and short tracks.
    std::vector<char> hit(n, 0);
    size_t hit_pixels = 0;
    while (hit_pixels < n * 3 / 1000) {
        int r = random.below(size), c = random.below(size);
        const double energy = 300.0 + 8000.0 * random.uniform() * random.uniform();
        const int kind = random.below(4);
        const int length = kind <= 1 ? 1 : kind == 2 ? 2 + random.below(3) : 3 + random.below(6);
        const int dr = random.below(3) - 1, dc = random.below(2);
        for (int i = 0; i < length; ++i) {
            if (r >= 0 && r < size && c >= 0 && c < size) {
                const size_t p = size_t(r) * size + c;
                frame[p] += energy * (0.4 + 0.6 * random.uniform());
                hit_pixels += !hit[p];
                hit[p] = 1;
            }
            if (kind == 2) {
                (i % 2 ? r : c) += 1;  // a compact cluster
            } else {
                r += dr;
                c += dc == 0 && dr == 0 ? 1 : dc;
            }
        }
    }
    return frame;
}

const std::vector<double> &frame_of_size(int32_t size)
{
    static const std::vector<double> small = synthetic_frame(512);
    static const std::vector<double> large = synthetic_frame(2048);
    return size == 512 ? small : large;
}

void BM_lacosmics(benchmark::State &state)
{
    const int32_t size = static_cast<int32_t>(state.range(0));
    const std::vector<double> &original = frame_of_size(size);
    std::vector<double> data(original.size()), cleaned(original.size());
    std::vector<int32_t> mask(original.size()), saturated(original.size());
    int64_t replaced = 0;
    for (auto _ : state) {
        state.PauseTiming();
        data = original;
        state.ResumeTiming();
        lacosmics__cy(data.data(), cleaned.data(), mask.data(), saturated.data(), size, size,
                      gain, readnoise, 4.5, 0.5, 1.0, 60000.0, 0, 4);
        benchmark::ClobberMemory();
    }
    for (int32_t label : mask)
        replaced += label != 0;
    state.counters["replaced"] = static_cast<double>(replaced);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(original.size()));
}

// Growth of a mask with 0.3% of its pixels set.
void BM_convolve_sparse_mask(benchmark::State &state)
{
    const int32_t size = static_cast<int32_t>(state.range(0));
    std::vector<double> mask(static_cast<size_t>(size) * size, 0.0), out(mask.size());
    Deviates random(7);
    for (size_t i = 0; i < mask.size() * 3 / 1000; ++i)
        mask[static_cast<size_t>(random.uniform() * mask.size())] = 1.0;
    const double kernel[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (auto _ : state) {
        convolve(mask.data(), size, size, out.data(), kernel, 3);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(mask.size()));
}

}  // namespace

BENCHMARK(BM_lacosmics)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_convolve_sparse_mask)->Arg(2048)->Unit(benchmark::kMillisecond);
