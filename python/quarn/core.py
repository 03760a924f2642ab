"""Safe wrappers around the extension module's kernels.

The extension module wants a C-contiguous float64 frame and, when it runs two
or more iterations, writes intermediate cleaned frames into that very frame.
Everything here therefore works on a private float64 copy of the caller's
data, so a caller's array is never changed. That one copy is also where the
frame gets its mirrored border and its bad pixels filled in: without bad
pixels, a cleaning costs no more memory than the kernel's own outputs (and
scratch) and that copy.
"""

import ctypes
import dataclasses
import itertools
import sys
import warnings
from typing import Any, Callable, Dict, NamedTuple, Optional, Union

import numpy as np
from numpy.typing import ArrayLike

import tesk_quarn

from .limits import check

__all__ = ["AUTO", "BAD_PIXEL", "EDGE_PAD", "CleanParameters", "CleanResult", "clean", "row_stats",
           "STATISTICS"]

#: Label of a known bad pixel in the cosmic-ray mask (cosmic rays are 1 and up).
BAD_PIXEL = -1

#: Default width of the mirrored border, in pixels. The kernel counts the
#: pixels beyond the frame as 0, which changes the Laplacian of the outermost
#: row; the 5x5 median behind the noise, the 5x5 median of the significance,
#: the 3x3 and 7x7 medians of the fine-structure test and the two growth
#: passes carry that change 5 pixels inwards into the detections, and the
#: 5x5 median of the cleaning 2 more into the cleaned values. A border of 8
#: keeps every pixel of the frame out of that reach in the first iteration.
EDGE_PAD = 8

#: ``gain=AUTO`` or ``readnoise=AUTO``: estimated from the frame, see
#: :func:`quarn.estimate_noise`.
AUTO = "auto"

#: Row statistics offered by :func:`row_stats`, by name.
STATISTICS = {
    "mean": tesk_quarn.sigma_clip_mean,
    "median": tesk_quarn.sigma_clip_median,
}


@dataclasses.dataclass(frozen=True)
class CleanParameters:
    """Parameters of one cosmic-ray rejection run.

    The defaults are the kernel's, except ``sigfrac`` and ``objlim``, which
    are set from measurements on frames with known cosmic rays, and
    ``edge_pad``, the tool's own.

    Parameters
    ----------
    gain
        detector gain in electrons per ADU, above 0
    readnoise
        read noise in electrons, 0 or more
    sigclip
        detection limit of the Laplacian significance, in sigma
    sigfrac
        fraction of ``sigclip`` that neighbours of a detection
        must exceed to be flagged as well
    objlim
        contrast limit between a detection and the fine
        structure around it; raise it to protect star cores
    niter
        maximum number of detect-and-clean iterations
    saturation_limit
        level in ADU above which stars count as saturated;
        0 or less switches the saturation mask off
    edge_pad
        pixels mirrored around the frame before the rejection
        and cut off after it (0: the frame as it is, the plain
        kernel). The kernel counts pixels beyond the frame as
        0, so on a sky well above the noise it sees the frame's
        outermost rows and columns as sharp edges and replaces
        them; see EDGE_PAD for the width that avoids it.
    """

    gain: float = 1.0
    readnoise: float = 0.0
    sigclip: float = 4.5
    sigfrac: float = 0.3
    objlim: float = 3.0
    niter: int = 4
    saturation_limit: float = 60000.0
    edge_pad: int = EDGE_PAD

    def __post_init__(self):
        # The command's limits, named by parameter and option.
        for field in dataclasses.fields(self):
            object.__setattr__(self, field.name, check(field.name, getattr(self, field.name)))

    def replace(self, **changes: Any) -> "CleanParameters":
        """A copy with the parameters named in ``changes`` set to their values."""
        return dataclasses.replace(self, **changes)

    def kernel_kwargs(self) -> Dict[str, Any]:
        """The kernel's parameters, as keyword arguments of ``tesk_quarn.lacosmics``."""
        kwargs = dataclasses.asdict(self)
        del kwargs["edge_pad"]
        return kwargs

    def history(self) -> str:
        """One line that records the parameters, for FITS HISTORY cards."""
        items = list(self.kernel_kwargs().items()) + [("edge_pad", self.edge_pad)]
        return " ".join("%s=%r" % item for item in items)


