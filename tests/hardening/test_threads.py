"""Interleaved use: several Python threads calling the three entry points at
once, each on arrays of its own, get the results that one thread gets."""
import threading

import numpy

import tesk_quarn
from hardening_support import FIGURES, calls, quiet_frame, same_bytes

THREADS = 8


def work_items(seed):
    """The calls of one thread: (function, arguments) with fresh arrays."""
    generator = numpy.random.default_rng(seed)
    rows, columns = int(generator.integers(3, 16)), int(generator.integers(3, 16))
    hits = [(int(generator.integers(rows)), int(generator.integers(columns))) for _ in range(3)]
    frame = quiet_frame(rows, columns, hits, seed=seed)
    pixels = generator.normal(10.0, 3.0, (rows, 40))
    pixels[generator.random(pixels.shape) < 0.1] = numpy.nan
    niter = int(generator.integers(1, 5))
    return [
        (tesk_quarn.lacosmics, lambda: ((frame.copy(),), dict(niter=niter, verbose=0))),
        (tesk_quarn.sigma_clip_mean, lambda: ((pixels, numpy.empty(rows)), {})),
        (tesk_quarn.sigma_clip_median, lambda: ((pixels, numpy.empty(rows)), dict(nsigma=2.0))),
    ]


def run(function, make):
    positional, keywords = make()
    result = function(*positional, **keywords)
    # What the call produced: the returned tuple, or the written arrays.
    return result if result is not None else positional[1:]


def test_threads_get_the_results_of_one_thread():
    rounds = calls(40)
    plans = [work_items(1000 + t) for t in range(THREADS)]
    expected = [[run(function, make) for function, make in plan] for plan in plans]
    failures = []

    def worker(index):
        try:
            for _ in range(rounds):
                for (function, make), want in zip(plans[index], expected[index]):
                    got = run(function, make)
                    if not all(same_bytes(a, b) for a, b in zip(got, want)):
                        failures.append((index, function.__name__))
        except Exception as error:  # reported below, with the thread
            failures.append((index, repr(error)))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    FIGURES["thread test calls"] += THREADS * rounds * 3
    assert failures == []
