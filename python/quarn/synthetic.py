"""Synthetic CCD frames with stars and injected cosmic rays, truth kept.

Used by the demo and the tests. A frame is sky plus stars (Gaussian
profiles, some bright enough to saturate) observed with Poisson and read
noise, plus cosmic-ray hits of three kinds: single pixels, small clusters
and short tracks. Frames are quantised to 16-bit ADU like raw data, with
pixels clipped at the full-well level.

:func:`detection_quality` scores a label mask against the truth.
"""

import dataclasses
import math
import os

import numpy as np
from astropy.io import fits

__all__ = ["FrameTruth", "synthetic_frame", "write_synthetic_night", "detection_quality",
           "load_truth", "FULL_WELL"]

#: The level at which pixels saturate, in ADU.
FULL_WELL = 65535.0


@dataclasses.dataclass
class FrameTruth:
    """What was put into a synthetic frame.

    cr_signal:  ADU added by cosmic rays, per pixel
    cr_id:      the hit (from 1) that deposited most in the pixel, 0 if none
    cr_kind:    for hit i, cr_kind[i - 1] is "single", "cluster" or "track"
    stars:      one row per star: row, column, peak ADU above sky, saturated (0/1)
    noise:      the noise of the sky in ADU (one sigma)
    """

    cr_signal: np.ndarray
    cr_id: np.ndarray
    cr_kind: list
    stars: np.ndarray
    noise: float


def _gaussian_star(image, row, col, peak, sigma):
    radius = int(math.ceil(6 * sigma + math.sqrt(max(peak, 1.0)) / 40.0))
    r0, r1 = max(0, int(row) - radius), min(image.shape[0], int(row) + radius + 1)
    c0, c1 = max(0, int(col) - radius), min(image.shape[1], int(col) + radius + 1)
    if r0 >= r1 or c0 >= c1:
        return
    rr, cc = np.mgrid[r0:r1, c0:c1]
    # Sampled on a 3x3 grid within each pixel: close to the integrated profile.
    total = np.zeros(rr.shape)
    for dr in (-1 / 3, 0.0, 1 / 3):
        for dc in (-1 / 3, 0.0, 1 / 3):
            total += np.exp(-((rr + dr - row) ** 2 + (cc + dc - col) ** 2) / (2 * sigma ** 2))
    image[r0:r1, c0:c1] += peak * total / 9.0


def _deposit(signal, ids, hit, pixels, amplitudes):
    for (r, c), a in zip(pixels, amplitudes):
        if 0 <= r < signal.shape[0] and 0 <= c < signal.shape[1]:
            if a > signal[r, c]:
                ids[r, c] = hit
            signal[r, c] += a


def _track_pixels(rng, row, col, length):
    angle = rng.uniform(0, math.pi)
    steps = max(2, int(length * 4))
    weights = {}
    for t in np.linspace(-length / 2, length / 2, steps):
        r, c = row + t * math.sin(angle), col + t * math.cos(angle)
        r0, c0 = math.floor(r), math.floor(c)
        fr, fc = r - r0, c - c0
        for (pr, pc), w in (((r0, c0), (1 - fr) * (1 - fc)), ((r0 + 1, c0), fr * (1 - fc)),
                            ((r0, c0 + 1), (1 - fr) * fc), ((r0 + 1, c0 + 1), fr * fc)):
            weights[(pr, pc)] = weights.get((pr, pc), 0.0) + w / 4.0
    return list(weights), np.array(list(weights.values()))


def _galaxy(image, peak, radius):
    """A bright elliptical galaxy at the centre: a de Vaucouleurs profile of
    half-light radius ``radius`` pixels and central surface brightness
    ``peak`` ADU, axis ratio 0.7, sampled on a 3x3 grid within each pixel."""
    rows, cols = np.mgrid[0:image.shape[0], 0:image.shape[1]].astype(np.float64)
    centre_r, centre_c = (image.shape[0] - 1) / 2.0 + 0.3, (image.shape[1] - 1) / 2.0 + 0.2
    total = np.zeros(image.shape)
    for dr in (-1 / 3, 0.0, 1 / 3):
        for dc in (-1 / 3, 0.0, 1 / 3):
            r = np.hypot(rows + dr - centre_r, (cols + dc - centre_c) / 0.7)
            total += np.exp(-7.669 * ((r / radius) ** 0.25))
    image += peak * total / 9.0


