"""A failed scratch allocation of a kernel, injected through the test-only
hook (TESK_QUARN_FAIL_ALLOCATION, see quarn_src/primitives/scratch.cpp), gives
MemoryError and leaves every caller array as it was; once the failures stop,
the same calls give the results they give without the hook.  Needs a build
with QUARN_ALLOC_FAILURE_HOOK."""
import numpy
import pytest

import tesk_quarn
from hardening_support import FIGURES, HAS_ALLOCATION_HOOK, quiet_frame, same_bytes, snapshot, changed_arrays

pytestmark = pytest.mark.skipif(not HAS_ALLOCATION_HOOK,
                                reason="needs the allocation-failure hook build")


def statistics_calls():
    pixels = quiet_frame(9, 30, seed=3)
    pixels[2, :] = numpy.nan
    for function in (tesk_quarn.sigma_clip_mean, tesk_quarn.sigma_clip_median):
        returned = numpy.full(12, -7.0)
        yield function, (pixels, returned), dict(nsigma=2.0)


def lacosmics_calls():
    hits = ((2, 3), (5, 5), (8, 1))
    # Outputs created, then supplied; niter 1 (data_in only read) and 3
    # (data_in written between iterations).
    for niter in (1, 3):
        yield tesk_quarn.lacosmics, (quiet_frame(11, 9, hits),), dict(niter=niter, verbose=0)
        shape = (11, 9)
        outputs = (numpy.full(shape, 3.5), numpy.full(shape, 9, numpy.int32),
                   numpy.full(shape, 9, numpy.int32))
        yield (tesk_quarn.lacosmics, (quiet_frame(11, 9, hits),) + outputs,
               dict(niter=niter, verbose=0))


ALL_CALLS = list(statistics_calls()) + list(lacosmics_calls())
IDS = ["mean", "median", "lacosmics niter 1", "lacosmics niter 1 supplied",
       "lacosmics niter 3", "lacosmics niter 3 supplied"]


def copy_arguments(positional):
    return tuple(a.copy() if isinstance(a, numpy.ndarray) else a for a in positional)


def assert_same_results(arguments, result, reference_arguments, reference):
    """The arrays passed and the result are byte for byte those of the
    reference call."""
    for a, b in zip(arguments, reference_arguments):
        if isinstance(a, numpy.ndarray):
            assert same_bytes(a, b)
    if reference is not None:
        for a, b in zip(result, reference):
            assert same_bytes(a, b)


@pytest.mark.parametrize("function, positional, keywords", ALL_CALLS, ids=IDS)
def test_failed_allocation_raises_memory_error_and_changes_nothing(monkeypatch, function,
                                                                   positional, keywords):
    reference_arguments = copy_arguments(positional)
    reference = function(*reference_arguments, **keywords)

    arguments = copy_arguments(positional)
    copies = snapshot(arguments)
    monkeypatch.setenv("TESK_QUARN_FAIL_ALLOCATION", "1")
    for _ in range(3):
        with pytest.raises(MemoryError):
            function(*arguments, **keywords)
        FIGURES["allocation failures injected"] += 1
    assert changed_arrays(copies) == []

    # Without failures the same arrays give the results of a clean run.
    monkeypatch.delenv("TESK_QUARN_FAIL_ALLOCATION")
    result = function(*arguments, **keywords)
    assert_same_results(arguments, result, reference_arguments, reference)


@pytest.mark.parametrize("function, positional, keywords", ALL_CALLS, ids=IDS)
@pytest.mark.parametrize("first_failure", [2, 3, 5])
def test_later_allocation_failures_give_the_same_results_or_memory_error(
        monkeypatch, function, positional, keywords, first_failure):
    """The first allocations succeed and a later one fails: a kernel that
    takes more scratch on the way (worker bands, median rows) either falls
    back to a form that needs less, with the same results, or reports
    MemoryError with the arrays unchanged."""
    reference_arguments = copy_arguments(positional)
    reference = function(*reference_arguments, **keywords)

    arguments = copy_arguments(positional)
    copies = snapshot(arguments)
    monkeypatch.setenv("TESK_QUARN_FAIL_ALLOCATION", str(first_failure))
    try:
        result = function(*arguments, **keywords)
    except MemoryError:
        FIGURES["allocation failures injected"] += 1
        assert changed_arrays(copies) == []
        return
    assert_same_results(arguments, result, reference_arguments, reference)


def test_many_workers_fail_together(monkeypatch):
    """With several worker threads asked for, a failed allocation still
    gives MemoryError and an unchanged result array."""
    monkeypatch.setenv("TESK_QUARN_THREADS", "4")
    pixels = quiet_frame(64, 1100, hits=(), seed=5)
    returned = numpy.full(64, -1.0)
    monkeypatch.setenv("TESK_QUARN_FAIL_ALLOCATION", "1")
    with pytest.raises(MemoryError):
        tesk_quarn.sigma_clip_median(pixels, returned)
    assert (returned == -1.0).all()
    monkeypatch.delenv("TESK_QUARN_FAIL_ALLOCATION")
    tesk_quarn.sigma_clip_median(pixels, returned)
    expected = numpy.full(64, -1.0)
    monkeypatch.setenv("TESK_QUARN_THREADS", "1")
    tesk_quarn.sigma_clip_median(pixels, expected)
    assert same_bytes(returned, expected)
