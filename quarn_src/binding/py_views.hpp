// py_views.hpp - typed views of the entry points' array arguments.
//
// An ArrayView holds the Py_buffer through which an entry point reaches one
// array: acquired by get_buffer_and_validate, which checks the number of
// dimensions, the element format and the item size, and given back by
// safe_release_buffer (or, as a safety net, by the destructor).  A None
// argument and every failed acquisition leave an empty view, whose release
// does nothing and whose shape entries read as 0.
#ifndef QUARN_PY_VIEWS_HPP
#define QUARN_PY_VIEWS_HPP

#include "binding/buffer_format.hpp"
#include "binding/py_compat.h"

namespace quarn {
namespace py {

class ArrayView {
  public:
    ArrayView();
    ArrayView(const ArrayView &) = delete;
    ArrayView &operator=(const ArrayView &) = delete;
    ~ArrayView();

    bool empty() const;
    void *data() const { return buffer_.buf; }
    Py_ssize_t dimension(int axis) const { return buffer_.shape[axis]; }
    bool read_only() const { return buffer_.readonly != 0; }

  private:
    friend int get_buffer_and_validate(ArrayView &, PyObject *, const ElementType &, int);
    friend void safe_release_buffer(ArrayView &);
    void make_empty();

    Py_buffer buffer_;
    bool from_array_record_;  // built by the NumPy fallback, not by an exporter
};

// Acquires a C-contiguous view of `object` (borrowed; None gives an empty
// view) with exactly `ndim` dimensions of `element_type`.  Objects without
// the buffer interface are read through the NumPy fallback when they are
// numpy.ndarray instances.  Returns 0, or -1 with a Python exception set and
// an empty view.
int get_buffer_and_validate(ArrayView &view, PyObject *object, const ElementType &element_type,
                            int ndim);

// Gives back what acquisition took and leaves the view empty; does nothing
// for an empty view.
void safe_release_buffer(ArrayView &view);

}  // namespace py
}  // namespace quarn

#endif
