"""The gain and read noise that quarn estimates from a frame, against the
truth, and the masks they give against those of the true values.

Synthetic 512 x 512 frames (python/quarn/synthetic.py, 60 stars and 110
cosmic rays each, seed 1) over a grid of sky level (20, 300, 5000 e-),
gain (0.5, 2, 8 e-/ADU) and read noise (2, 5, 15 e-):

- "flat": the sky is one level, as on most frames;
- "rising": the sky rises along the rows to 20 times its level at the top
  (a twilight or moonlit frame, a gradient, vignetting).

For each frame it prints the estimate (quarn.estimate_noise, as `quarn
clean` runs it on a frame without noise keywords) and whether the levels
separated gain and read noise; the noise at the sky level, estimated and
true; the read noise estimated with the true gain (a header that gives the
gain only); and hit recall and precision (quarn.synthetic.detection_quality)
of the masks with the estimate and with the true values, both at the
command's defaults otherwise. Prints a markdown table; asserts nothing.

Usage: python bench/noise_estimate.py [--shape N]
"""

import argparse
import itertools

import numpy as np

import quarn
from quarn.synthetic import detection_quality, synthetic_frame

SKIES_E = (20.0, 300.0, 5000.0)
GAINS = (0.5, 2.0, 8.0)
READNOISES = (2.0, 5.0, 15.0)
KINDS = {"flat": 0.0, "rising": 19.0}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--shape", type=int, default=512)
    parser.add_argument("--kinds", nargs="*", default=list(KINDS))
    args = parser.parse_args()
    print("| sky | sky e- | gain | rn | est. gain | est. rn | separated | noise est./true "
          "| rn with true gain | recall true / est. | precision true / est. |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    worst = dict(recall=0.0, precision=0.0)
    for kind in args.kinds:
        for sky_e, gain, readnoise in itertools.product(SKIES_E, GAINS, READNOISES):
            adu, truth = synthetic_frame(np.random.default_rng(1), (args.shape, args.shape),
                                         gain=gain, readnoise=readnoise, sky=sky_e / gain,
                                         sky_rise=KINDS[kind])
            estimate = quarn.estimate_noise(adu)
            with_gain = quarn.estimate_noise(adu, gain=gain)
            # The true noise at the level the estimate gives it for.
            true_noise = np.sqrt(estimate.level * gain + readnoise ** 2) / gain
            scores = [detection_quality(quarn.clean(adu, gain=g, readnoise=r).mask, truth)
                      for g, r in ((gain, readnoise), (estimate.gain, estimate.readnoise))]
            for key, name in (("recall", "hit_recall"), ("precision", "precision")):
                worst[key] = max(worst[key], abs(scores[0][name] - scores[1][name]))
            print("| %s | %g | %g | %g | %.3g +- %.2g | %.3g +- %.2g | %s | %.3f | %.3g +- %.2g "
                  "| %.3f / %.3f | %.3f / %.3f |" % (
                      kind, sky_e, gain, readnoise, estimate.gain, estimate.gain_error,
                      estimate.readnoise, estimate.readnoise_error,
                      "yes" if estimate.separated else "no", estimate.noise / true_noise,
                      with_gain.readnoise, with_gain.readnoise_error,
                      scores[0]["hit_recall"], scores[1]["hit_recall"],
                      scores[0]["precision"], scores[1]["precision"]), flush=True)
    print()
    print("largest difference, true values against the estimate: recall %.3f, precision %.3f"
          % (worst["recall"], worst["precision"]))


if __name__ == "__main__":
    main()
