// Tests of the per-call worker threads: the worker count taken from
// TESK_QUARN_THREADS, the split of the work into bands, fixed or taken by
// the next free worker, and the
// sigma-clipping kernels giving the same bits for every number of workers.
#include "kernels.hpp"
#include "primitives/worker_threads.hpp"
#include "quarn.h"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

int cores()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n < 1 ? 1 : (n > 256 ? 256 : int(n));
}

// A count of n workers, as many as the cores allow.
quarn::WorkerCount capped(int n)
{
    return n > cores() ? quarn::WorkerCount{cores(), quarn::WorkerCount::above_cores}
                       : quarn::WorkerCount{n, quarn::WorkerCount::valid};
}

TEST(WorkerCount, ParsesTheVariable)
{
    const quarn::WorkerCount one = {1, quarn::WorkerCount::valid};
    const quarn::WorkerCount all = {cores(), quarn::WorkerCount::valid};
    const quarn::WorkerCount not_a_count = {1, quarn::WorkerCount::not_a_count};
    const quarn::WorkerCount above = {cores(), quarn::WorkerCount::above_cores};
    const struct {
        const char *text;
        quarn::WorkerCount expected;
    } cases[] = {
        {nullptr, one},
        {"", one},
        {"   ", one},
        {"1", one},
        {"2", capped(2)},
        {"8", capped(8)},
        {" 4\t\n", capped(4)},
        {"007", capped(7)},
        {"0", all},
        {" 0 ", all},
        {"000", all},
        {"256", above},
        {"257", above},
        {"999999", above},
        {"99999999999999999999999", above},
        {"-1", not_a_count},
        {"-0", not_a_count},
        {"-8", not_a_count},
        {"+2", not_a_count},
        {"two", not_a_count},
        {"abc", not_a_count},
        {"3x", not_a_count},
        {"4x", not_a_count},
        {"2 3", not_a_count},
        {"0x10", not_a_count},
        {"1e3", not_a_count},
        {"4.0", not_a_count},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? std::string("\"") + c.text + "\"" : std::string("unset"));
        const quarn::WorkerCount got = quarn::parse_worker_count(c.text);
        EXPECT_EQ(got.workers, c.expected.workers);
        EXPECT_EQ(got.value, c.expected.value);
    }
}

TEST(WorkerCount, ReadsTheEnvironment)
{
    {
        quarn_test::ScopedEnvironment unset("TESK_QUARN_THREADS", nullptr);
        EXPECT_EQ(quarn::requested_worker_count(), 1);
    }
    {
        quarn_test::ScopedEnvironment three("TESK_QUARN_THREADS", "3");
        EXPECT_EQ(quarn::requested_worker_count(), capped(3).workers);
    }
    {
        quarn_test::ScopedEnvironment all("TESK_QUARN_THREADS", "0");
        EXPECT_EQ(quarn::requested_worker_count(), cores());
    }
}

// What requested_worker_count writes to standard error for a value.
std::string warning_for(const char *value)
{
    quarn_test::ScopedEnvironment set("TESK_QUARN_THREADS", value);
    testing::internal::CaptureStderr();
    quarn::requested_worker_count();
    return testing::internal::GetCapturedStderr();
}

TEST(WorkerCount, NamesAValueItCannotTake)
{
    EXPECT_EQ(warning_for("4x"),
              "tesk_quarn: TESK_QUARN_THREADS='4x' is not a number of threads; using 1\n");
    EXPECT_EQ(warning_for("999999"), "tesk_quarn: TESK_QUARN_THREADS='999999' is more than the " +
                                         std::to_string(cores()) + " cores; using " +
                                         std::to_string(cores()) + "\n");
    EXPECT_EQ(warning_for("0"), "");
    EXPECT_EQ(warning_for("1"), "");
}

// One call of a band function.
struct Call {
    int worker;
    int64_t begin, end;
    std::thread::id thread;
};

// Runs dispatch(record), record being the band function, checks that it
// visited every item of [0, count) exactly once and returns its calls.
template <class Dispatch>
std::vector<Call> recorded_calls(int64_t count, Dispatch &&dispatch)
{
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
    std::mutex calls_mutex;
    std::vector<Call> calls;
    dispatch([&](int worker, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            hits[static_cast<std::size_t>(i)].fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(calls_mutex);
        calls.push_back({worker, begin, end, std::this_thread::get_id()});
    });
    for (int64_t i = 0; i < count; ++i)
        if (hits[static_cast<std::size_t>(i)].load() != 1) {
            ADD_FAILURE() << "item " << i << " visited " << hits[static_cast<std::size_t>(i)].load()
                          << " times";
            break;
        }
    return calls;
}