def synthetic_frame(rng, shape=(512, 512), *, gain=2.0, readnoise=5.0, sky=300.0,
                    n_stars=60, n_saturated=3, n_singles=60, n_clusters=30, n_tracks=20,
                    fwhm=3.0, galaxy_peak=0.0, galaxy_radius=25.0, sky_rise=0.0):
    """One raw frame (uint16 ADU) and its :class:`FrameTruth`.

    ``rng`` is a ``numpy.random.Generator``; the same seed gives the same
    frame. ``gain`` is in e-/ADU, ``readnoise`` in e-, ``sky`` in ADU;
    stars have a Gaussian profile of ``fwhm`` pixels; with ``galaxy_peak``
    above 0 a bright galaxy (see _galaxy) lies at the centre; with
    ``sky_rise`` the sky rises along the rows, from ``sky`` in the first to
    ``sky * (1 + sky_rise)`` in the last.
    """
    nrows, ncols = shape
    sigma = fwhm / (2 * math.sqrt(2 * math.log(2)))
    model = np.full(shape, float(sky))
    if sky_rise:
        model *= 1.0 + sky_rise * np.linspace(0.0, 1.0, nrows)[:, None]
    stars = []
    for k in range(n_stars + n_saturated):
        saturated = k >= n_stars
        row, col = rng.uniform(0, nrows), rng.uniform(0, ncols)
        if saturated:
            peak = FULL_WELL * rng.uniform(5.0, 30.0)
        else:
            peak = float(np.exp(rng.uniform(math.log(150.0), math.log(25000.0))))
        _gaussian_star(model, row, col, peak, sigma)
        stars.append((row, col, peak, 1.0 if saturated else 0.0))
    if galaxy_peak > 0:
        _galaxy(model, galaxy_peak, galaxy_radius)

    signal = np.zeros(shape)
    ids = np.zeros(shape, dtype=np.int32)
    kinds = []

    def amplitude(size=None):
        return np.exp(rng.uniform(math.log(150.0), math.log(6000.0), size))

    for kind, count in (("single", n_singles), ("cluster", n_clusters), ("track", n_tracks)):
        for _ in range(count):
            kinds.append(kind)
            hit = len(kinds)
            row, col = int(rng.integers(0, nrows)), int(rng.integers(0, ncols))
            if kind == "single":
                _deposit(signal, ids, hit, [(row, col)], amplitude(1))
            elif kind == "cluster":
                pixels = [(row, col)]
                for _ in range(int(rng.integers(1, 5))):
                    r, c = pixels[int(rng.integers(0, len(pixels)))]
                    dr, dc = ((1, 0), (-1, 0), (0, 1), (0, -1))[int(rng.integers(0, 4))]
                    if (r + dr, c + dc) not in pixels:
                        pixels.append((r + dr, c + dc))
                _deposit(signal, ids, hit, pixels, amplitude(len(pixels)))
            else:
                pixels, weights = _track_pixels(rng, row, col, rng.uniform(4.0, 15.0))
                _deposit(signal, ids, hit, pixels, weights * amplitude() * 2.0)

    electrons = rng.poisson(model * gain).astype(np.float64)
    electrons += rng.normal(0.0, readnoise, shape)
    adu = np.clip(np.rint(electrons / gain + signal), 0, FULL_WELL).astype(np.uint16)
    truth = FrameTruth(cr_signal=signal, cr_id=ids, cr_kind=kinds,
                       stars=np.array(stars, dtype=np.float64).reshape(-1, 4),
                       noise=math.sqrt(sky * gain + readnoise ** 2) / gain)
    return adu, truth


