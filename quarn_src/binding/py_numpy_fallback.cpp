// py_numpy_fallback.cpp - views of NumPy arrays without a buffer export.
#include "binding/py_numpy_fallback.hpp"

#include <cstring>

#include "binding/py_module.hpp"
#include "binding/py_ref.hpp"

namespace quarn {
namespace py {

namespace {

// Room for the format text of a structured dtype, its terminator included.
constexpr Py_ssize_t format_capacity = 255;

// Raises an instance of `exception_class` made from the prebuilt argument
// tuple `arguments`.
int raise_prebuilt(PyObject *exception_class, PyObject *arguments)
{
    Ref instance(PyObject_Call(exception_class, arguments, nullptr));
    if (instance)
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(instance.get())), instance.get());
    return -1;
}

int raise_unknown_type_number(Py_ssize_t type_number)
{
    Ref number(integer_from_size(type_number));
    if (!number)
        return -1;
    Ref message(PyUnicode_Format(module_state.fallback.unknown_dtype_code_format, number.get()));
    if (!message)
        return -1;
    Ref arguments(PyTuple_Pack(1, message.get()));
    if (!arguments)
        return -1;
    return raise_prebuilt(module_state.value_error, arguments.get());
}

// Struct-syntax code of a plain NumPy type number; null for numbers outside
// the table (bool among them).
const char *format_code(Py_ssize_t type_number)
{
    static const char *const codes[] = {nullptr, "b", "B", "h", "H", "i", "I", "l", "L", "q",
                                        "Q", "f", "d", "g", "Zf", "Zd", "Zg", "O"};
    if (type_number < 0 || type_number >= static_cast<Py_ssize_t>(sizeof codes / sizeof *codes))
        return nullptr;
    return codes[type_number];
}

int size_attribute(PyObject *object, const char *name, Py_ssize_t *value)
{
    Ref attribute(PyObject_GetAttrString(object, name));
    if (!attribute)
        return -1;
    *value = PyNumber_AsSsize_t(attribute.get(), PyExc_OverflowError);
    return (*value == -1 && PyErr_Occurred()) ? -1 : 0;
}

// 1 true, 0 false, -1 with an exception set.
int truth_attribute(PyObject *object, const char *name)
{
    Ref attribute(PyObject_GetAttrString(object, name));
    return attribute ? PyObject_IsTrue(attribute.get()) : -1;
}

// 1 when the dtype's byte order is ">" (big-endian, never native here), 0
// otherwise, -1 with an exception set.
int is_big_endian(PyObject *dtype)
{
    Ref order(PyObject_GetAttrString(dtype, "byteorder"));
    if (!order)
        return -1;
    const char *text = str_text(order.get());
    return text == nullptr ? -1 : text[0] == '>';
}

// Reads entry `index` of the sequence attribute `name` into values[index].
int size_sequence_attribute(PyObject *object, const char *name, Py_ssize_t count,
                            Py_ssize_t *values)
{
    Ref sequence(PyObject_GetAttrString(object, name));
    if (!sequence)
        return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref item(PySequence_GetItem(sequence.get(), i));
        if (!item)
            return -1;
        values[i] = PyNumber_AsSsize_t(item.get(), PyExc_OverflowError);
        if (values[i] == -1 && PyErr_Occurred())
            return -1;
    }
    return 0;
}

char *write_member_codes(PyObject *dtype, char *text, char *end, Py_ssize_t *offset);

// Writes the member `name` of the structured dtype whose fields are
// `fields`: one "x" per byte of gap before it, then its code, or the codes
// of its own members when it is structured itself.
int write_member(PyObject *fields, PyObject *name, char **text, char *end, Py_ssize_t *offset)
{
    Ref field(PyObject_GetItem(fields, name));
    Ref member(field ? PySequence_GetItem(field.get(), 0) : nullptr);
    Ref position(member ? PySequence_GetItem(field.get(), 1) : nullptr);
    if (!position)
        return -1;
    Py_ssize_t member_offset = PyNumber_AsSsize_t(position.get(), PyExc_OverflowError);
    if (member_offset == -1 && PyErr_Occurred())
        return -1;
    if ((end - *text) - (member_offset - *offset) < 15)
        return raise_prebuilt(module_state.runtime_error, module_state.fallback.format_too_short_gap);
    int big_endian = is_big_endian(member.get());
    if (big_endian != 0)
        return big_endian > 0 ? raise_prebuilt(module_state.value_error,
                                               module_state.fallback.non_native_member)
                              : -1;
    for (; *offset < member_offset; ++*offset)
        *(*text)++ = 'x';
    Py_ssize_t member_size;
    if (size_attribute(member.get(), "itemsize", &member_size) < 0)
        return -1;
    *offset += member_size;

    Ref member_fields(PyObject_GetAttrString(member.get(), "fields"));
    if (!member_fields)
        return -1;
    if (member_fields.get() != Py_None) {
        *text = write_member_codes(member.get(), *text, end, offset);
        return *text != nullptr ? 0 : -1;
    }
    Py_ssize_t type_number;
    if (size_attribute(member.get(), "num", &type_number) < 0)
        return -1;
    if (end - *text < 5)
        return raise_prebuilt(module_state.runtime_error, module_state.fallback.format_too_short_code);
    const char *code = format_code(type_number);
    if (code == nullptr)
        return raise_unknown_type_number(type_number);
    for (; *code != '\0'; ++code)
        *(*text)++ = *code;
    return 0;
}

