/* Memory bandwidth of this machine on 1 to N threads at once, for
 * bench/floor.py (which compiles this file into a shared library and calls
 * it through ctypes).
 *
 * copy_bandwidth: every thread copies a buffer of its own into another
 * (both written beforehand, on large pages where the system gives them),
 * all threads starting together; bytes read plus bytes written over the
 * time from the common start to the end of the last thread.
 *
 * first_write_bandwidth: every thread maps fresh anonymous memory and
 * writes it once (the page faults of the first writes included), on 4 KiB
 * pages (huge = 0) or asking for 2 MiB pages with madvise (huge = 1); bytes
 * written over the same span.
 *
 * Both return the best of `repeats` runs in bytes per second, or -1 when
 * memory or a thread cannot be had.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

enum { MAX_THREADS = 512 };

static double seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* The common start: every thread waits until `go` is set (or `stop`). */
struct start {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int waiting, go, stop;
};

struct job {
    struct start *start;
    char *from, *to; /* copy: from -> to; first write: to is mapped per run */
    size_t bytes;
    int first_write, huge;
    double end;
    int failed;
};

static char *map(size_t bytes, int huge)
{
    void *memory = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return NULL;
    madvise(memory, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    return memory;
}

static void *run(void *argument)
{
    struct job *job = argument;
    if (job->first_write) {
        job->to = map(job->bytes, job->huge);
        job->failed = job->to == NULL;
    }
    struct start *start = job->start;
    pthread_mutex_lock(&start->lock);
    ++start->waiting;
    pthread_cond_broadcast(&start->changed);
    while (!start->go && !start->stop)
        pthread_cond_wait(&start->changed, &start->lock);
    const int stop = start->stop;
    pthread_mutex_unlock(&start->lock);
    if (stop || job->failed)
        return NULL;
    if (job->first_write)
        memset(job->to, 1, job->bytes);
    else
        memcpy(job->to, job->from, job->bytes);
    job->end = seconds();
    return NULL;
}

/* One run on `threads` threads: the seconds from the common start to the
 * end of the last, or -1. */
static double one_run(struct job *jobs, int threads)
{
    struct start start = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0};
    pthread_t ids[MAX_THREADS];
    int started = 0;
    for (; started < threads; ++started) {
        jobs[started].start = &start;
        jobs[started].end = 0.0;
        if (pthread_create(&ids[started], NULL, run, &jobs[started]) != 0)
            break;
    }
    pthread_mutex_lock(&start.lock);
    while (started == threads && start.waiting < threads)
        pthread_cond_wait(&start.changed, &start.lock);
    const double begin = seconds();
    if (started == threads)
        start.go = 1;
    else
        start.stop = 1;
    pthread_cond_broadcast(&start.changed);
    pthread_mutex_unlock(&start.lock);
    double last = begin;
    int failed = started < threads;
    for (int k = 0; k < started; ++k) {
        pthread_join(ids[k], NULL);
        failed |= jobs[k].failed;
        if (jobs[k].end > last)
            last = jobs[k].end;
        if (jobs[k].first_write && jobs[k].to) {
            munmap(jobs[k].to, jobs[k].bytes);
            jobs[k].to = NULL;
        }
    }
    return failed ? -1.0 : last - begin;
}

double copy_bandwidth(int threads, size_t bytes, int repeats)
{
    if (threads < 1 || threads > MAX_THREADS)
        return -1.0;
    struct job jobs[MAX_THREADS];
    memset(jobs, 0, sizeof jobs);
    double best = -1.0;
    int failed = 0;
    for (int k = 0; k < threads; ++k) {
        jobs[k].bytes = bytes;
        jobs[k].from = map(bytes, 1);
        jobs[k].to = map(bytes, 1);
        if (!jobs[k].from || !jobs[k].to) {
            failed = 1;
            break;
        }
        memset(jobs[k].from, 1, bytes);
        memset(jobs[k].to, 2, bytes);
    }
    for (int r = 0; r < repeats && !failed; ++r) {
        const double took = one_run(jobs, threads);
        if (took > 0 && (best < 0 || took < best))
            best = took;
    }
    for (int k = 0; k < threads; ++k) {
        if (jobs[k].from)
            munmap(jobs[k].from, bytes);
        if (jobs[k].to)
            munmap(jobs[k].to, bytes);
    }
    return failed || best <= 0 ? -1.0 : 2.0 * (double)bytes * threads / best;
}

double first_write_bandwidth(int threads, size_t bytes, int huge, int repeats)
{
    if (threads < 1 || threads > MAX_THREADS)
        return -1.0;
    struct job jobs[MAX_THREADS];
    memset(jobs, 0, sizeof jobs);
    for (int k = 0; k < threads; ++k) {
        jobs[k].bytes = bytes;
        jobs[k].first_write = 1;
        jobs[k].huge = huge;
    }
    double best = -1.0;
    for (int r = 0; r < repeats; ++r) {
        const double took = one_run(jobs, threads);
        if (took < 0)
            return -1.0;
        if (took > 0 && (best < 0 || took < best))
            best = took;
    }
    return best <= 0 ? -1.0 : (double)bytes * threads / best;
}
