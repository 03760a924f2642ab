"""Direct calls of the kernels that the module exports, through ctypes: the
reference for what an entry point passes to its kernel."""
import ctypes

import numpy

import tesk_quarn

_library = ctypes.CDLL(tesk_quarn.__file__)
_double_p = ctypes.POINTER(ctypes.c_double)
_int_p = ctypes.POINTER(ctypes.c_int32)

for _name in ("sigma_clip_mean__cy", "sigma_clip_median__cy"):
    getattr(_library, _name).argtypes = [
        _double_p, ctypes.c_int32, ctypes.c_int32, _double_p, ctypes.c_int32, ctypes.c_double]
    getattr(_library, _name).restype = None
_library.lacosmics__cy.argtypes = [
    _double_p, _double_p, _int_p, _int_p, ctypes.c_int32, ctypes.c_int32] + [ctypes.c_double] * 6 + [
    ctypes.c_int32, ctypes.c_int32]
_library.lacosmics__cy.restype = None


def sigma_clip(name, pixels, max_repeat, nsigma):
    """Result of sigma_clip_<name>__cy over the rows of `pixels`."""
    pixels = numpy.ascontiguousarray(pixels, dtype=numpy.float64)
    returned = numpy.zeros(pixels.shape[0])
    getattr(_library, "sigma_clip_%s__cy" % name)(
        pixels.ctypes.data_as(_double_p), pixels.shape[0], pixels.shape[1],
        returned.ctypes.data_as(_double_p), max_repeat, nsigma)
    return returned


def lacosmics(frame, gain, readnoise, sigclip, sigfrac, objlim, niter, saturation_limit, verbose):
    """(cleaned, mask, saturated, frame afterwards) of lacosmics__cy on a copy of `frame`."""
    data = numpy.array(frame, dtype=numpy.float64)
    cleaned = numpy.zeros(data.shape)
    mask = numpy.zeros(data.shape, dtype=numpy.int32)
    saturated = numpy.zeros(data.shape, dtype=numpy.int32)
    _library.lacosmics__cy(
        data.ctypes.data_as(_double_p), cleaned.ctypes.data_as(_double_p),
        mask.ctypes.data_as(_int_p), saturated.ctypes.data_as(_int_p), data.shape[0], data.shape[1],
        gain, readnoise, sigclip, sigfrac, objlim, saturation_limit, verbose, niter)
    return cleaned, mask, saturated, data