class CleanResult(NamedTuple):
    """What :func:`clean` returns; unpacks like the kernel's tuple.

    Parameters
    ----------
    cleaned
        float64, the frame with the cosmic rays replaced
    mask
        int32: 0, the iteration (from 1) that last replaced the pixel, or
        :data:`BAD_PIXEL` for a known bad pixel
    saturated
        int32: 1 near saturated stars, else 0
    """

    # With a border, the arrays are C-contiguous views of the start of the
    # kernel's padded outputs, where the inside was moved to.
    cleaned: np.ndarray    # float64, the frame with cosmic rays replaced
    mask: np.ndarray       # int32, 0, the iteration that last replaced the pixel, or BAD_PIXEL
    saturated: np.ndarray  # int32, 1 near saturated stars, else 0


def _image(data, name="data"):
    """``data`` as a 2-D array (not copied when it is one) and its mask of
    bad pixels: the mask of a numpy masked array, else None."""
    bad = None
    if isinstance(data, np.ma.MaskedArray):
        if data.mask is not np.ma.nomask:
            bad = np.ma.getmaskarray(data)
        data = data.data
    array = np.asarray(data)
    if array.ndim != 2:
        raise ValueError("%s must be a 2-D image, got %d dimension(s)" % (name, array.ndim))
    if array.dtype.kind not in "biuf":
        raise TypeError("%s must hold real numbers, got %s" % (name, array.dtype))
    return array, bad


def _bad_pixels(shape, *masks):
    """The union of the given boolean masks (None ones left out), or None."""
    union = None
    for mask in masks:
        if mask is None:
            continue
        mask = np.asarray(mask)
        if mask.shape != shape:
            raise ValueError("bad_pixels must have the image's shape %s, got %s"
                             % (shape, mask.shape))
        union = mask != 0 if union is None else union | (mask != 0)
    return union if union is not None and union.any() else None


#: Bad pixels whose windows are gathered at a time (25 values each).
_WINDOWS_AT_ONCE = 1 << 16


def _fill_bad_pixels(image, bad):
    """Set every bad pixel of ``image`` to the median of the good pixels of
    its 5x5 window; bad pixels without one take the median of the ones
    filled before them, round by round, so wide defects fill from outside in.
    Works in place: only the windows of the bad pixels are copied, a
    bounded number at a time."""
    image[bad] = np.nan
    todo = bad.copy()
    while todo.any():
        rows, cols = np.nonzero(todo)
        # The estimates of a round come from the values before it.
        estimates = np.concatenate([
            _window_medians(image, rows[k:k + _WINDOWS_AT_ONCE], cols[k:k + _WINDOWS_AT_ONCE])
            for k in range(0, len(rows), _WINDOWS_AT_ONCE)])
        found = ~np.isnan(estimates)
        if not found.any():  # nothing good in the whole image
            estimates[:] = 0.0
            found[:] = True
        image[rows[found], cols[found]] = estimates[found]
        todo[rows[found], cols[found]] = False


def _window_medians(image, rows, cols):
    """The median of the non-NaN values of the 5x5 window around each pixel
    (``rows``, ``cols``), pixels beyond the edges left out; NaN for none."""
    windows = np.full((len(rows), 25), np.nan)
    for k, (dr, dc) in enumerate(itertools.product(range(-2, 3), repeat=2)):
        r, c = rows + dr, cols + dc
        inside = (r >= 0) & (r < image.shape[0]) & (c >= 0) & (c < image.shape[1])
        windows[inside, k] = image[r[inside], c[inside]]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # windows without a good pixel
        return np.nanmedian(windows, axis=1)


def _mirror_border(padded, pads):
    """Fill the border of ``pads`` rows and columns of ``padded`` by mirroring
    its inside at the outermost pixels (which are not repeated)."""
    (pr, pc), (nrows, ncols) = pads, padded.shape
    if pr:
        padded[:pr, pc:ncols - pc] = padded[2 * pr:pr:-1, pc:ncols - pc]
        padded[nrows - pr:, pc:ncols - pc] = padded[nrows - pr - 2:nrows - 2 * pr - 2:-1,
                                                    pc:ncols - pc]
    if pc:
        padded[:, :pc] = padded[:, 2 * pc:pc:-1]
        padded[:, ncols - pc:] = padded[:, ncols - pc - 2:ncols - 2 * pc - 2:-1]


