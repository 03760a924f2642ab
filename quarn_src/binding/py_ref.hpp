// py_ref.hpp - an owning reference to a Python object.
#ifndef QUARN_PY_REF_HPP
#define QUARN_PY_REF_HPP

#include "binding/py_compat.h"

namespace quarn {
namespace py {

// Holds one reference and drops it when it goes out of scope, so that every
// path out of a function gives back what it took.
class Ref {
  public:
    Ref() = default;
    // Takes over a new reference (which may be null, after a failed call).
    explicit Ref(PyObject *owned) : object_(owned) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes a reference of its own to a borrowed object.
    static Ref borrow(PyObject *borrowed)
    {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }

    PyObject *get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // Gives up the reference to the caller.
    PyObject *release()
    {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }

    void reset(PyObject *owned = nullptr)
    {
        PyObject *old = object_;
        object_ = owned;
        Py_XDECREF(old);
    }

  private:
    PyObject *object_ = nullptr;
};

}  // namespace py
}  // namespace quarn

#endif
