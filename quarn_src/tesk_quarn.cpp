// tesk_quarn.cpp - the extension module: initialisation, the size-tested type
// import of start-up, the traceback entries of failures, and the
// registration of the three functions.
//
// One source for Python 2.7 and Python 3; the differences live in
// py_compat.h.
#include <cstddef>
#include <cstring>

#include "binding/py_compat.h"
#include "binding/py_entry_points.hpp"
#include "binding/py_module.hpp"
#include "binding/py_ref.hpp"

namespace quarn {
namespace py {

ModuleState module_state;

namespace {

constexpr const char *module_name = "tesk_quarn";
constexpr const char *init_name = "init tesk_quarn";
constexpr const char *source_path = "quarn_src/tesk_quarn";

// Instance sizes of the NumPy types that the module was built against, as
// the build-time NumPy reports them (see cmake/python_module.cmake).
#ifndef QUARN_NUMPY_DTYPE_SIZE
#error "the build defines the NumPy type sizes"
#endif

struct IdentifierText {
    Identifier id;
    const char *text;
};

const IdentifierText identifier_texts[] = {
    {id_tesk_quarn, "tesk_quarn"},
    {id_sigma_clip_mean, "sigma_clip_mean"},
    {id_sigma_clip_median, "sigma_clip_median"},
    {id_lacosmics, "lacosmics"},
    {id_pixels, "pixels"},
    {id_returned, "returned"},
    {id_nsigma, "nsigma"},
    {id_max_repeat, "max_repeat"},
    {id_data_in, "data_in"},
    {id_cleaned, "cleaned"},
    {id_mask, "mask"},
    {id_saturated, "saturated"},
    {id_gain, "gain"},
    {id_readnoise, "readnoise"},
    {id_sigclip, "sigclip"},
    {id_sigfrac, "sigfrac"},
    {id_objlim, "objlim"},
    {id_niter, "niter"},
    {id_saturation_limit, "saturation_limit"},
    {id_verbose, "verbose"},
    {id_numpy, "numpy"},
    {id_float64, "float64"},
    {id_int32, "int32"},
    {id_dtype, "dtype"},
    {id_shape, "shape"},
    {id_ValueError, "ValueError"},
    {id_RuntimeError, "RuntimeError"},
    {id___import__, "__import__"},
    {id___test__, "__test__"},
};
static_assert(sizeof identifier_texts / sizeof *identifier_texts == identifier_count,
              "one text per identifier");

// Function records, in the order of registration.  No documentation strings.
PyCFunction with_keywords(PyCFunctionWithKeywords entry)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

PyMethodDef functions[] = {
    {"sigma_clip_mean", with_keywords(sigma_clip_mean), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"sigma_clip_median", with_keywords(sigma_clip_median), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"lacosmics", with_keywords(lacosmics), METH_VARARGS | METH_KEYWORDS, nullptr},
};

// A builtin exception class as a new reference, or null with NameError.
PyObject *builtin_class(Identifier name)
{
    PyObject *found = PyObject_GetAttr(module_state.builtins, identifier(name));
    if (found == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", str_text(identifier(name)));
    }
    return found;
}

// Warns that the interpreter running the module is not the version it was
// built for.  Returns -1 when the warning was raised as an exception.
int check_version()
{
    char compiled[16], running[16];
    compiled_version_text(compiled, sizeof compiled);
    running_version_text(running, sizeof running);
    if (versions_agree(compiled, running))
        return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiled, module_name, running);
    return PyErr_WarnEx(nullptr, message, 1);
}

// Imports `module`.`type_name` and tests that it is a type whose instances
// are at least `expected_size` bytes: a larger size only warns (the type grew
// compatibly), a smaller one is an error.  Returns a new reference, or null.
PyObject *import_type(const char *module, const char *type_name, std::size_t expected_size)
{
    Ref imported(PyImport_ImportModule(module));
    Ref type(imported ? PyObject_GetAttrString(imported.get(), type_name) : nullptr);
    if (!type)
        return nullptr;
    if (!PyType_Check(type.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, type_name);
        return nullptr;
    }
    auto size = static_cast<std::size_t>(reinterpret_cast<PyTypeObject *>(type.get())->tp_basicsize);
    if (size > expected_size) {
        char message[200];
        PyOS_snprintf(message, sizeof message,
                      "%s.%s size changed, may indicate binary incompatibility", module, type_name);
        if (PyErr_WarnEx(nullptr, message, 0) < 0)
            return nullptr;
    } else if (size < expected_size) {
        PyErr_Format(PyExc_ValueError, "%.200s.%.200s has the wrong size, try recompiling", module,
                     type_name);
        return nullptr;
    }
    return type.release();
}

// The types tested at start-up, in order; only numpy.ndarray is kept.
struct TypeImport {
    const char *module;
    const char *type_name;
    std::size_t expected_size;
    const char *definition_file;  // of the traceback entry of a failure
};

const TypeImport type_imports[] = {
    {builtins_module_name, "type", sizeof(PyHeapTypeObject), "type"},
    {"numpy", "dtype", QUARN_NUMPY_DTYPE_SIZE, "__init__"},
    {"numpy", "flatiter", QUARN_NUMPY_FLATITER_SIZE, "__init__"},
    {"numpy", "broadcast", QUARN_NUMPY_BROADCAST_SIZE, "__init__"},
    {"numpy", "ndarray", QUARN_NUMPY_NDARRAY_SIZE, "__init__"},
    {"numpy", "ufunc", QUARN_NUMPY_UFUNC_SIZE, "__init__"},
};

int create_texts()
{
    for (const IdentifierText &entry : identifier_texts) {
        module_state.identifiers[entry.id] = intern_identifier(entry.text);
        if (module_state.identifiers[entry.id] == nullptr)
            return -1;
    }
    return 0;
}

// A one-element argument tuple holding a unicode message.
PyObject *message_arguments(const char *text)
{
    Ref message(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), nullptr));
    return message ? PyTuple_Pack(1, message.get()) : nullptr;
}

