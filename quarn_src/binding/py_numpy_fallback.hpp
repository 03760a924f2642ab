// py_numpy_fallback.hpp - views of NumPy arrays whose type offers no buffer
// interface, built from the array record instead of a buffer export.
#ifndef QUARN_PY_NUMPY_FALLBACK_HPP
#define QUARN_PY_NUMPY_FALLBACK_HPP

#include "binding/py_compat.h"

namespace quarn {
namespace py {

// Fills `view` from `array`: data pointer, dimensions, strides, item size,
// read-only flag and a struct-syntax format text chosen by the dtype.  A
// plain dtype gives a constant format and no owner; a structured dtype a
// format text of its own ("^" and the members with their pad bytes) and an
// owner reference to the array.  The record is read through the array's
// attributes (flags, __array_interface__, ndim, shape, strides, itemsize,
// dtype), so any NumPy version, and any object that describes itself the
// same way, is read alike.
//
// Returns 0, or -1 with the exception set (carrying the traceback entries
// "numpy.ndarray.__getbuffer__" and one "numpy._util_dtypestring" per level
// of structured dtype) after giving back whatever it took.
int fill_view_from_array_record(Py_buffer *view, PyObject *array);

// Gives back what fill_view_from_array_record took.
void release_array_record_view(Py_buffer *view);

}  // namespace py
}  // namespace quarn

#endif
