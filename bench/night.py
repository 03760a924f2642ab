"""The rate of a night: `quarn clean` on many frames with N workers.

Writes FRAMES synthetic raw frames of SIZE x SIZE (uint16 FITS, as from a
camera) into a temporary directory, then times, for each N:

- the work of the command, reading and writing included, in this process:
  `quarn.runner.clean_files(..., jobs=N)` (what `quarn clean --jobs N`
  runs) and `quarn.distributed.clean_files(...)` on a running LocalCluster
  of N single-threaded worker processes (what `quarn clean --scheduler
  ADDRESS` runs);
- the whole command as a user runs it, interpreter start-up and imports
  and, for `--scheduler local:N`, the start and the end of the cluster
  included; with `--compare PYTHON`, also the `quarn` of that interpreter
  (another checkout's, say), each run of one beside the same run of the
  other.

Configurations go in rounds (each once per round, so that a machine whose
load drifts slows them all alike); the tables give the median rate of each
in files per second and its ratio to the rate of one worker (`--jobs 1`,
of the same `quarn`). Then the fixed costs of a run: the start-up of the
command (its imports) and the start and end of a LocalCluster of N
workers. The load of the machine is printed with the figures: compare only
figures of one run. Prints figures; asserts nothing.

Usage: python bench/night.py [--frames 40] [--size 2048] [--workers 1 2 4 8] [--rounds 3]
                             [--compare PYTHON]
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

KINDS = ("jobs", "scheduler")

# The start and the end of a LocalCluster, as `--scheduler local:N` has them.
_CLUSTER = """
import sys, time
from quarn.distributed import dask_client
start = time.perf_counter()
with dask_client(n_workers=int(sys.argv[1])) as client:
    started = time.perf_counter()
    client.submit(sum, [1], pure=False).result()
    ready = time.perf_counter()
print("%f %f %f" % (started - start, ready - started, time.perf_counter() - ready))
"""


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
        for kind in KINDS:
            rate = frames / statistics.median(times[kind, n])
            row += ["%.2f" % rate, "%.2f" % (rate / one) if one else "-"]
        print("| " + " | ".join(row) + " |")
    print()


def _load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def _rounds(runs, rounds, out):
    """Seconds of each run, by key: ``runs`` is a list of (key, function)."""
    times = {}
    for _ in range(rounds):
        for key, run in runs:
            times.setdefault(key, []).append(_seconds(run, out))
    return times


def _fixed_costs(pythons, workers, rounds):
    print("Fixed costs, medians of %d round(s): the command's start-up (`import quarn.cli`, "
          "interpreter included) and a LocalCluster of N workers as `--scheduler local:N` "
          "has it (start, first task, end)\n" % rounds)
    print("| quarn | start-up | " + " | ".join("local:%d start / first task / end" % n
                                               for n in workers) + " |")
    print("| --- | --- |" + " --- |" * len(workers))
    for name, python in pythons:
        startup = []
        clusters = {n: [] for n in workers}
        for _ in range(rounds):
            start = time.perf_counter()
            subprocess.run([python, "-c", "import quarn.cli"], check=True)
            startup.append(time.perf_counter() - start)
            for n in workers:
                done = subprocess.run([python, "-c", _CLUSTER, str(n)], check=True,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      universal_newlines=True)
                clusters[n].append([float(x) for x in done.stdout.split()])
        cells = ["%.2f s" % statistics.median(startup)]
        for n in workers:
            parts = zip(*clusters[n])
            cells.append(" / ".join("%.2f" % statistics.median(p) for p in parts) + " s")
        print("| %s | %s |" % (name, " | ".join(cells)))
    print("\n%s\n" % _load())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=40)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--compare", metavar="PYTHON",
                        help="an interpreter with another quarn, timed beside this one")
    args = parser.parse_args()
    if 1 not in args.workers:
        args.workers.insert(0, 1)

    pythons = [("this", sys.executable)]
    if args.compare:
        pythons.append(("compared", args.compare))
    options = FileOptions(params=CleanParameters(gain=2.0, readnoise=5.0))
    work = tempfile.mkdtemp(prefix="quarn-night-")
    try:
        paths = _write_frames(work, args.frames, args.size)
        out = os.path.join(work, "out")
        pairs = [(path, os.path.join(out, os.path.basename(path))) for path in paths]
        print("%d frames of %d x %d, %d core(s); %s\n"
              % (args.frames, args.size, args.size, os.cpu_count(), _load()))

        def in_process(kind, n, client):
            if kind == "jobs":
                return lambda: (os.makedirs(out), clean_files(pairs, options, jobs=n))
            return lambda: dask_clean_files(paths, out, options, client=client)

        def whole(python, kind, n):
            flag = ["--jobs", str(n)] if kind == "jobs" else ["--scheduler", "local:%d" % n]
            command = [python, "-m", "quarn", "clean", *paths, "-o", out, "-q",
                       "--gain", "2", "--readnoise", "5"] + flag
            return lambda: subprocess.run(command, check=True, stdout=subprocess.DEVNULL)

        with contextlib.ExitStack() as clusters:
            clients = {n: clusters.enter_context(dask_client(n_workers=n)) for n in args.workers}
            times = _rounds([((kind, n), in_process(kind, n, clients[n]))
                             for kind in KINDS for n in args.workers], args.rounds, out)
            _table("The work of the command, in this process (--scheduler: a running "
                   "LocalCluster); %s; medians of %d round(s)" % (_load(), args.rounds),
                   args.frames, args.workers, times)
        times = _rounds([((name, kind, n), whole(python, kind, n)) for kind in KINDS
                         for n in args.workers for name, python in pythons], args.rounds, out)
        for name, python in pythons:
            _table("The whole command (%s quarn: %s; --scheduler local:N); %s; medians of %d "
                   "round(s)" % (name, python, _load(), args.rounds), args.frames, args.workers,
                   {key[1:]: value for key, value in times.items() if key[0] == name})
        _fixed_costs(pythons, args.workers, args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
