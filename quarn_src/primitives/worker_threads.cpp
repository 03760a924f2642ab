// worker_threads.cpp - the worker count from the environment and the
// per-call pool of worker threads (worker_threads.hpp).
#include "primitives/worker_threads.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace quarn {

namespace {

// White space around a count, as isspace in the "C" locale has it.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Tells the core that this is a busy-wait loop.
inline void cpu_relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#else
    std::this_thread::yield();
#endif
}

int cores() noexcept
{
    const unsigned n = std::thread::hardware_concurrency();
    if (n < 1) {
        return 1;
    }
    return n > unsigned(max_worker_threads) ? max_worker_threads : int(n);
}

// Polls done() for up to a millisecond; true once it holds.  A worker that
// is through with its bands waits that long for the others to finish the
// stage and for the next one to begin, without sleeping: waking a sleeping
// thread takes a hundred microseconds or more on a virtual machine, longer
// than the gaps between the stages of a kernel.  Between rounds of polling
// the thread lets any other thread that waits for its core run.
template <class Done>
bool spin_until(const Done &done) noexcept
{
    constexpr auto spin_time = std::chrono::milliseconds(1);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) {
                return true;
            }
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() - start > spin_time) {
            return done();
        }
        std::this_thread::yield();
    }
}

}  // namespace

WorkerCount parse_worker_count(const char *text) noexcept
{
    if (text == nullptr) {
        return {1, WorkerCount::valid};
    }
    const char *p = text;
    while (is_space(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return {1, WorkerCount::valid};
    }
    // Digits past the cap only keep the value capped: no overflow.
    int n = 0;
    const char *digits = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        if (n > max_worker_threads) {
            n = max_worker_threads + 1;
        }
    }
    while (is_space(*p)) {
        ++p;
    }
    if (p == digits || *p != '\0') {
        return {1, WorkerCount::not_a_count};  // signed, or not a number
    }
    const int all = cores();
    if (n == 0) {
        return {all, WorkerCount::valid};
    }
    if (n > all) {
        return {all, WorkerCount::above_cores};
    }
    return {n, WorkerCount::valid};
}

int requested_worker_count() noexcept
{
    const char *text = std::getenv("TESK_QUARN_THREADS");
    const WorkerCount count = parse_worker_count(text);
    if (count.value == WorkerCount::not_a_count) {
        std::fprintf(stderr,
                     "tesk_quarn: TESK_QUARN_THREADS='%.200s' is not a number of threads; "
                     "using 1\n",
                     text);
    } else if (count.value == WorkerCount::above_cores) {
        std::fprintf(stderr,
                     "tesk_quarn: TESK_QUARN_THREADS='%.200s' is more than the %d cores; "
                     "using %d\n",
                     text, count.workers, count.workers);
    }
    return count.workers;
}

Band band_of(std::int64_t count, int bands, int b) noexcept
{
    const std::int64_t base = count / bands;
    const std::int64_t longer = count % bands;  // bands holding base + 1 items
    const std::int64_t begin = b * base + (b < longer ? b : longer);
    return {begin, begin + base + (b < longer ? 1 : 0)};
}

WorkerThreads::WorkerThreads(int workers) noexcept
{
    if (workers <= 1) {
        return;
    }
    threads_ = new (std::nothrow) pthread_t[workers - 1];
    starts_ = new (std::nothrow) Start[workers - 1];
    pthread_attr_t attributes;
    if (threads_ == nullptr || starts_ == nullptr || pthread_attr_init(&attributes) != 0) {
        return;
    }
    // A thread that cannot be started leaves the pool at the workers that
    // were: the work is then shared among fewer of them.
    if (pthread_attr_setstacksize(&attributes, worker_stack_bytes) == 0) {
        for (int worker = 1; worker < workers; ++worker) {
            starts_[worker - 1] = Start{this, worker};
            if (pthread_create(&threads_[worker - 1], &attributes, &start,
                               &starts_[worker - 1]) != 0) {
                break;
            }
            size_ = worker + 1;
        }
    }
    pthread_attr_destroy(&attributes);
}

WorkerThreads::~WorkerThreads()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true);
    }
    job_ready_.notify_all();
    for (int i = 0; i < size_ - 1; ++i) {
        pthread_join(threads_[i], nullptr);
    }
    delete[] starts_;
    delete[] threads_;
}

void *WorkerThreads::start(void *what) noexcept
{
    const Start *const start = static_cast<const Start *>(what);
    start->pool->serve(start->worker);
    return nullptr;
}

void WorkerThreads::run(std::int64_t count, int chunks, Assignment assignment,
                        BandFunction function, void *context) noexcept
{
    if (count <= 0) {
        return;
    }
    const int bands = count < chunks ? int(count) : chunks < 1 ? 1 : chunks;
    if (size_ == 1 || bands == 1) {
        for (int b = 0; b < bands; ++b) {
            const Band band = band_of(count, bands, b);
            function(context, 0, band.begin, band.end);
        }
        return;
    }
    // Every thread has counted itself off the last generation, so none
    // reads these now.
    function_ = function;
    context_ = context;
    count_ = count;
    bands_ = bands;
    assignment_ = assignment;
    next_band_.store(0, std::memory_order_relaxed);
    unfinished_.store(size_ - 1, std::memory_order_relaxed);
    {
        // Under the mutex, so that a thread about to sleep sees it.
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    job_ready_.notify_all();
    run_bands(0);
    const auto finished = [this] { return unfinished_.load(std::memory_order_acquire) == 0; };
    if (!spin_until(finished)) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_done_.wait(lock, finished);
    }
}

void WorkerThreads::run_bands(int worker) noexcept
{
    if (assignment_ == Assignment::fixed) {
        if (worker < bands_) {
            const Band band = band_of(count_, bands_, worker);
            function_(context_, worker, band.begin, band.end);
        }
        return;
    }
    for (int b = next_band_.fetch_add(1, std::memory_order_relaxed); b < bands_;
         b = next_band_.fetch_add(1, std::memory_order_relaxed)) {
        const Band band = band_of(count_, bands_, b);
        function_(context_, worker, band.begin, band.end);
    }
}

void WorkerThreads::serve(int worker) noexcept
{
    std::uint64_t seen = 0;
    for (;;) {
        const auto woken = [&] {
            return stopping_.load(std::memory_order_acquire) ||
                   generation_.load(std::memory_order_acquire) != seen;
        };
        if (!spin_until(woken)) {
            std::unique_lock<std::mutex> lock(mutex_);
            job_ready_.wait(lock, woken);
        }
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        seen = generation_.load(std::memory_order_acquire);
        run_bands(worker);
        // The last one out wakes run(); taking the mutex first makes sure
        // that run() is either still spinning or already asleep.
        if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            { std::lock_guard<std::mutex> lock(mutex_); }
            job_done_.notify_one();
        }
    }
}

}  // namespace quarn
