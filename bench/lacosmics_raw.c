/* Calls lacosmics__cy on a frame saved as raw native doubles, so that a
 * profiler (callgrind, perf) sees the kernel and not the making of a frame.
 *
 *     lacosmics_raw FRAME.raw NROWS NCOLS [CALLS] [fresh|passed]
 *
 * Each call gets a fresh copy of the frame, made outside the timing.
 * "fresh" (the default) allocates new outputs for every call, as the module
 * does when none are passed; "passed" reuses one set.  Prints the time of
 * every call; TESK_QUARN_THREADS sets the worker count.  Parameters are
 * those of bench/lacosmics.py: gain 2, read noise 5, the rest the defaults.
 */
#include "quarn.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s FRAME.raw NROWS NCOLS [CALLS] [fresh|passed]\n", argv[0]);
        return 2;
    }
    const int32_t nrows = atoi(argv[2]), ncols = atoi(argv[3]);
    const int calls = argc > 4 ? atoi(argv[4]) : 1;
    const int fresh = argc <= 5 || strcmp(argv[5], "passed") != 0;
    const size_t n = (size_t)nrows * (size_t)ncols;
    double *frame = malloc(n * sizeof *frame), *data = malloc(n * sizeof *data);
    FILE *file = fopen(argv[1], "rb");
    if (!frame || !data || !file || fread(frame, sizeof *frame, n, file) != n) {
        fprintf(stderr, "cannot read %zu doubles from %s\n", n, argv[1]);
        return 1;
    }
    fclose(file);
    double *cleaned = NULL;
    int32_t *mask = NULL, *saturated = NULL;
    for (int k = 0; k < calls; ++k) {
        memcpy(data, frame, n * sizeof *data);
        const double start = seconds();
        if (fresh || !cleaned) {
            cleaned = malloc(n * sizeof *cleaned);
            mask = malloc(n * sizeof *mask);
            saturated = malloc(n * sizeof *saturated);
            if (!cleaned || !mask || !saturated)
                return 1;
        }
        lacosmics__cy(data, cleaned, mask, saturated, nrows, ncols, 2.0, 5.0, 4.5, 0.5, 1.0,
                      60000.0, 0, 4);
        if (fresh) {
            free(cleaned);
            free(mask);
            free(saturated);
            cleaned = NULL;
        }
        printf("%.2f ms\n", 1e3 * (seconds() - start));
    }
    if (!fresh) {
        free(cleaned);
        free(mask);
        free(saturated);
    }
    free(frame);
    free(data);
    return 0;
}
