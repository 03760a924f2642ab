"""Runs lacosmics__cy of two builds of libquarn.so on the same random
frames and counts the outputs that differ in any byte.

    python3 bench/compare_builds.py OLD/libquarn.so NEW/libquarn.so [frames] [seed]

The frames mix sky noise, cosmic-ray hits, saturated stars, repeated
values, NaN, +-0 and +-infinity, at sizes from a single pixel up to
frames of a thousand rows; the
number of worker threads is whatever TESK_QUARN_THREADS says.  Exits
non-zero when some output differs.
"""
import ctypes
import sys

import numpy as np


def load(path):
    lib = ctypes.CDLL(path)
    f = lib.lacosmics__cy
    f.restype = None
    f.argtypes = [ctypes.c_void_p] * 4 + [ctypes.c_int32] * 2 + [ctypes.c_double] * 6 + [
        ctypes.c_int32] * 2
    return f


def random_frame(rng):
    # The tall frames are shared among many bands of rows when there are
    # worker threads.
    nrows = int(rng.choice([1, 2, 3, 5, 7, 8, 9, 13, 17, 31, 64, 101, 150, 257, 613, 1031]))
    ncols = int(rng.choice([1, 2, 3, 4, 6, 7, 11, 12, 19, 33, 65, 99, 203]))
    frame = rng.normal(1000.0, 30.0, (nrows, ncols))
    if rng.random() < 0.5:
        frame = np.round(frame / 8.0) * 8.0  # ties
    n = nrows * ncols
    hits = rng.integers(0, n, max(1, n // 50))
    frame.flat[hits] += rng.uniform(500.0, 30000.0, hits.size)
    for _ in range(int(rng.integers(0, 3))):  # saturated stars
        r, c = rng.integers(0, nrows), rng.integers(0, ncols)
        frame[max(0, r - 3):r + 4, max(0, c - 3):c + 4] = 70000.0
    specials = np.array([np.nan, 0.0, -0.0, np.inf, -np.inf])
    for value in specials:
        if rng.random() < 0.4:
            where = rng.integers(0, n, int(rng.integers(1, 4)))
            frame.flat[where] = value
    if rng.random() < 0.1:
        frame[:] = rng.choice(specials)
    return np.ascontiguousarray(frame)


def run(f, frame, params):
    data = frame.copy()
    nrows, ncols = frame.shape
    cleaned = np.zeros_like(frame)
    mask = np.zeros(frame.shape, np.int32)
    saturated = np.zeros(frame.shape, np.int32)
    f(data.ctypes.data, cleaned.ctypes.data, mask.ctypes.data, saturated.ctypes.data, nrows,
      ncols, *params)
    return [a.tobytes() for a in (data, cleaned, mask, saturated)]


def main():
    old, new = load(sys.argv[1]), load(sys.argv[2])
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    rng = np.random.default_rng(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    differing = 0
    for i in range(frames):
        frame = random_frame(rng)
        params = (float(rng.choice([1.0, 2.2])), float(rng.choice([0.0, 6.5])),
                  float(rng.choice([3.0, 4.5])), float(rng.choice([0.3, 0.5])),
                  float(rng.choice([1.0, 5.0])), float(rng.choice([0.0, 50000.0])), 0,
                  int(rng.choice([1, 2, 4])))
        if run(old, frame, params) != run(new, frame, params):
            differing += 1
            print("frame %d (%d x %d) differs" % ((i,) + frame.shape))
    print("%d of %d frames differ" % (differing, frames))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
