"""Argument binding, scalar conversion, the order of the checks, argument
types and traceback entries, as a Python caller sees them."""
import ctypes
import sys

import numpy
import pytest

import kernels
import tesk_quarn
from conftest import raised

PY3 = sys.version_info[0] >= 3
mean = tesk_quarn.sigma_clip_mean
median = tesk_quarn.sigma_clip_median
lacosmics = tesk_quarn.lacosmics

_call = ctypes.pythonapi.PyObject_Call
_call.restype = ctypes.py_object
_call.argtypes = [ctypes.py_object] * 3


def call(function, positional, keywords):
    """Calls `function` with a keyword dictionary as it is, past the checks
    that the interpreter makes of `**` arguments."""
    return _call(function, tuple(positional), keywords)


def entry(name):
    return [("tesk_quarn." + name, "tesk_quarn")]


P = numpy.ones((3, 4))
R = numpy.zeros(3)
F = numpy.ones((4, 5))


def arity(name, bound, expected, given):
    expected_count = {"at least": {"lacosmics": 1}.get(name, 2), "at most": {"lacosmics": 12}.get(name, 4)}
    count = expected_count[bound]
    return "%s() takes %s %d positional argument%s (%d given)" % (
        name, bound, count, "" if count == 1 else "s", given)


@pytest.mark.parametrize("function, args, kwargs, message", [
    (mean, (), {}, arity("sigma_clip_mean", "at least", 2, 0)),
    (mean, (P,), {}, arity("sigma_clip_mean", "at least", 2, 1)),
    (mean, (P,), {"nsigma": 2.0}, arity("sigma_clip_mean", "at least", 2, 1)),
    (mean, (), {"returned": R}, arity("sigma_clip_mean", "at least", 2, 0)),
    (mean, (), {"pixels": P, "nsigma": 2.0}, arity("sigma_clip_mean", "at least", 2, 1)),
    (mean, (P, R, 3.0, 3, 0), {}, arity("sigma_clip_mean", "at most", 4, 5)),
    (median, (), {}, arity("sigma_clip_median", "at least", 2, 0)),
    (median, (P, R, 3.0, 3, 0), {"nsigma": 1.0}, arity("sigma_clip_median", "at most", 4, 5)),
    (lacosmics, (), {}, arity("lacosmics", "at least", 1, 0)),
    (lacosmics, (), {"cleaned": None}, arity("lacosmics", "at least", 1, 0)),
    (lacosmics, (F,) + (None,) * 12, {}, arity("lacosmics", "at most", 12, 13)),
    (mean, (P, R), {"pixels": P}, "sigma_clip_mean() got multiple values for keyword argument 'pixels'"),
    (median, (P, R, 2.0), {"nsigma": 2.0},
     "sigma_clip_median() got multiple values for keyword argument 'nsigma'"),
    (lacosmics, (F,), {"data_in": F}, "lacosmics() got multiple values for keyword argument 'data_in'"),
    (mean, (P, R), {"nsigma": 2.0, "clip": 1}, "sigma_clip_mean() got an unexpected keyword argument 'clip'"),
    (mean, (P, R), {"sigma": 2.0}, "sigma_clip_mean() got an unexpected keyword argument 'sigma'"),
    (lacosmics, (F,), {"niters": 2}, "lacosmics() got an unexpected keyword argument 'niters'"),
    (mean, (P, R), {1: 2}, "sigma_clip_mean() keywords must be strings"),
    (lacosmics, (F,), {"gain": 2.0, None: 1}, "lacosmics() keywords must be strings"),
    (mean, (), {1: 2}, arity("sigma_clip_mean", "at least", 2, 0)),
], ids=lambda value: getattr(value, "__name__", None))
def test_binding_errors(function, args, kwargs, message):
    kind, text, entries = raised(call, function, args, kwargs)
    assert (kind, text) == (TypeError, message)
    assert entries == entry(function.__name__)


@pytest.mark.skipif(not PY3, reason="on Python 2 a byte string is a keyword like any other")
def test_byte_string_keywords_are_not_strings_on_python_3():
    assert raised(call, mean, (P, R), {b"nsigma": 2.0})[:2] == (
        TypeError, "sigma_clip_mean() keywords must be strings")


def test_unicode_keyword_binds_like_the_byte_string():
    # The value cannot be converted, so the error shows that it was bound.
    by_text = raised(call, mean, (P, R), {"nsigma": "x"})
    by_unicode = raised(call, mean, (P, R), {u"nsigma": "x"})
    assert by_unicode == by_text
    assert by_text[2] == entry("sigma_clip_mean")


