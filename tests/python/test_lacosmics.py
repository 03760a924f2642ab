"""lacosmics end to end: what reaches the kernel, the outputs it creates or
fills, the progress lines, and the refusals that keep the kernel within its
contract."""
import resource
import sys

import numpy
import pytest

import kernels
import tesk_quarn
from conftest import raised

lacosmics = tesk_quarn.lacosmics
DEFAULTS = dict(gain=1.0, readnoise=0.0, sigclip=4.5, sigfrac=0.5, objlim=1.0, niter=4,
                saturation_limit=60000.0, verbose=1)


def expected(frame, **changes):
    parameters = dict(DEFAULTS, **changes)
    return kernels.lacosmics(frame, **parameters)


def assert_same(results, reference):
    for got, want in zip(results, reference):
        assert got.dtype == want.dtype and got.shape == want.shape
        assert numpy.array_equal(got, want)


def test_defaults_reach_the_kernel(frame, capfd):
    reference = expected(frame)
    reference_lines = capfd.readouterr().out
    data = frame.copy()
    result = lacosmics(data)
    assert capfd.readouterr().out == reference_lines
    assert type(result) is tuple and len(result) == 3
    assert_same(result + (data,), reference)


@pytest.mark.parametrize("args, kwargs, changes", [
    ((), {"niter": 1, "verbose": 0}, {"niter": 1, "verbose": 0}),
    ((None, None, None, 2.0, 5.0, 4.0, 0.3, 2.0, 2, 1000.0, 0), {},
     dict(gain=2.0, readnoise=5.0, sigclip=4.0, sigfrac=0.3, objlim=2.0, niter=2,
          saturation_limit=1000.0, verbose=0)),
    ((), {"verbose": 0, "saturation_limit": 150.0, "niter": 3, "gain": -1},
     dict(verbose=0, saturation_limit=150.0, niter=3, gain=-1.0)),
    ((), {"verbose": 0, "niter": 3.9, "sigclip": 3}, dict(verbose=0, niter=3, sigclip=3.0)),
])
def test_parameters_reach_the_kernel(frame, args, kwargs, changes):
    reference = expected(frame, **changes)
    data = frame.copy()
    result = lacosmics(data, *args, **kwargs)
    assert_same(result + (data,), reference)


def test_keyword_data_in(frame):
    data = frame.copy()
    result = lacosmics(data_in=data, niter=1, verbose=0)
    assert_same(result + (data,), expected(frame, niter=1, verbose=0))


def test_created_outputs(frame):
    references = sys.getrefcount(frame)
    cleaned, mask, saturated = lacosmics(frame, verbose=0)
    # Held by their names alone: no reference of the call is left behind.
    assert [sys.getrefcount(cleaned), sys.getrefcount(mask), sys.getrefcount(saturated)] == [2] * 3
    assert sys.getrefcount(frame) == references
    for array, dtype in ((cleaned, numpy.float64), (mask, numpy.int32), (saturated, numpy.int32)):
        assert type(array) is numpy.ndarray and array.dtype == dtype
        assert array.shape == frame.shape
        assert array.flags.c_contiguous and array.flags.writeable
    assert mask[5, 4] == 1 and mask.sum() >= 1
    assert abs(cleaned[5, 4] - 102.5) < 5.0
    untouched = mask == 0
    assert numpy.array_equal(cleaned[untouched], frame[untouched])
    assert not saturated.any()


@pytest.mark.parametrize("supplied", [(0,), (1,), (2,), (0, 1, 2)], ids=str)
def test_supplied_outputs_come_back(frame, supplied):
    outputs = [numpy.full(frame.shape, -3.0), numpy.full(frame.shape, -3, numpy.int32),
               numpy.full(frame.shape, -3, numpy.int32)]
    names = ("cleaned", "mask", "saturated")
    kwargs = dict((names[i], outputs[i]) for i in supplied)
    references = [sys.getrefcount(a) for a in outputs]
    result = lacosmics(frame.copy(), niter=1, verbose=0, **kwargs)
    reference = expected(frame, niter=1, verbose=0)
    for i in range(3):
        assert (result[i] is outputs[i]) == (i in supplied)
    assert_same(result, reference[:3])
    del result
    assert [sys.getrefcount(a) for a in outputs] == references


def test_empty_frame(capfd):
    frame = numpy.zeros((0, 7))
    cleaned, mask, saturated = lacosmics(frame)
    assert (cleaned.shape, mask.shape, saturated.shape) == ((0, 7),) * 3
    assert (cleaned.dtype, mask.dtype, saturated.dtype) == (numpy.float64, numpy.int32, numpy.int32)
    assert "Working on frame with dimensions 0 x 7\n" in capfd.readouterr().out


def test_progress_lines(frame, capfd):
    cleaned, mask, saturated = lacosmics(frame, niter=1)
    lines = capfd.readouterr().out
    assert lines == (
        "Gain=1.000000\n"
        "readnoise=0.000000\n"
        "Working on frame with dimensions 12 x 10\n"
        "\nStarting iteration 1 (of 1)...\n\n"
        "Computing larger 2x2 blkrep array\n"
        "Convolving with 3x3 laplace kernel!\n"
        "Running blkavg\n"
        "Median-filtering the data, computing noise and significance\n"
        "Creating saturated pixel mask\n"
        "removing large structure\n"
        "Selecting candidate CRs\n"
        "subtract background and smooth component of objects\n"
        "Growing mask and checking neighboring pixels\n"
        "Growing mask again and checking for weaker neighboring pixels\n"
        "Found a total of %d cosmic-ray affected pixels\n"
        "create cleaned output image\n"
        "Done cleaning!\n"
        "Done with iteration 1 (of 1)...\n\n"
        "Preparing output...\n"
        "done!\n" % (mask == 1).sum())


