"""The gain and read noise of a frame, estimated from its own pixels.

The noise model of the cosmic-ray rejection is that of a CCD: a pixel at
the level L (in ADU) has the variance L / gain + (readnoise / gain)^2. Its
noise is measured here in many small blocks of the frame, each giving a
level and a variance (a photon-transfer curve from one frame), and the line
``variance = a + b * level`` is fitted to them: gain = 1 / b, readnoise =
gain * sqrt(a).

- The variance of a block comes from the second differences of its pixels
  along rows and columns, ``x[i] - (x[i-1] + x[i+1]) / 2``, which take away
  the level and any linear gradient (their variance is 1.5 times the
  pixels'), with outliers beyond 4 sigma clipped (cosmic rays, hot pixels);
  the quantisation of integer data (1/12 ADU^2) is taken off.
- Stars and other sources are masked (where the 3x3 mean stands 5 of its
  sigmas above the block's level, grown by 3 pixels); bad and non-finite
  pixels are left out.
- The fit weighs each block by the precision of its variance and rejects
  the blocks above the line (structure that the mask missed) in a few
  rounds; its covariance gives the uncertainties.

A frame whose blocks all lie near one level (a flat sky, which most
frames are) fixes only the variance at that level, not how it divides
between photon noise and read noise: the fit then says so
(``separated=False``), and the variance is divided by a rule
(:func:`photon_share`): all of it photon noise when the noise is at most a
tenth of the sky level (the gain is then right where the sky's photons
dominate, a sky of N e- against a read noise of r e- giving a gain too low
by the fraction r^2 / N, and the split hardly changes the noise model near
the sky), a quarter of it when the noise is higher (a faint sky or a high
read noise, where the rule measured closest to the masks of the true
values; see docs/noise_model.md). A known gain (``gain=``) leaves only the
read noise to estimate, and a known read noise only the gain, which one
level fixes.
"""

import dataclasses
import math
from typing import Any, Optional

import numpy as np

from .limits import check

__all__ = ["NoiseEstimate", "estimate_noise", "photon_share"]

_BLOCK = 32              # pixels on a side of a block
_MAX_BLOCKS = 32         # blocks along each axis at most (a sample of big frames)
_CLIP = 4.0              # sigma of the clipping of second differences
_CLIP_VARIANCE = 0.998930  # variance a Gaussian keeps when clipped at 4 sigma
_SOURCE_SIGMA = 5.0      # 3x3 means this far above their block's level are sources
_SEPARATED = 0.1         # largest relative error of the slope that separates


@dataclasses.dataclass(frozen=True)
class NoiseEstimate:
    """Gain and read noise estimated from a frame, with their uncertainties.

    gain, gain_error:            e-/ADU, one sigma (infinite where the frame
                                 cannot tell, see ``separated``)
    readnoise, readnoise_error:  e-, one sigma (the same)
    level, noise:                the median level of the sky blocks and the
                                 noise there, in ADU
    blocks:                      the blocks that the fit used
    separated:                   whether the levels of the blocks told gain and
                                 read noise apart; if not, the sky's variance
                                 is divided by a rule (see photon_share)
                                 unless gain or read noise was given
    """

    gain: float
    gain_error: float
    readnoise: float
    readnoise_error: float
    level: float
    noise: float
    blocks: int
    separated: bool


#: The noise at the sky level, as a fraction of the level, above which a
#: frame of one sky level has only PHOTON_SHARE_NOISY of its sky variance
#: taken as photon noise.
NOISY_SKY = 0.1
PHOTON_SHARE_NOISY = 0.25


def photon_share(level, variance):
    """The share of the sky's variance taken as photon noise on a frame of
    one sky level, where the frame cannot tell: all of it when the noise is
    small against the level (then the split hardly changes the noise model
    near the sky, and the gain is right where the sky's photons dominate),
    a quarter when it is not (a faint sky, a high read noise: measured, that
    gives the masks closest to those of the true values)."""
    return 1.0 if math.sqrt(variance) <= NOISY_SKY * level else PHOTON_SHARE_NOISY


