// py_binding.hpp - turning a Python call into parameter values: binding of
// positional and keyword arguments to a fixed parameter list, conversion of
// scalars, and the type test of array arguments.  Shared by the three entry
// points, with the messages that Python callers see.
#ifndef QUARN_PY_BINDING_HPP
#define QUARN_PY_BINDING_HPP

#include <cstdint>

#include "binding/py_module.hpp"

namespace quarn {
namespace py {

// A fixed, ordered parameter list: the first `required` are required, the
// others optional; there is no catch-all.
struct Signature {
    const char *function;          // plain name in messages, e.g. "lacosmics"
    const Identifier *parameters;  // names in order, also the accepted keywords
    int count;                     // at most this many positional arguments
    int required;
};

// Fills slots[0 .. count-1] with borrowed references to the arguments bound
// to each parameter, null where a parameter takes its default.  Returns 0, or
// -1 with a TypeError set (arity, multiple values, unexpected keyword,
// keywords that are not strings).  `keywords` may be null.
int bind_arguments(const Signature &signature, PyObject *positional, PyObject *keywords,
                   PyObject **slots);

// Float conversion: exact floats directly, anything else through the
// interpreter's conversion to double.  Returns 0, or -1 with its exception.
int convert_double(PyObject *object, double *value);

// Integer conversion to a 32-bit signed integer: integers by value, other
// objects through __int__ (or, on Python 2, __long__); values outside the
// 32-bit range raise OverflowError.  Returns 0, or -1 with an exception.
int convert_int32(PyObject *object, std::int32_t *value);

// Passes when `object` is a numpy.ndarray (or subclass instance), or None
// where `none_allowed`; otherwise returns -1 with a TypeError naming the
// parameter (a SystemError when numpy.ndarray was never imported).
int check_array_type(PyObject *object, Identifier parameter, bool none_allowed);

}  // namespace py
}  // namespace quarn

#endif
