"""Generated calls: every entry point passes exactly its arguments to its
kernel (compared with a direct call of the exported kernel), whatever the
values.  Needs hypothesis, which the Python 3 environments have."""
import numpy
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies  # noqa: E402

import kernels  # noqa: E402
import tesk_quarn  # noqa: E402

VALUES = strategies.one_of(
    strategies.sampled_from([float("nan"), 0.0, -0.0, 1.0, 1.0, 2.0, 100.0]),
    strategies.floats(-1e6, 1e6))


def images(max_rows, max_columns):
    shape = strategies.tuples(strategies.integers(0, max_rows), strategies.integers(0, max_columns))
    return shape.flatmap(lambda s: strategies.lists(VALUES, min_size=s[0] * s[1],
                                                    max_size=s[0] * s[1]).map(
        lambda values: numpy.array(values, dtype=numpy.float64).reshape(s)))


def same(a, b):
    return a.dtype == b.dtype and numpy.array_equal(a.view(numpy.uint8), b.view(numpy.uint8))


@settings(max_examples=200, deadline=None)
@given(pixels=images(6, 12), nsigma=strategies.floats(0.5, 6.0),
       max_repeat=strategies.integers(-1, 6), name=strategies.sampled_from(["mean", "median"]))
def test_sigma_clip_passes_its_arguments(pixels, nsigma, max_repeat, name):
    returned = numpy.zeros(pixels.shape[0])
    getattr(tesk_quarn, "sigma_clip_" + name)(pixels, returned, nsigma, max_repeat)
    assert same(returned, kernels.sigma_clip(name, pixels, max_repeat, nsigma))


@settings(max_examples=60, deadline=None)
@given(frame=images(9, 9), gain=strategies.floats(-1.0, 4.0), readnoise=strategies.floats(0.0, 10.0),
       sigclip=strategies.floats(1.0, 6.0), sigfrac=strategies.floats(0.1, 1.0),
       objlim=strategies.floats(0.5, 5.0), niter=strategies.integers(0, 4),
       saturation_limit=strategies.floats(-1.0, 1e5))
def test_lacosmics_passes_its_arguments(frame, gain, readnoise, sigclip, sigfrac, objlim, niter,
                                        saturation_limit):
    parameters = dict(gain=gain, readnoise=readnoise, sigclip=sigclip, sigfrac=sigfrac,
                      objlim=objlim, niter=niter, saturation_limit=saturation_limit, verbose=0)
    reference = kernels.lacosmics(frame, **parameters)
    data = frame.copy()
    cleaned = numpy.zeros(frame.shape)  # the kernel leaves it alone for an empty frame
    result = tesk_quarn.lacosmics(data, cleaned, **parameters)
    if frame.size:
        for got, want in zip(result + (data,), reference):
            assert same(got, want)
    else:
        assert same(data, reference[3])