def _block_view(image, block):
    """Blocks of ``image`` as an array (rows of blocks, block rows, columns
    of blocks, block columns), at most _MAX_BLOCKS along each axis, spread
    evenly over the frame."""
    nbr, nbc = image.shape[0] // block, image.shape[1] // block
    rows = np.unique(np.linspace(0, nbr - 1, min(nbr, _MAX_BLOCKS)).astype(int))
    cols = np.unique(np.linspace(0, nbc - 1, min(nbc, _MAX_BLOCKS)).astype(int))
    pixel_rows = (rows[:, None] * block + np.arange(block)).ravel()
    pixel_cols = (cols[:, None] * block + np.arange(block)).ravel()
    picked = np.asarray(image[np.ix_(pixel_rows, pixel_cols)], dtype=np.float64)
    return picked.reshape(len(rows), block, len(cols), block).transpose(0, 2, 1, 3).reshape(
        len(rows) * len(cols), block, block)


def _second_differences(blocks):
    """Second differences along rows and columns of each block, NaN where a
    pixel of the three is NaN; one row of samples per block."""
    along_rows = blocks[:, :, 1:-1] - 0.5 * (blocks[:, :, :-2] + blocks[:, :, 2:])
    along_cols = blocks[:, 1:-1, :] - 0.5 * (blocks[:, :-2, :] + blocks[:, 2:, :])
    n = len(blocks)
    return np.concatenate([along_rows.reshape(n, -1), along_cols.reshape(n, -1)], axis=1)


