"""Times the kernels of two builds side by side, e.g. the module of a binary
wheel against the module of the source build:

    python3 bench/wheel_speed.py SOURCE.so WHEEL.so [--runs N] [--size N]

Each argument is a shared object that exports the kernels of quarn.h (the
tesk_quarn module of the Python that runs this, or libquarn.so).  On the
synthetic frame of bench/lacosmics.py it times lacosmics__cy (one thread)
and sigma_clip_mean__cy / sigma_clip_median__cy over its rows, the two
builds in turns (A B B A ...) so that a machine whose speed drifts slows
both alike, and prints the median times, the ratio second / first, the
processor and the load.  Asserts nothing.
"""

import argparse
import ctypes
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lacosmics import GAIN, READNOISE, synthetic_frame  # noqa: E402

DOUBLES = np.ctypeslib.ndpointer(np.float64, flags="C_CONTIGUOUS")
INTS = np.ctypeslib.ndpointer(np.int32, flags="C_CONTIGUOUS")


def kernels(path):
    lib = ctypes.CDLL(path)
    lacosmics = lib.lacosmics__cy
    lacosmics.restype = None
    lacosmics.argtypes = [DOUBLES, DOUBLES, INTS, INTS] + [ctypes.c_int32] * 2 + \
        [ctypes.c_double] * 6 + [ctypes.c_int32] * 2
    for clip in (lib.sigma_clip_mean__cy, lib.sigma_clip_median__cy):
        clip.restype = None
        clip.argtypes = [DOUBLES, ctypes.c_int32, ctypes.c_int32, DOUBLES, ctypes.c_int32,
                         ctypes.c_double]
    return {"lacosmics": lacosmics, "sigma_clip_mean": lib.sigma_clip_mean__cy,
            "sigma_clip_median": lib.sigma_clip_median__cy}


def timed(name, kernel, frame):
    """The time of one call of the kernel on frame (the inputs made outside it)."""
    nrows, ncols = frame.shape
    if name == "lacosmics":
        data = frame.copy()
        outputs = (np.empty_like(frame), np.empty(frame.shape, np.int32),
                   np.empty(frame.shape, np.int32))
        start = time.perf_counter()
        kernel(data, *outputs, nrows, ncols, GAIN, READNOISE, 4.5, 0.5, 1.0, 60000.0, 0, 4)
    else:
        returned = np.empty(nrows)
        start = time.perf_counter()
        kernel(frame, nrows, ncols, returned, 3, 3.0)
    return time.perf_counter() - start


def processor():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("first")
    parser.add_argument("second")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--size", type=int, default=2048)
    args = parser.parse_args()
    os.environ.pop("TESK_QUARN_THREADS", None)
    builds = [kernels(args.first), kernels(args.second)]
    frame = synthetic_frame(args.size)
    print("processor: %s, %d cores; load average before: %s" % (
        processor(), os.cpu_count(), " ".join("%.1f" % x for x in os.getloadavg())))
    print("%-18s %12s %12s %8s" % ("kernel", "first (s)", "second (s)", "ratio"))
    for name in ("lacosmics", "sigma_clip_mean", "sigma_clip_median"):
        times = ([], [])
        for run in range(args.runs):
            order = (0, 1) if run % 2 == 0 else (1, 0)
            for which in order:
                times[which].append(timed(name, builds[which][name], frame))
        first, second = (statistics.median(t) for t in times)
        print("%-18s %12.4f %12.4f %8.3f" % (name, first, second, second / first))
    print("load average after: %s" % " ".join("%.1f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