def message_text(text):
    return text if PY3 else text.decode("utf-8")


@pytest.mark.parametrize("key, shown", [
    (u"nsigm\u00e9", u"nsigm\u00e9"),
    (u"\u03c3", u"\u03c3"),
] + ([(u"bad\udc80", u"bad\\udc80")] if PY3 else []))
def test_unexpected_unicode_keyword_is_shown_in_utf8(key, shown):
    kind, text, entries = raised(call, mean, (P, R), {key: 1.0})
    assert kind is TypeError
    assert message_text(text) == u"sigma_clip_mean() got an unexpected keyword argument '%s'" % shown
    assert entries == entry("sigma_clip_mean")


# Rows with heavy tails, so that every further clipping pass and every
# band width changes some result.
ROWS = numpy.random.RandomState(20240601).standard_cauchy((40, 25))


def clipped(function, **kwargs):
    returned = numpy.full(ROWS.shape[0], -7.0)
    assert function(ROWS, returned, **kwargs) is None
    return returned


def same(a, b):
    return numpy.array_equal(numpy.isnan(a), numpy.isnan(b)) and numpy.array_equal(
        a[~numpy.isnan(a)], b[~numpy.isnan(b)])


def test_the_rows_tell_the_parameters_apart():
    results = [kernels.sigma_clip("mean", ROWS, k, 3.0) for k in range(5)]
    results += [kernels.sigma_clip("mean", ROWS, 3, s) for s in (1.5, 2.0, 2.5)]
    for i in range(len(results)):
        for j in range(i):
            assert not same(results[i], results[j]), (i, j)


class Number(object):
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("name", ["mean", "median"])
@pytest.mark.parametrize("kwargs, max_repeat, nsigma", [
    ({}, 3, 3.0),
    ({"nsigma": 2.5}, 3, 2.5),
    ({"max_repeat": 1}, 1, 3.0),
    ({"nsigma": 2}, 3, 2.0),
    ({"nsigma": True}, 3, 1.0),
    ({"nsigma": numpy.float32(2.5)}, 3, 2.5),
    ({"nsigma": Number(1.5)}, 3, 1.5),
    ({"nsigma": -1.0}, 3, -1.0),
    ({"nsigma": float("nan")}, 3, float("nan")),
    ({"max_repeat": 2.9}, 2, 3.0),
    ({"max_repeat": -2.9}, -2, 3.0),
    ({"max_repeat": True}, 1, 3.0),
    ({"max_repeat": numpy.int64(4)}, 4, 3.0),
    ({"max_repeat": Number(2)}, 2, 3.0),
    ({"max_repeat": -2 ** 31}, -2 ** 31, 3.0),
    ({"max_repeat": 2 ** 31 - 1}, 2 ** 31 - 1, 3.0),
])
def test_scalars_reach_the_kernel_converted(name, kwargs, max_repeat, nsigma):
    function = getattr(tesk_quarn, "sigma_clip_" + name)
    assert same(clipped(function, **kwargs), kernels.sigma_clip(name, ROWS, max_repeat, nsigma))


def test_positional_and_keyword_calls_agree():
    expected = kernels.sigma_clip("median", ROWS, 2, 2.0)
    assert same(clipped(median, nsigma=2.0, max_repeat=2), expected)
    returned = numpy.zeros(ROWS.shape[0])
    assert median(returned=returned, pixels=ROWS, max_repeat=2, nsigma=2.0) is None
    assert same(returned, expected)
    returned[:] = 0
    assert median(ROWS, returned, 2.0, 2) is None
    assert same(returned, expected)


_as_double = ctypes.pythonapi.PyFloat_AsDouble
_as_double.restype = ctypes.c_double
_as_double.argtypes = [ctypes.py_object]


class Failing(object):
    def __float__(self):
        raise ZeroDivisionError("no float")

    def __int__(self):
        raise ZeroDivisionError("no int")


class WrongInt(object):
    def __int__(self):
        return 2.5


class Silent(object):
    pass


if not PY3:
    class LongOnly(object):
        def __long__(self):
            return 3.5


def interpreter_float_error(value):
    return raised(_as_double, value)[:2]