def _row_medians(samples):
    """The median of the non-NaN values of each row (NaN for none): one sort
    of the rows, which puts NaN last."""
    ordered = np.sort(samples, axis=1)
    count = np.count_nonzero(~np.isnan(samples), axis=1)
    rows = np.arange(len(samples))
    low, high = np.maximum((count - 1) // 2, 0), np.maximum(count // 2, 0)
    with np.errstate(invalid="ignore"):
        medians = 0.5 * (ordered[rows, np.minimum(low, samples.shape[1] - 1)]
                         + ordered[rows, np.minimum(high, samples.shape[1] - 1)])
    medians[count == 0] = np.nan
    return medians


def _clipped_variance(samples):
    """Per row: the variance of the samples within 4 sigma of their median
    (NaN left out), corrected for the clipping, and the count used."""
    with np.errstate(invalid="ignore"):
        centre = _row_medians(samples)[:, None]
        spread = 1.4826 * _row_medians(np.abs(samples - centre))[:, None]
        # Integer data can have a MAD of 0: start from the plain deviation.
        spread = np.where(spread > 0, spread, np.nanstd(samples, axis=1, keepdims=True))
        count = None
        for _ in range(3):
            inside = np.abs(samples - centre) <= _CLIP * spread  # False for NaN
            count = np.count_nonzero(inside, axis=1)
            kept = np.where(inside, samples, 0.0)
            centre = (kept.sum(axis=1) / np.maximum(count, 1))[:, None]
            squares = (np.where(inside, samples - centre, 0.0) ** 2).sum(axis=1)
            spread = np.sqrt(squares / np.maximum(count - 1, 1) / _CLIP_VARIANCE)[:, None]
    return spread[:, 0] ** 2, count


def _box_mean(blocks):
    """The mean of the non-NaN pixels of the 3x3 box around each pixel, per block."""
    padded = np.pad(blocks, ((0, 0), (1, 1), (1, 1)), constant_values=np.nan)
    total, count = np.zeros(blocks.shape), np.zeros(blocks.shape)
    n, m = blocks.shape[1], blocks.shape[2]
    for dr in range(3):
        for dc in range(3):
            part = padded[:, dr:dr + n, dc:dc + m]
            good = ~np.isnan(part)
            total += np.where(good, part, 0.0)
            count += good
    with np.errstate(invalid="ignore", divide="ignore"):
        return total / count


def _grow(mask, width):
    """``mask`` grown by ``width`` pixels along rows and columns, per block."""
    grown = mask.copy()
    for _ in range(width):
        step = grown.copy()
        step[:, 1:, :] |= grown[:, :-1, :]
        step[:, :-1, :] |= grown[:, 1:, :]
        step[:, :, 1:] |= grown[:, :, :-1]
        step[:, :, :-1] |= grown[:, :, 1:]
        grown = step
    return grown


def _fit_line(levels, variances, counts, slope=None):
    """Weighted fit of variance = a + b * level with the blocks above the
    line rejected; ``slope`` fixes b. Returns a, b, their covariance and
    the blocks used."""
    use = np.ones(len(levels), dtype=bool)
    model = variances.copy()
    for _ in range(6):
        # A variance from n samples has the relative error sqrt(2 / n).
        weights = counts / (2.0 * np.maximum(model, 1e-12) ** 2)
        w, x, y = weights[use], levels[use], variances[use]
        if slope is None:
            design = np.stack([np.ones_like(x), x], axis=1)
            normal = design.T @ (design * w[:, None])
            try:
                covariance = np.linalg.inv(normal)
            except np.linalg.LinAlgError:
                covariance = np.full((2, 2), np.inf)
                a, b = float(np.average(y, weights=w)), 0.0
            else:
                a, b = covariance @ (design.T @ (w * y))
        else:
            b = slope
            a = float(np.sum(w * (y - b * x)) / np.sum(w))
            covariance = np.array([[1.0 / np.sum(w), 0.0], [0.0, 0.0]])
        model = np.maximum(a + b * levels, 1e-12)
        error = model * np.sqrt(2.0 / counts)
        residual = (variances - model) / error
        chi2 = float(np.mean(residual[use] ** 2))
        again = (residual < 3.0) & (residual > -5.0)
        if again.sum() < 3 or np.array_equal(again, use):
            break
        use = again
    # Structure left in the blocks shows as scatter beyond the counts.
    covariance = covariance * max(chi2, 1.0)
    return float(a), float(b), covariance, int(use.sum())


def estimate_noise(image: Any, bad_pixels: Optional[np.ndarray] = None,
                   gain: Optional[float] = None,
                   readnoise: Optional[float] = None) -> "NoiseEstimate":
    """Estimate the gain (e-/ADU) and read noise (e-) of a raw frame in ADU.

    ``image`` is a 2-D array (or masked array: its mask counts as bad);
    ``bad_pixels`` a boolean array of its shape (True = bad); NaN and
    infinite pixels are left out too. With ``gain`` given only the read
    noise is estimated; with ``readnoise`` given, the gain that gives the
    measured noise with that read noise, where the levels do not separate
    the two. Returns a :class:`NoiseEstimate`; raises
    ValueError when the frame cannot tell (too few good pixels, or a sky
    level below its noise, as in a frame whose bias or sky was subtracted).
    """
    if isinstance(image, np.ma.MaskedArray):
        masked = np.ma.getmaskarray(image)
        image = image.data
        bad_pixels = masked if bad_pixels is None else (np.asarray(bad_pixels) | masked)
    image = np.asarray(image)
    if image.ndim != 2:
        raise ValueError("image must be a 2-D image, got %d dimension(s)" % image.ndim)
    if gain is not None:
        gain = check("gain", gain)
    if readnoise is not None:
        readnoise = check("readnoise", readnoise)
    block = max(8, min(_BLOCK, min(image.shape) // 3))
    if min(image.shape) < block:
        raise ValueError("cannot estimate the noise of a %d x %d image: it is too small"
                         % image.shape)
    blocks = _block_view(image, block)
    if bad_pixels is not None:
        blocks[_block_view(np.asarray(bad_pixels), block) != 0] = np.nan
    blocks[~np.isfinite(blocks)] = np.nan
    good = blocks[~np.isnan(blocks)]
    integer = good.size > 0 and bool(np.all(good == np.round(good)))
    quantisation = 1.0 / 12.0 if integer else 0.0

    # Sources: where the 3x3 mean stands 5 of its sigmas above the block's
    # level, grown by 3 pixels. Single pixels of noise hardly move the mean,
    # so the noise itself is not cut.
    variance, _ = _clipped_variance(_second_differences(blocks))
    with np.errstate(invalid="ignore"):
        level = _row_medians(blocks.reshape(len(blocks), -1))
        sigma = np.sqrt(np.maximum(variance / 1.5, 0.0))
        sources = _box_mean(blocks) > (level + _SOURCE_SIGMA * sigma / 3.0)[:, None, None]
    blocks[_grow(sources, 3)] = np.nan
    with np.errstate(invalid="ignore"):
        level = _row_medians(blocks.reshape(len(blocks), -1))
    variance, count = _clipped_variance(_second_differences(blocks))
    variance = variance / 1.5 - quantisation
    usable = (count >= block * block // 4) & np.isfinite(variance) & np.isfinite(level) \
        & (variance > 0)
    if usable.sum() < 3:
        raise ValueError("cannot estimate the noise: too few blocks of %d x %d pixels "
                         "free of sources and bad pixels" % (block, block))
    levels, variances, counts = level[usable], variance[usable], count[usable]
    sky_level = float(np.median(levels))
    sky_noise = math.sqrt(float(np.median(variances)))
    # Photon noise never exceeds the level it comes from by that much.
    if sky_level < sky_noise:
        raise ValueError("cannot estimate the gain: the sky level (%.3g ADU) is below its "
                         "noise (%.3g ADU), as in a frame whose bias or sky was subtracted"
                         % (sky_level, sky_noise))

    readnoise_given = readnoise
    if gain is not None:
        a, b, covariance, used = _fit_line(levels, variances, counts, slope=1.0 / gain)
        separated = True
    else:
        a, b, covariance, used = _fit_line(levels, variances, counts)
        b_error = math.sqrt(covariance[1, 1]) if covariance[1, 1] > 0 else math.inf
        separated = bool(b > 0 and b_error < _SEPARATED * b
                         and a >= -3 * math.sqrt(max(covariance[0, 0], 0.0)))
        if not separated:
            # One level: the sky's noise, with the read noise given or none.
            a, b, covariance, used = _fit_line(levels, variances, counts, slope=0.0)
            sky_variance, relative = a, math.sqrt(covariance[0, 0]) / a
            if readnoise is not None:
                # sky_variance = level / g + rn^2 / g^2, solved for g.
                rn2 = readnoise ** 2
                g = (sky_level + math.sqrt(sky_level ** 2 + 4 * sky_variance * rn2)) \
                    / (2 * sky_variance)
                b, a = 1.0 / g, rn2 / g ** 2
            else:
                share = photon_share(sky_level, sky_variance)
                b, a = share * sky_variance / sky_level, (1.0 - share) * sky_variance
            covariance = np.array([[0.0, 0.0], [0.0, (b * relative) ** 2]])
    gain_value = 1.0 / b
    gain_error = gain_value * math.sqrt(covariance[1, 1]) / b
    readnoise = gain_value * math.sqrt(max(a, 0.0))
    # d(readnoise) from a and b: readnoise = sqrt(a) / b.
    if a > 0:
        da, db = 0.5 / (math.sqrt(a) * b), -math.sqrt(a) / b ** 2
        readnoise_error = math.sqrt(max(da * da * covariance[0, 0] + db * db * covariance[1, 1]
                                        + 2 * da * db * covariance[0, 1], 0.0))
    else:
        readnoise_error = gain_value * math.sqrt(max(math.sqrt(covariance[0, 0]), 0.0))
    if not separated and readnoise_given is None:
        # Divided by a rule, not measured: the frame leaves them open.
        gain_error = readnoise_error = math.inf
    return NoiseEstimate(gain=float(gain_value), gain_error=float(gain_error),
                         readnoise=float(readnoise), readnoise_error=float(readnoise_error),
                         level=sky_level, noise=math.sqrt(max(a + b * sky_level, 0.0)),
                         blocks=used, separated=bool(separated))