// Runs one for_each_band and checks that every item was visited exactly
// once, that there is one band per worker up to the item count, each
// contiguous, on the worker it is meant for, and worker 0 on the calling
// thread.
void check_bands(quarn::WorkerThreads &pool, int64_t count)
{
    SCOPED_TRACE("count " + std::to_string(count) + ", workers " +
                 std::to_string(pool.size()));
    const std::vector<Call> calls = recorded_calls(
        count, [&](auto &&record) { pool.for_each_band(count, record); });
    const int64_t bands = count < pool.size() ? count : pool.size();
    ASSERT_EQ(int64_t(calls.size()), bands);
    std::vector<bool> seen(calls.size(), false);
    for (const Call &call : calls) {
        ASSERT_GE(call.worker, 0);
        ASSERT_LT(call.worker, bands);
        EXPECT_FALSE(seen[call.worker]) << "worker " << call.worker << " twice";
        seen[call.worker] = true;
        const quarn::Band band = quarn::band_of(count, int(bands), call.worker);
        EXPECT_EQ(call.begin, band.begin) << "worker " << call.worker;
        EXPECT_EQ(call.end, band.end) << "worker " << call.worker;
        EXPECT_LT(call.begin, call.end) << "worker " << call.worker;
        EXPECT_EQ(call.thread == std::this_thread::get_id(), call.worker == 0)
            << "worker " << call.worker;
    }
}

TEST(WorkerThreads, BandsCoverEveryItemOnce)
{
    for (int workers : {1, 2, 3, 8, 16}) {
        quarn::WorkerThreads pool(workers);
        ASSERT_EQ(pool.size(), workers);
        for (int64_t count : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 100, 1000003}) {
            check_bands(pool, count);
        }
    }
    quarn::WorkerThreads none(0);
    EXPECT_EQ(none.size(), 1);
    check_bands(none, 5);
}

// band_of: contiguous bands from 0 to count, sizes differing by at most 1
// with the longer ones first.
TEST(WorkerThreads, BandSizes)
{
    for (int bands : {1, 2, 3, 7, 256}) {
        for (int64_t count : {int64_t(0), int64_t(1), int64_t(255), int64_t(256),
                              int64_t(1000), int64_t(1) << 40}) {
            SCOPED_TRACE("count " + std::to_string(count) + ", bands " +
                         std::to_string(bands));
            int64_t next = 0;
            int64_t previous_size = std::numeric_limits<int64_t>::max();
            for (int b = 0; b < bands; ++b) {
                const quarn::Band band = quarn::band_of(count, bands, b);
                ASSERT_EQ(band.begin, next) << "band " << b;
                const int64_t size = band.end - band.begin;
                ASSERT_LE(size, previous_size) << "band " << b;
                ASSERT_GE(size, count / bands) << "band " << b;
                ASSERT_LE(size, count / bands + 1) << "band " << b;
                previous_size = size;
                next = band.end;
            }
            EXPECT_EQ(next, count);
        }
    }
}

// Runs one for_each_chunk and checks that every item was visited exactly
// once, in the bands of band_of, each on a worker of the pool, a worker
// index always on the same thread and worker 0 on the calling thread.
void check_chunks(quarn::WorkerThreads &pool, int64_t count, int chunks)
{
    SCOPED_TRACE("count " + std::to_string(count) + ", chunks " + std::to_string(chunks) +
                 ", workers " + std::to_string(pool.size()));
    const std::vector<Call> calls = recorded_calls(
        count, [&](auto &&record) { pool.for_each_chunk(count, chunks, record); });
    const int64_t bands = count < chunks ? count : chunks;
    ASSERT_EQ(int64_t(calls.size()), bands);
    std::vector<std::thread::id> thread_of(static_cast<std::size_t>(pool.size()));
    for (const Call &call : calls) {
        ASSERT_GE(call.worker, 0);
        ASSERT_LT(call.worker, pool.size());
        bool in_a_band = false;
        for (int b = 0; b < bands && !in_a_band; ++b) {
            const quarn::Band band = quarn::band_of(count, int(bands), b);
            in_a_band = band.begin == call.begin && band.end == call.end;
        }
        EXPECT_TRUE(in_a_band) << call.begin << ".." << call.end;
        std::thread::id &thread = thread_of[static_cast<std::size_t>(call.worker)];
        if (thread == std::thread::id())
            thread = call.thread;
        EXPECT_EQ(thread, call.thread) << "worker " << call.worker << " on two threads";
        EXPECT_EQ(call.thread == std::this_thread::get_id(), call.worker == 0)
            << "worker " << call.worker;
    }
}

