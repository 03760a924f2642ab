"""Leak checks: every entry point on its success paths and on each of its
error paths, called many thousands of times, leaves the reference counts of
its arguments (and of None, True and the NumPy types it touches) where they
were, and the process's Python heap (tracemalloc) and resident size where
they were.

A leaked reference shows in the counts at once; a leaked object made by the
module shows in the traced heap; the kernels' scratch memory, which the
interpreter does not trace, shows in the resident size, since every call
takes some kilobytes of it.
"""
import gc
import os
import sys
import tracemalloc

import numpy
import pytest

import tesk_quarn
from hardening_support import (ARGUMENT_ERRORS, FIGURES, HAS_ALLOCATION_HOOK, MEASURES_RSS,
                               TRACES_HEAP, calls)

FRAME = numpy.random.default_rng(11).normal(100.0, 2.0, (8, 8))
FRAME[3, 4] = 5000.0
PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def frame():
    return FRAME.copy()


def read_only(array):
    array.flags.writeable = False
    return array


def floats(*shape):
    return numpy.zeros(shape)


def ints(*shape):
    return numpy.zeros(shape, numpy.int32)


# (id, positional, keywords, expected exception or None).  Arguments are made
# once per case; the same objects go into every call of the case.
STATISTICS_CASES = [
    ("success", lambda: ((frame(), floats(8)), {}), None),
    ("success, keywords", lambda: ((), dict(pixels=frame(), returned=floats(9), nsigma=2.0,
                                          max_repeat=5)), None),
    ("success, no rows", lambda: ((floats(0, 4), floats(0)), {}), None),
    ("too few arguments", lambda: ((frame(),), {}), TypeError),
    ("too many arguments", lambda: ((frame(), floats(8), 3.0, 3, 1), {}), TypeError),
    ("unknown keyword", lambda: ((frame(), floats(8)), dict(sigma=2.0)), TypeError),
    ("given twice", lambda: ((frame(), floats(8)), dict(pixels=frame())), TypeError),
    ("bad nsigma", lambda: ((frame(), floats(8), "3"), {}), TypeError),
    ("bad max_repeat", lambda: ((frame(), floats(8)), dict(max_repeat="3")), TypeError),
    ("max_repeat overflow", lambda: ((frame(), floats(8)), dict(max_repeat=2 ** 31)),
     OverflowError),
    ("pixels None", lambda: ((None, floats(8)), {}), TypeError),
    ("returned list", lambda: ((frame(), [0.0] * 8), {}), TypeError),
    ("pixels float32", lambda: ((frame().astype(numpy.float32), floats(8)), {}), ValueError),
    ("pixels big-endian", lambda: ((frame().astype(">f8"), floats(8)), {}), ValueError),
    ("pixels one-dimensional", lambda: ((floats(8), floats(8)), {}), ValueError),
    ("pixels transposed", lambda: ((frame().T, floats(8)), {}), ValueError),
    ("pixels structured", lambda: ((numpy.zeros((2, 2), [("a", "f8"), ("b", "i4")]),
                                    floats(8)), {}), ValueError),
    ("returned two-dimensional", lambda: ((frame(), floats(8, 1)), {}), ValueError),
    ("returned read-only", lambda: ((frame(), read_only(floats(8))), {}), ValueError),
    ("returned too short", lambda: ((frame(), floats(7)), {}), ValueError),
    ("pixels too large", lambda: ((numpy.empty((2 ** 31, 0)), floats(4)), {}), ValueError),
]


class FakeNumpy(object):
    """Stands for the module-level name numpy: its float64 is not float64,
    so that the output the entry point creates fails its view check."""
    float64 = numpy.float32
    int32 = numpy.int32


LACOSMICS_CASES = [
    ("success, outputs created", lambda: ((frame(),), dict(verbose=0)), None),
    ("success, outputs supplied", lambda: ((frame(), floats(8, 8), ints(8, 8), ints(8, 8)),
                                           dict(verbose=0, niter=3)), None),
    ("success, no iteration", lambda: ((frame(),), dict(verbose=0, niter=0)), None),
    ("success, read-only frame and one iteration",
     lambda: ((read_only(frame()),), dict(verbose=0, niter=1)), None),
    ("success, empty frame", lambda: ((floats(0, 5),), dict(verbose=0)), None),
    ("no arguments", lambda: ((), {}), TypeError),
    ("thirteen arguments", lambda: ((frame(), None, None, None) + (1.0,) * 9, {}), TypeError),
    ("unknown keyword", lambda: ((frame(),), dict(sigma=2.0)), TypeError),
    ("given twice", lambda: ((frame(),), dict(data_in=frame())), TypeError),
    ("bad gain", lambda: ((frame(),), dict(gain="2")), TypeError),
    ("bad verbose", lambda: ((frame(),), dict(verbose="0")), TypeError),
    ("niter overflow", lambda: ((frame(),), dict(niter=2 ** 31, verbose=0)), OverflowError),
    ("data_in None", lambda: ((None,), {}), TypeError),
    ("cleaned list", lambda: ((frame(), [0.0]), {}), TypeError),
    ("data_in float32", lambda: ((frame().astype(numpy.float32),), {}), ValueError),
    ("data_in one-dimensional", lambda: ((floats(8),), {}), ValueError),
    ("data_in strided", lambda: ((frame()[:, ::2],), {}), ValueError),
    ("mask float64", lambda: ((frame(), None, floats(8, 8)), {}), ValueError),
    ("saturated int64", lambda: ((frame(), None, None, numpy.zeros((8, 8), numpy.int64)), {}),
     ValueError),
    ("read-only frame and two iterations", lambda: ((read_only(frame()),), dict(niter=2)),
     ValueError),
    ("read-only output", lambda: ((frame(), read_only(floats(8, 8))), {}), ValueError),
    ("output of another shape", lambda: ((frame(), None, ints(8, 7)), {}), ValueError),
    ("data_in too large", lambda: ((numpy.empty((0, 2 ** 31)),), {}), ValueError),
]