int create_fallback_messages()
{
    FallbackMessages &m = module_state.fallback;
    const char *unknown = "unknown dtype code in numpy (%d)";
    m.unknown_dtype_code_format =
        PyUnicode_DecodeUTF8(unknown, static_cast<Py_ssize_t>(std::strlen(unknown)), nullptr);
    m.not_c_contiguous = message_arguments("ndarray is not C contiguous");
    m.non_native_byte_order = message_arguments("Non-native byte order not supported");
    m.non_native_member = message_arguments("Non-native byte order not supported");
    m.format_too_short_gap =
        message_arguments("Format string allocated too short, see comment in numpy");
    m.format_too_short_code = message_arguments("Format string allocated too short.");
    bool complete = m.unknown_dtype_code_format && m.not_c_contiguous && m.non_native_byte_order &&
                    m.non_native_member && m.format_too_short_gap && m.format_too_short_code;
    return complete ? 0 : -1;
}

// Steps after the module exists; on failure returns the source line of the
// failing step and sets `definition_file` for its traceback entry.
int initialise_namespace(const char **definition_file)
{
    ModuleState &s = module_state;
    s.builtins = builtins_module();
    if (s.builtins == nullptr ||
        PyObject_SetAttrString(s.module, "__builtins__", s.builtins) < 0)
        return __LINE__;
    if (create_texts() < 0 || create_fallback_messages() < 0)
        return __LINE__;
    s.value_error = builtin_class(id_ValueError);
    if (s.value_error == nullptr)
        return __LINE__;
    s.runtime_error = builtin_class(id_RuntimeError);
    if (s.runtime_error == nullptr)
        return __LINE__;

    for (const TypeImport &entry : type_imports) {
        Ref type(import_type(entry.module, entry.type_name, entry.expected_size));
        if (!type) {
            *definition_file = entry.definition_file;
            return __LINE__;
        }
        if (std::strcmp(entry.type_name, "ndarray") == 0)
            s.ndarray_type = type.release();
    }

    Ref import_function(PyObject_GetAttr(s.builtins, identifier(id___import__)));
    Ref from_list(import_function ? PyList_New(0) : nullptr);
    Ref locals(from_list ? PyDict_New() : nullptr);
    Ref level(locals ? integer_from_size(absolute_import_level) : nullptr);
    Ref numpy(level ? PyObject_CallFunctionObjArgs(import_function.get(), identifier(id_numpy),
                                                   s.globals, locals.get(), from_list.get(),
                                                   level.get(), nullptr)
                    : nullptr);
    if (!numpy || PyDict_SetItem(s.globals, identifier(id_numpy), numpy.get()) < 0)
        return __LINE__;

    const Identifier names[] = {id_sigma_clip_mean, id_sigma_clip_median, id_lacosmics};
    for (std::size_t i = 0; i < sizeof names / sizeof *names; ++i) {
        Ref function(PyCFunction_NewEx(&functions[i], nullptr, identifier(id_tesk_quarn)));
        if (!function || PyDict_SetItem(s.globals, identifier(names[i]), function.get()) < 0)
            return __LINE__;
    }

    Ref test_table(PyDict_New());
    if (!test_table || PyDict_SetItem(s.globals, identifier(id___test__), test_table.get()) < 0)
        return __LINE__;
    return 0;
}