@pytest.mark.parametrize("value, expected", [
    ("3", interpreter_float_error("3")),
    (None, interpreter_float_error(None)),
    ([1.0], interpreter_float_error([1.0])),
    (Failing(), (ZeroDivisionError, "no float")),
], ids=["str", "None", "list", "raising"])
def test_float_conversion_errors(value, expected):
    kind, text, entries = raised(mean, P, R, nsigma=value)
    assert (kind, text) == expected
    assert entries == entry("sigma_clip_mean")


@pytest.mark.parametrize("value, expected", [
    ("3", (TypeError, "an integer is required")),
    (None, (TypeError, "an integer is required")),
    (Silent(), (TypeError, "an integer is required")),
    (2 ** 31, (OverflowError, "value too large to convert to int")),
    (-2 ** 31 - 1, (OverflowError, "value too large to convert to int")),
    (float(2 ** 40), (OverflowError, "value too large to convert to int")),
    (2 ** 70, (OverflowError, "Python int too large to convert to C long")),
    (Failing(), (ZeroDivisionError, "no int")),
    (WrongInt(), (TypeError, "__int__ returned non-int (type float)")),
] + ([] if PY3 else [(LongOnly(), (TypeError, "__long__ returned non-long (type float)"))]),
    ids=lambda value: type(value).__name__)
def test_integer_conversion_errors(value, expected):
    kind, text, entries = raised(median, P, R, max_repeat=value)
    assert (kind, text) == expected
    assert entries == entry("sigma_clip_median")


def test_niter_conversion_errors_of_lacosmics():
    assert raised(lacosmics, F, niter=2 ** 31) == (
        OverflowError, "value too large to convert to int", entry("lacosmics"))


def type_error(parameter, value):
    return (TypeError, "Argument '%s' has incorrect type (expected numpy.ndarray, got %s)"
            % (parameter, type(value).__name__), [])


@pytest.mark.parametrize("function, args, kwargs, expected", [
    # Binding before conversion, conversion before the type tests.
    (mean, (None,), {"nsigma": "x"}, (TypeError, arity("sigma_clip_mean", "at least", 2, 1),
                                      entry("sigma_clip_mean"))),
    (mean, (None, None, "x"), {}, interpreter_float_error("x") + (entry("sigma_clip_mean"),)),
    (mean, (None, None), {"max_repeat": 2 ** 31},
     (OverflowError, "value too large to convert to int", entry("sigma_clip_mean"))),
    (lacosmics, (None,), {"gain": "x", "readnoise": "y"},
     interpreter_float_error("x") + (entry("lacosmics"),)),
    (lacosmics, (F,), {"saturation_limit": "x", "niter": "y"},
     (TypeError, "an integer is required", entry("lacosmics"))),
    (lacosmics, (F,), {"verbose": "y", "saturation_limit": "x"},
     interpreter_float_error("x") + (entry("lacosmics"),)),
    # Argument types in parameter order, before any view.
    (mean, (None, R), {}, type_error("pixels", None)),
    (mean, (P, [0.0] * 3), {}, type_error("returned", [])),
    (median, (P.astype(numpy.float32), None), {}, type_error("returned", None)),
    (median, ([[1.0]], None), {}, type_error("pixels", [])),
    (lacosmics, (None,), {}, type_error("data_in", None)),
    (lacosmics, (F,), {"mask": [0]}, type_error("mask", [])),
    (lacosmics, (F.astype(numpy.float32),), {"saturated": 1.0}, type_error("saturated", 1.0)),
    (lacosmics, (F, F.view(type("Frame", (numpy.ndarray,), {})), (1,)), {}, type_error("mask", ())),
], ids=lambda value: getattr(value, "__name__", None))
def test_order_of_checks(function, args, kwargs, expected):
    assert raised(function, *args, **kwargs) == expected


def test_array_subclasses_pass_the_type_test():
    class Frame(numpy.ndarray):
        pass

    returned = numpy.zeros(3).view(Frame)
    assert mean(P.view(Frame), returned) is None
    assert same(returned, kernels.sigma_clip("mean", P, 3, 3.0))


def test_failures_at_one_place_share_their_code_object():
    codes = []
    for _ in range(2):
        try:
            lacosmics()
        except TypeError:
            traceback = sys.exc_info()[2]
            while traceback.tb_frame.f_code.co_filename != "tesk_quarn":
                traceback = traceback.tb_next
            codes.append(traceback.tb_frame.f_code)
    assert codes[0] is codes[1]
    other = raised(lacosmics, F, niter="x")
    assert other[2] == entry("lacosmics")
