"""Pictures of a cleaning: before, mask and after (needs the ``plot`` extra).

One picture shows a whole frame and cut-outs around its strongest hits,
each as three panels: the pixels before the cleaning, the mask (colour:
the iteration that replaced the pixel; known bad pixels and the pixels near
saturated stars in colours of their own, with a key) and the pixels after,
on one grey scale. Below them stand the counts and the parameters, each
with where its value came from.

    >>> from quarn import plot
    >>> figure = plot.cleaning_figure(frame, gain=2.0, readnoise=5.0)
    >>> figure.savefig("frame.png")

matplotlib is imported when a picture is drawn; without it the functions
here raise :class:`PlotUnavailable`, whose message names the extra.
"""

from typing import Any, Mapping, Optional, Sequence, Tuple

import numpy as np

from .core import BAD_PIXEL, CleanParameters, CleanResult, clean

__all__ = ["PICTURE_DPI", "PICTURE_SIZE", "PlotUnavailable", "cleaning_figure",
           "require_matplotlib", "save_cleaning_figure", "strongest_hits"]

#: Size of a picture in inches and its resolution: a picture is
#: PICTURE_SIZE * PICTURE_DPI pixels (1400 x 900).
PICTURE_SIZE = (14.0, 9.0)
PICTURE_DPI = 100

_CUTOUT_HALF = 12  # cut-outs of 25 x 25 pixels
_MOST_PIXELS = 768  # the whole frame is shown in blocks beyond this many pixels a side

# Categories of the mask panel, in the order in which a block of pixels
# shown as one takes the highest.
_NONE, _SATURATED, _BAD, _FIRST_ITERATION = 0, 1, 2, 3
_ITERATION_COLOURS = ("#ff3b30", "#ff9500", "#ffcc00", "#34c759", "#00c7be", "#af52de")


class PlotUnavailable(ImportError):
    """matplotlib is not installed; the message names the extra that brings it."""


