// median.cpp - median selection: heap selection for odd counts, sorting
// through GSL for even ones.
//
// Every median of the module follows one convention: the middle value of an
// odd count sorted ascending, the mean of the two middle values of an even
// count.  The NaN behaviour is that of the IEEE comparisons below, each made
// in exactly the written form; do not "simplify" a negated comparison.
#include "quarn.h"

#include <gsl/gsl_sort.h>
#include <gsl/gsl_statistics_double.h>

#include <cstddef>
#include <limits>

namespace {

// Each heap has 2500 slots; slot 0 is unused, so it holds at most 2499
// values and heapMedian3 accepts counts up to 2 * 2499 + 1.
constexpr int heap_slots = 2500;
constexpr int32_t max_heap_count = 2 * (heap_slots - 1) + 1;

// Heap layout shared by both heaps: a heap of k values occupies slots 1..k.
// Slots 1 and 2 are two separate roots; the children of slot p are 2p + 1
// and 2p + 2, and the parent of slot p >= 3 is (p - 1) / 2.
int parent_of(int slot) { return (slot - 1) / 2; }

// Sifts x up from the first free slot of a max-heap (values below the pivot).
void push_lower(double *heap, int count, double x)
{
    int slot = count + 1;
    while (slot >= 3 && x > heap[parent_of(slot)]) {
        heap[slot] = heap[parent_of(slot)];
        slot = parent_of(slot);
    }
    heap[slot] = x;
}

// Sifts x up from the first free slot of a min-heap (values not below the
// pivot).
void push_upper(double *heap, int count, double x)
{
    int slot = count + 1;
    while (slot >= 3 && heap[parent_of(slot)] > x) {
        heap[slot] = heap[parent_of(slot)];
        slot = parent_of(slot);
    }
    heap[slot] = x;
}

// The full min-heap holds the h largest values so far and the pivot is the
// next largest.  A value above the pivot pushes the smallest of the heap (or
// itself) into the pivot.
void select_with_upper(const double *vals, int32_t nvals, int32_t next, int h,
                       double *heap, double &pivot)
{
    for (int32_t i = next; i < nvals; ++i) {
        const double x = vals[i];
        if (!(x > pivot))
            continue;
        int r = (h > 1 && heap[1] > heap[2]) ? 2 : 1;
        const double t = heap[r];
        if (t >= x) {
            pivot = x;
            continue;
        }
        pivot = t;
        for (;;) {
            int c = 2 * r + 1;
            if (c > h)
                break;
            if (c + 1 <= h && !(heap[c] <= heap[c + 1]))
                c = c + 1;
            if (heap[c] >= x)
                break;
            heap[r] = heap[c];
            r = c;
        }
        heap[r] = x;
    }
}

// Mirror image of select_with_upper for a full max-heap of the h smallest
// values.
void select_with_lower(const double *vals, int32_t nvals, int32_t next, int h,
                       double *heap, double &pivot)
{
    for (int32_t i = next; i < nvals; ++i) {
        const double x = vals[i];
        if (!(pivot > x))
            continue;
        int r = (h > 1 && heap[2] > heap[1]) ? 2 : 1;
        const double t = heap[r];
        if (x >= t) {
            pivot = x;
            continue;
        }
        pivot = t;
        for (;;) {
            int c = 2 * r + 1;
            if (c > h)
                break;
            if (c + 1 <= h && !(heap[c + 1] <= heap[c]))
                c = c + 1;
            if (x >= heap[c])
                break;
            heap[r] = heap[c];
            r = c;
        }
        heap[r] = x;
    }
}

double sorted_median(double *vals, int32_t nvals)
{
    const auto n = static_cast<std::size_t>(nvals);
    gsl_sort(vals, 1, n);
    return gsl_stats_median_from_sorted_data(vals, 1, n);
}

}  // namespace

extern "C" double heapMedian3(const double *vals, int32_t nvals)
{
    // Counts beyond the heaps' capacity would write past them.
    if (nvals < 1 || nvals > max_heap_count)
        return std::numeric_limits<double>::quiet_NaN();
    double pivot = vals[0];
    if (nvals == 1)
        return pivot;

    double lower[heap_slots];
    double upper[heap_slots];
    const int h = (nvals - 1) / 2;
    int lower_count = 0;
    int upper_count = 0;
    int32_t next = 1;

    // Fill phase: one heap fills before the input runs out, since the other
    // can take at most h - 1 of the 2h values after the first.
    for (;;) {
        const double x = vals[next++];
        if (pivot > x) {
            push_lower(lower, lower_count, x);
            if (++lower_count == h) {
                select_with_lower(vals, nvals, next, h, lower, pivot);
                return pivot;
            }
        } else {
            // x not below the pivot, or x or the pivot is NaN.
            push_upper(upper, upper_count, x);
            if (++upper_count == h) {
                select_with_upper(vals, nvals, next, h, upper, pivot);
                return pivot;
            }
        }
    }
}

extern "C" double find_median(double *vals, int32_t nvals)
{
    // The remainder takes the dividend's sign: negative counts are not odd.
    if (nvals % 2 == 1)
        return heapMedian3(vals, nvals);
    if (nvals <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    return sorted_median(vals, nvals);
}

extern "C" double gsl_find_median(double *vals, int32_t nvals)
{
    if (nvals <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    return sorted_median(vals, nvals);
}
