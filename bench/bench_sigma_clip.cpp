// Times the sigma-clipping kernels against their plain form (the same
// clipping, sorting each row with GSL) on 1024 rows of 4096 noisy values
// with some NaN and outliers, and prints the speed-up of each kernel; then
// the kernels with their rows shared among 2 worker threads and among one
// worker per core (TESK_QUARN_THREADS 2 and 0), and the speed-up of those
// over the kernel on the calling thread alone.
#include "kernels.hpp"
#include "primitives/sigma_clip.hpp"
#include "primitives/worker_threads.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

void run_kernel(benchmark::State &state, Kernel kernel, const char *threads)
{
    const std::vector<double> &pixels = frame();
    std::vector<double> returned(nrows);
    quarn_test::ScopedEnvironment variable("TESK_QUARN_THREADS", threads);
    state.counters["workers"] = quarn::requested_worker_count();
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
            print_speed_up(kernel, "reference", "fast");
            print_speed_up(kernel, "fast", "fast_2_threads");
            print_speed_up(kernel, "fast", "fast_all_cores");
        }
    }

private:
    // The line "sigma_clip_<kernel>: speed-up <slow time / fast time>x ...".
    void print_speed_up(const std::string &kernel, const std::string &slow,
                        const std::string &fast)
    {
        const auto slow_time = times_.find(kernel + "/" + slow);
        const auto fast_time = times_.find(kernel + "/" + fast);
        if (slow_time != times_.end() && fast_time != times_.end()) {
            GetOutputStream() << "sigma_clip_" << kernel << ": speed-up " << std::fixed
                              << std::setprecision(2) << slow_time->second / fast_time->second
                              << "x (" << slow << " time / " << fast << " time)\n";
        }
    }

    std::map<std::string, double> times_;
};

}  // namespace

// Our own main, for the speed-up lines; it takes the place of the one in
// benchmark_main.
int main(int argc, char **argv)
{
    using namespace quarn::sigma_clip;
    // threads: the value of TESK_QUARN_THREADS, null for unset (the
    // calling thread alone).
    const struct {
        const char *name;
        Kernel kernel;
        const char *threads;
    } cases[] = {
        {"mean/reference", clip_image<Mean, GslSort>, nullptr},
        {"mean/fast", quarn::sigma_clip_mean, nullptr},
        {"mean/fast_2_threads", quarn::sigma_clip_mean, "2"},
        {"mean/fast_all_cores", quarn::sigma_clip_mean, "0"},
        {"median/reference", clip_image<Median, GslSort>, nullptr},
        {"median/fast", quarn::sigma_clip_median, nullptr},
        {"median/fast_2_threads", quarn::sigma_clip_median, "2"},
        {"median/fast_all_cores", quarn::sigma_clip_median, "0"},
    };
    for (const auto &c : cases) {
        benchmark::RegisterBenchmark(c.name, run_kernel, c.kernel, c.threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    SpeedUpReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
