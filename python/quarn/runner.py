"""Cleaning many files, with the images cleaned in parallel worker processes.

The extension module holds the interpreter lock for a whole call, so
parallel cleaning needs processes, not threads. Files are read and written
in the calling process, in the order given; the images of several files are
cleaned by the workers meanwhile. Every image is cleaned by the same
function on the same data whatever the number of workers, so the outputs
do not depend on it.
"""

import collections
import concurrent.futures
import contextlib
import dataclasses
import multiprocessing
import os
import signal
from typing import Optional

from .fitsfiles import FileOptions, FileSummary, clean_file, finish_file, prepare_file, run_task

__all__ = [
    "FileOutcome", "clean_files", "clean_one_file", "describe_error", "plan_destinations",
    "worker_pool",
]


@dataclasses.dataclass
class FileOutcome:
    """The result of one input file: a summary, or the reason it failed."""

    source: str
    summary: Optional[FileSummary] = None
    error: Optional[str] = None

    @property
    def ok(self):
        return self.error is None


def describe_error(error):
    """A one-line description of why a file failed."""
    text = str(error) or type(error).__name__
    if isinstance(error, (OSError, ValueError, TypeError, KeyError)) and type(error).__name__ not in text:
        return "%s: %s" % (type(error).__name__, text)
    return text


def plan_destinations(sources, output_dir=None, in_place=False):
    """Where each input goes: ``output_dir/<its name>``, or itself in place.

    Returns ``(pairs, rejected)``: the ``(source, destination)`` pairs, and
    ``(source, reason)`` for inputs whose destination an earlier input
    already takes (two inputs of the same name).
    """
    if in_place == (output_dir is not None):
        raise ValueError("give either an output directory or in_place=True")
    pairs, rejected, claimed = [], [], {}
    for source in map(os.fspath, sources):
        destination = source if in_place else os.path.join(output_dir, os.path.basename(source))
        key = os.path.abspath(destination)
        if key in claimed:
            rejected.append((source, "output %s is already written from %s"
                             % (destination, claimed[key])))
            continue
        claimed[key] = source
        pairs.append((source, destination))
    return pairs, rejected


def clean_one_file(source, destination, options=FileOptions(), verbose=False):
    """Clean one file and return its outcome; never raises for a bad file."""
    try:
        return FileOutcome(source, summary=clean_file(source, destination, options, verbose))
    except Exception as error:
        return FileOutcome(source, error=describe_error(error))


class _InlineExecutor:
    """Runs each task at submission, in this process."""

    def submit(self, function, *args):
        future = concurrent.futures.Future()
        try:
            future.set_result(function(*args))
        except Exception as error:
            future.set_exception(error)
        return future

    def shutdown(self, wait=True, cancel_futures=False):
        pass


def _worker_init():
    # Interrupts are the parent's business: it undoes its pending writes and
    # shuts the pool down.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


@contextlib.contextmanager
def worker_pool(jobs):
    """An executor for :func:`clean_files`: ``jobs`` worker processes, or
    the calling process alone when ``jobs`` is 1.

    The workers are forked at once, before the caller starts any thread
    (a progress bar's, say), so they start fast and safely.
    """
    if jobs <= 1:
        yield _InlineExecutor()
        return
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("fork" if "fork" in methods else "spawn")
    executor = concurrent.futures.ProcessPoolExecutor(
        max_workers=jobs, mp_context=context, initializer=_worker_init)
    try:
        executor.submit(int).result()  # starts every worker now
        yield executor
    except BaseException:
        executor.shutdown(wait=False, cancel_futures=True)
        raise
    executor.shutdown(wait=True)


def clean_files(pairs, options=FileOptions(), jobs=1, verbose=False,
                on_outcome=None, on_image=None, image_counts=None, executor=None):
    """Clean every ``(source, destination)`` pair; returns the outcomes.

    A file that cannot be read, cleaned or written yields a failed outcome
    and the others go on. ``on_outcome(outcome)`` is called for each file as
    soon as it is done, in input order; ``on_image(n)`` as images finish
    (``image_counts[source]`` images are counted for a file that fails before
    its images are known). ``executor`` is a :func:`worker_pool` of the
    caller's; without one, a pool of ``jobs`` workers is made for the call.
    """
    if executor is None:
        with worker_pool(jobs) as pool:
            return clean_files(pairs, options, jobs, verbose, on_outcome, on_image,
                               image_counts, pool)
    jobs = max(1, int(jobs))
    outcomes = []
    in_flight = collections.deque()

    def record(outcome):
        outcomes.append(outcome)
        if on_outcome is not None:
            on_outcome(outcome)

    def finish_oldest():
        job, futures = in_flight.popleft()
        try:
            results = [future.result() for future in futures]
            record(FileOutcome(job.source, summary=finish_file(job, results, options)))
        except Exception as error:
            record(FileOutcome(job.source, error=describe_error(error)))

    def pending_images():
        return sum(len(futures) for _, futures in in_flight)

    for source, destination in pairs:
        try:
            job = prepare_file(source, destination, options)
        except Exception as error:
            if on_image is not None and image_counts:
                on_image(image_counts.get(source, 0))
            while in_flight:
                finish_oldest()
            record(FileOutcome(str(source), error=describe_error(error)))
            continue
        futures = [executor.submit(run_task, task, verbose) for task in job.tasks]
        if on_image is not None:
            for future in futures:
                future.add_done_callback(lambda _: on_image(1))
        in_flight.append((job, futures))
        # Keep the workers busy, but hold only a few files in memory.
        while in_flight and pending_images() > 2 * jobs:
            finish_oldest()
    while in_flight:
        finish_oldest()
    return outcomes
