"""A frame bigger than a comfortable share of memory: time and peak memory.

Writes a SIZE x SIZE float64 FITS file (a flat sky with noise and a few
hot pixels, written in row blocks) into a temporary directory beside the
outputs, then runs in a child process each:

- the kernel with its outputs passed in: the file is read memory-mapped
  and copied once into a float64 frame, then
  ``tesk_quarn.lacosmics(frame, cleaned, mask, saturated)`` with the
  parameters of ``quarn clean`` (the counts differ by its mirrored border);
- ``quarn clean FILE -o OUTDIR --gain 2 --readnoise 5 --mask --saturated``, the whole
  command as a user runs it (its worker process included); with
  ``--compare PYTHON`` also the ``quarn`` of that interpreter (another
  checkout's, say), one after the other.

For each: the wall time, the peak resident memory of the process tree
(``getrusage(RUSAGE_CHILDREN)`` gives the largest process; /proc sampled
every 20 ms gives its parts: anonymous memory, file pages mapped, shared
memory), each also as a multiple of the float64 frame. File pages mapped
(the input read memory-mapped, the kernel's outputs in memory-mapped
files) can be written back and dropped by the system; anonymous memory
cannot. Prints figures and the machine's load; asserts nothing.

Usage: python bench/big_frame.py [--size 16384] [--dir DIRECTORY] [--compare PYTHON]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
from astropy.io import fits

_KERNEL = """
import sys, time
import numpy as np
from astropy.io import fits
import tesk_quarn
from quarn import CleanParameters
with fits.open(sys.argv[1], memmap=True) as hdus:
    frame = np.array(hdus[0].data, dtype=np.float64, order="C")
outputs = (np.empty(frame.shape), np.empty(frame.shape, np.int32), np.empty(frame.shape, np.int32))
start = time.perf_counter()
tesk_quarn.lacosmics(frame, *outputs, verbose=0,
                     **CleanParameters(gain=2.0, readnoise=5.0).kernel_kwargs())
print("%d pixel(s) replaced, kernel call %.1f s"
      % (np.count_nonzero(outputs[1] > 0), time.perf_counter() - start))
"""

# Runs a command and prints the largest resident size of its processes.
_LAUNCHER = """
import resource, subprocess, sys
returncode = subprocess.call(sys.argv[1:])
print("maxrss %d" % (resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024))
sys.exit(returncode)
"""

_STATUS_FIELDS = ("RssAnon", "RssFile", "RssShmem")


def write_frame(path, size, seed=22):
    """A size x size float64 image, written without holding it in memory."""
    header = fits.PrimaryHDU().header
    header["BITPIX"] = -64
    header["NAXIS"] = 2
    header.insert("NAXIS", ("NAXIS1", size), after=True)
    header.insert("NAXIS1", ("NAXIS2", size), after=True)
    rng = np.random.default_rng(seed)
    with open(path, "wb") as f:
        f.write(header.tostring().encode("ascii"))
        for start in range(0, size, 1024):
            rows = min(1024, size - start)
            block = 1000.0 + rng.normal(0.0, 20.0, (rows, size))
            hits = rng.integers(0, block.size, block.size // 20000)
            block.flat[hits] += rng.uniform(500.0, 5000.0, hits.size)
            f.write(block.astype(">f8").tobytes())
        f.write(b"\0" * (-f.tell() % 2880))


def _tree(pid):
    """``pid`` and its descendants."""
    pids, todo = [], [pid]
    while todo:
        current = todo.pop()
        pids.append(current)
        try:
            with open("/proc/%d/task/%d/children" % (current, current)) as f:
                todo.extend(int(child) for child in f.read().split())
        except OSError:
            pass
    return pids


def _status(pid):
    values = dict.fromkeys(_STATUS_FIELDS, 0)
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in values:
                    values[name] = int(rest.split()[0]) * 1024
    except OSError:
        pass
    return values


def run_measured(command):
    """Runs ``command``; its wall time, exit status, output, largest
    resident size and the peaks (bytes) of the process tree."""
    peaks = dict.fromkeys(_STATUS_FIELDS, 0)
    start = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-c", _LAUNCHER] + command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    done = threading.Event()

    def sample():
        while not done.is_set():
            total = dict.fromkeys(_STATUS_FIELDS, 0)
            for pid in _tree(process.pid):
                for name, value in _status(pid).items():
                    total[name] += value
            for name, value in total.items():
                peaks[name] = max(peaks[name], value)
            done.wait(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    output = process.communicate()[0]
    done.set()
    sampler.join()
    output, _, maxrss = output.rstrip().rpartition("maxrss ")
    return time.perf_counter() - start, process.returncode, output, int(maxrss or 0), peaks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size", type=int, default=16384)
    parser.add_argument("--dir", default=None, help="where the files go (default: the system's)")
    parser.add_argument("--compare", metavar="PYTHON",
                        help="an interpreter with another quarn, run after this one")
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="big-frame-", dir=args.dir)
    try:
        source = os.path.join(directory, "big.fits")
        write_frame(source, args.size)
        frame_bytes = args.size * args.size * 8
        print("frame %d x %d float64: %.2f GiB; load before: %s"
              % (args.size, args.size, frame_bytes / 2 ** 30, os.getloadavg()))
        runs = [("kernel, outputs passed in", [sys.executable, "-c", _KERNEL, source])]
        for name, python in [("quarn clean", sys.executable)] + (
                [("quarn clean, the compared quarn", args.compare)] if args.compare else []):
            runs.append((name, [python, "-m", "quarn", "clean", source, "-o",
                                os.path.join(directory, "out"), "--overwrite", "--gain", "2",
                                "--readnoise", "5", "--mask", "--saturated"]))
        print("| run | wall s | max RSS (getrusage) | peak anonymous | peak file pages "
              "| peak shared memory |")
        print("|---|---|---|---|---|---|")
        for name, command in runs:
            os.makedirs(os.path.join(directory, "out"), exist_ok=True)
            seconds, returncode, output, maxrss, peaks = run_measured(command)
            if returncode != 0:
                print("%s failed (exit %d):\n%s" % (name, returncode, output))
                continue
            cells = ["%.2f GiB (%.2fx)" % (value / 2 ** 30, value / frame_bytes)
                     for value in (maxrss, peaks["RssAnon"], peaks["RssFile"], peaks["RssShmem"])]
            print("| %s | %.1f | %s |" % (name, seconds, " | ".join(cells)))
            print("  " + output.strip().replace("\n", "\n  "))
        print("load after: %s" % (os.getloadavg(),))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