def require_matplotlib() -> Any:
    """Import matplotlib (with the Agg backend, no display needed), or
    raise :class:`PlotUnavailable` with a one-line message."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.figure  # noqa: F401
    except ImportError:
        raise PlotUnavailable("pictures need matplotlib, which is not installed: install the "
                              "plot extra, pip install 'tesk_quarn[plot]'") from None
    return matplotlib


def strongest_hits(before: np.ndarray, cleaned: np.ndarray, mask: np.ndarray, count: int = 4,
                   half: int = _CUTOUT_HALF) -> Sequence[Tuple[int, int]]:
    """Centres ``(row, column)`` of up to ``count`` cut-outs of ``2 * half + 1``
    pixels a side around the hits (pixels of ``mask`` above 0) that the
    cleaning lowered most from ``before`` to ``cleaned``, strongest first;
    cut-outs do not overlap."""
    excess = np.where(mask > 0, np.asarray(before, np.float64) - cleaned, -np.inf)
    excess[np.isnan(excess)] = -np.inf
    centres = []
    while len(centres) < count:
        row, col = np.unravel_index(np.argmax(excess), excess.shape)
        if not np.isfinite(excess[row, col]):
            break
        centres.append((int(row), int(col)))
        excess[max(row - 2 * half, 0):row + 2 * half + 1,
               max(col - 2 * half, 0):col + 2 * half + 1] = -np.inf
    return centres


def _window(centre, shape, half=_CUTOUT_HALF):
    """The slices of the cut-out around ``centre``, moved inside the frame
    where it would stand over an edge."""
    return tuple(slice(start, start + 2 * half + 1) for start in
                 (min(max(c - half, 0), max(n - 2 * half - 1, 0)) for c, n in zip(centre, shape)))


def _categories(mask, saturated):
    shown = np.full(mask.shape, _NONE, np.int16)
    if saturated is not None:
        shown[np.asarray(saturated) != 0] = _SATURATED
    shown[mask == BAD_PIXEL] = _BAD
    hits = mask > 0
    shown[hits] = _FIRST_ITERATION - 1 + np.minimum(mask[hits], len(_ITERATION_COLOURS))
    return shown


def _blocks(image, factor, reduce):
    """``image`` shown in blocks of ``factor`` x ``factor`` pixels, each the
    ``reduce`` of its pixels (the last partial blocks left out)."""
    if factor == 1:
        return image
    rows, cols = image.shape[0] // factor * factor, image.shape[1] // factor * factor
    blocks = image[:rows, :cols].reshape(rows // factor, factor, cols // factor, factor)
    return reduce(blocks, axis=(1, 3))


def _grey_range(pixels):
    finite = pixels[np.isfinite(pixels)]
    if finite.size == 0:
        return 0.0, 1.0
    low, high = np.percentile(finite, [1.0, 99.5])
    return float(low), float(high if high > low else low + 1.0)


def _describe_parameters(params, sources):
    sources = sources or {}
    return ["%s = %g  (%s)" % (name, value, sources.get(name, "given"))
            for name, value in ((f, getattr(params, f)) for f in params.__dataclass_fields__)]


def _counts(mask, saturated, cleaned):
    hits = mask > 0
    return {"pixels replaced": int(np.count_nonzero(hits)),
            "of them NaN": int(np.count_nonzero(np.isnan(cleaned[hits]))),
            "known bad pixels": int(np.count_nonzero(mask == BAD_PIXEL)),
            "near saturated stars": 0 if saturated is None else int(np.count_nonzero(saturated))}


def _as_arrays(data, result, params, bad_pixels, changes):
    """(before, cleaned, mask, saturated or None, params) for an array or a CCDData."""
    params = (params or CleanParameters()).replace(**changes)
    before = np.ma.getdata(getattr(data, "data", data)) if hasattr(data, "unit") \
        else np.ma.getdata(data)
    if result is None:
        masked = data
        if hasattr(data, "unit"):  # a CCDData: its mask marks bad pixels
            masked = np.ma.MaskedArray(data.data, mask=np.ma.nomask if data.mask is None
                                       else data.mask)
        result = clean(masked, params, bad_pixels=bad_pixels)
    if isinstance(result, CleanResult):
        return np.asarray(before), result.cleaned, result.mask, result.saturated, params
    # A cleaned CCDData: the label mask is in its flags.
    return np.asarray(before), np.asarray(result.data), np.asarray(result.flags), None, params


def cleaning_figure(data: Any, result: Any = None, params: Optional[CleanParameters] = None, *,
                    bad_pixels: Optional[np.ndarray] = None, saturated: Optional[np.ndarray] = None,
                    cutouts: int = 4, title: Optional[str] = None,
                    sources: Optional[Mapping[str, str]] = None, **changes: Any) -> Any:
    """A matplotlib Figure of one cleaning: before, mask and after for the
    whole frame and for cut-outs around the ``cutouts`` strongest hits.

    Parameters
    ----------
    data
        the image as it was: a 2-D array, a masked array or a CCDData
    result
        the cleaning of ``data`` (a :class:`quarn.CleanResult`, or the
        CCDData that :func:`quarn.clean` returns for one); None:
        cleaned here with ``params``, ``bad_pixels`` and ``changes``
        as :func:`quarn.clean` takes them
    params
        the parameters shown (and used when ``result`` is None)
    bad_pixels
        known bad pixels, for a cleaning done here
    saturated
        the saturation mask, where ``result`` carries none
    cutouts
        how many cut-outs (0: the whole frame alone)
    title
        a line above the panels, e.g. the file and HDU
    **changes
        parameters that replace those of ``params``, as for :func:`quarn.clean`
    sources
        where each parameter's value came from, by name (e.g.
        ``{"gain": "header GAIN"}``); parameters without one are
        shown as "given"
    """
    require_matplotlib()
    from matplotlib.colors import BoundaryNorm, ListedColormap
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch, Rectangle

    before, cleaned, mask, result_saturated, params = _as_arrays(data, result, params,
                                                                 bad_pixels, changes)
    if saturated is None:
        saturated = result_saturated
    if before.ndim != 2 or before.shape != mask.shape:
        raise ValueError("data must be the 2-D image that was cleaned, of the mask's shape %s"
                         % (mask.shape,))
    shown = _categories(mask, saturated)
    colours = ["#101010", "#1e6fd9", "#8e8e93"] + list(_ITERATION_COLOURS)
    mask_map = ListedColormap(colours)
    mask_norm = BoundaryNorm(np.arange(len(colours) + 1) - 0.5, len(colours))
    low, high = _grey_range(np.asarray(cleaned, np.float64))
    centres = strongest_hits(before, cleaned, mask, cutouts)

    figure = Figure(figsize=PICTURE_SIZE, dpi=PICTURE_DPI)
    columns = 1 + max(cutouts, 1)
    grid = figure.add_gridspec(4, columns, height_ratios=(1, 1, 1, 0.85), left=0.04, right=0.99,
                               top=0.93, bottom=0.02, wspace=0.08, hspace=0.12)
    factor = max(1, -(-max(before.shape) // _MOST_PIXELS))
    whole = (_blocks(before, factor, np.mean), _blocks(shown, factor, np.max),
             _blocks(np.asarray(cleaned), factor, np.mean))
    rows = ("before", "mask", "after")
    for r, (label, image) in enumerate(zip(rows, whole)):
        ax = figure.add_subplot(grid[r, 0])
        if label == "mask":
            ax.imshow(image, cmap=mask_map, norm=mask_norm, interpolation="nearest", origin="lower")
        else:
            grey = ax.imshow(image, cmap="gray", vmin=low, vmax=high, interpolation="nearest",
                             origin="lower")
        ax.set_xticks([])
        ax.set_yticks([])
        ax.set_ylabel(label)
        if r == 0:
            ax.set_title("whole frame %d x %d%s" % (before.shape[1], before.shape[0],
                                                  "" if factor == 1 else
                                                  " (blocks of %d)" % factor), fontsize=9)
            for k, centre in enumerate(centres, start=1):
                rows_of, cols_of = _window(centre, before.shape)
                ax.add_patch(Rectangle((cols_of.start / factor - 0.5, rows_of.start / factor - 0.5),
                                       (cols_of.stop - cols_of.start) / factor,
                                       (rows_of.stop - rows_of.start) / factor,
                                       fill=False, edgecolor="#00e5ff", linewidth=1))
                ax.annotate(str(k), (cols_of.stop / factor, rows_of.stop / factor),
                            color="#00e5ff", fontsize=8)
    for k in range(max(cutouts, 1)):
        for r, label in enumerate(rows):
            ax = figure.add_subplot(grid[r, 1 + k])
            ax.set_xticks([])
            ax.set_yticks([])
            if k >= len(centres):
                ax.set_axis_off()
                if r == 0:
                    ax.set_title("no hit %d" % (k + 1) if cutouts else "", fontsize=9)
                continue
            row, col = centres[k]
            window = _window(centres[k], before.shape)
            if label == "mask":
                ax.imshow(shown[window], cmap=mask_map, norm=mask_norm, interpolation="nearest",
                          origin="lower")
            else:
                image = before if label == "before" else cleaned
                ax.imshow(image[window], cmap="gray", vmin=low, vmax=high,
                          interpolation="nearest", origin="lower")
            if r == 0:
                ax.set_title("%d: around (x=%d, y=%d)" % (k + 1, col, row), fontsize=9)
    # The key, the counts and the parameters.
    text = figure.add_subplot(grid[3, :])
    text.set_axis_off()
    key = [Patch(color=colours[_FIRST_ITERATION + i], label="cosmic ray, iteration %d%s"
                 % (i + 1, "+" if i == len(_ITERATION_COLOURS) - 1 else ""))
           for i in range(min(params.niter, len(_ITERATION_COLOURS)))]
    key += [Patch(color=colours[_BAD], label="known bad pixel, left alone"),
            Patch(color=colours[_SATURATED], label="near a saturated star")]
    text.legend(handles=key, loc="upper left", fontsize=8, title="mask colours",
                title_fontsize=8, frameon=False)
    counts = ["%s: %d" % item for item in _counts(mask, saturated, cleaned).items()]
    text.text(0.30, 1.0, "counts\n" + "\n".join(counts), va="top", fontsize=9,
              family="monospace", transform=text.transAxes)
    lines = _describe_parameters(params, sources)
    half = (len(lines) + 1) // 2
    for column, part in enumerate((lines[:half], lines[half:])):
        text.text(0.50 + 0.25 * column, 1.0, ("parameters (source)\n" if column == 0 else "\n")
                  + "\n".join(part), va="top", fontsize=9, family="monospace",
                  transform=text.transAxes)
    colourbar = figure.colorbar(grey, cax=figure.add_axes((0.325, 0.05, 0.17, 0.014)),
                                orientation="horizontal")
    colourbar.set_label("pixel value (before and after, one scale)", fontsize=8)
    colourbar.ax.tick_params(labelsize=7)
    if title:
        figure.suptitle(title, fontsize=11, x=0.04, ha="left")
    return figure


def save_cleaning_figure(path: str, data: Any, result: Any = None, **kwargs: Any) -> str:
    """Draw :func:`cleaning_figure` of ``data`` and ``result`` (and its other
    arguments, ``kwargs``) into the picture file ``path`` (its suffix gives
    the format, e.g. .png); returns ``path``."""
    figure = cleaning_figure(data, result, **kwargs)
    figure.savefig(path)
    return path

