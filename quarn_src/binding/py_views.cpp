// py_views.cpp - acquisition, validation and release of array views.
#include "binding/py_views.hpp"

#include <cstring>

#include "binding/py_module.hpp"
#include "binding/py_numpy_fallback.hpp"

namespace quarn {
namespace py {

namespace {

// Shape and strides of an empty view, and suboffsets of every view that has
// none of its own.
Py_ssize_t zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};
Py_ssize_t minus_ones[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

// C-contiguous with shape and strides, and with the format text.  The
// writable flag is not asked for: entry points refuse read-only arrays that
// a kernel writes with a message of their own.
constexpr int view_request = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
static_assert(view_request == 60, "the request of a view is fixed");

}  // namespace

ArrayView::ArrayView() { make_empty(); }

ArrayView::~ArrayView() { safe_release_buffer(*this); }

void ArrayView::make_empty()
{
    std::memset(&buffer_, 0, sizeof buffer_);
    buffer_.shape = zeros;
    buffer_.strides = zeros;
    buffer_.suboffsets = minus_ones;
    from_array_record_ = false;
}

bool ArrayView::empty() const
{
    return buffer_.buf == nullptr && buffer_.obj == nullptr && !from_array_record_;
}

int get_buffer_and_validate(ArrayView &view, PyObject *object, const ElementType &element_type,
                            int ndim)
{
    safe_release_buffer(view);
    if (object == nullptr || object == Py_None)
        return 0;

    Py_buffer &buffer = view.buffer_;
    PyObject *array_type = module_state.ndarray_type;
    if (PyObject_CheckBuffer(object)) {
        if (PyObject_GetBuffer(object, &buffer, view_request) < 0) {
            view.make_empty();
            return -1;
        }
    } else if (array_type != nullptr &&
               PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject *>(array_type))) {
        if (fill_view_from_array_record(&buffer, object) < 0) {
            view.make_empty();
            return -1;
        }
        view.from_array_record_ = true;
    } else {
        PyErr_Format(PyExc_TypeError, "'%.200s' does not have the buffer interface",
                     Py_TYPE(object)->tp_name);
        return -1;
    }

    char message[512];
    if (buffer.ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     ndim, buffer.ndim);
    } else if (!check_buffer_format(buffer.format != nullptr ? buffer.format : "B", element_type,
                                    message, sizeof message) ||
               !check_item_size(buffer.itemsize, element_type, message, sizeof message)) {
        PyErr_SetString(PyExc_ValueError, message);
    } else {
        if (buffer.suboffsets == nullptr)
            buffer.suboffsets = minus_ones;
        return 0;
    }
    safe_release_buffer(view);
    return -1;
}

void safe_release_buffer(ArrayView &view)
{
    if (view.empty())
        return;
    Py_buffer &buffer = view.buffer_;
    if (buffer.suboffsets == minus_ones)
        buffer.suboffsets = nullptr;
    if (view.from_array_record_)
        release_array_record_view(&buffer);
    else
        PyBuffer_Release(&buffer);
    view.make_empty();
}

}  // namespace py
}  // namespace quarn
