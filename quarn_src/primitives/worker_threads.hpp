// worker_threads.hpp - opt-in sharing of a kernel's independent work items
// among worker threads, one small pool per kernel call.
//
// How many workers a call may use comes from the environment variable
// TESK_QUARN_THREADS (requested_worker_count).  Unset, or 1, means that the
// kernel runs on the calling thread alone, exactly as without this file.
//
// Typical use inside a kernel (everything on the kernel's own stack, no
// global state):
//
//     int workers = requested_worker_count();        // then cap it: rows,
//     ... allocate scratch for `workers` workers ...   // pixels, aliasing
//     WorkerThreads pool(workers);                     // threads start here
//     pool.for_each_band(nrows, [&](int worker, int64_t begin, int64_t end) {
//         process_rows(begin, end, scratch + worker * per_worker);
//     });
//     pool.for_each_band(npixels, ...);                // the same threads again
//     // ~WorkerThreads joins the threads
//
// Contract of WorkerThreads
//  - Construction starts size() - 1 threads; the calling thread is worker 0.
//    It never throws: a thread that cannot be started (no memory, no thread
//    resources) is simply left out, so size() may be below the number asked
//    for, and is 1 (no threads at all) in the worst case.  Callers that size
//    per-worker scratch by the number asked for may find only size() of it
//    used.  With 1 asked for, no thread is started and for_each_band calls
//    fn directly on the calling thread.
//  - for_each_band(count, fn) splits [0, count) into min(size(), count)
//    contiguous, non-empty bands (band_of gives them), calls
//    fn(worker, begin, end) once per band, band b on worker b, and returns
//    when every band is finished.  Nothing is called when count <= 0.
//    The split depends on count and size() only.  It is up to fn that an
//    item's result does not depend on the band it lands in: compute every
//    item by the same code from data that no other band writes during the
//    call, and the results are identical for every number of workers.
//  - for_each_chunk(count, chunks, fn) splits [0, count) into min(chunks,
//    count) bands the same way and calls fn(worker, begin, end) once per
//    band, but each worker takes the next band that no worker has taken
//    yet, in increasing order, until none is left: a worker that a busy
//    machine slows down takes fewer bands.  Which worker runs a band is
//    not fixed; a worker runs one band at a time, so scratch indexed by
//    the worker argument stays private to the band.  The split depends on
//    count and chunks only.
//  - Allocation: construction allocates the thread handles and the threads,
//    each with a stack of worker_stack_bytes.  for_each_band allocates
//    nothing: fn is passed by reference as a context pointer and a function
//    pointer, never copied into a std::function.
//  - Memory ordering: everything the calling thread wrote before
//    for_each_band is visible to fn on every worker, and everything fn wrote
//    on any worker is visible to the calling thread after for_each_band
//    returns.  Bands run concurrently: fn must not write what another band
//    reads or writes (per-worker scratch is indexed by the worker argument).
//  - fn must not throw: it runs under noexcept, so an escaping exception
//    ends the process.  The kernels' own code throws nothing.
//  - One WorkerThreads object is driven by one thread, the one that made it:
//    for_each_band must not be called concurrently on the same object, nor
//    from inside fn.  Separate objects (separate kernel calls) are
//    independent.
//  - Cost: starting a thread takes some tens of microseconds.  The stacks
//    are small enough that the C library keeps them for the next pool (the
//    default stacks of 8 MiB it unmapped at every join: about half a
//    millisecond for 14 threads on a virtual machine).  A dispatch costs a
//    few microseconds while the threads are awake: after its bands
//    a thread polls for the next job for up to a millisecond before it
//    sleeps, so stages dispatched back to back do not pay for waking it,
//    even where one worker finishes a stage well before the others.
//  - The destructor stops and joins the threads.
#ifndef QUARN_WORKER_THREADS_HPP
#define QUARN_WORKER_THREADS_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <type_traits>

