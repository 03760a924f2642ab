# The extension module tesk_quarn, built for one Python interpreter: 2.7 or
# 3.8 and later.  QUARN_PYTHON names it by path; when it is empty, FindPython
# (or scikit-build-core, which presets Python_EXECUTABLE) chooses.  The module
# links the same kernel objects as the native library and tests.

set(QUARN_PYTHON "" CACHE FILEPATH "Python interpreter to build the tesk_quarn module for")
if(QUARN_PYTHON)
  set(Python_EXECUTABLE "${QUARN_PYTHON}")
endif()
find_package(Python REQUIRED COMPONENTS Interpreter Development.Module)
message(STATUS "tesk_quarn module for Python ${Python_VERSION} (${Python_EXECUTABLE})")

# Start-up tests the instance sizes of five NumPy types against those of the
# NumPy built against: the sizes that the build-time NumPy itself reports.
# Without an importable NumPy, the sizes of the 64-bit NumPy 1.x records.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import numpy; print(';'.join(str(t.__basicsize__) for t in (numpy.dtype, numpy.flatiter, numpy.broadcast, numpy.ndarray, numpy.ufunc)))"
  RESULT_VARIABLE quarn_numpy_probe_result
  OUTPUT_VARIABLE quarn_numpy_sizes
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT quarn_numpy_probe_result EQUAL 0)
  message(WARNING "NumPy cannot be imported by ${Python_EXECUTABLE}: the module tests the NumPy 1.x type sizes")
  set(quarn_numpy_sizes "80;2632;560;80;144")
endif()
list(GET quarn_numpy_sizes 0 quarn_numpy_dtype_size)
list(GET quarn_numpy_sizes 1 quarn_numpy_flatiter_size)
list(GET quarn_numpy_sizes 2 quarn_numpy_broadcast_size)
list(GET quarn_numpy_sizes 3 quarn_numpy_ndarray_size)
list(GET quarn_numpy_sizes 4 quarn_numpy_ufunc_size)
message(STATUS "NumPy type sizes (dtype, flatiter, broadcast, ndarray, ufunc): ${quarn_numpy_sizes}")

Python_add_library(tesk_quarn MODULE WITH_SOABI
  ${PROJECT_SOURCE_DIR}/quarn_src/tesk_quarn.cpp
  ${PROJECT_SOURCE_DIR}/quarn_src/binding/py_binding.cpp
  ${PROJECT_SOURCE_DIR}/quarn_src/binding/py_views.cpp
  ${PROJECT_SOURCE_DIR}/quarn_src/binding/py_numpy_fallback.cpp
  ${PROJECT_SOURCE_DIR}/quarn_src/binding/py_entry_points.cpp)
target_link_libraries(tesk_quarn PRIVATE quarn_kernels quarn_buffer_format)
target_compile_definitions(tesk_quarn PRIVATE
  QUARN_NUMPY_DTYPE_SIZE=${quarn_numpy_dtype_size}
  QUARN_NUMPY_FLATITER_SIZE=${quarn_numpy_flatiter_size}
  QUARN_NUMPY_BROADCAST_SIZE=${quarn_numpy_broadcast_size}
  QUARN_NUMPY_NDARRAY_SIZE=${quarn_numpy_ndarray_size}
  QUARN_NUMPY_UFUNC_SIZE=${quarn_numpy_ufunc_size})
target_compile_options(tesk_quarn PRIVATE ${QUARN_WARNINGS})
# The module exports its initialiser besides the kernels it links.
if(Python_VERSION_MAJOR EQUAL 2)
  set(QUARN_MODULE_INIT inittesk_quarn)
else()
  set(QUARN_MODULE_INIT PyInit_tesk_quarn)
endif()
quarn_export_only(tesk_quarn ${QUARN_EXPORTED_KERNELS} ${QUARN_MODULE_INIT})
set_target_properties(tesk_quarn PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/python")

# scikit-build-core installs the python component into the wheel's platlib.
install(TARGETS tesk_quarn LIBRARY DESTINATION . COMPONENT python)
