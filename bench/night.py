"""The rate of a night: `quarn clean` on many frames with N workers.

Writes FRAMES synthetic raw frames of SIZE x SIZE (uint16 FITS, as from a
camera) into a temporary directory, then times, for each N:

- the work of the command, reading and writing included, in this process:
  `quarn.runner.clean_files(..., jobs=N)` (what `quarn clean --jobs N`
  runs) and `quarn.distributed.clean_files(...)` on a running LocalCluster
  of N single-threaded worker processes (what `quarn clean --scheduler
  ADDRESS` runs);
- the whole command as a user runs it, interpreter start-up and imports
  (about 0.6 s) and, for `--scheduler local:N`, the start of the cluster
  included.

Configurations go in rounds (each once per round, so that a machine whose
load drifts slows them all alike); the table gives the median rate of each
in files per second and its ratio to the rate of one worker (`--jobs 1`).
The load of the machine is printed with the figures: compare only figures
of one run. Prints figures; asserts nothing.

Usage: python bench/night.py [--frames 40] [--size 2048] [--workers 1 2 4 8] [--rounds 3]
"""

import argparse
import contextlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from astropy.io import fits

from quarn import CleanParameters, FileOptions
from quarn.distributed import clean_files as dask_clean_files, dask_client
from quarn.runner import clean_files
from quarn.synthetic import synthetic_frame


def _quarn():
    beside = os.path.join(os.path.dirname(sys.executable), "quarn")
    return beside if os.path.exists(beside) else shutil.which("quarn")


def _write_frames(directory, count, size):
    paths = []
    scale = (size / 2048.0) ** 2
    for k in range(count):
        frame, _ = synthetic_frame(
            np.random.default_rng(1000 + k), (size, size), gain=2.0, readnoise=5.0,
            n_stars=int(300 * scale), n_saturated=5, n_singles=int(4000 * scale),
            n_clusters=int(2000 * scale), n_tracks=int(500 * scale))
        path = os.path.join(directory, "night%03d.fits" % k)
        fits.PrimaryHDU(frame).writeto(path)
        paths.append(path)
    return paths


def _seconds(run, out):
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def _table(title, frames, workers, times):
    print(title)
    print("| workers N | --jobs N: files/s | x one worker | --scheduler: files/s | x one worker |")
    print("| --- | --- | --- | --- | --- |")
    one = frames / statistics.median(times["jobs", 1]) if ("jobs", 1) in times else None
    for n in workers:
        row = ["%d" % n]
        for kind in ("jobs", "scheduler"):
            rate = frames / statistics.median(times[kind, n])
            row += ["%.2f" % rate, "%.2f" % (rate / one) if one else "-"]
        print("| " + " | ".join(row) + " |")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=40)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    options = FileOptions(params=CleanParameters(gain=2.0, readnoise=5.0))
    work = tempfile.mkdtemp(prefix="quarn-night-")
    try:
        paths = _write_frames(work, args.frames, args.size)
        out = os.path.join(work, "out")
        pairs = [(path, os.path.join(out, os.path.basename(path))) for path in paths]
        command = [_quarn(), "clean", *paths, "-o", out, "-q", "--gain", "2", "--readnoise", "5"]

        def in_process(kind, n, client):
            if kind == "jobs":
                os.makedirs(out)
                return lambda: clean_files(pairs, options, jobs=n)
            return lambda: dask_clean_files(paths, out, options, client=client)

        def whole(kind, n, client):
            flag = ["--jobs", str(n)] if kind == "jobs" else ["--scheduler", "local:%d" % n]
            return lambda: subprocess.run(command + flag, check=True, stdout=subprocess.DEVNULL)

        with contextlib.ExitStack() as clusters:
            clients = {n: clusters.enter_context(dask_client(n_workers=n)) for n in args.workers}
            for title, runner in (("the work of the command, in this process", in_process),
                                  ("the whole command", whole)):
                times = {}
                for _ in range(args.rounds):
                    for kind in ("jobs", "scheduler"):
                        for n in args.workers:
                            times.setdefault((kind, n), []).append(
                                _seconds(lambda: runner(kind, n, clients[n])(), out))
                load = os.getloadavg()
                _table("%d frames of %d x %d, %d core(s), %s (--scheduler: %s); load average "
                       "%.1f %.1f %.1f; medians of %d round(s)"
                       % (args.frames, args.size, args.size, os.cpu_count(), title,
                          "a running LocalCluster" if runner is in_process else "local:N",
                          *load, args.rounds), args.frames, args.workers, times)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
