"""How tesk_quarn.lacosmics scales: over worker threads, over Python threads
and over the worker processes of a night of files.

Prints three tables (markdown), asserts nothing:

1. Kernel threads.  lacosmics(data, gain=2.0, readnoise=5.0, verbose=0) on
   the synthetic frame of bench/lacosmics.py at each size, with
   TESK_QUARN_THREADS 1, 2, 4, 8 and 0 (every core), once with the outputs
   made by the call ("fresh") and once with the same three output arrays
   passed in every time ("passed").  data is a fresh copy of the frame,
   made outside the timing.  The calls go in interleaved rounds (every
   setting once per round), so that a machine whose speed drifts slows
   them all alike; each cell is the median of the rounds, with its speed-up
   over one thread of the same size and kind.
2. Python threads.  One kernel thread per call; the rate of two Python
   threads that each clean frames of their own against the rate of one, with
   TESK_QUARN_RELEASE_GIL=1 and without it, with the outputs made by the
   call and passed in.  Every thread has made one call before the timing
   starts and keeps cleaning until the others are through (see
   rate_of_threads).  Medians of interleaved rounds.  For scale, the rate at
   which the machine runs the same calls in two processes.
3. A night.  If the quarn package and astropy can be imported: 40 FITS
   files (--files) of the 2048 x 2048 frame cleaned by
   `python -m quarn clean -o DIR -q` with --jobs N, and with
   --scheduler local:N where the command has that option; files per second
   and the ratio to one worker, reading and writing included.  Medians of
   interleaved rounds.

With --baseline DIR the kernel-threads table also times the module built
in DIR (for example a build of another branch) in the same rounds, call
for call beside this one; --kernel-only prints that table alone.

Usage: python bench/scaling.py [--sizes 2048 4096] [--rounds N]
           [--files N] [--jobs 1 2 4 8] [--skip-night]
           [--kernel-only] [--baseline DIR]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lacosmics import GAIN, READNOISE, beside_a_twin, synthetic_frame, with_threads  # noqa: E402

import tesk_quarn  # noqa: E402

clock = time.perf_counter
THREAD_SETTINGS = ("1", "2", "4", "8", "0")


def clean(data, *outputs, module=tesk_quarn):
    return module.lacosmics(data, *outputs, gain=GAIN, readnoise=READNOISE, verbose=0)


def output_arrays(shape):
    """cleaned, mask and saturated for a frame of this shape."""
    return np.empty(shape), np.empty(shape, np.int32), np.empty(shape, np.int32)


def with_release_gil(on):
    if on:
        os.environ["TESK_QUARN_RELEASE_GIL"] = "1"
    else:
        os.environ.pop("TESK_QUARN_RELEASE_GIL", None)


def thread_label(setting):
    return "all (%d)" % os.cpu_count() if setting == "0" else setting


def load_module(directory):
    """tesk_quarn as built in directory, beside the one imported above."""
    import glob
    import importlib.util
    paths = glob.glob(os.path.join(directory, "tesk_quarn*.so"))
    if not paths:
        sys.exit("no tesk_quarn module in %s" % directory)
    where = importlib.util.spec_from_file_location("tesk_quarn", paths[0])
    module = importlib.util.module_from_spec(where)
    where.loader.exec_module(module)
    return module


def kernel_threads(sizes, rounds, builds):
    """builds: (label, module) pairs, timed in the same rounds."""
    print("## Kernel threads (TESK_QUARN_THREADS), median of %d interleaved rounds\n" % rounds)
    print("| build | size | threads | outputs made by the call | speed-up "
          "| outputs passed in | speed-up |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for size in sizes:
        frame = synthetic_frame(size)
        passed = output_arrays(frame.shape)
        times = {(label, setting, kind): [] for label, _ in builds for setting in THREAD_SETTINGS
                 for kind in ("fresh", "passed")}
        for _ in range(rounds):
            for setting in THREAD_SETTINGS:
                with_threads(setting)
                for label, module in builds:
                    for kind, outputs in (("fresh", ()), ("passed", passed)):
                        data = frame.copy()
                        start = clock()
                        result = clean(data, *outputs, module=module)
                        times[label, setting, kind].append(clock() - start)
                        del result
        with_threads(None)
        median = {key: statistics.median(value) for key, value in times.items()}
        for label, _ in builds:
            for setting in THREAD_SETTINGS:
                cells = []
                for kind in ("fresh", "passed"):
                    cells.append("%.1f ms" % (1e3 * median[label, setting, kind]))
                    cells.append("%.2fx" % (median[label, "1", kind]
                                            / median[label, setting, kind]))
                print("| %s | %d | %s | %s |" % (label, size, thread_label(setting),
                                                 " | ".join(cells)))
    print()


def rate_of_threads(threads, frame, calls, passed):
    """The rate (frames per second) at which `threads` Python threads clean
    frames together, each its own copies of frame (made beforehand), with
    output arrays of its own when passed.

    Each thread first makes one untimed call, as a thread of a running
    pipeline has made calls before: the first call maps memory that the
    process did not hold (outputs passed in are new arrays that nobody has
    written yet), and on a shared virtual machine such memory can cost ten
    times more than memory freed a moment ago.  Then all start at once; each
    times its `calls` calls from the common start and goes on cleaning,
    untimed, until every thread has timed its own, so that no timed call
    runs alone.  The rate is the sum of the threads' rates."""
    ready = threading.Barrier(threads + 1)
    go = threading.Event()
    finished_at = []

    def work(frames, outputs):
        clean(frames.pop(), *outputs)
        ready.wait()
        go.wait()
        for data in frames:
            clean(data, *outputs)
        finished_at.append(clock())
        while len(finished_at) < threads:
            clean(frames[-1], *outputs)

    workers = [threading.Thread(target=work, args=(
        [frame.copy() for _ in range(calls + 1)], output_arrays(frame.shape) if passed else ()))
        for _ in range(threads)]
    for worker in workers:
        worker.start()
    ready.wait()
    start = clock()
    go.set()
    for worker in workers:
        worker.join()
    return sum(calls / (end - start) for end in finished_at)