def write_synthetic_night(directory, n_frames=3, n_extensions=2, shape=(512, 512), seed=2024,
                          gain=2.0, readnoise=5.0, **frame_options):
    """Write a night of multi-extension raw frames and their truth.

    Frame k goes to ``night_<k>.fits`` (an empty primary HDU and
    ``n_extensions`` image extensions CCD1, CCD2, ... with GAIN and RDNOISE
    in their headers); its truth to ``truth_<k>.npz`` (see :func:`load_truth`).
    Returns the list of frame paths.
    """
    os.makedirs(directory, exist_ok=True)
    rng = np.random.default_rng(seed)
    paths = []
    for k in range(1, n_frames + 1):
        primary = fits.PrimaryHDU()
        primary.header["OBJECT"] = ("synthetic field %d" % k, "made by quarn.synthetic")
        primary.header["EXPTIME"] = (300.0, "exposure time in seconds")
        primary.header["DATE-OBS"] = "2024-03-0%dT2%d:00:00" % (1 + k // 10, k % 10)
        primary.header["NEXTEND"] = n_extensions
        hdus = [primary]
        truth = {}
        for e in range(1, n_extensions + 1):
            adu, frame_truth = synthetic_frame(rng, shape, gain=gain, readnoise=readnoise,
                                               **frame_options)
            header = fits.Header()
            header["EXTNAME"] = "CCD%d" % e
            header["GAIN"] = (gain, "e-/ADU")
            header["RDNOISE"] = (readnoise, "read noise in e-")
            header["SATURATE"] = (FULL_WELL, "ADU")
            hdus.append(fits.ImageHDU(adu, header))
            truth["cr_signal_%d" % e] = frame_truth.cr_signal.astype(np.float32)
            truth["cr_id_%d" % e] = frame_truth.cr_id
            truth["cr_kind_%d" % e] = np.array(frame_truth.cr_kind)
            truth["stars_%d" % e] = frame_truth.stars
            truth["noise_%d" % e] = np.array(frame_truth.noise)
        path = os.path.join(directory, "night_%03d.fits" % k)
        fits.HDUList(hdus).writeto(path, overwrite=True)
        np.savez_compressed(os.path.join(directory, "truth_%03d.npz" % k), **truth)
        paths.append(path)
    return paths


def load_truth(path, extension):
    """The :class:`FrameTruth` of extension ``extension`` (from 1) of a night's frame."""
    with np.load(path) as data:
        e = extension
        return FrameTruth(cr_signal=data["cr_signal_%d" % e].astype(np.float64),
                          cr_id=data["cr_id_%d" % e], cr_kind=list(data["cr_kind_%d" % e]),
                          stars=data["stars_%d" % e], noise=float(data["noise_%d" % e]))


def _dilate(mask):
    out = mask.copy()
    out[1:, :] |= mask[:-1, :]
    out[:-1, :] |= mask[1:, :]
    out[:, 1:] |= mask[:, :-1]
    out[:, :-1] |= mask[:, 1:]
    out[1:, 1:] |= mask[:-1, :-1]
    out[:-1, :-1] |= mask[1:, 1:]
    out[1:, :-1] |= mask[:-1, 1:]
    out[:-1, 1:] |= mask[1:, :-1]
    return out


def detection_quality(mask, truth, significance=5.0, core_radius=2.0):
    """Score a label mask (non-zero = flagged) against the truth.

    - hit recall: the fraction of hits whose brightest pixel is flagged,
      counted over hits that peak above ``significance`` sigma of the sky;
    - pixel recall: the fraction of pixels with more than ``significance``
      sigma of cosmic-ray signal that are flagged;
    - precision: the fraction of flagged pixels that carry cosmic-ray signal
      or touch such a pixel (the detector grows detections on purpose);
    - star-core false detections: unsaturated stars with a flagged pixel
      within ``core_radius`` of their centre that carries no cosmic-ray
      signal and touches none.

    Returns a dict of counts and fractions.
    """
    flagged = np.asarray(mask) != 0
    signal = truth.cr_signal
    strong = signal > significance * truth.noise
    hit_ids = truth.cr_id[strong]
    peak_of = {}
    for (r, c) in zip(*np.nonzero(truth.cr_id)):
        hit = int(truth.cr_id[r, c])
        if hit not in peak_of or signal[r, c] > signal[peak_of[hit]]:
            peak_of[hit] = (r, c)
    detectable = sorted(set(int(h) for h in hit_ids))
    found = [h for h in detectable if flagged[peak_of[h]]]
    by_kind = {}
    for h in detectable:
        kind = str(truth.cr_kind[h - 1])
        total, hits = by_kind.get(kind, (0, 0))
        by_kind[kind] = (total + 1, hits + (1 if flagged[peak_of[h]] else 0))
    near_cr = _dilate(signal > 0)
    true_flags = flagged & near_cr
    false_flags = flagged & ~near_cr
    rows, cols = np.mgrid[0:flagged.shape[0], 0:flagged.shape[1]]
    core_false, cores = 0, 0
    for row, col, _peak, saturated in truth.stars:
        if saturated:
            continue
        r0, r1 = max(0, int(row - core_radius - 1)), min(flagged.shape[0], int(row + core_radius + 2))
        c0, c1 = max(0, int(col - core_radius - 1)), min(flagged.shape[1], int(col + core_radius + 2))
        if r0 >= r1 or c0 >= c1:
            continue
        cores += 1
        near = ((rows[r0:r1, c0:c1] - row) ** 2 + (cols[r0:r1, c0:c1] - col) ** 2
                <= core_radius ** 2)
        if np.any(false_flags[r0:r1, c0:c1] & near):
            core_false += 1
    n_flagged = int(np.count_nonzero(flagged))
    return {
        "hits": len(detectable),
        "hits_found": len(found),
        "hit_recall": len(found) / len(detectable) if detectable else float("nan"),
        "hits_by_kind": by_kind,
        "strong_pixels": int(np.count_nonzero(strong)),
        "strong_found": int(np.count_nonzero(flagged & strong)),
        "pixel_recall": (float(np.count_nonzero(flagged & strong) / np.count_nonzero(strong))
                         if np.any(strong) else float("nan")),
        "flagged": n_flagged,
        "false_flags": int(np.count_nonzero(false_flags)),
        "precision": float(np.count_nonzero(true_flags)) / n_flagged if n_flagged else float("nan"),
        "star_cores": cores,
        "star_cores_hit": core_false,
    }
