"""How far each cosmic-ray call is from its floor on this machine.

In one run, prints (markdown, asserts nothing):

1. Bandwidth per thread count (1, 2, 4, 8 and every core): copy (every
   thread copies 64 MiB of its own, bytes read plus bytes written) and first
   writes to fresh memory on 4 KiB pages and, where the system offers
   transparent huge pages, on 2 MiB pages asked for with madvise; all
   threads start together, best of 5.  Measured by bench/floor_bandwidth.c,
   compiled here with the C compiler ($CC, else cc) and called through
   ctypes.
2. The calls at 2048 x 2048 and 4096 x 4096 on the synthetic frame of
   bench/lacosmics.py, with TESK_QUARN_THREADS at each thread count: the
   kernel with its three outputs passed in (the same arrays every call), the
   kernel making fresh outputs (NumPy's, from Python), and `quarn.clean`
   with its defaults (gain and read noise as in bench/lacosmics.py).
   Interleaved rounds; each figure is the median of its rounds.
3. The floor of each call, max(T1 / threads, bytes / copy bandwidth at
   those threads), where T1 is the one-thread time of the kernel with its
   outputs passed in, and the ratio of each call to it.

The bytes of a call are an estimate, not a measurement: 49 bytes per pixel
of traffic to memory (reads plus writes), from a cache simulation of one
call at 2048 x 2048 with the outputs passed in; the whole-frame passes
alone (the frame read, the significance written and read back, the three
outputs of 16 bytes a pixel written) come to most of it.  --bytes-per-pixel
sets another.  For calls with fresh outputs, the first writes of those 16
bytes a pixel at the first-write bandwidths are printed beside.

The processor and the load average are printed with the tables; the machine
may be shared, so compare only figures of one run.

Usage: python bench/floor.py [--sizes 2048 4096] [--rounds 5] [--bytes-per-pixel 49]
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lacosmics import GAIN, READNOISE, synthetic_frame, time_of, with_threads  # noqa: E402
from scaling import clean, load, machine, output_arrays  # noqa: E402

MiB = 1 << 20
OUTPUT_BYTES_PER_PIXEL = 16  # cleaned (float64), mask and saturated (int32)
BANDWIDTH_BYTES = 64 * MiB   # per thread: far beyond the caches
BANDWIDTH_REPEATS = 5
CALLS = ("kernel, outputs passed in", "kernel, fresh outputs from Python",
         "`quarn.clean` (defaults)")


def thread_counts():
    cores = os.cpu_count() or 1
    return sorted({n for n in (1, 2, 4, 8) if n <= cores} | {cores})


def bandwidth_library(directory):
    """bench/floor_bandwidth.c compiled into a shared library in directory."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor_bandwidth.c")
    library = os.path.join(directory, "floor_bandwidth.so")
    subprocess.check_call([os.environ.get("CC", "cc"), "-O2", "-std=c11", "-pthread", "-shared",
                           "-fPIC", "-o", library, source])
    loaded = ctypes.CDLL(library)
    loaded.copy_bandwidth.restype = ctypes.c_double
    loaded.copy_bandwidth.argtypes = (ctypes.c_int, ctypes.c_size_t, ctypes.c_int)
    loaded.first_write_bandwidth.restype = ctypes.c_double
    loaded.first_write_bandwidth.argtypes = (ctypes.c_int, ctypes.c_size_t, ctypes.c_int,
                                             ctypes.c_int)
    return loaded


def huge_pages_offered():
    """Whether madvise can ask for transparent huge pages here."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as setting:
            return "[never]" not in setting.read()
    except OSError:
        return False


def processor_details():
    """Family, model and widest vector extension, from /proc/cpuinfo: the
    machines of one kind differ in these."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        return "unknown"
    flags = fields.get("flags", "").split()
    vectors = "AVX-512" if "avx512f" in flags else "AVX2" if "avx2" in flags else "no AVX2"
    return "family %s, model %s, %s" % (fields.get("cpu family", "?"), fields.get("model", "?"),
                                        vectors)


def bandwidths(library, counts, huge):
    """threads -> (copy, first writes on 4 KiB pages, on 2 MiB pages or None), bytes/s."""
    figures = {}
    for threads in counts:
        copy = library.copy_bandwidth(threads, BANDWIDTH_BYTES, BANDWIDTH_REPEATS)
        small = library.first_write_bandwidth(threads, BANDWIDTH_BYTES, 0, BANDWIDTH_REPEATS)
        large = (library.first_write_bandwidth(threads, BANDWIDTH_BYTES, 1, BANDWIDTH_REPEATS)
                 if huge else None)
        if copy < 0 or small < 0 or (large is not None and large < 0):
            sys.exit("not enough memory for the bandwidth of %d threads" % threads)
        figures[threads] = (copy, small, large)
    return figures


