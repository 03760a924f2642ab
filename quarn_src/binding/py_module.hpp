// py_module.hpp - module-level state of tesk_quarn and the traceback entries
// of its failures.  The initialiser (tesk_quarn.cpp) creates all of it once;
// it lives until the process ends and is only read afterwards, except the
// code-object cache of add_traceback.  Every user holds the global lock.
#ifndef QUARN_PY_MODULE_HPP
#define QUARN_PY_MODULE_HPP

#include "binding/py_compat.h"

namespace quarn {
namespace py {

// Interned identifier strings, so that keyword matching can compare by
// identity before comparing characters.
enum Identifier {
    id_tesk_quarn,
    id_sigma_clip_mean,
    id_sigma_clip_median,
    id_lacosmics,
    id_pixels,
    id_returned,
    id_nsigma,
    id_max_repeat,
    id_data_in,
    id_cleaned,
    id_mask,
    id_saturated,
    id_gain,
    id_readnoise,
    id_sigclip,
    id_sigfrac,
    id_objlim,
    id_niter,
    id_saturation_limit,
    id_verbose,
    id_numpy,
    id_float64,
    id_int32,
    id_dtype,
    id_shape,
    id_ValueError,
    id_RuntimeError,
    id___import__,
    id___test__,
    identifier_count
};

// One-element argument tuples of the NumPy fallback's exceptions (unicode
// messages), and the unicode format of its unknown-type-number message.
struct FallbackMessages {
    PyObject *not_c_contiguous;           // ("ndarray is not C contiguous",)
    PyObject *non_native_byte_order;      // raised for a plain dtype
    PyObject *non_native_member;          // raised for a member of a structured dtype
    PyObject *format_too_short_gap;       // before a gap and member
    PyObject *format_too_short_code;      // before a member code
    PyObject *unknown_dtype_code_format;  // "unknown dtype code in numpy (%d)"
};

struct ModuleState {
    PyObject *module;     // null again after a failed initialisation
    PyObject *globals;    // the module's namespace; frame globals of traceback entries
    PyObject *builtins;   // the builtins module
    PyObject *value_error;
    PyObject *runtime_error;
    PyObject *ndarray_type;  // numpy.ndarray, null until imported
    PyObject *empty_tuple;
    PyObject *code_cache;  // (function name, line) -> code object
    PyObject *identifiers[identifier_count];
    FallbackMessages fallback;
};

extern ModuleState module_state;

inline PyObject *identifier(Identifier id) { return module_state.identifiers[id]; }

// Adds one traceback entry to the pending exception, naming `function_name`
// (the qualified name, with "(quarn_src/tesk_quarn:<source_line>)" appended
// when source_line is not 0), in file `definition_file` at
// `definition_line`.  The pending exception stays in place.  Does nothing
// before the module namespace exists or after a failed initialisation; a
// failure while building the entry is not reported.
void add_traceback(const char *function_name, int source_line, int definition_line,
                   const char *definition_file);

}  // namespace py
}  // namespace quarn

#endif