TEST(WorkerThreads, ChunksCoverEveryItemOnce)
{
    for (int workers : {1, 2, 3, 8}) {
        quarn::WorkerThreads pool(workers);
        ASSERT_EQ(pool.size(), workers);
        for (int64_t count : {0, 1, 2, 7, 100, 1000003})
            for (int chunks : {1, 2, 3, 16, 1000})
                check_chunks(pool, count, chunks);
    }
}

// While the calling thread is held up in its first band, the other
// workers take all the others: with bands fixed to workers this waits for
// ever (the test gives up after ten seconds).
TEST(WorkerThreads, ChunksGoToTheNextFreeWorker)
{
    quarn::WorkerThreads pool(3);
    ASSERT_EQ(pool.size(), 3);
    constexpr int chunks = 12;
    std::atomic<int> done{0};
    std::atomic<int> on_caller{0};
    std::atomic<bool> waited_out{false};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto wait_for = [&](auto &&holds) {
        while (!holds() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        if (!holds())
            waited_out = true;
    };
    pool.for_each_chunk(chunks, chunks, [&](int worker, int64_t, int64_t) {
        if (worker != 0) {
            // The calling thread takes its first band before any is done.
            wait_for([&] { return on_caller.load() > 0; });
        } else if (on_caller.fetch_add(1) == 0) {
            wait_for([&] { return done.load() == chunks - 1; });
        }
        done.fetch_add(1);
    });
    EXPECT_FALSE(waited_out);
    EXPECT_EQ(on_caller.load(), 1);
    EXPECT_EQ(done.load(), chunks);
}

// Many dispatches on one pool, the count changing every time so that some
// workers have no band: no generation may be lost or run twice.
TEST(WorkerThreads, ManyDispatches)
{
    quarn::WorkerThreads pool(6);
    ASSERT_EQ(pool.size(), 6);
    std::vector<int64_t> sums(6, 0);
    int64_t expected = 0;
    for (int round = 0; round < 1000; ++round) {
        const int64_t count = round % 11;
        expected += count * (count - 1) / 2;
        pool.for_each_band(count, [&](int worker, int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                sums[worker] += i;
            }
        });
    }
    int64_t total = 0;
    for (int64_t s : sums) {
        total += s;
    }
    EXPECT_EQ(total, expected);
}

// Random rows of mixed lengths of valid values: NaN at a rate chosen per
// row, noise, outliers and ties.
std::vector<double> random_image(int32_t nrows, int32_t ncols, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double nan_rates[] = {0.0, 0.05, 0.5, 0.99, 1.0};
    std::vector<double> pixels(static_cast<std::size_t>(nrows) * ncols);
    for (int32_t r = 0; r < nrows; ++r) {
        const double nan_rate = nan_rates[rng() % 5];
        const bool ties = rng() % 4 == 0;
        for (int32_t c = 0; c < ncols; ++c) {
            double v = ties ? double(rng() % 5) : 100.0 + noise(rng);
            if (u(rng) < 0.02) {
                v += 1e4 * u(rng);
            }
            pixels[static_cast<std::size_t>(r) * ncols + c] = u(rng) < nan_rate ? nan : v;
        }
    }
    return pixels;
}

uint64_t bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

using StatusKernel = quarn::Status (*)(const double *, int32_t, int32_t, double *,
                                       int32_t, double);

const struct {
    const char *name;
    StatusKernel kernel;
} kernels[] = {
    {"mean", quarn::sigma_clip_mean},
    {"median", quarn::sigma_clip_median},
};

std::vector<double> clip_with(const char *threads, StatusKernel kernel,
                              const std::vector<double> &pixels, int32_t nrows,
                              int32_t ncols, double nsigma)
{
    quarn_test::ScopedEnvironment variable("TESK_QUARN_THREADS", threads);
    std::vector<double> returned(static_cast<std::size_t>(nrows), -1.0);
    EXPECT_EQ(kernel(pixels.data(), nrows, ncols, returned.data(), 3, nsigma),
              quarn::Status::ok);
    return returned;
}

