"""Times tesk_quarn.lacosmics against scipy.ndimage.median_filter.

Makes a deterministic synthetic 2048x2048 frame (sky near 200 ADU, Gaussian
stars of FWHM 2.5 to 4 pixels with a few saturated ones, photon noise for
gain 2.0 and read noise 5 electrons, and about 0.3% of the pixels hit by
single-pixel, small-cluster and short-track cosmic rays), then in one
process times

    tesk_quarn.lacosmics(data, gain=2.0, readnoise=5.0, verbose=0)
    scipy.ndimage.median_filter(frame, size=5)

(the median of several runs each; data is a fresh copy of the frame, made
outside the timing, since the kernel writes its replacements into it) and
prints the ratio of the two times, the speed-up of the cosmic-ray call with
worker threads, and the peak memory that one call adds, per frame pixel
(measured in a fresh process).  The cosmic-ray calls go in rounds of one
call with each thread count, so that a machine whose speed drifts over the
minute of their runs slows them all alike; the filter runs after them.
For scale, it also times one-thread calls while a second process makes the
same calls on a frame of its own: twice the time of one call alone over
that time is the rate at which two cores of the machine run two calls that
share nothing.  Prints figures; asserts nothing.

Usage: python bench/lacosmics.py [--runs N] [--size N]
"""

from __future__ import print_function

import argparse
import os
import subprocess
import sys
import time

import numpy as np

GAIN = 2.0       # electrons per ADU
READNOISE = 5.0  # electrons


