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

// The two heaps are mirror images of each other.  The selection is written
// once, with the comparisons of the upper heap (a min-heap of the values not
// below the pivot) in exactly the form they must have for NaN; LowerOrder
// swaps the operands of every comparison, which gives the lower heap (a
// max-heap of the values below the pivot) its own forms.
struct UpperOrder {
    static bool greater(double a, double b) { return a > b; }
    static bool greater_equal(double a, double b) { return a >= b; }
    static bool less_equal(double a, double b) { return a <= b; }
};

struct LowerOrder {
    static bool greater(double a, double b) { return b > a; }
    static bool greater_equal(double a, double b) { return b >= a; }
    static bool less_equal(double a, double b) { return b <= a; }
};

// Sifts x up from the first free slot of a heap of `count` values.
template <class Order>
void push(double *heap, int count, double x)
{
    int slot = count + 1;
    while (slot >= 3 && Order::greater(heap[parent_of(slot)], x)) {
        heap[slot] = heap[parent_of(slot)];
        slot = parent_of(slot);
    }
    heap[slot] = x;
}

// Selection phase with a full heap of h values.  For the upper heap: it
// holds the h largest values so far and the pivot is the next largest; a
// value above the pivot pushes the smallest of the heap (or itself) into the
// pivot.  The lower heap is the mirror image.
template <class Order>
void select_with(const double *vals, int32_t nvals, int32_t next, int h, double *heap,
                 double &pivot)
{
    for (int32_t i = next; i < nvals; ++i) {
        const double x = vals[i];
        if (!Order::greater(x, pivot))
            continue;
        int r = (h > 1 && Order::greater(heap[1], heap[2])) ? 2 : 1;
        const double t = heap[r];
        if (Order::greater_equal(t, x)) {
            pivot = x;
            continue;
        }
        pivot = t;
        for (;;) {
            int c = 2 * r + 1;
            if (c > h)
                break;
            if (c + 1 <= h && !Order::less_equal(heap[c], heap[c + 1]))
                c = c + 1;
            if (Order::greater_equal(heap[c], x))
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
            push<LowerOrder>(lower, lower_count, x);
            if (++lower_count == h) {
                select_with<LowerOrder>(vals, nvals, next, h, lower, pivot);
                return pivot;
            }
        } else {
            // x not below the pivot, or x or the pivot is NaN.
            push<UpperOrder>(upper, upper_count, x);
            if (++upper_count == h) {
                select_with<UpperOrder>(vals, nvals, next, h, upper, pivot);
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
