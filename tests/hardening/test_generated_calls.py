"""Generated calls of the three entry points with arguments of any type,
array shape, dtype, layout and flag.

Every call either succeeds or raises TypeError, ValueError, OverflowError or
MemoryError; a failed call changes no array it was given; a successful call
writes only what the function defines (elements 0..nrows-1 of returned; the
three outputs; data_in only when niter is 2 or more).  The results of
lacosmics do not depend on whether its outputs were supplied or created.
"""
import numpy
import pytest
from hypothesis import given, settings, strategies as st

import tesk_quarn
from hardening_support import ARGUMENT_ERRORS, FIGURES, changed_arrays, same_bytes, snapshot


class SubArray(numpy.ndarray):
    """An ndarray subclass, which the entry points accept."""


ODD_DTYPES = [numpy.float32, numpy.int64, numpy.int16, numpy.uint32, numpy.complex128,
              numpy.bool_, numpy.longdouble, ">f8", ">i4", "<i4", "=i4", object, "S8", "U2",
              [("a", "<f8")], [("a", "<i4")], [("a", "<f8"), ("b", "<i4")], "m8[s]"]

VALUES = st.one_of(
    st.sampled_from([numpy.nan, -numpy.nan, numpy.inf, -numpy.inf, 0.0, -0.0, 1e308, -1e308,
                     5e-324, 1e-300, 60000.5, 100.0, 100.0]),
    st.floats(-1e4, 1e4))


def rarely(draw, percent):
    """True in about percent of the draws.  The chosen values lie in the middle
    of the range, which hypothesis does not favour the way it favours the
    ends."""
    return 40 <= draw(st.integers(0, 99)) < 40 + percent


@st.composite
def arrays(draw, dtype=None, ndim=None, max_side=5, min_side=0):
    """Any array: mostly of the given dtype and dimension count, sometimes
    another dtype, shape or layout (transposed, strided, Fortran order,
    read-only, a subclass, a zero-size array with a huge side)."""
    if dtype is None or rarely(draw, 10):
        dtype = draw(st.sampled_from([numpy.float64, numpy.int32] + ODD_DTYPES))
    if ndim is None or rarely(draw, 8):
        ndim = draw(st.integers(0, 3))
    if ndim >= 1 and rarely(draw, 4):
        shape = [0] * ndim
        shape[draw(st.integers(0, ndim - 1))] = 2 ** 31 + draw(st.integers(-1, 1))
        if ndim == 1:
            shape = [0]
        return numpy.empty(tuple(shape), dtype=dtype)
    shape = tuple(draw(st.lists(st.integers(min_side, max_side), min_size=ndim, max_size=ndim)))
    size = int(numpy.prod(shape)) if shape else 1
    values = draw(st.lists(VALUES, min_size=size, max_size=size))
    try:
        with numpy.errstate(all="ignore"):
            array = numpy.array(values, dtype=numpy.float64).reshape(shape).astype(dtype)
    except (TypeError, ValueError):
        array = numpy.zeros(shape, dtype=dtype)
    layout = draw(st.integers(0, 99)) - 40
    if layout == 0 and ndim >= 2:
        array = array.T
    elif layout == 1 and ndim >= 1:
        array = numpy.concatenate([array, array], axis=ndim - 1)[..., ::2]
    elif layout == 2:
        array = numpy.asfortranarray(array)
    elif layout == 3:
        array.flags.writeable = False
    elif layout in (4, 5):
        array = array.view(SubArray)
    return array


# Scalars of any kind, for any parameter.
ANY_SCALAR = st.one_of(
    st.none(), st.booleans(), st.integers(-2 ** 70, 2 ** 70),
    st.sampled_from([2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 63, 3.9, -0.5]),
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=3), st.binary(max_size=3),
    st.sampled_from([[], [1.0], (1, 2), {}, object(), numpy.float32(2.5), numpy.int64(3),
                     numpy.array(2.0), numpy.array([1.0]), 1 + 2j]))


@st.composite
def any_value(draw, valid):
    """Mostly a valid value, sometimes anything."""
    if rarely(draw, 8):
        return draw(st.one_of(ANY_SCALAR, arrays()))
    return draw(valid)