def call_times(size, counts, rounds):
    """(call, threads) -> median seconds, in interleaved rounds."""
    import quarn
    frame = synthetic_frame(size)
    passed = output_arrays(frame.shape)

    def quarn_clean(_):
        quarn.clean(frame, gain=GAIN, readnoise=READNOISE)

    calls = {CALLS[0]: lambda data: clean(data, *passed),
             CALLS[1]: lambda data: clean(data),
             CALLS[2]: quarn_clean}
    times = {(call, threads): [] for call in CALLS for threads in counts}
    for _ in range(rounds):
        for threads in counts:
            with_threads(str(threads))
            for call in CALLS:
                times[call, threads].append(time_of(calls[call], frame.copy()))
    with_threads(None)
    return {key: statistics.median(value) for key, value in times.items()}


def gbps(value):
    return "-" if value is None else "%.1f GB/s" % (value / 1e9)


def ms(seconds):
    return "%.1f ms" % (1e3 * seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[2048, 4096])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bytes-per-pixel", type=float, default=49.0,
                        help="memory traffic of one call per pixel (default: the estimate 49)")
    args = parser.parse_args()
    counts = thread_counts()
    most = counts[-1]
    huge = huge_pages_offered()
    print("# Floor of the cosmic-ray call on %s (%s)\n\nbefore: %s\n"
          % (machine(), processor_details(), load()))

    with tempfile.TemporaryDirectory(prefix="quarn-floor-") as directory:
        bandwidth = bandwidths(bandwidth_library(directory), counts, huge)
    print("## Bandwidth, %d MiB per thread, best of %d\n" % (BANDWIDTH_BYTES // MiB,
                                                             BANDWIDTH_REPEATS))
    print("| threads | copy (read + written) | first writes, 4 KiB pages "
          "| first writes, 2 MiB pages (madvise) |")
    print("| --- | --- | --- | --- |")
    for threads in counts:
        print("| %d | %s |" % (threads, " | ".join(gbps(v) for v in bandwidth[threads])))
    if not huge:
        print("\n(transparent huge pages are off here: no 2 MiB pages)")
    print()

    times = {size: call_times(size, counts, args.rounds) for size in args.sizes}

    def floor(size, threads):
        t1 = times[size][CALLS[0], 1]
        moved = args.bytes_per_pixel * size * size
        return max(t1 / threads, moved / bandwidth[threads][0])

    print("## The calls, median of %d interleaved rounds; floor = max(T1 / threads, "
          "%.0f B/px / copy bandwidth), T1 = one thread, outputs passed in\n"
          % (args.rounds, args.bytes_per_pixel))
    print("| size | call | 1 thread | %d threads | speed-up | / floor at 1 | / floor at %d |"
          % (most, most))
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for size in args.sizes:
        for call in CALLS:
            one, all_ = times[size][call, 1], times[size][call, most]
            print("| %d | %s | %s | %s | %.1fx | %.2f | %.2f |" % (
                size, call, ms(one), ms(all_), one / all_, one / floor(size, 1),
                all_ / floor(size, most)))
    print()

    print("## Every thread count: the floor and each call's ratio to it\n")
    print("| size | threads | T1 / threads | bytes / copy bandwidth | floor | %s "
          "| first writes of new outputs, 4 KiB / 2 MiB pages |" % " | ".join(CALLS))
    print("| --- | --- | --- | --- | --- | %s | --- |" % " | ".join("---" for _ in CALLS))
    for size in args.sizes:
        t1 = times[size][CALLS[0], 1]
        for threads in counts:
            copy, small, large = bandwidth[threads]
            outputs = OUTPUT_BYTES_PER_PIXEL * size * size
            cells = ["%s (%.2f)" % (ms(times[size][call, threads]),
                                    times[size][call, threads] / floor(size, threads))
                     for call in CALLS]
            print("| %d | %d | %s | %s | %s | %s | %s / %s |" % (
                size, threads, ms(t1 / threads), ms(args.bytes_per_pixel * size * size / copy),
                ms(floor(size, threads)), " | ".join(cells), ms(outputs / small),
                "-" if large is None else ms(outputs / large)))
    print("\nafter: %s" % load())


if __name__ == "__main__":
    main()