def _inside_to_front(padded, pads, shape):
    """The inside of ``padded`` (``shape``, within a border of ``pads``),
    moved to the start of its memory: a C-contiguous view, which writers
    take whole (a strided crop is written element by element), made
    without a second copy of the image."""
    if not any(pads):
        return padded
    (pr, pc), (nrows, ncols) = pads, shape
    front = padded.reshape(-1)[:nrows * ncols].reshape(shape)
    # Each row moves to a place in memory before its own and after those of
    # the rows above it; numpy copies a block that overlaps its source
    # through a buffer.
    block = max(1, (1 << 20) // (ncols * padded.itemsize))
    for top in range(0, nrows, block):
        bottom = min(top + block, nrows)
        front[top:bottom] = padded[pr + top:pr + bottom, pc:pc + ncols]
    return front


def _flush_c_stdout():
    # The kernel prints with C stdio. Worker processes may end without
    # flushing it, so push its lines out now.
    try:
        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):
        pass


def clean(data: Any, params: Optional["CleanParameters"] = None, *,
          bad_pixels: Optional[ArrayLike] = None, bad_bits: Union[str, int, None] = None,
          flag_bit: Optional[int] = None, gain_keyword: Optional[str] = None,
          readnoise_keyword: Optional[str] = None, verbose: bool = False,
          allocate: Callable[..., np.ndarray] = np.empty,
          after_copy: Optional[Callable[[np.ndarray], None]] = None,
          **changes: Any) -> Union["CleanResult", Any]:
    """Remove cosmic rays from one 2-D image.

    Parameters
    ----------
    data
        any 2-D array-like of numbers, a numpy masked array or an
        ``astropy.nddata.CCDData``; it is converted to float64 and never
        modified
    params
        the parameters (a :class:`CleanParameters`; None: the defaults),
        with ``changes`` as keyword overrides, e.g. ``clean(frame, gain=2.0,
        readnoise=5.0)``
    bad_pixels
        known bad pixels, an array of the image's shape (non-zero = bad);
        the mask of a masked array or a CCDData counts as well. Bad pixels
        are filled from their good neighbours for the rejection, so they
        neither are flagged nor make their neighbours flagged; in the
        result they keep their input values and carry :data:`BAD_PIXEL` in
        the mask
    bad_bits
        makes ``bad_pixels`` an integer data-quality plane of which only the
        pixels with one of these bits set are bad: a bit-flag expression of
        ``astropy.nddata.bitmask`` (``"4,16"``, ``"~4096"``) or an integer
    flag_bit
        for a CCDData only: the result's ``flags`` are the input's with this
        bit (a power of two) set at the cosmic rays
    gain_keyword, readnoise_keyword
        for a CCDData only: header keywords of the gain and the read noise
        (see :func:`quarn.ccd.clean_ccd`)
    verbose
        let the kernel print its progress lines to standard output
    allocate
        ``allocate(shape, dtype)`` makes each of the kernel's three outputs
        (empty C-contiguous arrays, e.g. memory-mapped ones)
    after_copy
        called with the image once it is copied into the kernel's frame,
        after which it is not read again
    **changes
        parameters that replace those of ``params``

    Returns
    -------
    CleanResult or CCDData
        the cleaned image, the label mask and the saturation mask; for a
        CCDData a new CCDData (see :func:`quarn.ccd.clean_ccd`, which reads
        gain, read noise and saturation from the header, ``gain_keyword``
        and ``readnoise_keyword`` too)

    Notes
    -----
    ``gain="auto"`` and ``readnoise="auto"`` estimate them from the frame
    (see :func:`quarn.estimate_noise`; call it to see the estimate);
    ``objlim="auto"`` follows the width of the frame's stars (see
    :mod:`quarn.stars`), as ``quarn clean`` and a CCDData do by default. NaN and
    infinite pixels are bad pixels: filled for the rejection, kept as they
    are in the result, labelled :data:`BAD_PIXEL`.
    """
    nddata = sys.modules.get("astropy.nddata")
    if nddata is not None and isinstance(data, nddata.CCDData):
        from .ccd import clean_ccd
        return clean_ccd(data, params, bad_pixels=bad_pixels, bad_bits=bad_bits,
                         flag_bit=flag_bit, gain_keyword=gain_keyword,
                         readnoise_keyword=readnoise_keyword, verbose=verbose, **changes)
    if gain_keyword is not None or readnoise_keyword is not None or flag_bit is not None:
        raise TypeError("gain_keyword, readnoise_keyword and flag_bit need a CCDData")
    if bad_bits is not None:
        from .dataquality import bad_pixels_from_plane, parse_bad_bits
        bits = parse_bad_bits(bad_bits)
        if bad_pixels is None:
            raise TypeError("bad_bits chooses bits of bad_pixels: give bad_pixels")
        bad_pixels = bad_pixels_from_plane(bad_pixels, bits)
    image, masked = _image(data)
    # NaN and infinite pixels are bad pixels: filled for the rejection, kept.
    bad = _bad_pixels(image.shape, masked, bad_pixels, ~np.isfinite(image))
    auto = [name for name in ("gain", "readnoise") if changes.get(name) == AUTO]
    if auto:
        from .noise import estimate_noise
        known = {name: changes.get(name, getattr(params or CleanParameters(), name))
                 for name in ("gain", "readnoise") if name not in auto}
        estimate = estimate_noise(image, bad, **known)
        changes.update({name: getattr(estimate, name) for name in auto})
    if changes.get("objlim") == AUTO:
        from .stars import objlim_for, star_fwhm
        saturation = changes.get("saturation_limit", (params or CleanParameters()).saturation_limit)
        changes["objlim"] = objlim_for(star_fwhm(image, bad, saturation)[0])
    params = (params or CleanParameters()).replace(**changes)
    # Mirrored without repeating the edge pixel; at most the frame's size - 1.
    pads = tuple(min(params.edge_pad, max(n - 1, 0)) for n in image.shape)
    frame = np.empty([n + 2 * p for n, p in zip(image.shape, pads)])
    inside_slices = tuple(slice(p, p + n) for p, n in zip(pads, image.shape))
    inside = frame[inside_slices]
    inside[...] = image
    if after_copy is not None:
        after_copy(image)
    if bad is not None:
        kept = inside[bad]
        _fill_bad_pixels(inside, bad)
    _mirror_border(frame, pads)
    outputs = (allocate(frame.shape, np.float64), allocate(frame.shape, np.int32),
               allocate(frame.shape, np.int32))
    if verbose:
        _say_before(image.shape, frame.shape)
    tesk_quarn.lacosmics(frame, *outputs, verbose=1 if verbose else 0, **params.kernel_kwargs())
    if verbose:
        _flush_c_stdout()
    cleaned, mask, saturated = (_inside_to_front(output, pads, image.shape) for output in outputs)
    if bad is not None:
        cleaned[bad] = kept
        mask[bad] = BAD_PIXEL
    if verbose:
        _say_after(cleaned, mask, saturated)
    return CleanResult(cleaned, mask, saturated)