def synthetic_frame(size, seed=20261220):
    rng = np.random.default_rng(seed)
    light = np.full((size, size), 200.0)

    # One star per 2800 pixels, a few of them far beyond full well.
    nstars = size * size // 2800
    nsaturated = max(2, nstars // 300)
    for s in range(nstars):
        if s < nsaturated:
            peak = 2e5 + 8e5 * rng.random()
        else:
            peak = 30.0 * np.exp(6.5 * rng.random())
        sigma = (2.5 + 1.5 * rng.random()) / 2.3548
        row, col = rng.random(2) * size
        reach = int(np.ceil(sigma * np.sqrt(2.0 * np.log(peak / 0.01))))
        r0, r1 = max(0, int(row) - reach), min(size, int(row) + reach + 1)
        c0, c1 = max(0, int(col) - reach), min(size, int(col) + reach + 1)
        rr, cc = np.mgrid[r0:r1, c0:c1]
        d2 = (rr - row) ** 2 + (cc - col) ** 2
        light[r0:r1, c0:c1] += peak * np.exp(-d2 / (2 * sigma * sigma))

    electrons = rng.poisson(light * GAIN).astype(np.float64)
    frame = (electrons + READNOISE * rng.standard_normal(light.shape)) / GAIN
    frame = np.minimum(frame, 65535.0)

    # Cosmic rays until 0.3% of the pixels are hit.
    hit = np.zeros(frame.shape, dtype=bool)
    target = size * size * 3 // 1000
    while hit.sum() < target:
        r, c = rng.integers(0, size, 2)
        energy = 300.0 + 8000.0 * rng.random() * rng.random()
        kind = rng.integers(0, 4)
        if kind <= 1:
            steps = [(0, 0)]                                   # single pixel
        elif kind == 2:
            steps = [(0, 0), (0, 1), (1, 1), (1, 2)][:2 + rng.integers(0, 3)]  # cluster
        else:
            dr, dc = rng.integers(-1, 2), rng.integers(0, 2)   # short track
            if dr == 0 and dc == 0:
                dc = 1
            steps = [(k * dr, k * dc) for k in range(3 + rng.integers(0, 6))]
        for dr, dc in steps:
            y, x = r + dr, c + dc
            if 0 <= y < size and 0 <= x < size:
                frame[y, x] += energy * (0.4 + 0.6 * rng.random())
                hit[y, x] = True
    return frame


def time_of(call, argument=None):
    """The time that call(argument) takes."""
    start = time.perf_counter()
    call(argument)
    return time.perf_counter() - start


def with_threads(value):
    """Sets TESK_QUARN_THREADS (None: unset); the kernels read it per call."""
    if value is None:
        os.environ.pop("TESK_QUARN_THREADS", None)
    else:
        os.environ["TESK_QUARN_THREADS"] = value


def vm_hwm_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return None


def memory_probe(size):
    """Run in a fresh process: the peak resident memory one call adds."""
    import tesk_quarn
    frame = synthetic_frame(size)
    data = frame.copy()
    data[0, 0] = data[0, 0]  # touch the copy before the baseline
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")   # resets VmHWM to the current resident size
    except (IOError, OSError):
        print("nan")
        return
    before = vm_hwm_bytes()
    tesk_quarn.lacosmics(data, gain=GAIN, readnoise=READNOISE, verbose=0)
    after = vm_hwm_bytes()
    print((after - before) / float(size * size))


def twin(size):
    """Run in a second process: one-thread calls on a frame of its own,
    without end, once it has printed "ready"."""
    import tesk_quarn
    with_threads(None)
    frame = synthetic_frame(size)
    print("ready")
    sys.stdout.flush()
    while True:
        tesk_quarn.lacosmics(frame.copy(), gain=GAIN, readnoise=READNOISE, verbose=0)


def beside_a_twin(call, runs, size):
    """The times of runs one-thread calls of call(frame copy) while a second
    process makes the same calls: how the machine runs two at once."""
    process = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--twin", "--size", str(size)],
        stdout=subprocess.PIPE, env=dict(os.environ))
    try:
        process.stdout.readline()
        return [call() for _ in range(runs)]
    finally:
        process.terminate()
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--memory-probe", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--twin", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        memory_probe(args.size)
        return
    if args.twin:
        twin(args.size)
        return

    import scipy.ndimage
    import tesk_quarn

    frame = synthetic_frame(args.size)
    with_threads(None)
    cleaned, mask, _ = tesk_quarn.lacosmics(frame.copy(), gain=GAIN, readnoise=READNOISE,
                                            verbose=0)
    print("frame %dx%d: %d pixels replaced" % (args.size, args.size, int((mask != 0).sum())))

    # The kernel writes its replacements into the frame it is given, so each
    # call gets a fresh copy, made outside the timing.
    def cosmic_rays(data):
        tesk_quarn.lacosmics(data, gain=GAIN, readnoise=READNOISE, verbose=0)

    def median5(_):
        scipy.ndimage.median_filter(frame, size=5)

    # TESK_QUARN_THREADS of each timed setting: None (unset) is one thread.
    cores = os.cpu_count() or 1
    settings = ((None, "1 thread"), ("2", "2 threads"),
                ("0", "%d threads (all cores)" % cores))
    times = dict((value, []) for value, _ in settings)
    for _ in range(args.runs):
        for value, _ in settings:
            with_threads(value)
            times[value].append(time_of(cosmic_rays, frame.copy()))
    with_threads(None)
    twinned = beside_a_twin(lambda: time_of(cosmic_rays, frame.copy()), args.runs, args.size)
    filter_times = [time_of(median5) for _ in range(args.runs)]

    ours = float(np.median(times[None]))
    theirs = float(np.median(filter_times))
    print("lacosmics (1 thread)            %8.1f ms" % (ours * 1e3))
    print("scipy median_filter size=5      %8.1f ms" % (theirs * 1e3))
    print("ratio lacosmics / median_filter %8.3f" % (ours / theirs))
    for value, label in settings[1:]:
        threaded = float(np.median(times[value]))
        print("lacosmics (%s) %8.1f ms, speed-up %.2f" % (label, threaded * 1e3, ours / threaded))
    beside = float(np.median(twinned))
    print("lacosmics (1 thread) beside the same calls in another process %8.1f ms: "
          "the machine runs two at %.2f times the rate of one" % (beside * 1e3, 2 * ours / beside))

    probe = subprocess.check_output(
        [sys.executable, os.path.abspath(__file__), "--memory-probe", "--size", str(args.size)],
        env=dict(os.environ))
    per_pixel = float(probe.decode().strip())
    print("peak memory added by one call   %8.1f bytes per pixel "
          "(outputs included: cleaned 8, mask 4, saturated 4)" % per_pixel)


if __name__ == "__main__":
    main()