namespace quarn {

// The most workers a kernel call uses, whatever TESK_QUARN_THREADS and the
// number of cores say.
constexpr int max_worker_threads = 256;

// Stack of each worker thread.  The kernels' deepest calls take some tens
// of kilobytes.
constexpr std::size_t worker_stack_bytes = std::size_t{1} << 20;

// Bands per worker that the kernels hand to for_each_chunk: enough that
// the others take over most of the share of a worker that the machine
// slows down.
constexpr int bands_per_worker = 8;

// Number of workers asked for by TESK_QUARN_THREADS: unset or empty gives
// 1; a decimal count N, optionally between blanks, gives N, at most one per
// core (std::thread::hardware_concurrency, at least 1 and at most
// max_worker_threads); 0 gives one per core.  Anything else (a sign, a
// fraction, letters) gives 1.  A value that is not a count, or a count
// above the cores, is named in one line on standard error.  Reads the
// environment on every call; never throws.
int requested_worker_count() noexcept;

// What requested_worker_count makes of a value of the variable (null for
// unset): the workers, and whether the value was a count within the cores.
struct WorkerCount {
    enum Value { valid, not_a_count, above_cores };
    int workers;
    Value value;
};
WorkerCount parse_worker_count(const char *text) noexcept;

// One contiguous band [begin, end) of work items.
struct Band {
    std::int64_t begin;
    std::int64_t end;
};

// Band b of [0, count) split into `bands` contiguous bands whose sizes
// differ by at most 1, the longer ones first.  0 <= b < bands, count >= 0.
Band band_of(std::int64_t count, int bands, int b) noexcept;

class WorkerThreads {
public:
    // Starts up to workers - 1 threads (workers below 1 count as 1).
    explicit WorkerThreads(int workers) noexcept;
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads &) = delete;
    WorkerThreads &operator=(const WorkerThreads &) = delete;

    // Workers available, the calling thread included: 1 or more.
    int size() const noexcept { return size_; }

    // Calls fn(int worker, std::int64_t begin, std::int64_t end) for every
    // band of [0, count); see the contract above.
    template <class Fn>
    void for_each_band(std::int64_t count, Fn &&fn) noexcept
    {
        run(count, size_, Assignment::fixed, &call<std::remove_reference_t<Fn>>,
            const_cast<void *>(static_cast<const void *>(&fn)));
    }

    // Calls fn(int worker, std::int64_t begin, std::int64_t end) for every
    // one of `chunks` bands of [0, count), each on the next free worker;
    // see the contract above.
    template <class Fn>
    void for_each_chunk(std::int64_t count, int chunks, Fn &&fn) noexcept
    {
        run(count, chunks, Assignment::next_free, &call<std::remove_reference_t<Fn>>,
            const_cast<void *>(static_cast<const void *>(&fn)));
    }

private:
    using BandFunction = void (*)(void *context, int worker, std::int64_t begin,
                                  std::int64_t end) noexcept;

    // Which worker runs which band: band b on worker b, or the next band
    // on the next free worker.
    enum class Assignment { fixed, next_free };

    template <class Callable>
    static void call(void *context, int worker, std::int64_t begin, std::int64_t end) noexcept
    {
        (*static_cast<Callable *>(context))(worker, begin, end);
    }

    void run(std::int64_t count, int chunks, Assignment assignment, BandFunction function,
             void *context) noexcept;
    // Runs the bands of the current job that fall to worker.
    void run_bands(int worker) noexcept;
    void serve(int worker) noexcept;

    // What a started thread is told: its pool and its worker number.
    struct Start {
        WorkerThreads *pool;
        int worker;
    };
    static void *start(void *what) noexcept;

    int size_ = 1;
    pthread_t *threads_ = nullptr;  // size_ - 1 started threads
    Start *starts_ = nullptr;       // one per thread

    // A job is published by a new generation_; every thread takes part in
    // every generation (those without a band only count themselves off), so
    // the job fields are never rewritten while a thread may still read
    // them.  Waiting spins briefly before it sleeps on a condition
    // variable: the kernels dispatch their stages back to back.
    std::mutex mutex_;
    std::condition_variable job_ready_;
    std::condition_variable job_done_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<int> unfinished_{0};  // threads not yet done with this generation
    BandFunction function_ = nullptr;
    void *context_ = nullptr;
    std::int64_t count_ = 0;
    int bands_ = 0;
    Assignment assignment_ = Assignment::fixed;
    std::atomic<int> next_band_{0};  // next_free: the first band not yet taken
};

}  // namespace quarn

#endif
