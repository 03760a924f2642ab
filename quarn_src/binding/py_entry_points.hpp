// py_entry_points.hpp - the three Python functions of tesk_quarn, with the
// calling convention of an argument tuple and a keyword dictionary.
#ifndef QUARN_PY_ENTRY_POINTS_HPP
#define QUARN_PY_ENTRY_POINTS_HPP

#include "binding/py_compat.h"

namespace quarn {
namespace py {

// sigma_clip_mean(pixels, returned, nsigma=3.0, max_repeat=3) -> None
PyObject *sigma_clip_mean(PyObject *self, PyObject *positional, PyObject *keywords);

// sigma_clip_median(pixels, returned, nsigma=3.0, max_repeat=3) -> None
PyObject *sigma_clip_median(PyObject *self, PyObject *positional, PyObject *keywords);

// lacosmics(data_in, cleaned=None, mask=None, saturated=None, gain=1.0,
//           readnoise=0.0, sigclip=4.5, sigfrac=0.5, objlim=1.0, niter=4,
//           saturation_limit=60000.0, verbose=1) -> (cleaned, mask, saturated)
PyObject *lacosmics(PyObject *self, PyObject *positional, PyObject *keywords);

}  // namespace py
}  // namespace quarn

#endif
