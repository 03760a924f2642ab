"""Detection quality of quarn.clean over a grid of sigfrac and objlim.

Synthetic frames with known cosmic rays (python/quarn/synthetic.py, 512 x
512, gain 2, read noise 5 e-) for several seeds, sky levels and star
densities are cleaned with the tool's border (and once with the kernel's own
parameters and no border, for comparison). For each setting it prints, summed
over the frames:

- recall: the fraction of hits above 5 sigma whose brightest pixel is flagged;
- pixel recall: the fraction of pixels with more than 5 sigma of cosmic-ray
  signal that are flagged;
- precision: the fraction of flagged pixels on or next to cosmic-ray signal;
- edge recall: recall of the hits that peak within 2 pixels of the border;
- cores: unsaturated stars with a false flag within 2 pixels of their centre;
- NaN: pixels written as NaN (every neighbour flagged).

Then one synthetic frame with a dead row and a cold column, cleaned with and
without those pixels given as bad: flags within 2 pixels of the defects, how
many of them are false, and recall and precision over the frame.

Real frames given as FITS files (HDU 0, GAIN and RDNOISE from the header)
have no truth; for them it prints the pixels flagged, those in the outermost
ring, and the flags within 2 pixels of the peaks of stars found by a simple
finder (local maxima of the 3x3 mean above 20 sigma of the sky, with
neighbours above 5 sigma, i.e. extended). Prints figures; asserts nothing.

Usage: python bench/quality.py [REAL.fits ...]
"""

import argparse
import itertools

import numpy as np

import quarn
from quarn.synthetic import detection_quality, synthetic_frame

SIGFRACS = (0.3, 0.5)
OBJLIMS = (1.0, 2.0, 3.0, 4.0, 5.0)
SEEDS = (1, 2, 3)
SKIES = (50.0, 300.0, 2000.0)
STAR_COUNTS = (60, 300)
EDGE = 2

# The kernel's own parameters without a border, then the grid with the border.
SETTINGS = [("kernel's, no border", dict(sigfrac=0.5, objlim=1.0, edge_pad=0))] + [
    ("sigfrac %.1f objlim %.0f" % (s, o), dict(sigfrac=s, objlim=o))
    for s, o in itertools.product(SIGFRACS, OBJLIMS)]


def synthetic_frames():
    for seed, sky, stars in itertools.product(SEEDS, SKIES, STAR_COUNTS):
        adu, truth = synthetic_frame(np.random.default_rng(seed), (512, 512), sky=sky,
                                     n_stars=stars)
        yield adu.astype(np.float64), truth


def edge_hits(truth):
    """Ids of the hits above 5 sigma whose brightest pixel is near the border."""
    signal, ids = truth.cr_signal, truth.cr_id
    nrows, ncols = signal.shape
    peaks = {}
    for r, c in zip(*np.nonzero(ids)):
        hit = int(ids[r, c])
        if hit not in peaks or signal[r, c] > signal[peaks[hit]]:
            peaks[hit] = (r, c)
    return [(hit, rc) for hit, rc in peaks.items()
            if signal[rc] > 5.0 * truth.noise
            and min(rc[0], rc[1], nrows - 1 - rc[0], ncols - 1 - rc[1]) < EDGE]


def score(frames, **params):
    total = dict(hits=0, found=0, strong=0, strong_found=0, flagged=0, false=0, edge=0,
                 edge_found=0, cores=0, cores_hit=0, nan=0)
    for frame, truth in frames:
        result = quarn.clean(frame, gain=2.0, readnoise=5.0, **params)
        q = detection_quality(result.mask, truth)
        total["hits"] += q["hits"]
        total["found"] += q["hits_found"]
        total["strong"] += q["strong_pixels"]
        total["strong_found"] += q["strong_found"]
        total["flagged"] += q["flagged"]
        total["false"] += q["false_flags"]
        total["cores"] += q["star_cores"]
        total["cores_hit"] += q["star_cores_hit"]
        total["nan"] += int(np.count_nonzero(np.isnan(result.cleaned)))
        for _, rc in edge_hits(truth):
            total["edge"] += 1
            total["edge_found"] += bool(result.mask[rc])
    return total


