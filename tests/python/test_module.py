"""Import of tesk_quarn: namespace, function objects, exported symbols, and
the start-up checks of the interpreter version and the NumPy type sizes."""
import ctypes
import json
import os
import re
import sys

import numpy
import pytest

import standin_numpy
import tesk_quarn
from conftest import run_python

PY3 = sys.version_info[0] >= 3
FUNCTIONS = ("sigma_clip_mean", "sigma_clip_median", "lacosmics")
# What module creation and the import machinery put into every namespace.
CREATION_NAMES = set(["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"])


def test_namespace_after_import():
    names = set(vars(tesk_quarn)) - CREATION_NAMES
    assert names == set(["__builtins__", "numpy", "__test__"] + list(FUNCTIONS))
    assert tesk_quarn.numpy is numpy
    assert tesk_quarn.__test__ == {}
    assert tesk_quarn.__builtins__ is __import__("builtins" if PY3 else "__builtin__")
    assert tesk_quarn.__doc__ is None


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_builtins_of_the_module(name):
    function = getattr(tesk_quarn, name)
    assert type(function) is type(len)
    assert function.__name__ == name
    assert function.__module__ == "tesk_quarn"
    assert function.__doc__ is None
    assert function.__self__ is None


def test_kernels_and_initialiser_are_exported():
    library = ctypes.CDLL(tesk_quarn.__file__)
    initialiser = "PyInit_tesk_quarn" if PY3 else "inittesk_quarn"
    for symbol in ("lacosmics__cy", "sigma_clip_mean__cy", "sigma_clip_median__cy", "convolve",
                   "heapMedian3", "find_median", "gsl_find_median", initialiser):
        getattr(library, symbol)  # AttributeError when not exported
    median = library.heapMedian3
    median.restype = ctypes.c_double
    values = (ctypes.c_double * 3)(3.0, 1.0, 2.0)
    assert median(values, ctypes.c_int32(3)) == 2.0


# Imports tesk_quarn with a stand-in numpy (None: numpy not importable) and
# reports the outcome, the warnings and the traceback entries.
STARTUP = r'''
import json, sys, warnings
import standin_numpy
setup = json.loads(sys.argv[1])
if setup["sizes"] is None:
    sys.modules["numpy"] = None
else:
    sys.modules["numpy"] = standin_numpy.make(setup["sizes"], **setup["attributes"])
result = {"error": None, "entries": []}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter(setup["filter"])
    try:
        import tesk_quarn
        result["numpy"] = tesk_quarn.numpy is sys.modules["numpy"]
    except Exception:
        kind, error, tb = sys.exc_info()
        result["error"] = [kind.__name__, str(error)]
        while tb is not None:
            code = tb.tb_frame.f_code
            result["entries"].append([code.co_name, code.co_filename])
            tb = tb.tb_next
result["warnings"] = [[w.category.__name__, str(w.message)] for w in caught
                      if issubclass(w.category, RuntimeWarning)]
print(json.dumps(result))
'''


def start_up(sizes, filter="always", **attributes):
    setup = {"sizes": sizes, "filter": filter, "attributes": attributes}
    return run_python(STARTUP, json.dumps(setup))


def init_entry(definition_file):
    return [[u"init tesk_quarn", definition_file]]


def strip_lines(entries):
    return [[name.split(" (quarn_src/tesk_quarn:")[0], where] for name, where in entries
            if where in ("tesk_quarn", "__init__", "type")]


def changed(type_name, step):
    sizes = standin_numpy.real_sizes(numpy)
    sizes[type_name] += step
    return sizes


def test_start_up_with_the_sizes_built_against():
    result = start_up(standin_numpy.real_sizes(numpy))
    assert result["error"] is None and result["numpy"]
    assert result["warnings"] == []


@pytest.mark.parametrize("type_name", standin_numpy.TYPE_NAMES)
def test_a_larger_type_warns_and_imports(type_name):
    result = start_up(changed(type_name, 8))
    assert result["error"] is None and result["numpy"]
    assert result["warnings"] == [
        ["RuntimeWarning", "numpy.%s size changed, may indicate binary incompatibility" % type_name]]


@pytest.mark.parametrize("type_name", standin_numpy.TYPE_NAMES)
def test_a_smaller_type_fails_the_import(type_name):
    result = start_up(changed(type_name, -8))
    assert result["error"] == ["ValueError", "numpy.%s has the wrong size, try recompiling" % type_name]
    assert strip_lines(result["entries"]) == init_entry("__init__")


def test_size_warning_as_an_error_fails_the_import():
    result = start_up(changed("dtype", 8), filter="error")
    assert result["error"] == [
        "RuntimeWarning", "numpy.dtype size changed, may indicate binary incompatibility"]
    assert strip_lines(result["entries"]) == init_entry("__init__")


def test_a_type_that_is_not_a_type_fails_the_import():
    result = start_up(standin_numpy.real_sizes(numpy), flatiter=3)
    assert result["error"] == ["TypeError", "numpy.flatiter is not a type object"]
    assert strip_lines(result["entries"]) == init_entry("__init__")


def test_without_numpy_the_import_fails_at_the_first_numpy_type():
    result = start_up(None)
    assert result["error"][0] in ("ImportError", "ModuleNotFoundError")
    assert "numpy" in result["error"][1]
    assert strip_lines(result["entries"]) == init_entry("__init__")


# Loads the module built for another Python 3 minor version.  With warnings
# turned into errors start-up stops at its first step, before the module uses
# any interface whose layout differs between the two versions.
OTHER_VERSION = r'''
import importlib.util, json, sys, warnings
warnings.simplefilter("error")
found = importlib.util.spec_from_file_location("tesk_quarn", sys.argv[1])
result = {}
try:
    importlib.util.module_from_spec(found)
except Exception as error:
    tb = error.__traceback__
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_filename)
        tb = tb.tb_next
    result = {"error": [type(error).__name__, str(error)], "files": names}
print(json.dumps(result))
'''


@pytest.mark.skipif(not PY3, reason="one Python 2.7 interpreter only: the runtime version text "
                    "cannot differ from the compile-time one without patching the interpreter")
def test_version_mismatch_warning_raised_as_an_error():
    other = os.environ.get("QUARN_OTHER_MINOR_MODULE")
    if not other:
        pytest.skip("no module built for an older Python 3 (QUARN_OTHER_MINOR_MODULE)")
    major, minor = re.search(r"cpython-(\d)(\d+)", os.path.basename(other)).groups()
    built_for = "%s.%s" % (major, minor)
    result = run_python(OTHER_VERSION, other)
    running = "%d.%d" % sys.version_info[:2]
    assert result["error"] == [
        "RuntimeWarning",
        "compiletime version %s of module 'tesk_quarn' does not match runtime version %s"
        % (built_for, running)]
    assert "tesk_quarn" not in result["files"]
