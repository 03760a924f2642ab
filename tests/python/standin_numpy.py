"""A stand-in for the numpy module, for start-up and fallback tests that run
in a subprocess.

The module's start-up tests the instance sizes of five NumPy types; the
stand-in's types are Python classes whose sizes are chosen by their number of
slots.  Its `ndarray` has no buffer interface, so the module reads it through
the NumPy fallback; it wraps a real array and describes it through the same
attributes (flags, __array_interface__, shape, strides, itemsize, dtype).
"""
import struct
import types

TYPE_NAMES = ("dtype", "flatiter", "broadcast", "ndarray", "ufunc")
SLOT_SIZE = struct.calcsize("P")


def real_sizes(numpy):
    """Instance sizes of the five types of a real NumPy, by name."""
    return dict((name, getattr(numpy, name).__basicsize__) for name in TYPE_NAMES)


def sized_class(name, size, slots=(), namespace=None):
    """A class named `name` whose instances are exactly `size` bytes."""
    padding = (size - object.__basicsize__) // SLOT_SIZE - len(slots)
    assert padding >= 0, (name, size)
    body = dict(namespace or {})
    body["__slots__"] = tuple(slots) + tuple("_pad%d" % i for i in range(padding))
    cls = type(name, (object,), body)
    assert cls.__basicsize__ == size, (name, cls.__basicsize__, size)
    return cls


def array_class(size, numpy):
    """An ndarray without the buffer interface over real `numpy` arrays."""
    def __init__(self, array=None, shape=None, dtype=None):
        self._array = array if array is not None else numpy.ndarray(shape=shape, dtype=dtype)

    def forward(name):
        return property(lambda self: getattr(self._array, name))

    namespace = dict(("%s" % name, forward(name)) for name in (
        "flags", "__array_interface__", "ndim", "shape", "strides", "itemsize", "dtype"))
    namespace["__init__"] = __init__
    return sized_class("ndarray", size, ("_array",), namespace)


def make(sizes, numpy=None, **attributes):
    """A module named numpy with the five types of `sizes` (by name); with a
    real `numpy`, its ndarray wraps real arrays and float64 and int32 are the
    real types.  `attributes` are set on the module as they are."""
    module = types.ModuleType("numpy")
    for name in TYPE_NAMES:
        if name == "ndarray" and numpy is not None:
            setattr(module, name, array_class(sizes[name], numpy))
        else:
            setattr(module, name, sized_class(name, sizes[name]))
    if numpy is not None:
        module.float64 = numpy.float64
        module.int32 = numpy.int32
    for name, value in attributes.items():
        setattr(module, name, value)
    return module
