"""Safe wrappers around the extension module's kernels.

The extension module wants a C-contiguous float64 frame and, when it runs two
or more iterations, writes intermediate cleaned frames into that very frame.
Everything here therefore works on a private float64 copy of the caller's
data, so a caller's array is never changed.
"""

import ctypes
import dataclasses
import sys
from typing import NamedTuple

import numpy as np

import tesk_quarn

__all__ = ["CleanParameters", "CleanResult", "clean", "row_stats", "STATISTICS"]

#: Row statistics offered by :func:`row_stats`, by name.
STATISTICS = {
    "mean": tesk_quarn.sigma_clip_mean,
    "median": tesk_quarn.sigma_clip_median,
}


@dataclasses.dataclass(frozen=True)
class CleanParameters:
    """Parameters of one cosmic-ray rejection run (the kernel's defaults).

    gain:             detector gain in electrons per ADU; 0 or less means 1.0
    readnoise:        read noise in electrons
    sigclip:          detection limit of the Laplacian significance, in sigma
    sigfrac:          fraction of ``sigclip`` that neighbours of a detection
                      must exceed to be flagged as well
    objlim:           contrast limit between a detection and the fine
                      structure around it; raise it to protect star cores
    niter:            maximum number of detect-and-clean iterations
    saturation_limit: level in ADU above which stars count as saturated;
                      0 or less switches the saturation mask off
    """

    gain: float = 1.0
    readnoise: float = 0.0
    sigclip: float = 4.5
    sigfrac: float = 0.5
    objlim: float = 1.0
    niter: int = 4
    saturation_limit: float = 60000.0

    def __post_init__(self):
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            kind = int if field.type in (int, "int") else float
            if isinstance(value, bool) or not isinstance(value, (int, float, np.number)):
                raise TypeError("%s must be a number, got %r" % (field.name, value))
            if kind is int and value != int(value):
                raise ValueError("%s must be an integer, got %r" % (field.name, value))
            object.__setattr__(self, field.name, kind(value))

    def replace(self, **changes):
        """A copy with some parameters changed."""
        return dataclasses.replace(self, **changes)

    def as_kwargs(self):
        """The parameters as keyword arguments of ``tesk_quarn.lacosmics``."""
        return dataclasses.asdict(self)

    def history(self):
        """One line that records the parameters, for a FITS HISTORY card."""
        return " ".join("%s=%r" % item for item in self.as_kwargs().items())


class CleanResult(NamedTuple):
    """What :func:`clean` returns; unpacks like the kernel's tuple."""

    cleaned: np.ndarray    # float64, the frame with cosmic rays replaced
    mask: np.ndarray       # int32, 0 or the iteration that last replaced the pixel
    saturated: np.ndarray  # int32, 1 near saturated stars, else 0


def _frame(data, name="data"):
    """A private C-contiguous native float64 copy of a 2-D image."""
    array = np.array(data, dtype=np.float64, order="C", copy=True)
    if array.ndim != 2:
        raise ValueError("%s must be a 2-D image, got %d dimension(s)" % (name, array.ndim))
    return array


def _flush_c_stdout():
    # The kernel prints with C stdio. Worker processes may end without
    # flushing it, so push its lines out now.
    try:
        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):
        pass


def clean(data, params=None, *, verbose=False, **changes):
    """Remove cosmic rays from one 2-D image.

    ``data`` may be any 2-D array-like of numbers; it is converted to float64
    and never modified. Parameters come from ``params`` (a
    :class:`CleanParameters`) with keyword overrides, e.g.
    ``clean(frame, gain=2.0, readnoise=5.0)``. With ``verbose`` the kernel
    prints its progress lines to standard output. Returns a
    :class:`CleanResult`. Non-finite pixels are handled as the kernel defines:
    a NaN in the frame propagates into the statistics around it.
    """
    params = (params or CleanParameters()).replace(**changes)
    frame = _frame(data)
    if verbose:
        sys.stdout.flush()
    cleaned, mask, saturated = tesk_quarn.lacosmics(
        frame, verbose=1 if verbose else 0, **params.as_kwargs())
    if verbose:
        _flush_c_stdout()
    return CleanResult(cleaned, mask, saturated)


def row_stats(data, statistic="mean", nsigma=3.0, max_repeat=3):
    """Sigma-clipped mean or median of every row of a 2-D image.

    NaN pixels are left out; a row without valid pixels gives NaN. Returns a
    float64 array with one value per row.
    """
    try:
        kernel = STATISTICS[statistic]
    except KeyError:
        raise ValueError("statistic must be one of %s, got %r"
                         % (", ".join(sorted(STATISTICS)), statistic)) from None
    pixels = _frame(data)
    returned = np.full(pixels.shape[0], np.nan)
    kernel(pixels, returned, nsigma=float(nsigma), max_repeat=int(max_repeat))
    return returned