// Writes the members of the structured dtype `dtype` into [text, end) in
// order.  Returns the position after the last code, or null on failure.
char *write_member_codes(PyObject *dtype, char *text, char *end, Py_ssize_t *offset)
{
    Ref names(PyObject_GetAttrString(dtype, "names"));
    Ref fields(names ? PyObject_GetAttrString(dtype, "fields") : nullptr);
    Py_ssize_t count = fields ? PySequence_Size(names.get()) : -1;
    int status = count < 0 ? -1 : 0;
    for (Py_ssize_t i = 0; status == 0 && i < count; ++i) {
        Ref name(PySequence_GetItem(names.get(), i));
        status = name ? write_member(fields.get(), name.get(), &text, end, offset) : -1;
    }
    if (status == 0)
        return text;
    add_traceback("numpy._util_dtypestring", __LINE__, __LINE__, "__init__");
    return nullptr;
}

// The format text of `dtype`: a constant for a plain dtype (`*owned` stays
// null), "^" and the member codes for a structured one, written into
// `format_text`, which the view then owns (`*owned` = true).
int choose_format(PyObject *dtype, char *format_text, const char **format, bool *owned)
{
    Ref fields(PyObject_GetAttrString(dtype, "fields"));
    if (!fields)
        return -1;
    if (fields.get() == Py_None) {
        int big_endian = is_big_endian(dtype);
        if (big_endian != 0)
            return big_endian > 0 ? raise_prebuilt(module_state.value_error,
                                                   module_state.fallback.non_native_byte_order)
                                  : -1;
        Py_ssize_t type_number;
        if (size_attribute(dtype, "num", &type_number) < 0)
            return -1;
        *format = format_code(type_number);
        return *format != nullptr ? 0 : raise_unknown_type_number(type_number);
    }
    format_text[0] = '^';
    Py_ssize_t offset = 0;
    char *end = write_member_codes(dtype, format_text + 1, format_text + format_capacity, &offset);
    if (end == nullptr)
        return -1;
    *end = '\0';
    *format = format_text;
    *owned = true;
    return 0;
}

int fill(Py_buffer *view, PyObject *array)
{
    Ref flags(PyObject_GetAttrString(array, "flags"));
    if (!flags)
        return -1;
    int contiguous = truth_attribute(flags.get(), "c_contiguous");
    if (contiguous <= 0)
        return contiguous < 0 ? -1
                              : raise_prebuilt(module_state.value_error,
                                               module_state.fallback.not_c_contiguous);
    int writeable = truth_attribute(flags.get(), "writeable");
    if (writeable < 0)
        return -1;

    Ref interface(PyObject_GetAttrString(array, "__array_interface__"));
    Ref data(interface ? PyMapping_GetItemString(interface.get(), const_cast<char *>("data"))
                       : nullptr);
    Ref address(data ? PySequence_GetItem(data.get(), 0) : nullptr);
    if (!address)
        return -1;
    void *buffer = PyLong_AsVoidPtr(address.get());
    if (buffer == nullptr && PyErr_Occurred())
        return -1;

    Py_ssize_t ndim, itemsize;
    if (size_attribute(array, "ndim", &ndim) < 0 || size_attribute(array, "itemsize", &itemsize) < 0)
        return -1;
    if (ndim < 0) {
        PyErr_SetString(PyExc_ValueError, "ndarray has a negative number of dimensions");
        return -1;
    }
    Ref dtype(PyObject_GetAttrString(array, "dtype"));
    if (!dtype)
        return -1;

    // One block holds the shape, the strides and the format text.
    std::size_t geometry_bytes = 2 * static_cast<std::size_t>(ndim) * sizeof(Py_ssize_t);
    auto *block = static_cast<char *>(PyMem_Malloc(geometry_bytes + format_capacity));
    if (block == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    auto *shape = reinterpret_cast<Py_ssize_t *>(block);
    Py_ssize_t *strides = shape + ndim;
    const char *format = nullptr;
    bool owns_format = false;
    if (size_sequence_attribute(array, "shape", ndim, shape) < 0 ||
        size_sequence_attribute(array, "strides", ndim, strides) < 0 ||
        choose_format(dtype.get(), block + geometry_bytes, &format, &owns_format) < 0) {
        PyMem_Free(block);
        return -1;
    }

    Py_ssize_t length = itemsize;
    for (Py_ssize_t i = 0; i < ndim; ++i)
        length *= shape[i];
    view->buf = buffer;
    view->obj = owns_format ? Ref::borrow(array).release() : nullptr;
    view->len = length;
    view->itemsize = itemsize;
    view->readonly = !writeable;
    view->ndim = static_cast<int>(ndim);
    view->format = const_cast<char *>(format);
    view->shape = shape;
    view->strides = strides;
    view->suboffsets = nullptr;
    view->internal = block;
    return 0;
}

}  // namespace

int fill_view_from_array_record(Py_buffer *view, PyObject *array)
{
    if (fill(view, array) == 0)
        return 0;
    add_traceback("numpy.ndarray.__getbuffer__", __LINE__, __LINE__, "__init__");
    return -1;
}

void release_array_record_view(Py_buffer *view)
{
    PyMem_Free(view->internal);
    view->internal = nullptr;
    Py_CLEAR(view->obj);
}

}  // namespace py
}  // namespace quarn
