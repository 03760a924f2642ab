"""sigma_clip_mean and sigma_clip_median end to end: results, returned in
place, and the refusals that keep the kernels within their contract."""
import json

import numpy
import pytest

import tesk_quarn
from conftest import raised, run_python

NAN = float("nan")
FUNCTIONS = {"mean": tesk_quarn.sigma_clip_mean, "median": tesk_quarn.sigma_clip_median}


def row(*values):
    return list(values) + [NAN] * (10 - len(values))


# (row, nsigma, max_repeat, mean, median): the worked examples of the kernels.
EXAMPLES = [
    (row(NAN, NAN, NAN), 3.0, 3, NAN, NAN),
    (row(5, 9), 3.0, 3, 7.0, 7.0),
    (row(NAN, 5, NAN), 3.0, 3, 5.0, 5.0),
    (row(1, 2, 3, 4, 50), 3.0, 0, 12.0, 3.0),
    (row(1, 2, 3, 4, 50), 3.0, -5, 12.0, 3.0),
    (row(1, 2, 100), 3.0, 3, 103.0 / 3, 2.0),
    (row(10, 11, 9, 10.5, 9.5, 10.2, 9.8, 40, 10.1, 9.9), 3.0, 3, 10.0, 10.0),
    (row(11, 7, 8, 8), 2.0, 2, 23.0 / 3, 8.0),
    (row(12, 11, 8, 3), 2.0, 3, 11.5, 11.5),
    (row(12, 11, 8, 3), 2.0, 2, 31.0 / 3, 11.0),
]


@pytest.mark.parametrize("name", ["mean", "median"])
@pytest.mark.parametrize("values, nsigma, max_repeat, mean, median", EXAMPLES)
def test_worked_examples(name, values, nsigma, max_repeat, mean, median):
    pixels = numpy.array([values, values])
    returned = numpy.zeros(2)
    assert FUNCTIONS[name](pixels, returned, nsigma, max_repeat) is None
    expected = {"mean": mean, "median": median}[name]
    if expected != expected:
        assert numpy.isnan(returned).all()
    else:
        assert returned == pytest.approx([expected, expected], rel=1e-15)


@pytest.mark.parametrize("name", ["mean", "median"])
def test_rows_are_independent_and_only_nrows_are_written(name):
    pixels = numpy.array([row(1, 2, 3, 4, 50), row(5, 9)])
    returned = numpy.array([-1.0, -1.0, -1.0])
    FUNCTIONS[name](pixels, returned, max_repeat=0)
    assert returned[0] == {"mean": 12.0, "median": 3.0}[name]
    assert returned[1] == 7.0
    assert returned[2] == -1.0


@pytest.mark.parametrize("name", ["mean", "median"])
def test_empty_shapes(name):
    returned = numpy.full(2, 7.0)
    assert FUNCTIONS[name](numpy.zeros((0, 5)), returned) is None
    assert (returned == 7.0).all()
    assert FUNCTIONS[name](numpy.zeros((2, 0)), returned) is None
    assert numpy.isnan(returned).all()


@pytest.mark.parametrize("name", ["mean", "median"])
def test_pixels_are_only_read(name):
    pixels = numpy.array([row(1, 2, 3, 4, 50)])
    copy = pixels.copy()
    pixels.flags.writeable = False
    returned = numpy.zeros(1)
    FUNCTIONS[name](pixels, returned)
    assert numpy.array_equal(numpy.isnan(pixels), numpy.isnan(copy))
    assert returned[0] == 2.5


def refusal(name, message):
    return (ValueError, message, [("tesk_quarn.sigma_clip_" + name, "tesk_quarn")])


@pytest.mark.parametrize("name", ["mean", "median"])
def test_read_only_returned_is_refused(name):
    returned = numpy.full(2, 7.0)
    returned.flags.writeable = False
    assert raised(FUNCTIONS[name], numpy.ones((2, 3)), returned) == refusal(
        name, "Argument 'returned' is read-only, but sigma_clip_%s() writes into it" % name)
    assert (returned == 7.0).all()


@pytest.mark.parametrize("name", ["mean", "median"])
def test_short_returned_is_refused(name):
    returned = numpy.full(2, 7.0)
    assert raised(FUNCTIONS[name], numpy.ones((3, 4)), returned) == refusal(
        name, "Argument 'returned' has 2 elements, fewer than the 3 rows of 'pixels'")
    assert (returned == 7.0).all()


@pytest.mark.parametrize("shape, axis", [((2 ** 31, 0), 0), ((0, 2 ** 31), 1)])
def test_dimensions_beyond_32_bits_are_refused(shape, axis):
    pixels = numpy.empty(shape)  # no element, so nothing is allocated
    message = ("Argument 'pixels' is too large: dimension %d has %d elements, more than the "
               "2147483647 the kernels can count" % (axis, shape[axis]))
    assert raised(tesk_quarn.sigma_clip_mean, pixels, numpy.zeros(1)) == refusal("mean", message)


# Runs a call whose kernel cannot get its scratch memory: during the call the
# address space is limited to what the process uses plus a margin far smaller
# than any kernel's scratch for these sizes.
OUT_OF_MEMORY = r'''
import json, resource, sys
import numpy, tesk_quarn
def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
which = sys.argv[1]
if which == "lacosmics":
    frame = numpy.random.RandomState(5).normal(100.0, 3.0, (3000, 3000))
    outputs = [numpy.full(frame.shape, 7.0), numpy.full(frame.shape, 7, numpy.int32),
               numpy.full(frame.shape, 7, numpy.int32)]
    arrays = [frame] + outputs
    call = lambda: tesk_quarn.lacosmics(frame, *outputs, verbose=0)
else:
    pixels = numpy.random.RandomState(5).normal(0.0, 1.0, (2, 2 ** 24))
    returned = numpy.full(2, 7.0)
    arrays = [pixels, returned]
    call = lambda: getattr(tesk_quarn, which)(pixels, returned)
before = [a.copy() for a in arrays]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 8 * 2 ** 20, hard))
try:
    call()
    outcome = None
except MemoryError:
    tb = sys.exc_info()[2]
    names = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "tesk_quarn":
            names.append(tb.tb_frame.f_code.co_name.split(" (")[0])
        tb = tb.tb_next
    outcome = ["MemoryError", names]
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
unchanged = all(numpy.array_equal(a, b) for a, b in zip(arrays, before))
print(json.dumps([outcome, unchanged]))
'''


@pytest.mark.parametrize("function", ["sigma_clip_mean", "sigma_clip_median", "lacosmics"])
def test_kernel_out_of_memory_raises_memory_error(function):
    outcome, unchanged = run_python(OUT_OF_MEMORY, function)
    assert outcome == ["MemoryError", ["tesk_quarn." + function]]
    assert unchanged
