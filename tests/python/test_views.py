"""Typed views of the array arguments: dimensions, element formats, item
sizes and contiguity, with every message; views are given back on failure."""
import json
import sys

import numpy
import pytest

import tesk_quarn
from conftest import raised, run_python

PY3 = sys.version_info[0] >= 3


def mismatch(expected, found):
    return "Buffer dtype mismatch, expected %s but got %s" % (expected, found)


def structured(**fields):
    return numpy.dtype(fields)


@pytest.mark.parametrize("pixels, message", [
    (numpy.ones(4), "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (numpy.ones((2, 2, 2)), "Buffer has wrong number of dimensions (expected 2, got 3)"),
    (numpy.ones((2, 2), numpy.float32), mismatch("'double'", "'float'")),
    (numpy.ones((2, 2), numpy.complex128), mismatch("'double'", "'complex double'")),
    (numpy.ones((2, 2), numpy.longdouble), mismatch("'double'", "'long double'")),
    (numpy.ones((2, 2), numpy.int64), mismatch("'double'", "'long'")),
    (numpy.ones((2, 2), "S3"), mismatch("'double'", "a string")),
    (numpy.ones((2, 2), object), mismatch("'double'", "Python object")),
    (numpy.ones((2, 2), bool), "Does not understand character buffer dtype format string ('?')"),
    (numpy.ones((2, 2), ">f8"), "Big-endian buffer not supported on little-endian compiler"),
    (numpy.ones((2, 2), [("a", "f8"), ("b", "i4")]), mismatch("end", "'int'")),
    (numpy.ones((2, 2), [("a", "f8", (2,))]), "Expected 0 dimension(s), got 1"),
    (numpy.ones((2, 2), structured(names=["a"], formats=["f8"], offsets=[8], itemsize=16)),
     "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    (numpy.ones((2, 2), structured(names=["a"], formats=["f8"], offsets=[0], itemsize=16)),
     "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"),
], ids=lambda value: getattr(value, "dtype", value))
def test_pixels_view_errors(pixels, message):
    returned = numpy.full(pixels.shape[0], 7.0)
    assert raised(tesk_quarn.sigma_clip_mean, pixels, returned) == (
        ValueError, message, [("tesk_quarn.sigma_clip_mean", "tesk_quarn")])
    assert (returned == 7.0).all()


@pytest.mark.parametrize("dtype", [
    numpy.dtype([("a", "f8")]),
    numpy.dtype([("a", [("b", "f8")])]),
    numpy.dtype("<f8"),
    numpy.dtype("=f8"),
])
def test_accepted_double_formats(dtype):
    pixels = numpy.array([[1.0, 5.0, 9.0]]).astype(dtype)
    returned = numpy.zeros(1)
    assert tesk_quarn.sigma_clip_median(pixels, returned) is None
    assert returned[0] == 5.0


@pytest.mark.parametrize("pixels", [
    numpy.ones((4, 3)).T,
    numpy.ones((3, 6))[:, ::2],
    numpy.ones((6, 3))[::2],
], ids=["transposed", "strided columns", "strided rows"])
def test_views_must_be_c_contiguous(pixels):
    # The exporter itself refuses the C-contiguous request, with its message.
    assert raised(tesk_quarn.sigma_clip_mean, pixels, numpy.zeros(3)) == (
        ValueError, "ndarray is not C-contiguous", [("tesk_quarn.sigma_clip_mean", "tesk_quarn")])


@pytest.mark.parametrize("returned, message", [
    (numpy.zeros((3, 1)), "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (numpy.zeros(3, numpy.float32), mismatch("'double'", "'float'")),
    (numpy.zeros(6)[::2], "ndarray is not C-contiguous"),
])
def test_returned_view_errors(returned, message):
    assert raised(tesk_quarn.sigma_clip_mean, numpy.ones((3, 2)), returned) == (
        ValueError, message, [("tesk_quarn.sigma_clip_mean", "tesk_quarn")])


@pytest.mark.parametrize("parameter", ["mask", "saturated"])
@pytest.mark.parametrize("dtype, message", [
    (numpy.int64, mismatch("'int'", "'long'")),
    (numpy.uint32, mismatch("'int'", "'unsigned int'")),
    (numpy.float64, mismatch("'int'", "'double'")),
    (numpy.int16, mismatch("'int'", "'short'")),
    (">i4", "Big-endian buffer not supported on little-endian compiler"),
])
def test_mask_view_errors(parameter, dtype, message):
    frame = numpy.ones((3, 4))
    output = numpy.zeros((3, 4), dtype)
    kwargs = {parameter: output}
    assert raised(tesk_quarn.lacosmics, frame, verbose=0, **kwargs) == (
        ValueError, message, [("tesk_quarn.lacosmics", "tesk_quarn")])


@pytest.mark.parametrize("dtype", ["<i4", "=i4", [("m", "i4")]], ids=str)
def test_accepted_int_formats(dtype):
    frame = numpy.ones((3, 4))
    mask = numpy.full((3, 4), 5, dtype=numpy.int32).astype(dtype)
    cleaned, returned_mask, saturated = tesk_quarn.lacosmics(frame, mask=mask, niter=1, verbose=0)
    assert returned_mask is mask


def test_failed_views_are_given_back():
    pixels = numpy.ones((3, 2))
    good = numpy.zeros(3)
    bad = numpy.zeros((3, 1))
    counts = (sys.getrefcount(pixels), sys.getrefcount(good), sys.getrefcount(bad))
    for _ in range(100):
        raised(tesk_quarn.sigma_clip_mean, pixels, bad)
        raised(tesk_quarn.sigma_clip_mean, pixels.astype(numpy.float32), good)
        raised(tesk_quarn.lacosmics, pixels, None, bad.astype(numpy.int32))
        tesk_quarn.sigma_clip_mean(pixels, good)
    assert (sys.getrefcount(pixels), sys.getrefcount(good), sys.getrefcount(bad)) == counts


# With a stand-in numpy whose ndarray is memoryview, the views meet any
# format text and item size that a buffer exporter may report.
EXPORTED = r'''
import json, sys, warnings
import numpy as real
import exporter, standin_numpy
sys.modules["numpy"] = standin_numpy.make(standin_numpy.real_sizes(real), ndarray=memoryview)
warnings.simplefilter("ignore")  # memoryview instances are larger than arrays
import tesk_quarn
results = []
for element, text, itemsize in json.loads(sys.argv[1]):
    double = lambda values, shape: exporter.export(values, "d", 8, shape)[0]
    tested, _ = exporter.export([1.0, 2.0, 3.0, 4.0], text, itemsize, [2, 2])
    try:
        if element == "double":
            tesk_quarn.sigma_clip_mean(tested, double([0.0, 0.0], [2]))
        else:
            tesk_quarn.lacosmics(double([1.0] * 4, [2, 2]), double([0.0] * 4, [2, 2]), tested,
                                 exporter.export([0.0] * 2, "i", 4, [2, 2])[0], niter=1, verbose=0)
        outcome = None
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    released = None
    if hasattr(tested, "release"):
        try:
            tested.release()
            released = True
        except Exception:
            released = False
    results.append([outcome, released])
print(json.dumps(results))
'''

EXPORTED_CASES = [
    ("double", "d", 8, None),
    ("double", "<d", 8, None),
    ("double", "=d", 8, None),
    ("double", "^d", 8, None),
    ("double", "@d", 8, None),
    ("double", "1d", 8, None),
    ("double", " d\n", 8, None),
    ("double", "T{d}", 8, None),
    ("double", "T{d:value:}", 8, None),
    ("double", "()d", 8, None),
    ("double", "dx", 8, None),
    ("double", "", 8, mismatch("'double'", "end")),
    ("double", "2d", 8, mismatch("end", "'double'")),
    ("double", "Zd", 8, mismatch("'double'", "'complex double'")),
    ("double", "g", 8, mismatch("'double'", "'long double'")),
    ("double", "=g", 8, mismatch("'double'", "'long double'")),
    ("double", ">d", 8, "Big-endian buffer not supported on little-endian compiler"),
    ("double", "!d", 8, "Big-endian buffer not supported on little-endian compiler"),
    ("double", "xd", 8, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    ("double", "^xd", 8, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"),
    ("double", "T{di}", 8, mismatch("end", "'int'")),
    ("double", "(2)d", 8, "Expected 0 dimension(s), got 1"),
    ("double", "(2,3)d", 8, "Expected 0 dimension(s), got 2"),
    ("double", "2(2)d", 8, "Cannot handle repeated arrays in format string"),
    ("double", "(2;3)d", 8, "Expected a comma in format string, got ';'"),
    ("double", "(2", 8, "Unexpected end of format string, expected ')'"),
    ("double", "T", 8, "Buffer acquisition: Expected '{' after 'T'"),
    ("double", "Zq", 8, "Unexpected format string character: 'Z'"),
    ("double", "y", 8, "Does not understand character buffer dtype format string ('y')"),
    ("double", "d", 16, "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"),
    ("double", "d", 1, "Item size of buffer (1 byte) does not match size of 'double' (8 bytes)"),
    ("int", "i", 4, None),
    ("int", "<i", 4, None),
    ("int", "=l", 4, None),
    ("int", "<l", 4, None),
    ("int", "l", 8, mismatch("'int'", "'long'")),
    ("int", "q", 8, mismatch("'int'", "'long long'")),
    ("int", "I", 4, mismatch("'int'", "'unsigned int'")),
    ("int", "i", 1, "Item size of buffer (1 byte) does not match size of 'int' (4 bytes)"),
]


@pytest.fixture(scope="module")
def exported_results():
    cases = [[element, text, itemsize] for element, text, itemsize, _ in EXPORTED_CASES]
    return run_python(EXPORTED, json.dumps(cases))


@pytest.mark.parametrize("index", range(len(EXPORTED_CASES)),
                         ids=["%s %r %d" % case[:3] for case in EXPORTED_CASES])
def test_exported_format_texts(exported_results, index):
    message = EXPORTED_CASES[index][3]
    outcome, released = exported_results[index]
    assert outcome == (None if message is None else ["ValueError", message])
    assert released in ((None,) if not PY3 else (True,))
