"""The width of a frame's stars, and the fine-structure limit it asks for.

The fine-structure test of the rejection tells cosmic rays from the cores
of stars by their contrast against the 3x3 and 7x7 medians around them; the
core of an undersampled star (FWHM of 2 pixels or less) has nearly the
contrast of a hit, and ``objlim 3`` flags many of them. :func:`star_fwhm`
measures the FWHM of the frame's bright, isolated, unsaturated stars (the
median over them), and :func:`objlim_for` gives the limit for that width:
the default 3 for well-sampled stars, rising for sharper ones (see
docs/sharp_stars.md for the measurements behind it).
"""

import math

import numpy as np

__all__ = ["adapted_objlim", "star_fwhm", "objlim_for", "WELL_SAMPLED_OBJLIM", "MIN_STARS"]

#: The limit for stars of FWHM 2.5 pixels and more.
WELL_SAMPLED_OBJLIM = 3.0

#: Stars measured at least, else the width is unknown.
MIN_STARS = 5

# objlim by FWHM in pixels, linear in between (and flat beyond the ends).
_OBJLIM_BY_FWHM = ((1.5, 6.0), (2.0, 4.0), (2.5, WELL_SAMPLED_OBJLIM))

_RADIUS = 3           # the window of the moments: 7 x 7 pixels
_PEAK_SIGMA = 30.0    # stars peak this far above the sky (in sigma) at least
_MAX_STARS = 200
_TILE, _TILES = 512, 3  # big frames: 3 x 3 tiles of 512 x 512 pixels at most


def objlim_for(fwhm):
    """The fine-structure limit for stars of ``fwhm`` pixels (None: unknown)."""
    if fwhm is None:
        return WELL_SAMPLED_OBJLIM
    widths, limits = zip(*_OBJLIM_BY_FWHM)
    return float(np.interp(fwhm, widths, limits))


def _moment_width(window):
    """sqrt of the mean second moment about the centroid of a window whose
    sky is taken off, in pixels."""
    total = window.sum()
    rows, cols = np.mgrid[-_RADIUS:_RADIUS + 1, -_RADIUS:_RADIUS + 1]
    r0, c0 = (window * rows).sum() / total, (window * cols).sum() / total
    return math.sqrt(max(((window * ((rows - r0) ** 2 + (cols - c0) ** 2)).sum() / total) / 2,
                         0.0))


def _calibration():
    """Moment widths of pixel-integrated Gaussians by FWHM, averaged over
    positions within the pixel: the window truncates the wings."""
    fwhms = np.linspace(0.8, 6.0, 27)
    widths = []
    rows, cols = np.mgrid[-_RADIUS:_RADIUS + 1, -_RADIUS:_RADIUS + 1].astype(float)
    sub = np.linspace(-0.4, 0.4, 5)
    for fwhm in fwhms:
        sigma = fwhm / (2 * math.sqrt(2 * math.log(2)))
        found = []
        for dr in (0.0, 0.25, 0.5):
            for dc in (0.0, 0.25):
                image = np.zeros(rows.shape)
                for sr in sub:
                    for sc in sub:
                        image += np.exp(-((rows + sr - dr) ** 2 + (cols + sc - dc) ** 2)
                                        / (2 * sigma ** 2))
                found.append(_moment_width(image))
        widths.append(np.mean(found))
    return np.array(widths), fwhms


_WIDTHS, _FWHMS = _calibration()


def _tiles(shape, size, count):
    """Up to ``count`` x ``count`` tiles of ``size`` pixels (slices), spread
    evenly over a frame of ``shape``: big frames are sampled, not read whole."""
    starts = [np.unique(np.linspace(0, max(n - size, 0), min(count, -(-n // size))).astype(int))
              for n in shape]
    return [(slice(r, r + size), slice(c, c + size)) for r in starts[0] for c in starts[1]]


def star_fwhm(image, bad_pixels=None, saturation_limit=None):
    """The median FWHM in pixels of the bright, isolated, unsaturated stars
    of ``image``, and the number measured; (None, n) with fewer than
    MIN_STARS. A star here is a local maximum at least 30 sigma above the
    sky whose four neighbours all hold 20 % of its peak or more (single-pixel
    cosmic rays do not), with no brighter pixel and no bad or non-finite
    pixel in its 7x7 window, below ``saturation_limit`` / 2. A frame of more
    than 3 x 3 tiles of 512 pixels is measured on 3 x 3 of them."""
    image = np.asarray(image)
    if min(image.shape) < 2 * _RADIUS + 3:
        return None, 0
    fwhms = []
    for tile in _tiles(image.shape, _TILE, _TILES):
        data = np.asarray(image[tile], dtype=np.float64)
        good = np.isfinite(data)
        if bad_pixels is not None:
            good &= ~np.asarray(np.asarray(bad_pixels)[tile], dtype=bool)
        fwhms += _tile_fwhms(data, good, saturation_limit)
    if len(fwhms) < MIN_STARS:
        return None, len(fwhms)
    fwhms = sorted(fwhms, key=lambda pair: -pair[0])[:_MAX_STARS]
    return float(np.median([fwhm for _, fwhm in fwhms])), len(fwhms)


def _tile_fwhms(data, good, saturation_limit):
    """``(peak, FWHM)`` of the stars of one tile."""
    sample = data[::3, ::3][good[::3, ::3]]  # sky and noise from a ninth of the pixels
    if sample.size < 100:
        return []
    sky = float(np.median(sample))
    noise = 1.4826 * float(np.median(np.abs(sample - sky)))
    if not noise > 0:
        return []
    r = _RADIUS
    filled = np.where(good, data, sky)
    inner = filled[r:-r, r:-r]
    bright = inner > sky + _PEAK_SIGMA * noise
    if saturation_limit is not None and saturation_limit > 0:
        bright &= inner < 0.5 * saturation_limit
    rows, cols = np.nonzero(bright)
    rows, cols = rows + r, cols + r
    peak = filled[rows, cols]
    keep = np.ones(len(rows), dtype=bool)
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            if dr or dc:
                neighbour = filled[rows + dr, cols + dc]
                keep &= peak >= neighbour  # a maximum of its 3x3
                if not (dr and dc):
                    keep &= (neighbour - sky) >= 0.2 * (peak - sky)
    found = []
    for row, col in zip(rows[keep], cols[keep]):
        window = slice(row - r, row + r + 1), slice(col - r, col + r + 1)
        values = filled[window]
        if not good[window].all() or values.max() > filled[row, col]:
            continue
        width = _moment_width(values - sky)
        found.append((float(filled[row, col]), float(np.interp(width, _WIDTHS, _FWHMS))))
    return found


def adapted_objlim(model, image, bad_pixels=None):
    """``model`` (a :class:`quarn.headers.NoiseModel`) with the objlim for the
    width of the stars of ``image``, and its source."""
    fwhm, count = star_fwhm(image, bad_pixels, model.values.get("saturation_limit"))
    if fwhm is None:
        return model.with_value("objlim", WELL_SAMPLED_OBJLIM,
                                "%d star(s) measured: too few, default" % count)
    return model.with_value("objlim", objlim_for(fwhm),
                            "%d stars of FWHM %.2f px" % (count, fwhm))
