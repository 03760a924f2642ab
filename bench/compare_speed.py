"""Times the benchmarks of two builds side by side: the same Google
Benchmark program of an old and a new build, in interleaved rounds (the
order of the two alternating from round to round), and prints for every
benchmark the median time of each, the ratio of the medians new / old, and
the median of the ratios of the two runs of each round, which a load that
changes between rounds moves less.

    python3 bench/compare_speed.py OLD/bench/bench_lacosmics NEW/bench/bench_lacosmics \\
        [--filter REGEX] [--rounds N] [--min-time SECONDS]

The worker threads of the cosmic-ray kernel are whatever TESK_QUARN_THREADS
says.  Prints the processor and the load average before and after, since
the ratio means something only beside them.  Asserts nothing.
"""
import argparse
import json
import os
import statistics
import subprocess


def processor():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def times(program, pattern, min_time):
    out = subprocess.run(
        [program, "--benchmark_filter=" + pattern, "--benchmark_format=json",
         "--benchmark_min_time=%g" % min_time],
        check=True, capture_output=True, text=True).stdout
    return {b["name"] + " [" + b["time_unit"] + "]": b["real_time"]
            for b in json.loads(out)["benchmarks"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--filter", default=".", help="benchmarks to run (regex)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--min-time", type=float, default=0.3,
                        help="seconds per benchmark and run")
    args = parser.parse_args()
    print("%s, %d cores, TESK_QUARN_THREADS=%s, load %.1f %.1f %.1f" % (
        (processor(), os.cpu_count(), os.environ.get("TESK_QUARN_THREADS", "unset"))
        + os.getloadavg()))
    runs = {"old": {}, "new": {}}
    for round_ in range(args.rounds):
        order = ("old", "new") if round_ % 2 == 0 else ("new", "old")
        for which in order:
            program = args.old if which == "old" else args.new
            for name, t in times(program, args.filter, args.min_time).items():
                runs[which].setdefault(name, []).append(t)
    print("load after: %.1f %.1f %.1f" % os.getloadavg())
    print("%-40s %12s %12s %8s %8s" % ("benchmark (median of %d)" % args.rounds, "old", "new",
                                       "new/old", "rounds"))
    for name, old_times in runs["old"].items():
        new_times = runs["new"][name]
        old = statistics.median(old_times)
        new = statistics.median(new_times)
        paired = statistics.median(n / o for n, o in zip(new_times, old_times))
        print("%-40s %12.3f %12.3f %8.3f %8.3f" % (name, old, new, new / old, paired))


if __name__ == "__main__":
    main()