def python_threads(size, rounds, calls=8):
    print("## Python threads, one kernel thread each, %d x %d frame, %d timed calls per "
          "thread, median of %d interleaved rounds\n" % (size, size, calls, rounds))
    print("| TESK_QUARN_RELEASE_GIL | outputs | one thread | two threads "
          "| rate of two / rate of one |")
    print("| --- | --- | --- | --- | --- |")
    frame = synthetic_frame(size)
    with_threads(None)
    settings = [(False, False), (True, False), (True, True)]  # (release, passed)
    singles = {setting: [] for setting in settings}
    doubles = {setting: [] for setting in settings}
    for round_number in range(rounds):
        for release, passed in settings:
            with_release_gil(release)
            # One thread and two, in the other order every other round, so
            # that neither always runs right after the other.
            for threads in (1, 2) if round_number % 2 == 0 else (2, 1):
                rates = singles if threads == 1 else doubles
                rates[release, passed].append(rate_of_threads(threads, frame, calls, passed))
    with_release_gil(False)
    for setting in settings:
        one = statistics.median(singles[setting])
        two = statistics.median(doubles[setting])
        print("| %s | %s | %.1f frames/s | %.1f frames/s | %.2f |" % (
            "1" if setting[0] else "unset", "passed in" if setting[1] else "made by the call",
            one, two, two / one))
    # For scale: one thread in this process while a second process makes
    # calls of its own, against one thread alone; the two processes together
    # run at twice the rate of this one.
    beside = statistics.median(beside_a_twin(
        lambda: rate_of_threads(1, frame, calls, False), rounds, size))
    one = statistics.median(singles[False, False] + singles[True, False])
    print("| (two processes, for scale) | made by the call | %.1f frames/s | %.1f frames/s "
          "together | %.2f |" % (one, 2 * beside, 2 * beside / one))
    print()


def quarn_command():
    """The command line of quarn in this interpreter, or None (with the
    reason printed) when it cannot run here."""
    try:
        import astropy.io.fits  # noqa: F401
        import quarn  # noqa: F401
    except ImportError as error:
        print("## A night\n\nskipped: %s\n" % error)
        return None
    return [sys.executable, "-m", "quarn"]


def write_night(directory, files):
    from astropy.io import fits
    os.makedirs(directory)
    frame = synthetic_frame(2048).astype(np.float32)
    paths = []
    for k in range(files):
        path = os.path.join(directory, "night_%03d.fits" % k)
        fits.PrimaryHDU(np.roll(frame, 37 * k, axis=1)).writeto(path)
        paths.append(path)
    return paths


def night(files, jobs, rounds):
    command = quarn_command()
    if command is None:
        return
    help_text = subprocess.run(command + ["clean", "--help"], stdout=subprocess.PIPE,
                               universal_newlines=True).stdout
    # (label, options, label of the one-worker run of the same kind)
    runs = [("--jobs %d" % n, ["--jobs", str(n)], "--jobs 1") for n in jobs]
    if "--scheduler" in help_text:
        runs += [("--scheduler local:%d" % n, ["--scheduler", "local:%d" % n],
                  "--scheduler local:1") for n in jobs]
    else:
        print("(this quarn has no --scheduler option: only --jobs is timed)\n")
    work = tempfile.mkdtemp(prefix="quarn-scaling-")
    try:
        paths = write_night(os.path.join(work, "raw"), files)
        times = {label: [] for label, _, _ in runs}
        for _ in range(rounds):
            for label, options, _ in runs:
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                start = clock()
                done = subprocess.run(command + ["clean", "-o", out, "-q", "--gain", str(GAIN),
                                                 "--readnoise", str(READNOISE)] + options + paths,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      universal_newlines=True)
                elapsed = clock() - start
                if done.returncode != 0:
                    print("`quarn clean %s` failed (exit %d): %s\n"
                          % (label, done.returncode, "".join(done.stderr.splitlines()[-1:])))
                    return
                times[label].append(elapsed)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("## A night: %d FITS files of 2048 x 2048, `quarn clean`, median of %d interleaved "
          "rounds\n" % (files, rounds))
    print("| run | time | files/s | rate / rate of one worker |")
    print("| --- | --- | --- | --- |")
    for label, _, base in runs:
        one = statistics.median(times[base])
        took = statistics.median(times[label])
        print("| %s | %.2f s | %.1f | %.2f |" % (label, took, files / took, one / took))
    print()


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores" % (model, os.cpu_count())


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[2048, 4096])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--skip-night", action="store_true")
    parser.add_argument("--kernel-only", action="store_true",
                        help="only the kernel-threads table")
    parser.add_argument("--baseline", metavar="DIR",
                        help="also time the tesk_quarn module built in DIR, in the same rounds")
    args = parser.parse_args()
    if 1 not in args.jobs:
        args.jobs.insert(0, 1)
    print("# tesk_quarn scaling on %s\n\nbefore: %s\n" % (machine(), load()))
    builds = [("this", tesk_quarn)]
    if args.baseline:
        builds.append(("baseline", load_module(args.baseline)))
    kernel_threads(args.sizes, args.rounds, builds)
    if args.kernel_only:
        print("after: %s" % load())
        return
    python_threads(min(args.sizes), args.rounds)
    if not args.skip_night:
        night(args.files, args.jobs, max(1, args.rounds // 2))
    print("after: %s" % load())


if __name__ == "__main__":
    main()
