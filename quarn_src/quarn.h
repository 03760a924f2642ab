/*
 * quarn.h - the native kernels of tesk_quarn.
 *
 * Plain functions over row-major images of IEEE 754 doubles (and 32-bit
 * integer masks), exported with C linkage under unmangled names.  They know
 * nothing of Python; the extension module and C or C++ programs call them
 * alike.
 *
 * Conventions shared by every kernel:
 *  - An image of nrows x ncols holds pixel (r, c) at element r*ncols + c and
 *    is contiguous.  Counts are 32-bit signed integers.
 *  - The kernels check no arguments and report no errors: array sizes are
 *    preconditions of the caller.  A value that cannot be computed is NaN.
 *  - Results go into caller-provided arrays; the caller owns every pointer.
 *    Scratch memory is taken from the system allocator at the start of a call
 *    and released before it returns.  When that allocation fails the kernel
 *    returns without writing anything.
 *  - Median convention: the middle value of an odd count sorted ascending;
 *    for an even count the sum of the two middle values divided by 2.
 *  - The kernels use no global state; calls on distinct arrays are
 *    independent and may run on different threads.
 *  - Opt-in worker threads: with the environment variable TESK_QUARN_THREADS
 *    set to N (0: one per core), a kernel call may share its rows among N
 *    threads that it starts and joins itself.  Unset or 1, everything runs
 *    on the calling thread.  The results are the same for every N.  N is
 *    capped at the number of cores; a value that is not a count means 1.
 *    Either is named in one line on standard error.
 */
#ifndef QUARN_H
#define QUARN_H

#include <stdint.h>

#if defined(_WIN32)
#  define QUARN_API __declspec(dllexport)
#else
#  define QUARN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Laplacian cosmic-ray rejection of one frame.
 *
 * data_in    frame, nrows x ncols.  IN/OUT: after every iteration numbered
 *            below niter it is overwritten with that iteration's cleaned
 *            frame, which the next iteration reads.  Must be writable when
 *            niter >= 2; only read otherwise.
 * cleaned    OUTPUT nrows x ncols: the cleaned frame of the last iteration
 *            run (the frame as passed when niter <= 0).
 * mask       OUTPUT nrows x ncols: 0 for untouched pixels, otherwise the
 *            number (from 1) of the last iteration that replaced the pixel.
 * saturated  OUTPUT nrows x ncols: 1 within 3 pixels of a pixel whose 5x5
 *            median exceeds saturation_limit (decided in iteration 1).
 * gain       electrons per data unit [1.0]; 0 or less is taken as 1.0.
 * readnoise  read noise in electrons [0.0].
 * sigclip    detection limit of the residual significance [4.5].
 * sigfrac    fraction of sigclip for the second growth pass [0.5].
 * objlim     contrast limit of the fine-structure test [1.0].
 * saturation_limit  5x5-median level that marks a saturated star [60000];
 *            0 or less disables the saturation mask.
 * verbose    non-zero: progress lines on standard output [1].
 * niter      maximum number of iterations [4].
 *
 * The outputs are written after the last iteration; cleaned, when it
 * shares no memory with data_in, mask and saturated, also serves as working
 * memory during the call.  With nrows or ncols of 0 or less nothing is
 * written (the progress lines of one empty iteration are still printed).
 * NaN pixels propagate as NaN; a replaced pixel without a good neighbour
 * becomes NaN.  Scratch: about 10 bytes per pixel (13 beyond 255
 * iterations), 8 more when cleaned shares memory with the other arrays,
 * and up to 64 rows per thread, taken once per call; 8 of the 10 hold the
 * residuals of candidate pixels only, so that on a typical frame about 2
 * bytes per pixel are written.  The environment variable TESK_QUARN_THREADS=N
 * shares the work among N threads (unset: the calling thread alone); the
 * results do not depend on it.
 */
QUARN_API void lacosmics__cy(double *data_in, double *cleaned, int32_t *mask,
                             int32_t *saturated, int32_t nrows, int32_t ncols,
                             double gain, double readnoise, double sigclip,
                             double sigfrac, double objlim,
                             double saturation_limit, int32_t verbose,
                             int32_t niter);

/*
 * Row-wise sigma-clipped mean / median.
 *
 * pixels     image, nrows x ncols; only read.  NaN marks an invalid pixel.
 * returned   OUTPUT, at least nrows elements; element r receives the result
 *            of row r (NaN for a row without valid values).  Nothing is
 *            written when nrows <= 0.
 * max_repeat the most clipping passes per row [3].
 * nsigma     half-width of the accepted band in units of the sigma estimated
 *            from the 16th and 84th percentiles [3.0].
 */
QUARN_API void sigma_clip_mean__cy(const double *pixels, int32_t nrows,
                                   int32_t ncols, double *returned,
                                   int32_t max_repeat, double nsigma);
QUARN_API void sigma_clip_median__cy(const double *pixels, int32_t nrows,
                                     int32_t ncols, double *returned,
                                     int32_t max_repeat, double nsigma);

/*
 * Sparse convolution: every non-zero pixel of image (NaN included, 0.0 and
 * -0.0 skipped) adds its weighted contribution into its in-frame
 * neighbourhood of out.  out(y, x) = sum over (u, v) of
 * kernel[u*ksize + v] * image(y + u - half, x + v - half), unflipped,
 * with half = (ksize - 1) / 2 and out-of-frame sources left out.
 *
 * image      input, nrows x ncols; only read.
 * out        OUTPUT nrows x ncols, distinct from image; every element is
 *            overwritten.
 * kernel     ksize x ksize weights, row-major; ksize odd and >= 1.
 */
QUARN_API void convolve(const double *image, int32_t nrows, int32_t ncols,
                        double *out, const double *kernel, int32_t ksize);

/*
 * Median of an odd count of values (1 to 4999) by selection with two bounded
 * heaps kept on the stack.  vals is only read.  NaN follows the IEEE
 * comparisons of the selection; the result for an even count is
 * unspecified, and a count outside 1..4999 gives NaN.
 */
QUARN_API double heapMedian3(const double *vals, int32_t nvals);

/*
 * General median: odd counts through heapMedian3 (vals unchanged), even
 * counts by sorting vals ascending in place.  NaN for nvals <= 0.
 */
QUARN_API double find_median(double *vals, int32_t nvals);

/*
 * Median by sorting vals ascending in place, for any count.  NaN for
 * nvals <= 0.
 */
QUARN_API double gsl_find_median(double *vals, int32_t nvals);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_H */
