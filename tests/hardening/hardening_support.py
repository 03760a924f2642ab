"""Helpers of the hardening suite (Python 3).

QUARN_HARDENING_BUILD names the build of tesk_quarn on the path, as set by
scripts/test-sanitizers: "asan" (AddressSanitizer and the allocation-failure
hook), "hook" (plain, with the hook), "valgrind"; unset for any other build,
where the tests that need the hook are skipped.  The work of the leak loops
is scaled down under the sanitizers and valgrind, which are slow and keep
freed memory in quarantine.
"""
import collections
import os

import numpy

BUILD = os.environ.get("QUARN_HARDENING_BUILD", "")
HAS_ALLOCATION_HOOK = BUILD in ("asan", "hook", "valgrind")
# Under AddressSanitizer the resident size says nothing about leaks.
MEASURES_RSS = BUILD not in ("asan", "valgrind")
# valgrind finds leaks itself, and tracemalloc's own records would read as
# leaks to it.
TRACES_HEAP = BUILD != "valgrind"
CALL_SCALE = {"asan": 0.05, "valgrind": 0.001}.get(BUILD, 1.0)

# What the suite did, printed at the end of the run: name -> count.
FIGURES = collections.Counter()

# The exceptions an entry point may raise for bad arguments.
ARGUMENT_ERRORS = (TypeError, ValueError, OverflowError, MemoryError)


def calls(count):
    """A loop count of the leak checks, scaled for the build under test."""
    return max(3, int(count * CALL_SCALE))


def snapshot(values):
    """Copies of the contents of every NumPy array among values, by id."""
    copies = {}
    for value in values:
        if isinstance(value, numpy.ndarray) and id(value) not in copies:
            copies[id(value)] = (value, numpy.array(value, copy=True, subok=False))
    return copies


def changed_arrays(copies, allowed=()):
    """Ids of the arrays in copies whose contents differ from their copy,
    except those in allowed."""
    changed = []
    for key, (array, copy) in copies.items():
        if key in allowed:
            continue
        if not same_bytes(array, copy):
            changed.append(key)
    return changed


def same_bytes(a, b):
    """Equal shapes, dtypes and bytes (so NaN equals NaN, -0.0 differs from
    0.0)."""
    a = numpy.asarray(a)
    b = numpy.asarray(b)
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    if a.dtype.hasobject:
        return all(x is y for x, y in zip(a.ravel(), b.ravel()))
    return numpy.ascontiguousarray(a).tobytes() == numpy.ascontiguousarray(b).tobytes()


def quiet_frame(rows=12, columns=10, hits=((5, 4),), seed=7):
    """A smooth sky with a few cosmic-ray hits and a little noise."""
    generator = numpy.random.default_rng(seed)
    r, c = numpy.mgrid[0:rows, 0:columns]
    image = 100.0 + 0.5 * r + 0.25 * c + generator.normal(0.0, 1.0, (rows, columns))
    for y, x in hits:
        image[y, x] = 5000.0
    return image

