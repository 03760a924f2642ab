"""Buffer exporters with any format text and item size.

PyMemoryView_FromBuffer, called through ctypes, makes a memoryview that
exports exactly the Py_buffer record it is given; so the module's view
checks can meet formats that no NumPy array produces.  Works on Python 2.7
and 3.
"""
import ctypes
import sys


class _PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
        ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t))] + (
        [("smalltable", ctypes.c_ssize_t * 2)] if sys.version_info[0] == 2 else []) + [
        ("internal", ctypes.c_void_p)]


_from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
_from_buffer.restype = ctypes.py_object
_from_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]

# What the memoryviews point into lives as long as the process.
_kept = []


def export(values, format, itemsize, shape, readonly=False):
    """A C-contiguous memoryview of `shape` over a new buffer holding the
    doubles `values` (padded with zeros to the view's length), reporting
    `format` and `itemsize`."""
    count = 1
    for extent in shape:
        count *= extent
    length = count * itemsize
    storage = (ctypes.c_double * max(len(values), (length + 7) // 8, 1))(*values)
    text = ctypes.create_string_buffer(format.encode("ascii"))
    dimensions = (ctypes.c_ssize_t * max(len(shape), 1))(*shape)
    strides = (ctypes.c_ssize_t * max(len(shape), 1))()
    step = itemsize
    for axis in reversed(range(len(shape))):
        strides[axis] = step
        step *= shape[axis]
    record = _PyBuffer(
        buf=ctypes.addressof(storage), obj=None, len=length, itemsize=itemsize,
        readonly=int(readonly), ndim=len(shape), format=ctypes.cast(text, ctypes.c_char_p),
        shape=dimensions, strides=strides, suboffsets=None)
    _kept.append((storage, text, dimensions, strides, record))
    view = _from_buffer(ctypes.byref(record))
    return view, storage
