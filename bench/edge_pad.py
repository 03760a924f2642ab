"""Cost of quarn.clean's mirrored border against the plain kernel call.

For a synthetic frame (python/quarn/synthetic.py) of each size given, times,
in alternating rounds in one process,

    tesk_quarn.lacosmics(copy, gain=2.0, readnoise=5.0, verbose=0)
    quarn.clean(frame, gain=2.0, readnoise=5.0, **KERNEL)              # default border
    quarn.clean(frame, gain=2.0, readnoise=5.0, **KERNEL, edge_pad=0)

(KERNEL: the kernel's own sigfrac and objlim, so that all three do the same
rejection; copy: a fresh float64 copy of the frame, made outside the timing,
since the kernel writes into it) and prints the median time of each as a
ratio to the kernel's. Then, each in a fresh process that loads the frame
from a file, the peak memory that one call adds over the frame already in
memory, per frame pixel: the kernel's call
(its outputs and scratch) and the same for quarn.clean. Last, how wide the
border must be: on six 256 x 256 synthetic frames, the pixels whose mask or
cleaned value with a border of N differ from those with a border of 40.
Prints figures; asserts nothing.

Usage: python bench/edge_pad.py [--runs N] [--size N ...]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

GAIN, READNOISE = 2.0, 5.0
KERNEL = dict(sigfrac=0.5, objlim=1.0)

_PEAK = r"""
import sys
import numpy as np
import quarn, tesk_quarn

def high_water_kib():
    # VmHWM starts anew at exec; ru_maxrss would carry the parent's peak.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

path, how = sys.argv[1], sys.argv[2]
frame = np.load(path)
copy = frame.copy()
quarn.clean(frame[:64, :64], gain=2.0)  # loads what the calls need
before = high_water_kib()
if how == "kernel":
    result = tesk_quarn.lacosmics(copy, gain=2.0, readnoise=5.0, verbose=0)
else:
    result = quarn.clean(frame, gain=2.0, readnoise=5.0, sigfrac=0.5, objlim=1.0)
after = high_water_kib()
print((after - before) * 1024.0 / frame.size)
"""


def peak_bytes_per_pixel(path, how):
    out = subprocess.run([sys.executable, "-c", _PEAK, path, how], check=True,
                         capture_output=True, text=True)
    return float(out.stdout)


def main():
    import quarn
    import tesk_quarn
    from quarn.synthetic import synthetic_frame

    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--size", type=int, nargs="+", default=[512, 2048])
    args = parser.parse_args()
    print("load average: %.1f %.1f %.1f" % os.getloadavg())
    for size in args.size:
        frame = synthetic_frame(np.random.default_rng(5), (size, size))[0].astype(np.float64)
        calls = {
            "kernel": lambda copy: tesk_quarn.lacosmics(copy, gain=GAIN, readnoise=READNOISE,
                                                        verbose=0),
            "clean, edge_pad=%d" % quarn.EDGE_PAD:
                lambda copy: quarn.clean(frame, gain=GAIN, readnoise=READNOISE, **KERNEL),
            "clean, edge_pad=0":
                lambda copy: quarn.clean(frame, gain=GAIN, readnoise=READNOISE, **KERNEL,
                                         edge_pad=0),
        }
        times = {name: [] for name in calls}
        for _ in range(args.runs):
            for name, call in calls.items():
                copy = frame.copy() if name == "kernel" else None  # clean makes its own
                start = time.perf_counter()
                call(copy)
                times[name].append(time.perf_counter() - start)
        kernel = statistics.median(times["kernel"])
        print("%d x %d frame, median of %d runs:" % (size, size, args.runs))
        for name, values in times.items():
            print("  %-22s %8.3f s  %5.3f x the kernel" % (name, statistics.median(values),
                                                           statistics.median(values) / kernel))
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "frame.npy")
            np.save(path, frame)
            for how in ("kernel", "clean"):
                print("  peak memory added by one %-6s call: %5.1f bytes per pixel"
                      % (how, peak_bytes_per_pixel(path, how)))
    reach_check()


def reach_check():
    import quarn
    from quarn.synthetic import synthetic_frame

    frames = [synthetic_frame(np.random.default_rng(seed), (256, 256), n_singles=40,
                              n_clusters=20, n_tracks=15)[0].astype(np.float64)
              for seed in range(6)]
    wide = [quarn.clean(frame, gain=GAIN, readnoise=READNOISE, edge_pad=40) for frame in frames]
    print("pixels that differ from a border of 40 (6 frames of 256 x 256):")
    for pad in (0, 2, 4, 6, 8, 12, 16):
        differ = 0
        for frame, want in zip(frames, wide):
            got = quarn.clean(frame, gain=GAIN, readnoise=READNOISE, edge_pad=pad)
            differ += np.count_nonzero((got.mask != want.mask) | (got.cleaned != want.cleaned))
        print("  edge_pad=%d: %d" % (pad, differ))


if __name__ == "__main__":
    main()
