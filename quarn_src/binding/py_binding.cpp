// py_binding.cpp - argument binding, scalar conversion and the array type
// test of the entry points.
#include "binding/py_binding.hpp"

#include "binding/py_ref.hpp"

namespace quarn {
namespace py {

namespace {

// Picks the bound that was broken: with 2 required of 5, 1 given reads "at least 2 positional
// arguments (1 given)", 6 given reads "at most 5". It returns -1 so that callers can return its
// result directly.
int raise_arity(const Signature &signature, Py_ssize_t given)
{
    bool too_few = given < signature.required;
    Py_ssize_t expected = too_few ? signature.required : signature.count;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 signature.function, too_few ? "at least" : "at most", expected,
                 expected == 1 ? "" : "s", given);
    return -1;
}

// Raises a TypeError whose message shows the keyword `key` through the
// format `format`, which takes the function name and the keyword text.
int raise_keyword_error(const char *format, const Signature &signature, PyObject *key)
{
    // The message reads the characters in place, so this object must stay alive until PyErr_Format
    // has copied them.
    Ref text(keyword_display_text(key));
    if (!text)
        return -1;
    PyErr_Format(PyExc_TypeError, format, signature.function, bytes_text(text.get()));
    return -1;
}

// Looks for the parameter that `key` names among positions [first, last):
// the index, -1 when none, -2 with an exception set.
int find_parameter(const Signature &signature, PyObject *key, int first, int last)
{
    for (int i = first; i < last; ++i) {
        // A failed comparison gets its own code, -2, because -1 already means that no name matched
        // and leaves no exception set.
        int equal = keyword_equals(key, identifier(signature.parameters[i]));
        if (equal < 0)
            return -2;
        if (equal)
            return i;
    }
    return -1;
}

// Examines every keyword entry once the fast lookups left some unaccounted
// for; the first bad entry decides the error.
int check_all_keywords(const Signature &signature, PyObject *keywords, int positional_count,
                       PyObject **slots)
{
    Py_ssize_t position = 0;
    PyObject *key, *value;
    // PyDict_Next lends its references and needs the dictionary to keep its size during the loop.
    while (PyDict_Next(keywords, &position, &key, &value)) {
        int found = -1;
        // Pointer identity settles keys that are the identifier objects themselves, without
        // comparing characters. Other keys go on to the type check and the slower search.
        for (int i = 0; i < signature.count && found < 0; ++i)
            if (key == identifier(signature.parameters[i]))
                found = i;
        if (found < 0) {
            if (!is_keyword_text(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                             signature.function);
                return -1;
            }
            found = find_parameter(signature, key, positional_count, signature.count);
            if (found == -1)
                found = find_parameter(signature, key, 0, positional_count);
            if (found == -2)
                return -1;
        }
        if (found < 0)
            return raise_keyword_error("%.200s() got an unexpected keyword argument '%.200s'",
                                       signature, key);
        // A parameter below positional_count already has its value from the tuple: with one
        // positional argument, a keyword naming parameter 0 ends here.
        if (found < positional_count)
            return raise_keyword_error("%s() got multiple values for keyword argument '%s'",
                                       signature, key);
        slots[found] = value;
    }
    return 0;
}

}  // namespace

// Positional arguments fill the slots first, then each remaining parameter is looked up by name.
// The slots own nothing, so the tuple and dictionary must outlive their use.
int bind_arguments(const Signature &signature, PyObject *positional, PyObject *keywords,
                   PyObject **slots)
{
    Py_ssize_t given = PyTuple_GET_SIZE(positional);
    for (int i = 0; i < signature.count; ++i)
        slots[i] = nullptr;
    if (given > signature.count)
        return raise_arity(signature, given);
    // With a keyword dictionary, too few positional arguments is not yet an error, since required
    // parameters may still arrive by name.
    if (keywords == nullptr && given < signature.required)
        return raise_arity(signature, given);
    for (Py_ssize_t i = 0; i < given; ++i)
        slots[i] = PyTuple_GET_ITEM(positional, i);
    if (keywords == nullptr)
        return 0;

    int positional_count = static_cast<int>(given);
    // Counts the keyword entries not yet matched to a parameter; what remains after the loop is
    // unexpected, a duplicate or not found by the fast lookup.
    Py_ssize_t left = PyDict_Size(keywords);
    for (int i = positional_count; i < signature.count; ++i) {
        // Required parameters are looked up even when no entries are left, so that a missing one
        // is reported; optional ones then simply stay null.
        if (i >= signature.required && left <= 0)
            break;
        PyObject *value = PyDict_GetItem(keywords, identifier(signature.parameters[i]));
        if (value != nullptr) {
            slots[i] = value;
            --left;
        } else if (i < signature.required) {
            // The count reported is the index of the missing parameter, so earlier ones bound by
            // keyword are included.
            return raise_arity(signature, i);
        }
    }
    if (left > 0)
        return check_all_keywords(signature, keywords, positional_count, slots);
    return 0;
}

int convert_double(PyObject *object, double *value)
{
    double result = PyFloat_CheckExact(object) ? PyFloat_AS_DOUBLE(object)
                                               : PyFloat_AsDouble(object);
    // -1.0 is also a legitimate value, so only a pending exception marks failure. None may be
    // pending on entry, or a real -1.0 would be rejected.
    if (result == -1.0 && PyErr_Occurred())
        return -1;
    *value = result;
    return 0;
}

int convert_int32(PyObject *object, std::int32_t *value)
{
    long result;
    if (is_integer(object)) {
        result = integer_value(object);
    } else {
        IntegerMethod conversion = integer_method(Py_TYPE(object));
        if (conversion.method == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        Ref converted(conversion.method(object));
        if (!converted) {
            // A conversion that returns null without an exception still has to leave one for the
            // caller.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        // The slot is called directly, so its result type is checked here: a float from __int__
        // gives "__int__ returned non-int (type float)".
        if (!is_integer(converted.get())) {
            PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)",
                         conversion.name, conversion.name, Py_TYPE(converted.get())->tp_name);
            return -1;
        }
        result = integer_value(converted.get());
    }
    if (result == -1 && PyErr_Occurred())
        return -1;
    // Matters where long has 64 bits: 2147483648 fits the long but is one past INT32_MAX. Where
    // long has 32 bits, integer_value has already failed.
    if (result < INT32_MIN || result > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *value = static_cast<std::int32_t>(result);
    return 0;
}

int check_array_type(PyObject *object, Identifier parameter, bool none_allowed)
{
    PyObject *array_type = module_state.ndarray_type;
    // Tested before None, so without the array type even an allowed None fails.
    if (array_type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return -1;
    }
    if (none_allowed && object == Py_None)
        return 0;
    if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject *>(array_type)))
        return 0;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 str_text(identifier(parameter)),
                 reinterpret_cast<PyTypeObject *>(array_type)->tp_name, Py_TYPE(object)->tp_name);
    return -1;
}

}  // namespace py
}  // namespace quarn