def run_case(function, build, expected, count):
    """Calls function count times with the same argument objects and checks
    the reference counts, the traced heap and the resident size."""
    positional, keywords = build()
    arguments = list(positional) + list(keywords.values())
    watched = arguments + [None, True, False, numpy.float64, numpy.int32, numpy.ndarray,
                           getattr(tesk_quarn, "numpy", numpy)]

    def once():
        try:
            result = function(*positional, **keywords)
        except (ARGUMENT_ERRORS + (NameError,)) as error:
            assert expected is not None and isinstance(error, expected), repr(error)
        else:
            assert expected is None, "no %s raised" % expected.__name__
            del result

    warm_up = max(3, count // 20)
    if TRACES_HEAP:
        tracemalloc.start()
    for _ in range(warm_up):
        once()
    gc.collect()
    counts = [sys.getrefcount(value) for value in watched]
    heap_before = tracemalloc.get_traced_memory()[0] if TRACES_HEAP else 0
    resident_before = resident_bytes()
    for _ in range(count):
        once()
    gc.collect()
    heap_growth = tracemalloc.get_traced_memory()[0] - heap_before if TRACES_HEAP else 0
    resident_growth = resident_bytes() - resident_before
    if TRACES_HEAP:
        tracemalloc.stop()
    FIGURES["leak check calls: %s" % function.__name__] += count + warm_up

    # The arrays are referenced by this case alone; shared objects (None,
    # small integers, types) may move by a few references elsewhere, but a
    # reference leaked per call moves them by count.
    after = [sys.getrefcount(value) for value in watched]
    for value, before, now in zip(watched, counts, after):
        drift = now - before
        if isinstance(value, numpy.ndarray):
            assert drift == 0, "reference count of an argument moved by %d" % drift
        else:
            assert abs(drift) <= 8, "reference count of %r moved by %d" % (value, drift)
    # A few hundred bytes of caches may settle; a leak per call grows with count.
    assert heap_growth < 4096, "traced heap grew by %d bytes in %d calls" % (heap_growth, count)
    if MEASURES_RSS:
        assert resident_growth < 2 * 2 ** 20, \
            "resident size grew by %d bytes in %d calls" % (resident_growth, count)


@pytest.mark.parametrize("function", [tesk_quarn.sigma_clip_mean, tesk_quarn.sigma_clip_median],
                         ids=["mean", "median"])
@pytest.mark.parametrize("build, expected", [case[1:] for case in STATISTICS_CASES],
                         ids=[case[0] for case in STATISTICS_CASES])
def test_statistics_entry_points_do_not_leak(function, build, expected):
    run_case(function, build, expected, calls(10000))


@pytest.mark.parametrize("build, expected", [case[1:] for case in LACOSMICS_CASES],
                         ids=[case[0] for case in LACOSMICS_CASES])
def test_lacosmics_does_not_leak(build, expected):
    run_case(tesk_quarn.lacosmics, build, expected,
             calls(10000 if expected is not None else 4000))


@pytest.mark.parametrize("namespace, expected", [
    (None, NameError),        # numpy neither in the module nor among the builtins
    (FakeNumpy, ValueError),  # the created output fails its view check
], ids=["numpy missing", "created output refused"])
def test_lacosmics_failed_creation_does_not_leak(monkeypatch, namespace, expected):
    if namespace is None:
        monkeypatch.delattr(tesk_quarn, "numpy")
    else:
        monkeypatch.setattr(tesk_quarn, "numpy", namespace)
    run_case(tesk_quarn.lacosmics, lambda: ((frame(), None, ints(8, 8)), dict(verbose=0)),
             expected, calls(10000))


@pytest.mark.skipif(not HAS_ALLOCATION_HOOK, reason="needs the allocation-failure hook build")
@pytest.mark.parametrize("function, positional, keywords", [
    (tesk_quarn.sigma_clip_mean, (FRAME, floats(8)), {}),
    (tesk_quarn.sigma_clip_median, (FRAME, floats(8)), {}),
    (tesk_quarn.lacosmics, (FRAME,), dict(verbose=0, niter=1)),
    (tesk_quarn.lacosmics, (FRAME, floats(8, 8), ints(8, 8), ints(8, 8)), dict(verbose=0,
                                                                              niter=1)),
], ids=["mean", "median", "lacosmics created", "lacosmics supplied"])
def test_failed_allocation_does_not_leak(monkeypatch, function, positional, keywords):
    monkeypatch.setenv("TESK_QUARN_FAIL_ALLOCATION", "1")
    run_case(function, lambda: (positional, keywords), MemoryError, calls(10000))