def star_peaks(frame, sky, noise):
    """Centres of extended sources: a finder of our own, no cosmic-ray cleaner."""
    smooth = np.zeros_like(frame)
    for dr, dc in itertools.product((-1, 0, 1), repeat=2):
        smooth += np.roll(np.roll(frame, dr, 0), dc, 1)
    smooth /= 9.0
    inner = smooth[1:-1, 1:-1]
    is_peak = inner > sky + 20.0 * noise
    for dr, dc in itertools.product((-1, 0, 1), repeat=2):
        if dr or dc:
            is_peak &= inner >= smooth[1 + dr:smooth.shape[0] - 1 + dr,
                                       1 + dc:smooth.shape[1] - 1 + dc]
            # extended: every neighbour of the peak well above the sky
            is_peak &= frame[1 + dr:frame.shape[0] - 1 + dr,
                             1 + dc:frame.shape[1] - 1 + dc] > sky + 5.0 * noise
    rows, cols = np.nonzero(is_peak)
    return list(zip(rows + 1, cols + 1))


def real_frame_report(path):
    from astropy.io import fits
    with fits.open(path) as hdus:
        frame = hdus[0].data.astype(np.float64)
        gain, readnoise = float(hdus[0].header["GAIN"]), float(hdus[0].header["RDNOISE"])
    sky = float(np.median(frame))
    noise = float(1.4826 * np.median(np.abs(frame - sky)))
    peaks = star_peaks(frame, sky, noise)
    ring = np.ones(frame.shape, dtype=bool)
    ring[1:-1, 1:-1] = False
    print("%s: %d x %d, sky %.0f ADU, noise %.1f ADU, %d stars found, %d ring pixels"
          % (path, frame.shape[0], frame.shape[1], sky, noise, len(peaks), ring.sum()))
    print("  %-28s %8s %6s %10s %4s" % ("setting", "flagged", "ring", "star flags", "NaN"))
    for name, params in SETTINGS:
        result = quarn.clean(frame, gain=gain, readnoise=readnoise, **params)
        mask = result.mask != 0
        near_stars = sum(int(mask[max(r - 2, 0):r + 3, max(c - 2, 0):c + 3].sum())
                         for r, c in peaks)
        print("  %-28s %8d %6d %10d %4d" % (name, mask.sum(), mask[ring].sum(), near_stars,
                                             np.count_nonzero(np.isnan(result.cleaned))))


def defect_report():
    adu, truth = synthetic_frame(np.random.default_rng(3), (512, 512))
    frame = adu.astype(np.float64)
    bad = np.zeros(frame.shape, dtype=bool)
    bad[200, :], bad[:, 300] = True, True
    frame[200, :] = 0.0
    frame[:, 300] *= 0.2
    near = np.zeros(frame.shape, dtype=bool)
    near[198:203, :], near[:, 298:303] = True, True
    near &= ~bad
    print("512 x 512 frame with a dead row and a cold column:")
    print("  %-22s %12s %6s %7s %9s" % ("", "near defects", "false", "recall", "precision"))
    for name, kwargs in (("not given as bad", {}), ("given as bad_pixels", {"bad_pixels": bad})):
        flags = quarn.clean(frame, gain=2.0, readnoise=5.0, **kwargs).mask > 0
        q = detection_quality(flags, truth)
        print("  %-22s %12d %6d %7.3f %9.3f"
              % (name, np.count_nonzero(flags & near),
                 np.count_nonzero(flags & near & (truth.cr_signal == 0)), q["hit_recall"],
                 q["precision"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("real", nargs="*", help="real frames (FITS, HDU 0, GAIN and RDNOISE)")
    args = parser.parse_args()
    frames = list(synthetic_frames())
    print("%d synthetic frames: seeds %s, sky %s ADU, %s stars"
          % (len(frames), SEEDS, SKIES, STAR_COUNTS))
    print("  %-28s %7s %7s %9s %11s %11s %5s" % ("setting", "recall", "pixels", "precision",
                                                  "edge recall", "star cores", "NaN"))
    for name, params in SETTINGS:
        t = score(frames, **params)
        print("  %-28s %7.3f %7.3f %9.3f %5d/%-5d %5d/%-5d %5d"
              % (name, t["found"] / t["hits"], t["strong_found"] / t["strong"],
                 1.0 - t["false"] / t["flagged"],
                 t["edge_found"], t["edge"], t["cores_hit"], t["cores"], t["nan"]))
    defect_report()
    for path in args.real:
        real_frame_report(path)


if __name__ == "__main__":
    main()