STATISTICS_PARAMETERS = [
    ("pixels", arrays(numpy.float64, 2, 5)),
    ("returned", arrays(numpy.float64, 1, 8, min_side=4)),
    ("nsigma", st.floats(-1.0, 6.0)),
    ("max_repeat", st.integers(-2, 6)),
]

def output_arrays(frame, dtype):
    """None, an uninitialised array of the frame's shape, or any array."""
    shape = getattr(frame, "shape", (3, 3))
    return st.one_of(st.none(), st.builds(numpy.empty, st.just(shape), st.just(dtype)),
                     arrays(dtype, 2, 6))


# Valid values of each parameter: a strategy, or a function of the values
# drawn before it that gives one.
LACOSMICS_PARAMETERS = [
    ("data_in", arrays(numpy.float64, 2, 6)),
    ("cleaned", lambda values: output_arrays(values["data_in"], numpy.float64)),
    ("mask", lambda values: output_arrays(values["data_in"], numpy.int32)),
    ("saturated", lambda values: output_arrays(values["data_in"], numpy.int32)),
    ("gain", st.floats(-1.0, 10.0)),
    ("readnoise", st.floats(0.0, 20.0)),
    ("sigclip", st.floats(0.0, 10.0)),
    ("sigfrac", st.floats(0.0, 1.0)),
    ("objlim", st.floats(0.0, 5.0)),
    ("niter", st.integers(-2, 8)),
    ("saturation_limit", st.floats(-1.0, 70000.0)),
    ("verbose", st.sampled_from([0, 0, 0, 1])),
]


@st.composite
def bound_calls(draw, parameters, required):
    """(positional, keywords, values by name) of a call: a prefix of the
    parameters by position, some of the rest by keyword, sometimes one
    positional too many, a parameter given twice or an unknown keyword."""
    values = {}
    for name, valid in parameters:
        values[name] = draw(any_value(valid(values) if callable(valid) else valid))
    count = draw(st.integers(0, len(parameters)))
    positional = [values[name] for name, _ in parameters[:count]]
    keywords = {}
    oddity = draw(st.integers(0, 99)) - 40
    for index, (name, _) in enumerate(parameters[count:], count):
        if (index < required and oddity != 3) or draw(st.booleans()):
            keywords[name] = values[name]
    if oddity == 0 and count == len(parameters):
        positional.append(draw(ANY_SCALAR))
    elif oddity == 1 and count > 0:
        keywords[parameters[0][0]] = values[parameters[0][0]]
    elif oddity == 2:
        keywords["sigma"] = 1.0
    given_values = dict(zip([name for name, _ in parameters], positional))
    given_values.update((k, v) for k, v in keywords.items() if k in values)
    return positional, keywords, given_values


def call(function, positional, keywords):
    """(result, exception) of a call."""
    try:
        return function(*positional, **keywords), None
    except ARGUMENT_ERRORS as error:
        return None, error


def effective_int(value, default):
    return default if value is None else int(value)


@pytest.mark.parametrize("function", [tesk_quarn.sigma_clip_mean, tesk_quarn.sigma_clip_median],
                         ids=["mean", "median"])
@settings(max_examples=400)
@given(data=st.data())
def test_statistics_any_arguments(function, data):
    positional, keywords, values = data.draw(bound_calls(STATISTICS_PARAMETERS, 2))
    copies = snapshot(list(positional) + list(keywords.values()))
    result, error = call(function, positional, keywords)
    FIGURES["property calls: %s" % function.__name__] += 1
    if error is not None:
        FIGURES["property calls refused with an argument error: %s" % function.__name__] += 1
        assert changed_arrays(copies) == [], "a failed call changed an array: %r" % error
        return
    assert result is None
    pixels, returned = values["pixels"], values["returned"]
    nrows = pixels.shape[0]
    # Only returned[0:nrows] may change; pixels and everything else stay.
    assert changed_arrays(copies, allowed={id(returned)}) == []
    before = copies[id(returned)][1]
    assert same_bytes(returned[nrows:], before[nrows:])