def test_niter_two_overwrites_data_in(frame):
    data = frame.copy()
    cleaned, mask, saturated = lacosmics(data, niter=2, verbose=0)
    assert not numpy.array_equal(data, frame)
    assert_same((data,), expected(frame, niter=2, verbose=0)[3:])


def read_only(array):
    array.flags.writeable = False
    return array


def refusal(message):
    return (ValueError, message, [("tesk_quarn.lacosmics", "tesk_quarn")])


def test_read_only_frame_with_one_iteration_is_accepted(frame):
    data = read_only(frame.copy())
    result = lacosmics(data, niter=1, verbose=0)
    assert_same(result + (data,), expected(frame, niter=1, verbose=0))


@pytest.mark.parametrize("niter", [2, 4])
def test_read_only_frame_with_more_iterations_is_refused(frame, niter):
    data = read_only(frame.copy())
    assert raised(lacosmics, data, niter=niter, verbose=0) == refusal(
        "Argument 'data_in' is read-only, but lacosmics() writes into it when niter is 2 or more")
    assert numpy.array_equal(data, frame)


OUTPUTS = [("cleaned", numpy.float64), ("mask", numpy.int32), ("saturated", numpy.int32)]


@pytest.mark.parametrize("name, dtype", OUTPUTS)
def test_read_only_outputs_are_refused(frame, name, dtype):
    output = read_only(numpy.full(frame.shape, 9, dtype))
    data = frame.copy()
    assert raised(lacosmics, data, verbose=0, **{name: output}) == refusal(
        "Argument '%s' is read-only, but lacosmics() writes into it" % name)
    assert (output == 9).all() and numpy.array_equal(data, frame)


@pytest.mark.parametrize("name, dtype", OUTPUTS)
@pytest.mark.parametrize("shape", [(11, 10), (12, 11), (10, 12), (1, 120)])
def test_outputs_of_another_shape_are_refused(frame, name, dtype, shape):
    output = numpy.full(shape, 9, dtype)
    data = frame.copy()
    assert raised(lacosmics, data, verbose=0, **{name: output}) == refusal(
        "Argument '%s' has shape (%d, %d), but 'data_in' has shape (12, 10)" % ((name,) + shape))
    assert (output == 9).all() and numpy.array_equal(data, frame)


def test_frame_dimensions_beyond_32_bits_are_refused():
    assert raised(lacosmics, numpy.empty((0, 2 ** 31)), verbose=0) == refusal(
        "Argument 'data_in' is too large: dimension 1 has 2147483648 elements, more than the "
        "2147483647 the kernels can count")


class Namespace(object):
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def test_numpy_is_looked_up_in_the_module_then_in_the_builtins(frame, monkeypatch):
    builtins = tesk_quarn.__builtins__
    monkeypatch.delattr(tesk_quarn, "numpy")
    if hasattr(builtins, "numpy"):
        monkeypatch.delattr(builtins, "numpy")
    assert raised(lacosmics, frame, verbose=0) == (
        NameError, "name 'numpy' is not defined", [("tesk_quarn.lacosmics", "tesk_quarn")])
    # A supplied output needs no lookup.
    outputs = [numpy.zeros(frame.shape), numpy.zeros(frame.shape, numpy.int32),
               numpy.zeros(frame.shape, numpy.int32)]
    assert lacosmics(frame, *outputs, niter=1, verbose=0)[0] is outputs[0]
    monkeypatch.setattr(builtins, "numpy", numpy, raising=False)
    assert lacosmics(frame, niter=1, verbose=0)[1].dtype == numpy.int32


@pytest.mark.parametrize("standin, expected", [
    (Namespace(int32=numpy.int32), (AttributeError, None)),
    (Namespace(float64=numpy.float32, int32=numpy.int32),
     (ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'")),
    (Namespace(float64=numpy.float64, int32=numpy.int64),
     (ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'")),
], ids=["no float64", "float64 is float32", "int32 is int64"])
def test_output_creation_failures(frame, monkeypatch, standin, expected):
    monkeypatch.setattr(tesk_quarn, "numpy", standin)
    data = frame.copy()
    kind, message, entries = raised(lacosmics, data, verbose=0)
    assert kind is expected[0] and expected[1] in (None, message)
    assert entries == [("tesk_quarn.lacosmics", "tesk_quarn")]
    assert numpy.array_equal(data, frame)


def peak_memory():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def test_failed_calls_keep_no_created_output(monkeypatch):
    # The float64 output (8 MB) is created, then the int32 one fails its view.
    frame = numpy.ones((1000, 1000))
    monkeypatch.setattr(tesk_quarn, "numpy", Namespace(float64=numpy.float64, int32=numpy.int64))
    raised(lacosmics, frame, verbose=0)
    before = peak_memory()
    references = sys.getrefcount(frame)
    for _ in range(100):
        raised(lacosmics, frame, verbose=0)
    assert peak_memory() - before < 200 * 2 ** 20
    assert sys.getrefcount(frame) == references