def _say_before(shape, padded):
    # The kernel's lines that follow give the size it works on and count
    # the pixels it flags there, border included, once per iteration.
    if padded != shape:
        print("quarn: image of %d x %d pixels, cleaned with a mirrored border: the kernel's "
              "lines below give %d x %d and count border pixels too"
              % (shape + padded))
    else:
        print("quarn: image of %d x %d pixels" % shape)
    print("quarn: the kernel's counts are per iteration; a pixel found again is counted again")
    sys.stdout.flush()


def _say_after(cleaned, mask, saturated):
    print("quarn: in the image: %d pixel(s) replaced (%d with NaN), %d bad pixel(s) left "
          "alone, %d near saturated stars"
          % (np.count_nonzero(mask > 0), np.count_nonzero(np.isnan(cleaned[mask > 0])),
             np.count_nonzero(mask == BAD_PIXEL), np.count_nonzero(saturated)))
    sys.stdout.flush()


def row_stats(data: ArrayLike, statistic: str = "mean", nsigma: float = 3.0,
              max_repeat: int = 3) -> np.ndarray:
    """Sigma-clipped mean or median of every row of a 2-D image.

    Parameters
    ----------
    data
        a 2-D array-like of numbers or a numpy masked array; NaN pixels and
        masked pixels are left out
    statistic
        ``"mean"`` or ``"median"`` (see STATISTICS)
    nsigma
        the clipping limit in standard deviations
    max_repeat
        the maximum number of clipping passes

    Returns
    -------
    numpy.ndarray
        float64, one value per row; NaN for a row without valid pixels
    """
    try:
        kernel = STATISTICS[statistic]
    except KeyError:
        raise ValueError("statistic must be one of %s, got %r"
                         % (", ".join(sorted(STATISTICS)), statistic)) from None
    nsigma, max_repeat = check("nsigma", nsigma), check("max_repeat", max_repeat)
    image, masked = _image(data)
    pixels = np.array(image, dtype=np.float64, order="C")
    if masked is not None:
        pixels[masked] = np.nan
    returned = np.full(pixels.shape[0], np.nan)
    kernel(pixels, returned, nsigma=nsigma, max_repeat=max_repeat)
    return returned