@settings(max_examples=400)
@given(data=st.data())
def test_lacosmics_any_arguments(data):
    positional, keywords, values = data.draw(bound_calls(LACOSMICS_PARAMETERS, 1))
    copies = snapshot(list(positional) + list(keywords.values()))
    result, error = call(tesk_quarn.lacosmics, positional, keywords)
    FIGURES["property calls: lacosmics"] += 1
    if error is not None:
        FIGURES["property calls refused with an argument error: lacosmics"] += 1
        assert changed_arrays(copies) == [], "a failed call changed an array: %r" % error
        return
    frame = values["data_in"]
    assert isinstance(result, tuple) and len(result) == 3
    outputs = dict(zip(("cleaned", "mask", "saturated"), result))
    for name, dtype in (("cleaned", numpy.float64), ("mask", numpy.int32),
                        ("saturated", numpy.int32)):
        assert outputs[name].shape == frame.shape and outputs[name].dtype == dtype
        supplied = values.get(name)
        if supplied is not None:
            assert outputs[name] is supplied
    niter = effective_int(values.get("niter"), 4)
    allowed = {id(values[name]) for name in ("cleaned", "mask", "saturated")
               if values.get(name) is not None}
    if niter >= 2:
        allowed.add(id(frame))
    assert changed_arrays(copies, allowed=allowed) == []
    mask = outputs["mask"]
    assert ((mask >= 0) & (mask <= max(niter, 0))).all()
    assert numpy.isin(outputs["saturated"], (0, 1)).all()


FRAME_VALUES = st.one_of(st.floats(50.0, 150.0), st.sampled_from([5000.0, 70000.0, numpy.nan,
                                                                    -numpy.inf, 0.0]))


@st.composite
def frames(draw):
    rows = draw(st.integers(0, 10))
    columns = draw(st.integers(0, 10))
    values = draw(st.lists(FRAME_VALUES, min_size=rows * columns, max_size=rows * columns))
    return numpy.array(values, dtype=numpy.float64).reshape(rows, columns)


@settings(max_examples=300)
@given(frame=frames(), niter=st.integers(-1, 6), gain=st.floats(0.5, 4.0),
       readnoise=st.floats(0.0, 10.0), sigclip=st.floats(1.0, 6.0), objlim=st.floats(0.5, 3.0),
       saturation_limit=st.sampled_from([0.0, 1000.0, 60000.0]), fill=st.sampled_from([0, 0xff]))
def test_lacosmics_results_do_not_depend_on_supplied_outputs(frame, niter, gain, readnoise,
                                                             sigclip, objlim, saturation_limit,
                                                             fill):
    parameters = dict(gain=gain, readnoise=readnoise, sigclip=sigclip, objlim=objlim,
                      niter=niter, saturation_limit=saturation_limit, verbose=0)
    created_frame = frame.copy()
    created = tesk_quarn.lacosmics(created_frame, **parameters)

    supplied_frame = frame.copy()
    cleaned = numpy.empty(frame.shape, numpy.float64)
    mask = numpy.empty(frame.shape, numpy.int32)
    saturated = numpy.empty(frame.shape, numpy.int32)
    for array in (cleaned, mask, saturated):
        array.view(numpy.uint8)[...] = fill
    supplied = tesk_quarn.lacosmics(supplied_frame, cleaned, mask, saturated, **parameters)
    FIGURES["property calls: lacosmics created vs supplied outputs"] += 1

    assert supplied[0] is cleaned and supplied[1] is mask and supplied[2] is saturated
    for a, b in zip(created, supplied):
        assert same_bytes(a, b)
    assert same_bytes(created_frame, supplied_frame)
    if niter <= 1:
        assert same_bytes(created_frame, frame)


@settings(max_examples=100)
@given(frame=frames(), niter=st.integers(0, 4), nsigma=st.floats(0.0, 4.0))
def test_arrays_passed_twice_stay_in_bounds(frame, niter, nsigma):
    """One array for two parameters is not guarded against: the results then
    depend on the kernels' order of reads and writes, but every access stays
    within the arrays (checked by the sanitizer build)."""
    masks = numpy.zeros(frame.shape, numpy.int32)
    tesk_quarn.lacosmics(frame.copy(), frame.copy(), masks, masks, niter=niter, verbose=0)
    shared = frame.copy()
    tesk_quarn.lacosmics(shared, shared, niter=niter, verbose=0)
    if frame.size >= frame.shape[0]:
        pixels = frame.copy()
        # returned is the start of the image itself.
        tesk_quarn.sigma_clip_mean(pixels, pixels.reshape(-1), nsigma)
        tesk_quarn.sigma_clip_median(pixels, pixels.reshape(-1), nsigma)
    FIGURES["property calls: arrays passed twice"] += 4
