// py_compat.h - every difference between the Python 2.7 and Python 3 C API
// that the module meets, in one place.  The rest of the module is written
// once against the names defined here.
#ifndef QUARN_PY_COMPAT_H
#define QUARN_PY_COMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdio>
#include <cstring>

#if PY_MAJOR_VERSION >= 3
#define QUARN_PY3 1
#else
#define QUARN_PY3 0
#endif

// The initialiser must stay visible although the module is built with hidden
// default visibility; Python 2's PyMODINIT_FUNC does not say so itself.  It
// is `inittesk_quarn` returning nothing on Python 2 (failure is a pending
// exception) and `PyInit_tesk_quarn` returning the module on Python 3.
#if QUARN_PY3
#define QUARN_MODULE_INIT(name, initialise) \
    extern "C" __attribute__((visibility("default"))) PyObject *PyInit_##name(void) \
    { return initialise(); }
#else
#define QUARN_MODULE_INIT(name, initialise) \
    extern "C" __attribute__((visibility("default"))) void init##name(void) \
    { (void)initialise(); }
#endif

namespace quarn {
namespace py {

// Name under which the interpreter's builtins module is loaded.
#if QUARN_PY3
constexpr const char *builtins_module_name = "builtins";
#else
constexpr const char *builtins_module_name = "__builtin__";
#endif

// Level argument of __import__ for a plain `import numpy`: Python 2's
// default -1 tries a relative import first; Python 3 has only absolute (0)
// and explicit relative imports.
#if QUARN_PY3
constexpr int absolute_import_level = 0;
#else
constexpr int absolute_import_level = -1;
#endif

// Creates the module with no functions and no documentation string.  Returns
// a new reference (Python 2's Py_InitModule4 returns a borrowed one).
inline PyObject *create_module(const char *name)
{
    static PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};
#if QUARN_PY3
    static PyModuleDef definition = {PyModuleDef_HEAD_INIT, name, nullptr, -1, no_functions,
                                     nullptr, nullptr, nullptr, nullptr};
    return PyModule_Create(&definition);
#else
    PyObject *module = Py_InitModule4(name, no_functions, nullptr, nullptr, PYTHON_API_VERSION);
    Py_XINCREF(module);
    return module;
#endif
}

// The already loaded builtins module as a new reference.
inline PyObject *builtins_module()
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyImport_AddModuleRef(builtins_module_name);
#else
    PyObject *module = PyImport_AddModule(builtins_module_name);
    Py_XINCREF(module);
    return module;
#endif
}

// Identifiers are byte strings on Python 2 and str on Python 3.
inline PyObject *intern_identifier(const char *text)
{
#if QUARN_PY3
    return PyUnicode_InternFromString(text);
#else
    return PyString_InternFromString(text);
#endif
}

// UTF-8 text of an identifier or of another str object, owned by the object.
inline const char *str_text(PyObject *text)
{
#if QUARN_PY3
    return PyUnicode_AsUTF8(text);
#else
    return PyString_AsString(text);
#endif
}

// A Python integer of a size or a count (an int, or a long when too large
// for one on Python 2).
inline PyObject *integer_from_size(Py_ssize_t value)
{
#if QUARN_PY3
    return PyLong_FromSsize_t(value);
#else
    return PyInt_FromSsize_t(value);
#endif
}

// Whether a dictionary key can name a keyword: a byte string or a unicode
// string on Python 2; only str on Python 3, where bytes are not text.
inline bool is_keyword_text(PyObject *key)
{
#if QUARN_PY3
    return PyUnicode_Check(key);
#else
    return PyString_Check(key) || PyUnicode_Check(key);
#endif
}

// Compares a keyword key (is_keyword_text) with an identifier by their
// characters: 1 equal, 0 different, -1 with an exception set.
inline int keyword_equals(PyObject *key, PyObject *identifier)
{
#if !QUARN_PY3
    if (PyString_Check(key))
        return _PyString_Eq(key, identifier);
#endif
    int order = PyUnicode_Compare(key, identifier);
    if (order == -1 && PyErr_Occurred())
        return -1;
    return order == 0;
}

