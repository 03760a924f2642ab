// py_entry_points.cpp - sigma_clip_mean, sigma_clip_median and lacosmics.
//
// Each entry point binds and converts its arguments, tests the array types,
// acquires the views, refuses what the kernel could not take safely, creates
// missing outputs (lacosmics only), and only then calls its kernel, once.
// So a failed call changes no caller array.  Failures after binding carry
// one traceback entry naming the function, except the array type test.
// The GIL stays held for the whole call unless TESK_QUARN_RELEASE_GIL=1.
#include "binding/py_entry_points.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "binding/py_binding.hpp"
#include "binding/py_ref.hpp"
#include "binding/py_views.hpp"
#include "kernels.hpp"

namespace quarn {
namespace py {

namespace {

// Definition file of the entry points' traceback entries.
constexpr const char *definition_file = "tesk_quarn";

// Adds the entry point's traceback entry for a failure detected at `line`
// and returns the null result of a failed call.
PyObject *fail(const char *qualified_name, int line)
{
    add_traceback(qualified_name, line, line, definition_file);
    return nullptr;
}

int convert_optional(PyObject *object, double *value)
{
    return object == nullptr ? 0 : convert_double(object, value);
}

int convert_optional(PyObject *object, std::int32_t *value)
{
    return object == nullptr ? 0 : convert_int32(object, value);
}

// The kernels count rows and columns in 32-bit signed integers.
int check_counts_fit(const ArrayView &view, Identifier parameter)
{
    for (int axis = 0; axis < 2; ++axis) {
        if (view.dimension(axis) > INT32_MAX) {
            PyErr_Format(PyExc_ValueError,
                         "Argument '%.200s' is too large: dimension %d has %zd elements, "
                         "more than the 2147483647 the kernels can count",
                         str_text(identifier(parameter)), axis, view.dimension(axis));
            return -1;
        }
    }
    return 0;
}

// The kernels write into some arrays; a read-only one must not reach them.
// `when` completes the message with the condition under which the function
// writes, or is empty.
int check_writable(const ArrayView &view, Identifier parameter, const char *function,
                   const char *when)
{
    if (!view.read_only())
        return 0;
    PyErr_Format(PyExc_ValueError, "Argument '%.200s' is read-only, but %.200s() writes into it%s",
                 str_text(identifier(parameter)), function, when);
    return -1;
}

// Whether TESK_QUARN_RELEASE_GIL asks the entry points to release the GIL
// around the kernel call: "1" does; unset, empty or "0" keeps it held, as
// without the variable.  Any other value keeps it held too and says so in
// one line on standard error.  Read on every call.
bool gil_release_requested()
{
    const char *value = std::getenv("TESK_QUARN_RELEASE_GIL");
    if (value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0)
        return false;
    if (std::strcmp(value, "1") == 0)
        return true;
    std::fprintf(stderr,
                 "tesk_quarn: TESK_QUARN_RELEASE_GIL='%.200s' is neither 0 nor 1; the GIL stays "
                 "held\n",
                 value);
    return false;
}

// Calls run_kernel(), which touches no Python object, once: with the GIL
// held, or released around it alone when gil_release_requested().  The
// caller has acquired every buffer by then, so the arrays stay alive and
// cannot be resized meanwhile; writes into them by other threads during
// the call are the caller's affair.
template <class Kernel>
Status call_kernel(Kernel &&run_kernel)
{
    if (!gil_release_requested())
        return run_kernel();
    Status status;
    Py_BEGIN_ALLOW_THREADS
    status = run_kernel();
    Py_END_ALLOW_THREADS
    return status;
}

// ---------------------------------------------------------------------------
// sigma_clip_mean and sigma_clip_median: twins that differ in their names and
// in the kernel they call.

using StatisticsKernel = Status (*)(const double *pixels, std::int32_t nrows, std::int32_t ncols,
                                    double *returned, std::int32_t max_repeat, double nsigma);

struct StatisticsEntry {
    const char *qualified_name;  // name of the traceback entries
    Signature signature;
    StatisticsKernel kernel;
};

const Identifier statistics_parameters[] = {id_pixels, id_returned, id_nsigma, id_max_repeat};

const StatisticsEntry mean_entry = {
    "tesk_quarn.sigma_clip_mean", {"sigma_clip_mean", statistics_parameters, 4, 2},
    quarn::sigma_clip_mean};
const StatisticsEntry median_entry = {
    "tesk_quarn.sigma_clip_median", {"sigma_clip_median", statistics_parameters, 4, 2},
    quarn::sigma_clip_median};

// Validates the views and runs the kernel: 0, or -1 with an exception set.
int run_statistics(const StatisticsEntry &entry, const ArrayView &pixels,
                   const ArrayView &returned, double nsigma, std::int32_t max_repeat)
{
    if (check_counts_fit(pixels, id_pixels) < 0 ||
        check_writable(returned, id_returned, entry.signature.function, "") < 0)
        return -1;
    if (returned.dimension(0) < pixels.dimension(0)) {
        PyErr_Format(PyExc_ValueError,
                     "Argument 'returned' has %zd elements, fewer than the %zd rows of 'pixels'",
                     returned.dimension(0), pixels.dimension(0));
        return -1;
    }
    Status status = call_kernel([&] {
        return entry.kernel(static_cast<const double *>(pixels.data()),
                            static_cast<std::int32_t>(pixels.dimension(0)),
                            static_cast<std::int32_t>(pixels.dimension(1)),
                            static_cast<double *>(returned.data()), max_repeat, nsigma);
    });
    if (status == Status::out_of_memory) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

PyObject *statistics_entry_point(const StatisticsEntry &entry, PyObject *positional,
                                 PyObject *keywords)
{
    PyObject *arguments[4];
    if (bind_arguments(entry.signature, positional, keywords, arguments) < 0)
        return fail(entry.qualified_name, __LINE__);
    double nsigma = 3.0;
    std::int32_t max_repeat = 3;
    if (convert_optional(arguments[2], &nsigma) < 0 ||
        convert_optional(arguments[3], &max_repeat) < 0)
        return fail(entry.qualified_name, __LINE__);
    if (check_array_type(arguments[0], id_pixels, false) < 0 ||
        check_array_type(arguments[1], id_returned, false) < 0)
        return nullptr;

    ArrayView pixels, returned;
    int failed_at = 0;
    if (get_buffer_and_validate(pixels, arguments[0], type_info_double, 2) < 0 ||
        get_buffer_and_validate(returned, arguments[1], type_info_double, 1) < 0)
        failed_at = __LINE__;
    else if (run_statistics(entry, pixels, returned, nsigma, max_repeat) < 0)
        failed_at = __LINE__;

    SavedException pending;
    if (failed_at != 0)
        pending.fetch();
    safe_release_buffer(pixels);
    safe_release_buffer(returned);
    if (failed_at != 0) {
        pending.restore();
        return fail(entry.qualified_name, failed_at);
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// lacosmics

constexpr const char *lacosmics_name = "tesk_quarn.lacosmics";

const Identifier lacosmics_parameters[] = {
    id_data_in, id_cleaned, id_mask,   id_saturated, id_gain,             id_readnoise,
    id_sigclip, id_sigfrac, id_objlim, id_niter,     id_saturation_limit, id_verbose};
const Signature lacosmics_signature = {"lacosmics", lacosmics_parameters, 12, 1};

// One output array of lacosmics: the object (supplied, or created when the
// caller passed None) and its view.
struct Output {
    Identifier parameter;
    Identifier dtype;  // attribute of numpy naming the element type of a new array
    const ElementType &element_type;
    Ref array;
    ArrayView view;
};

// A supplied output must be writable and have the frame's shape.
int check_output(const Output &output, const ArrayView &frame)
{
    if (check_writable(output.view, output.parameter, "lacosmics", "") < 0)
        return -1;
    if (output.view.dimension(0) != frame.dimension(0) ||
        output.view.dimension(1) != frame.dimension(1)) {
        PyErr_Format(PyExc_ValueError,
                     "Argument '%.200s' has shape (%zd, %zd), but 'data_in' has shape (%zd, %zd)",
                     str_text(identifier(output.parameter)), output.view.dimension(0),
                     output.view.dimension(1), frame.dimension(0), frame.dimension(1));
        return -1;
    }
    return 0;
}

// The object bound to the name `numpy`, searched in the module namespace and
// then among the builtins; a new reference, or null with NameError.
PyObject *lookup_numpy()
{
    PyObject *name = identifier(id_numpy);
    PyObject *numpy = PyDict_GetItem(module_state.globals, name);
    if (numpy != nullptr)
        return Ref::borrow(numpy).release();
    numpy = PyObject_GetAttr(module_state.builtins, name);
    if (numpy == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", str_text(name));
    }
    return numpy;
}

// numpy.ndarray(shape=(rows, columns), dtype=numpy.<dtype>), uninitialised:
// the kernel writes every element.
PyObject *create_array(Py_ssize_t rows, Py_ssize_t columns, Identifier dtype_name)
{
    Ref numpy(lookup_numpy());
    Ref dtype(numpy ? PyObject_GetAttr(numpy.get(), identifier(dtype_name)) : nullptr);
    if (!dtype)
        return nullptr;
    Ref row_count(integer_from_size(rows));
    Ref column_count(integer_from_size(columns));
    Ref shape(row_count && column_count
                  ? PyTuple_Pack(2, row_count.get(), column_count.get())
                  : nullptr);
    Ref keywords(shape ? PyDict_New() : nullptr);
    if (!keywords || PyDict_SetItem(keywords.get(), identifier(id_shape), shape.get()) < 0 ||
        PyDict_SetItem(keywords.get(), identifier(id_dtype), dtype.get()) < 0)
        return nullptr;
    return PyObject_Call(module_state.ndarray_type, module_state.empty_tuple, keywords.get());
}

// Replaces a missing output (None, with an empty view) by a new array and
// holds its view.  On failure the view stays empty, as a view of None is, and
// the new array is dropped.
int create_output(Output &output, const ArrayView &frame)
{
    Ref created(create_array(frame.dimension(0), frame.dimension(1), output.dtype));
    if (!created)
        return -1;
    safe_release_buffer(output.view);
    if (get_buffer_and_validate(output.view, created.get(), output.element_type, 2) < 0)
        return -1;
    output.array = std::move(created);
    return check_output(output, frame);
}

// Everything after the views of the four arrays were acquired: the checks of
// what the kernel writes, the creation of missing outputs and the kernel.
int run_lacosmics(const ArrayView &frame, Output *outputs, const LacosmicsParameters &p)
{
    if (check_counts_fit(frame, id_data_in) < 0 ||
        (p.niter >= 2 &&
         check_writable(frame, id_data_in, "lacosmics", " when niter is 2 or more") < 0))
        return -1;
    for (int i = 0; i < 3; ++i)
        if (outputs[i].array.get() != Py_None && check_output(outputs[i], frame) < 0)
            return -1;
    for (int i = 0; i < 3; ++i)
        if (outputs[i].array.get() == Py_None && create_output(outputs[i], frame) < 0)
            return -1;

    Status status = call_kernel([&] {
        return quarn::lacosmics(
            static_cast<double *>(frame.data()), static_cast<double *>(outputs[0].view.data()),
            static_cast<std::int32_t *>(outputs[1].view.data()),
            static_cast<std::int32_t *>(outputs[2].view.data()),
            static_cast<std::int32_t>(frame.dimension(0)),
            static_cast<std::int32_t>(frame.dimension(1)), p);
    });
    if (status == Status::out_of_memory) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

}  // namespace

PyObject *sigma_clip_mean(PyObject *, PyObject *positional, PyObject *keywords)
{
    return statistics_entry_point(mean_entry, positional, keywords);
}

PyObject *sigma_clip_median(PyObject *, PyObject *positional, PyObject *keywords)
{
    return statistics_entry_point(median_entry, positional, keywords);
}

PyObject *lacosmics(PyObject *, PyObject *positional, PyObject *keywords)
{
    PyObject *arguments[12];
    if (bind_arguments(lacosmics_signature, positional, keywords, arguments) < 0)
        return fail(lacosmics_name, __LINE__);
    LacosmicsParameters p;
    if (convert_optional(arguments[4], &p.gain) < 0 ||
        convert_optional(arguments[5], &p.readnoise) < 0 ||
        convert_optional(arguments[6], &p.sigclip) < 0 ||
        convert_optional(arguments[7], &p.sigfrac) < 0 ||
        convert_optional(arguments[8], &p.objlim) < 0 ||
        convert_optional(arguments[9], &p.niter) < 0 ||
        convert_optional(arguments[10], &p.saturation_limit) < 0 ||
        convert_optional(arguments[11], &p.verbose) < 0)
        return fail(lacosmics_name, __LINE__);
    for (int i = 1; i < 4; ++i)
        if (arguments[i] == nullptr)
            arguments[i] = Py_None;
    if (check_array_type(arguments[0], id_data_in, false) < 0 ||
        check_array_type(arguments[1], id_cleaned, true) < 0 ||
        check_array_type(arguments[2], id_mask, true) < 0 ||
        check_array_type(arguments[3], id_saturated, true) < 0)
        return nullptr;

    Output outputs[3] = {{id_cleaned, id_float64, type_info_double, Ref::borrow(arguments[1]), {}},
                         {id_mask, id_int32, type_info_int, Ref::borrow(arguments[2]), {}},
                         {id_saturated, id_int32, type_info_int, Ref::borrow(arguments[3]), {}}};
    Output &cleaned = outputs[0], &mask = outputs[1], &saturated = outputs[2];
    ArrayView frame;
    int failed_at = 0;
    Ref result;
    if (get_buffer_and_validate(frame, arguments[0], type_info_double, 2) < 0 ||
        get_buffer_and_validate(cleaned.view, cleaned.array.get(), type_info_double, 2) < 0 ||
        get_buffer_and_validate(mask.view, mask.array.get(), type_info_int, 2) < 0 ||
        get_buffer_and_validate(saturated.view, saturated.array.get(), type_info_int, 2) < 0)
        failed_at = __LINE__;
    else if (run_lacosmics(frame, outputs, p) < 0)
        failed_at = __LINE__;
    else if (!(result = Ref(PyTuple_Pack(3, cleaned.array.get(), mask.array.get(),
                                         saturated.array.get()))))
        failed_at = __LINE__;

    SavedException pending;
    if (failed_at != 0)
        pending.fetch();
    safe_release_buffer(cleaned.view);
    safe_release_buffer(frame);
    safe_release_buffer(mask.view);
    safe_release_buffer(saturated.view);
    if (failed_at != 0) {
        pending.restore();
        return fail(lacosmics_name, failed_at);
    }
    return result.release();
}

}  // namespace py
}  // namespace quarn