TEST(SigmaClipThreads, SameBitsForEveryWorkerCount)
{
    const uint64_t seed = 424242;
    const struct {
        int32_t nrows, ncols;
    } shapes[] = {{96, 1500}, {5, 30000}, {2000, 70}, {1, 20000}, {0, 100}, {50, 0}};
    int image = 0;
    for (const auto &shape : shapes) {
        const std::vector<double> pixels =
            random_image(shape.nrows, shape.ncols, seed + image);
        for (const auto &k : kernels) {
            for (double nsigma : {3.0, 1.0, 0.3}) {
                SCOPED_TRACE(std::string(k.name) + ", seed " + std::to_string(seed + image) +
                             ", " + std::to_string(shape.nrows) + " x " +
                             std::to_string(shape.ncols) + ", nsigma " +
                             std::to_string(nsigma));
                const std::vector<double> one =
                    clip_with(nullptr, k.kernel, pixels, shape.nrows, shape.ncols, nsigma);
                for (const char *threads : {"1", "2", "3", "8"}) {
                    const std::vector<double> many = clip_with(
                        threads, k.kernel, pixels, shape.nrows, shape.ncols, nsigma);
                    for (int32_t r = 0; r < shape.nrows; ++r) {
                        ASSERT_EQ(bits(many[r]), bits(one[r]))
                            << threads << " workers, row " << r;
                    }
                }
            }
        }
        ++image;
    }
}

// A returned array inside the image: each row's result is seen by the rows
// after it that hold the slot, as when the rows run in order.
TEST(SigmaClipThreads, ReturnedInsideTheImage)
{
    const uint64_t seed = 99;
    const int32_t nrows = 96, ncols = 1500;
    const std::vector<double> image = random_image(nrows, ncols, seed);
    // The result slots start in the middle of row 10 and end in row 10.
    const std::size_t offset = 10 * ncols + 700;
    for (const auto &k : kernels) {
        SCOPED_TRACE(std::string(k.name) + ", seed " + std::to_string(seed));
        std::vector<double> in_order = image;
        {
            quarn_test::ScopedEnvironment variable("TESK_QUARN_THREADS", "1");
            ASSERT_EQ(k.kernel(in_order.data(), nrows, ncols, in_order.data() + offset, 3, 3.0),
                      quarn::Status::ok);
        }
        for (const char *threads : {"2", "8"}) {
            std::vector<double> shared = image;
            quarn_test::ScopedEnvironment variable("TESK_QUARN_THREADS", threads);
            ASSERT_EQ(k.kernel(shared.data(), nrows, ncols, shared.data() + offset, 3, 3.0),
                      quarn::Status::ok);
            for (std::size_t i = 0; i < image.size(); ++i) {
                ASSERT_EQ(bits(shared[i]), bits(in_order[i])) << threads << " workers, element " << i;
            }
        }
    }
}

// Address space in use now, from /proc/self/status (0 when unknown).
rlim_t address_space_in_use()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            rlim_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// With no room for thread stacks the pool runs everything on the calling
// thread, and the kernels still give their results.  Returns what went
// wrong, empty when nothing did.
std::string run_without_room_for_threads()
{
    const int32_t nrows = 96, ncols = 1500;
    const std::vector<double> pixels = random_image(nrows, ncols, 5);
    const std::vector<double> expected =
        clip_with("1", quarn::sigma_clip_median, pixels, nrows, ncols, 3.0);
    std::vector<double> returned(nrows, -1.0);
    std::vector<int64_t> visited(10, 0);
    int pool_size = 0;
    quarn::Status status;
    {
        quarn_test::ScopedEnvironment variable("TESK_QUARN_THREADS", "8");
        const rlim_t in_use = address_space_in_use();
        rlimit saved{};
        if (in_use == 0 || getrlimit(RLIMIT_AS, &saved) != 0) {
            return "address space unknown";
        }
        rlimit lowered = saved;
        // Room for small allocations, not for a worker's stack.
        lowered.rlim_cur = in_use + quarn::worker_stack_bytes / 2;
        if (setrlimit(RLIMIT_AS, &lowered) != 0) {
            return "cannot lower the address-space limit";
        }
        {
            quarn::WorkerThreads pool(4);
            pool_size = pool.size();
            pool.for_each_band(10, [&](int, int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) {
                    ++visited[i];
                }
            });
        }
        status = quarn::sigma_clip_median(pixels.data(), nrows, ncols, returned.data(), 3, 3.0);
        setrlimit(RLIMIT_AS, &saved);
    }
    if (pool_size != 1) {
        return "pool of " + std::to_string(pool_size) + " workers";
    }
    if (visited != std::vector<int64_t>(10, 1)) {
        return "items not visited once";
    }
    if (status != quarn::Status::ok) {
        return "kernel failed";
    }
    for (int32_t r = 0; r < nrows; ++r) {
        if (bits(returned[r]) != bits(expected[r])) {
            return "row " + std::to_string(r) + " differs";
        }
    }
    return "";
}

// In a fresh process: one that has run threads before keeps their stacks
// for reuse, and new threads then need no address space.
TEST(SigmaClipThreads, ThreadsThatCannotStart)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string fault = run_without_room_for_threads();
            std::fprintf(stderr, "%s\n", fault.empty() ? "ok" : fault.c_str());
            std::exit(fault.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^ok\n$");
}

}  // namespace