// The characters of a keyword key for messages, as a new UTF-8 byte string;
// characters that UTF-8 cannot carry (lone surrogates) appear escaped.
inline PyObject *keyword_display_text(PyObject *key)
{
#if !QUARN_PY3
    if (PyString_Check(key)) {
        Py_INCREF(key);
        return key;
    }
#endif
    return PyUnicode_AsEncodedString(key, "utf-8", "backslashreplace");
}

inline const char *bytes_text(PyObject *bytes)
{
#if QUARN_PY3
    return PyBytes_AS_STRING(bytes);
#else
    return PyString_AS_STRING(bytes);
#endif
}

// The integer types whose value is taken directly by the integer conversion:
// int and long (and their subclasses) on Python 2, int on Python 3.
inline bool is_integer(PyObject *object)
{
#if QUARN_PY3
    return PyLong_Check(object);
#else
    return PyInt_Check(object) || PyLong_Check(object);
#endif
}

// Value of an is_integer object as a C long; a long too large for it raises
// the interpreter's OverflowError (result -1).
inline long integer_value(PyObject *integer)
{
#if !QUARN_PY3
    if (PyInt_Check(integer))
        return PyInt_AS_LONG(integer);
#endif
    return PyLong_AsLong(integer);
}

// The number method through which the integer conversion turns any other
// object into an integer: __int__, else (Python 2 only) __long__.  `name` is
// the method's name in messages.
struct IntegerMethod {
    unaryfunc method;
    const char *name;
};

inline IntegerMethod integer_method(PyTypeObject *type)
{
    PyNumberMethods *numbers = type->tp_as_number;
    if (numbers != nullptr && numbers->nb_int != nullptr)
        return {numbers->nb_int, "int"};
#if !QUARN_PY3
    if (numbers != nullptr && numbers->nb_long != nullptr)
        return {numbers->nb_long, "long"};
#endif
    return {nullptr, nullptr};
}

// Version text of the interpreter the module is built for, and of the one
// running it, and whether they agree.  Python 2 keeps three characters and
// compares the major digit and the first digit of the minor version only;
// on Python 3 the whole major.minor must agree.
inline void compiled_version_text(char *text, std::size_t size)
{
    PyOS_snprintf(text, size, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
}

inline void running_version_text(char *text, std::size_t size)
{
    const char *version = Py_GetVersion();
#if QUARN_PY3
    // "3.11.7 (main, ...)": keep the characters up to the second dot.
    std::size_t length = 0, dots = 0;
    while (length + 1 < size && version[length] != '\0') {
        char c = version[length];
        if (c == '.' && ++dots == 2)
            break;
        if (c != '.' && (c < '0' || c > '9'))
            break;
        ++length;
    }
    std::memcpy(text, version, length);
    text[length] = '\0';
#else
    std::size_t keep = size < 4 ? size : 4;
    std::strncpy(text, version, keep - 1);
    text[keep - 1] = '\0';
#endif
}

inline bool versions_agree(const char *compiled, const char *running)
{
#if QUARN_PY3
    return std::strcmp(compiled, running) == 0;
#else
    return compiled[0] == running[0] && compiled[0] != '\0' && compiled[2] == running[2];
#endif
}

// Sets the pending exception aside and puts it back, unchanged.  Python 3.12
// keeps a single exception object; earlier versions a (type, value,
// traceback) triple.
class SavedException {
  public:
    SavedException() = default;
    SavedException(const SavedException &) = delete;
    SavedException &operator=(const SavedException &) = delete;
    ~SavedException() { restore(); }

    void fetch()
    {
#if PY_VERSION_HEX >= 0x030C0000
        exception_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
        held_ = true;
    }

    void restore()
    {
        if (!held_)
            return;
        held_ = false;
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exception_);
        exception_ = nullptr;
#else
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
#endif
    }

  private:
    bool held_ = false;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exception_ = nullptr;
#else
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
#endif
};

}  // namespace py
}  // namespace quarn

#endif