// Creates and fills the module; returns it as a new reference, or null with
// an exception set.  Module-level state is never released.
PyObject *initialise()
{
    ModuleState &s = module_state;
    int failed_at = 0;
    if (check_version() < 0) {
        failed_at = __LINE__;
    } else if ((s.empty_tuple = PyTuple_New(0)) == nullptr) {
        failed_at = __LINE__;
    } else if ((s.module = create_module(module_name)) == nullptr) {
        failed_at = __LINE__;
    }
    if (failed_at != 0) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, init_name);
        return nullptr;
    }
    s.globals = Ref::borrow(PyModule_GetDict(s.module)).release();

    // The code-object cache first, so that every later failure gets its entry.
    const char *definition_file = module_name;
    s.code_cache = PyDict_New();
    failed_at = s.code_cache == nullptr ? __LINE__ : initialise_namespace(&definition_file);
    if (failed_at == 0)
        return Ref::borrow(s.module).release();
    add_traceback(init_name, failed_at, failed_at, definition_file);
    Py_CLEAR(s.globals);
    Py_CLEAR(s.module);
    return nullptr;
}

}  // namespace

void add_traceback(const char *function_name, int source_line, int definition_line,
                   const char *definition_file)
{
    ModuleState &s = module_state;
    if (s.globals == nullptr || s.code_cache == nullptr)
        return;
    SavedException pending;
    pending.fetch();
    // Failure sites are told apart by function and line, since the module's
    // sources are several files.
    int line = source_line != 0 ? source_line : definition_line;
    Ref key(Py_BuildValue("(si)", function_name, line));
    if (!key)
        return;
    Ref code = Ref::borrow(PyDict_GetItem(s.code_cache, key.get()));
    if (!code) {
        char name[256];
        if (source_line != 0)
            PyOS_snprintf(name, sizeof name, "%s (%s:%d)", function_name, source_path, source_line);
        else
            PyOS_snprintf(name, sizeof name, "%s", function_name);
        code = Ref(reinterpret_cast<PyObject *>(
            PyCode_NewEmpty(definition_file, name, definition_line)));
        if (!code || PyDict_SetItem(s.code_cache, key.get(), code.get()) < 0)
            return;
    }
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(),
                                       reinterpret_cast<PyCodeObject *>(code.get()), s.globals,
                                       nullptr);
    if (frame == nullptr)
        return;
    pending.restore();
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace py
}  // namespace quarn

QUARN_MODULE_INIT(tesk_quarn, quarn::py::initialise)
