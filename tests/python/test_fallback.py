"""The NumPy fallback: views of arrays whose type has no buffer interface.

Real NumPy arrays always export buffers, so the fallback is met with a
stand-in numpy (in a subprocess) whose ndarray wraps real arrays without
exporting them; the module then reads the array record instead.
"""
import json

import numpy
import pytest

from conftest import run_python

FALLBACK = r'''
import json, sys
import numpy as real
import standin_numpy
standin = standin_numpy.make(standin_numpy.real_sizes(real), numpy=real)
sys.modules["numpy"] = standin
import tesk_quarn
wrap = standin.ndarray


def entries(tb):
    found = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename in ("tesk_quarn", "__init__"):
            found.append([code.co_name.split(" (quarn_src/tesk_quarn:")[0], code.co_filename])
        tb = tb.tb_next
    return found


def outcome(call):
    try:
        return ["ok", call()]
    except Exception:
        kind, error, tb = sys.exc_info()
        return [kind.__name__, str(error), entries(tb)]


def clip(dtype, shape=(2, 3), writeable=True):
    pixels = real.arange(float(shape[0] * shape[1])).reshape(shape).astype(dtype)
    returned = real.zeros(shape[0])
    returned.flags.writeable = writeable
    tesk_quarn.sigma_clip_median(wrap(pixels), wrap(returned))
    return returned.tolist()


def fields(count, offset):
    return real.dtype({"names": ["f%d" % i for i in range(count)], "formats": ["f8"] * count,
                       "offsets": [offset(i) for i in range(count)], "itemsize": 8 * count})


# Only what NumPy does without importing itself by name works here, since
# the name numpy is the stand-in's.
def lacosmics(**outputs):
    frame = real.full((6, 5), 10.0)
    frame[2, 2] = 1000.0
    result = tesk_quarn.lacosmics(wrap(frame), niter=1, verbose=0,
                                  **dict((k, wrap(v)) for k, v in outputs.items()))
    return [[type(a).__name__, str(a._array.dtype), list(a.shape)] for a in result] + [
        sum(map(sum, result[1]._array.tolist())), float(result[0]._array[2, 2])]


def references():
    array = real.zeros((2, 3), [("a", "f8")])
    wrapper = wrap(array)
    returned = wrap(real.zeros(2))
    before = (sys.getrefcount(array), sys.getrefcount(wrapper))
    for _ in range(50):
        tesk_quarn.sigma_clip_mean(wrapper, returned)
        outcome(lambda: tesk_quarn.sigma_clip_mean(wrapper, wrap(real.zeros((2, 1)))))
    return [before[0] == sys.getrefcount(array), before[1] == sys.getrefcount(wrapper)]


cases = {
    "double": lambda: clip("f8"),
    "structured double": lambda: clip([("a", "f8")]),
    "nested double": lambda: clip([("a", [("b", "f8")])]),
    "read-only returned": lambda: clip("f8", writeable=False),
    "float": lambda: clip("f4"),
    "long": lambda: clip("i8"),
    "complex double": lambda: clip("c16"),
    "object": lambda: clip(object),
    "not contiguous": lambda: tesk_quarn.sigma_clip_mean(wrap(real.ones((3, 2)).T), wrap(real.zeros(2))),
    "big-endian": lambda: clip(">f8"),
    "bool": lambda: clip("?"),
    "two members": lambda: clip([("a", "f8"), ("b", "i4")]),
    "gap before the member": lambda: clip(real.dtype({"names": ["a"], "formats": ["f8"],
                                                      "offsets": [8], "itemsize": 16})),
    "big-endian member": lambda: clip([("a", [("b", ">f8")])]),
    "bool member": lambda: clip([("a", "?")]),
    "gap too long": lambda: clip(real.dtype({"names": ["a", "b"], "formats": ["f8", "f8"],
                                             "offsets": [0, 400], "itemsize": 408})),
    "codes too long": lambda: clip(fields(260, lambda i: 0)),
    "lacosmics creates": lambda: lacosmics(),
    "lacosmics fills": lambda: lacosmics(cleaned=real.zeros((6, 5)), mask=real.zeros((6, 5), "i4")),
    "references": references,
}
print(json.dumps(dict((name, outcome(call)) for name, call in cases.items())))
'''


@pytest.fixture(scope="module")
def results():
    return run_python(FALLBACK)


def entries(*names):
    return [["tesk_quarn.sigma_clip_%s" % names[0], "tesk_quarn"]] + [
        [name, "__init__"] for name in names[1:]]


GETBUFFER = "numpy.ndarray.__getbuffer__"
DTYPESTRING = "numpy._util_dtypestring"


def mismatch(found):
    return "Buffer dtype mismatch, expected 'double' but got %s" % found


@pytest.mark.parametrize("case, expected", [
    ("double", ["ok", [1.0, 4.0]]),
    ("structured double", ["ok", [1.0, 4.0]]),
    ("nested double", ["ok", [1.0, 4.0]]),
    ("read-only returned", ["ValueError",
                            "Argument 'returned' is read-only, but sigma_clip_median() writes into it",
                            entries("median")]),
    ("float", ["ValueError", mismatch("'float'"), entries("median")]),
    ("long", ["ValueError", mismatch("'long'"), entries("median")]),
    ("complex double", ["ValueError", mismatch("'complex double'"), entries("median")]),
    ("object", ["ValueError", mismatch("Python object"), entries("median")]),
    ("not contiguous", ["ValueError", "ndarray is not C contiguous", entries("mean", GETBUFFER)]),
    ("big-endian", ["ValueError", "Non-native byte order not supported",
                    entries("median", GETBUFFER)]),
    ("bool", ["ValueError", "unknown dtype code in numpy (0)", entries("median", GETBUFFER)]),
    ("two members", ["ValueError", "Buffer dtype mismatch, expected end but got 'int'",
                     entries("median")]),
    ("gap before the member", ["ValueError",
                               "Buffer dtype mismatch; next field is at offset 8 but 0 expected",
                               entries("median")]),
    ("big-endian member", ["ValueError", "Non-native byte order not supported",
                           entries("median", GETBUFFER, DTYPESTRING, DTYPESTRING)]),
    ("bool member", ["ValueError", "unknown dtype code in numpy (0)",
                     entries("median", GETBUFFER, DTYPESTRING)]),
    ("gap too long", ["RuntimeError", "Format string allocated too short, see comment in numpy",
                      entries("median", GETBUFFER, DTYPESTRING)]),
    ("codes too long", ["RuntimeError", "Format string allocated too short.",
                        entries("median", GETBUFFER, DTYPESTRING)]),
    ("references", ["ok", [True, True]]),
])
def test_fallback_views(results, case, expected):
    assert results[case] == expected


@pytest.mark.parametrize("case, cleaned_dtype", [("lacosmics creates", "float64"),
                                                 ("lacosmics fills", "float64")])
def test_fallback_outputs(results, case, cleaned_dtype):
    status, value = results[case]
    assert status == "ok"
    assert value[:3] == [["ndarray", cleaned_dtype, [6, 5]], ["ndarray", "int32", [6, 5]],
                         ["ndarray", "int32", [6, 5]]]
    assert value[3] >= 1 and value[4] == 10.0
