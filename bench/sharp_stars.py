"""False detections on sharp stars, a bright galaxy and a crowded field,
against recall, for a range of ``objlim``.

Sets of synthetic 512 x 512 frames (python/quarn/synthetic.py; gain 2, read
noise 5 e-; seeds 1 to 3, sky 50, 300 and 2000 ADU):

- "fwhm 1.5" and "fwhm 2.0": 300 undersampled stars a frame;
- "galaxy": 60 stars of FWHM 3 and a bright elliptical galaxy at the centre
  (de Vaucouleurs, half-light radius 25 pixels, centre 20000 ADU above sky);
- "crowded": 2000 stars of FWHM 3;
- "today": the well-sampled frames of bench/quality.py (FWHM 3, 60 and 300
  stars), on which recall must hold.

For each set and objlim it prints, summed over the frames: recall of hits
above 5 sigma; star-core false pixels per million pixels (flagged pixels
with no cosmic-ray signal on or next to them, within 2 pixels of the centre
of an unsaturated star); false pixels on the galaxy per million pixels
(such pixels where the galaxy is brighter than 5 sigma of the sky); all
false pixels per million. Prints figures; asserts nothing.

"auto" is the command's default: objlim from the measured width of each
frame's stars (quarn.stars).

Usage: python bench/sharp_stars.py [--objlim 3 4 auto ...] [--sets today galaxy ...]
"""

import argparse
import itertools

import numpy as np

import quarn
from quarn.synthetic import _dilate, detection_quality, synthetic_frame

SEEDS = (1, 2, 3)
SKIES = (50.0, 300.0, 2000.0)
SHAPE = (512, 512)
SETS = {
    "fwhm 1.5": [dict(fwhm=1.5, n_stars=300)],
    "fwhm 2.0": [dict(fwhm=2.0, n_stars=300)],
    "fwhm 2.5": [dict(fwhm=2.5, n_stars=300)],
    "galaxy": [dict(galaxy_peak=20000.0)],
    "crowded": [dict(n_stars=2000)],
    "today": [dict(n_stars=60), dict(n_stars=300)],
}


def frames(options):
    for seed, sky, extra in itertools.product(SEEDS, SKIES, options):
        adu, truth = synthetic_frame(np.random.default_rng(seed), SHAPE, sky=sky, **extra)
        galaxy = None
        if extra.get("galaxy_peak"):
            # Where the galaxy alone stands above 5 sigma of the sky.
            model = np.zeros(SHAPE)
            from quarn.synthetic import _galaxy
            _galaxy(model, extra["galaxy_peak"], 25.0)
            galaxy = model > 5.0 * truth.noise
        yield adu, truth, galaxy


def core_false_pixels(false, truth, radius=2.0):
    rows, cols = np.mgrid[0:false.shape[0], 0:false.shape[1]]
    near = np.zeros(false.shape, dtype=bool)
    for row, col, _peak, saturated in truth.stars:
        if saturated:
            continue
        r0, r1 = max(0, int(row - radius - 1)), min(false.shape[0], int(row + radius + 2))
        c0, c1 = max(0, int(col - radius - 1)), min(false.shape[1], int(col + radius + 2))
        near[r0:r1, c0:c1] |= ((rows[r0:r1, c0:c1] - row) ** 2
                               + (cols[r0:r1, c0:c1] - col) ** 2) <= radius ** 2
    return int(np.count_nonzero(false & near))


def score(data, objlim):
    total = dict(hits=0, found=0, core=0, galaxy=0, false=0, pixels=0)
    for adu, truth, galaxy in data:
        mask = quarn.clean(adu, gain=2.0, readnoise=5.0, objlim=objlim).mask > 0
        q = detection_quality(mask, truth)
        false = mask & ~_dilate(truth.cr_signal > 0)
        total["hits"] += q["hits"]
        total["found"] += q["hits_found"]
        total["core"] += core_false_pixels(false, truth)
        total["false"] += int(np.count_nonzero(false))
        total["galaxy"] += int(np.count_nonzero(false & galaxy)) if galaxy is not None else 0
        total["pixels"] += mask.size
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--objlim", nargs="*", default=["3", "4", "5", "6", "8", "auto"],
                        help="values to try; auto: from the width of each frame's stars")
    parser.add_argument("--sets", nargs="*", default=list(SETS))
    args = parser.parse_args()
    print("| set | objlim | recall | star-core false px / Mpx | galaxy false px / Mpx "
          "| all false px / Mpx |")
    print("| --- | --- | --- | --- | --- | --- |")
    for name in args.sets:
        data = list(frames(SETS[name]))
        for objlim in args.objlim:
            t = score(data, objlim if objlim == quarn.AUTO else float(objlim))
            mpx = t["pixels"] / 1e6
            print("| %s | %s | %.4f | %.1f | %s | %.1f |" % (
                name, objlim, t["found"] / t["hits"], t["core"] / mpx,
                "%.1f" % (t["galaxy"] / mpx) if name == "galaxy" else "-", t["false"] / mpx),
                flush=True)


if __name__ == "__main__":
    main()
