#!/usr/bin/env python3
"""The built-in example: clean a synthetic night with the ``quarn`` command.

1. Writes a night of multi-extension raw frames with stars, saturated stars
   and injected cosmic rays (single pixels, small clusters, short tracks),
   keeping the truth.
2. Cleans them as a user would, with ``quarn clean`` in a subprocess, once
   with one job and once with two, and checks that both give the same files.
3. Prints how well the masks match the injected truth: recall of the hits
   and of their significant pixels, precision of the flagged pixels, and
   false detections on star cores.
4. Draws a cut-out of a frame before, its mask, and after, side by side.

Run it with ``make demo`` (which installs the project into .venv/tool first)
or with a Python where the project is installed.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import time

import numpy as np
from astropy.io import fits

from quarn.synthetic import detection_quality, load_truth, write_synthetic_night



def quarn_command():
    beside = os.path.join(os.path.dirname(sys.executable), "quarn")
    return beside if os.path.exists(beside) else shutil.which("quarn") or "quarn"


def run_clean(raw_files, outdir, jobs):
    if os.path.isdir(outdir):
        shutil.rmtree(outdir)
    command = [quarn_command(), "clean", *raw_files, "-o", outdir, "--mask", "--saturated",
               "--jobs", str(jobs), "--quiet"]
    start = time.perf_counter()
    subprocess.run(command, check=True)
    return time.perf_counter() - start


def same_files(first, second):
    names = sorted(os.listdir(first))
    if names != sorted(os.listdir(second)):
        return False
    for name in names:
        with open(os.path.join(first, name), "rb") as a, open(os.path.join(second, name), "rb") as b:
            if a.read() != b.read():
                return False
    return True


def add(total, part):
    for key, value in part.items():
        if key == "hits_by_kind":
            kinds = total.setdefault(key, {})
            for kind, (n, found) in value.items():
                n0, found0 = kinds.get(kind, (0, 0))
                kinds[kind] = (n0 + n, found0 + found)
        elif isinstance(value, int):
            total[key] = total.get(key, 0) + value
    return total


def report(total):
    def ratio(a, b):
        return "%.1f %%" % (100.0 * a / b) if b else "n/a"

    lines = ["Detection quality against the injected truth:",
             "  hits (cosmic rays above 5 sigma) found   %5d of %5d  %s"
             % (total["hits_found"], total["hits"], ratio(total["hits_found"], total["hits"]))]
    for kind, (n, found) in sorted(total["hits_by_kind"].items()):
        lines.append("    %-8s                              %5d of %5d  %s"
                     % (kind + "s", found, n, ratio(found, n)))
    lines += [
        "  pixel recall (pixels above 5 sigma)      %5d of %5d  %s"
        % (total["strong_found"], total["strong_pixels"],
           ratio(total["strong_found"], total["strong_pixels"])),
        "  precision (flagged pixels on or next to a hit) %5d of %5d  %s"
        % (total["flagged"] - total["false_flags"], total["flagged"],
           ratio(total["flagged"] - total["false_flags"], total["flagged"])),
        "  false detections on star cores           %5d of %5d stars"
        % (total["star_cores_hit"], total["star_cores"]),
    ]
    return "\n".join(lines)


def best_cutout(truth, size):
    """The size x size window with the most cosmic-ray pixels and a bright star."""
    hits = (truth.cr_signal > 5 * truth.noise).astype(np.int64)
    integral = np.pad(hits.cumsum(0).cumsum(1), ((1, 0), (1, 0)))
    counts = (integral[size:, size:] - integral[:-size, size:]
              - integral[size:, :-size] + integral[:-size, :-size])
    for row, col, peak, saturated in sorted(truth.stars, key=lambda s: -s[2]):
        r, c = int(row), int(col)
        r0 = min(max(r - size // 2, 0), counts.shape[0] - 1)
        c0 = min(max(c - size // 2, 0), counts.shape[1] - 1)
        if not saturated and peak > 2000:
            counts[r0, c0] += 5  # favour windows centred on a bright star
    r0, c0 = np.unravel_index(np.argmax(counts), counts.shape)
    return slice(r0, r0 + size), slice(c0, c0 + size)


def draw(path, raw, mask, cleaned, truth, window):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import ListedColormap

    before, after, labels = raw[window], cleaned[window], mask[window]
    low, high = np.percentile(before, [1.0, 99.0])
    stretch = dict(cmap="gray", vmin=low, vmax=high, origin="lower", interpolation="nearest")
    figure, axes = plt.subplots(1, 3, figsize=(12, 4.4), constrained_layout=True)
    axes[0].imshow(before, **stretch)
    axes[0].set_title("before: raw frame, %d x %d cut-out" % before.shape)
    colours = ListedColormap(["black", "#f4d03f", "#e67e22", "#c0392b", "#8e44ad"])
    axes[1].imshow(np.clip(labels, 0, 4), cmap=colours, vmin=0, vmax=4, origin="lower",
                   interpolation="nearest")
    axes[1].contour(truth.cr_signal[window] > 5 * truth.noise, levels=[0.5], colors="#3498db",
                    linewidths=0.8, origin="lower")
    axes[1].set_title("mask (colour: iteration), blue: injected")
    axes[2].imshow(after, **stretch)
    axes[2].set_title("after: cleaned frame")
    for axis in axes:
        axis.set_xticks([])
        axis.set_yticks([])
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workdir", default=os.path.join("build", "demo"),
                        help="where the night and its cleaned files go (default %(default)s)")
    parser.add_argument("--png", default=os.path.join("docs", "demo.png"),
                        help="the picture to write (default %(default)s)")
    parser.add_argument("--frames", type=int, default=3)
    parser.add_argument("--extensions", type=int, default=2)
    parser.add_argument("--size", type=int, default=512, help="frame size in pixels")
    parser.add_argument("--seed", type=int, default=2024)
    args = parser.parse_args(argv)

    raw_dir = os.path.join(args.workdir, "raw")
    if os.path.isdir(raw_dir):
        shutil.rmtree(raw_dir)
    scale = (args.size / 512.0) ** 2
    counts = dict(n_stars=max(2, round(60 * scale)), n_saturated=max(1, round(3 * scale)),
                  n_singles=max(2, round(60 * scale)), n_clusters=max(1, round(30 * scale)),
                  n_tracks=max(1, round(20 * scale)))
    raw_files = write_synthetic_night(raw_dir, args.frames, args.extensions,
                                      (args.size, args.size), seed=args.seed, **counts)
    print("A synthetic night: %d frames of %d extensions of %d x %d pixels in %s"
          % (args.frames, args.extensions, args.size, args.size, raw_dir))

    clean_dir = os.path.join(args.workdir, "clean")
    one_job = os.path.join(args.workdir, "clean-jobs1")
    seconds = {jobs: run_clean(raw_files, clean_dir if jobs == 2 else one_job, jobs)
               for jobs in (1, 2)}
    identical = same_files(clean_dir, one_job)
    shutil.rmtree(one_job)
    print("quarn clean with its defaults (gain, read noise and saturation from the headers): "
          "%.2f s with --jobs 1, %.2f s with --jobs 2; outputs %s"
          % (seconds[1], seconds[2],
             "identical" if identical else "DIFFER"))

    total = {}
    for raw in raw_files:
        name = os.path.basename(raw)
        truth_file = os.path.join(raw_dir, name.replace("night_", "truth_").replace(".fits", ".npz"))
        with fits.open(os.path.join(clean_dir, name)) as hdus:
            for e in range(1, args.extensions + 1):
                truth = load_truth(truth_file, e)
                quality = detection_quality(hdus["CRMASK", e].data, truth)
                add(total, quality)
    print(report(total))

    first = os.path.basename(raw_files[0])
    truth = load_truth(os.path.join(raw_dir, "truth_001.npz"), 1)
    with fits.open(raw_files[0]) as raw, fits.open(os.path.join(clean_dir, first)) as cleaned:
        window = best_cutout(truth, min(100, args.size))
        draw(args.png, raw[1].data.astype(np.float64), cleaned["CRMASK", 1].data,
             cleaned[1].data, truth, window)
    print("Wrote %s" % args.png)
    return 0 if identical else 1


if __name__ == "__main__":
    sys.exit(main())
