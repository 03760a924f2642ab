// Times the sigma-clipping kernels against their plain form (the same
// clipping, sorting each row with GSL) on 1024 rows of 4096 noisy values
// with some NaN and outliers, and prints the speed-up of each kernel.
#include "kernels.hpp"
#include "sigma_clip.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t nrows = 1024;
constexpr int32_t ncols = 4096;

using Kernel = quarn::Status (*)(const double *, int32_t, int32_t, double *, int32_t,
                                 double);

// Sky level 1000 with unit noise; about 5% NaN and 1% bright outliers.
const std::vector<double> &frame()
{
    static const std::vector<double> pixels = [] {
        std::mt19937_64 rng(12345);
        std::normal_distribution<double> noise(1000.0, 1.0);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<double> p(static_cast<std::size_t>(nrows) * ncols);
        for (double &v : p) {
            const double x = u(rng);
            v = x < 0.05 ? std::numeric_limits<double>::quiet_NaN()
                         : noise(rng) + (x > 0.99 ? 5000.0 * u(rng) : 0.0);
        }
        return p;
    }();
    return pixels;
}

void run_kernel(benchmark::State &state, Kernel kernel)
{
    const std::vector<double> &pixels = frame();
    std::vector<double> returned(nrows);
    for (auto _ : state) {
        kernel(pixels.data(), nrows, ncols, returned.data(), 3, 3.0);
        benchmark::DoNotOptimize(returned.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(nrows) * ncols);
}

// The console output, followed by the ratio reference time / fast time of
// each kernel.
class SpeedUpReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    SpeedUpReporter()
        : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // With repetitions, the mean over them comes last and counts.
            const bool timing = run.run_type == Run::RT_Iteration || run.aggregate_name == "mean";
            if (timing && !run.error_occurred) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char *kernel : {"mean", "median"}) {
            const auto reference = times_.find(std::string(kernel) + "/reference");
            const auto fast = times_.find(std::string(kernel) + "/fast");
            if (reference != times_.end() && fast != times_.end()) {
                GetOutputStream() << "sigma_clip_" << kernel << ": speed-up " << std::fixed
                                  << std::setprecision(2)
                                  << reference->second / fast->second
                                  << "x (reference time / fast time)\n";
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

// Our own main, for the speed-up lines; it takes the place of the one in
// benchmark_main.
int main(int argc, char **argv)
{
    using namespace quarn::sigma_clip;
    const struct {
        const char *name;
        Kernel kernel;
    } cases[] = {
        {"mean/reference", clip_image<Mean, GslSort>},
        {"mean/fast", quarn::sigma_clip_mean},
        {"median/reference", clip_image<Median, GslSort>},
        {"median/fast", quarn::sigma_clip_median},
    };
    for (const auto &c : cases) {
        benchmark::RegisterBenchmark(c.name, run_kernel, c.kernel)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    SpeedUpReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
