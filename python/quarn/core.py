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
    edge_pad:         pixels mirrored around the frame before the rejection
                      and cut off after it (0: the frame as it is). The
                      kernel counts pixels beyond the frame as 0, so on a sky
                      well above the noise it sees the frame's outermost rows
                      and columns as sharp edges and replaces them; a pad of
                      a few pixels keeps them.
    """

    gain: float = 1.0
    readnoise: float = 0.0
    sigclip: float = 4.5
    sigfrac: float = 0.5
    objlim: float = 1.0
    niter: int = 4
    saturation_limit: float = 60000.0
    edge_pad: int = 0

    def __post_init__(self):
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            kind = int if field.type in (int, "int") else float
            if isinstance(value, bool) or not isinstance(value, (int, float, np.number)):
                raise TypeError("%s must be a number, got %r" % (field.name, value))
            if kind is int and value != int(value):
                raise ValueError("%s must be an integer, got %r" % (field.name, value))
            object.__setattr__(self, field.name, kind(value))
        if self.edge_pad < 0:
            raise ValueError("edge_pad must be 0 or more, got %r" % (self.edge_pad,))

    def replace(self, **changes):
        """A copy with some parameters changed."""
        return dataclasses.replace(self, **changes)

    def kernel_kwargs(self):
        """The kernel's parameters, as keyword arguments of ``tesk_quarn.lacosmics``."""
        kwargs = dataclasses.asdict(self)
        del kwargs["edge_pad"]
        return kwargs

    def history(self):
        """One line that records the parameters, for FITS HISTORY cards."""
        items = list(self.kernel_kwargs().items())
        if self.edge_pad:
            items.append(("edge_pad", self.edge_pad))
        return " ".join("%s=%r" % item for item in items)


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
    # Mirrored without repeating the edge pixel; at most the frame's size - 1.
    pads = [min(params.edge_pad, max(n - 1, 0)) for n in frame.shape]
    if any(pads):
        frame = np.pad(frame, [(p, p) for p in pads], mode="reflect")
    if verbose:
        sys.stdout.flush()
    outputs = tesk_quarn.lacosmics(frame, verbose=1 if verbose else 0, **params.kernel_kwargs())
    if verbose:
        _flush_c_stdout()
    if any(pads):
        inside = tuple(slice(p, n - p) for p, n in zip(pads, frame.shape))
        outputs = [np.ascontiguousarray(output[inside]) for output in outputs]
    return CleanResult(*outputs)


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
