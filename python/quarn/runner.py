"""Cleaning many files, each in a worker process of its own.

A file is read, cleaned and written by one call of :func:`clean_one_file`,
here, in a worker process or in a Dask task alike, so the outputs do not
depend on where it ran or on the number of workers. Workers are processes,
one per file: the whole file's work spreads over the cores, nothing but a
small outcome goes through pipes, and a worker killed (by the out-of-memory
killer, say) fails only its own file.
"""

import contextlib
import ctypes
import itertools
import multiprocessing
import multiprocessing.connection
import os
import signal
from typing import Any, Callable, Iterable, List, Optional, Sequence, Tuple

from .fitsfiles import (FileOptions, PathLike, clean_file, finished_summary, output_paths,
                        stem_and_suffix)
from .outcome import InputOrder, Outcome, describe_error, input_warnings

__all__ = [
    "Stopped", "UnsafeRun", "clean_files", "clean_one_file", "largest_first",
    "plan_destinations", "raise_stopped", "refuse_outputs_over_inputs", "worker_count",
]


class UnsafeRun(ValueError):
    """A run that would replace one of its own inputs; nothing is written."""


def _entry(path):
    """The directory entry that writing ``path`` replaces: its directory
    resolved, its own name as it is (a link there is replaced, not its target)."""
    path = os.path.abspath(path)
    return os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))


def refuse_outputs_over_inputs(pairs: Sequence[Tuple[str, str]],
                               options: FileOptions = FileOptions()) -> None:
    """Raise :class:`UnsafeRun` when an output of a ``(source, destination)``
    pair of ``pairs`` (with the outputs that ``options`` ask for) is a file
    that the run reads: another input, the bad-pixel file, or
    its own input under another name than its destination (in place)."""
    inputs = {os.path.realpath(source): "the input %s" % source for source, _ in pairs}
    bad_pixels = options.bad_pixels
    if bad_pixels is not None and bad_pixels.path is not None:
        read = {os.path.realpath(bad_pixels.path): "the bad-pixel file %s" % bad_pixels.path}
    else:
        read = {}
    for source, destination in pairs:
        for path in output_paths(destination, options):
            entry = _entry(path)
            # Its own input as its destination is refused or allowed (in
            # place) by the file's own check.
            own = path == destination and entry == os.path.realpath(source)
            reads = read.get(entry) or (None if own else inputs.get(entry))
            if reads is not None:
                raise UnsafeRun("the output %s of %s would replace %s of this run"
                                % (path, source, reads))


def plan_destinations(sources: Iterable[PathLike], output_dir: Optional[PathLike] = None,
                      in_place: bool = False, options: FileOptions = FileOptions()
                      ) -> Tuple[List[Tuple[str, str]], List[Tuple[str, str]]]:
    """Where each of the ``sources`` goes: ``output_dir/<its name>``, or
    itself with ``in_place``; ``options`` say which outputs each has.

    Returns ``(pairs, rejected)``: the ``(source, destination)`` pairs, and
    ``(source, reason)`` for inputs one of whose outputs (see
    :func:`quarn.fitsfiles.output_paths`) an earlier input already takes
    (two inputs of the same name, say; with a report directory, the
    pictures count as outputs, so two inputs of one name in place do not
    draw over each other's). Raises :class:`UnsafeRun` when an output
    would replace a file that the run reads.
    """
    if in_place == (output_dir is not None):
        raise ValueError("give either an output directory or in_place=True")
    wanted = []
    for source in map(os.fspath, sources):
        if in_place:
            # A link is kept, and the file it names cleaned.
            destination = os.path.realpath(source) if os.path.islink(source) else source
        else:
            destination = os.path.join(output_dir, os.path.basename(source))
        wanted.append((source, destination))
    refuse_outputs_over_inputs(wanted, options)
    pairs, rejected, claimed = [], [], {}
    for source, destination in wanted:
        outputs = output_paths(destination, options)
        if options.report_dir is not None:
            outputs.append(os.path.join(options.report_dir,
                                        stem_and_suffix(destination)[0] + ".hdu*.png"))
        taken = [path for path in outputs if _entry(path) in claimed]
        if taken:
            rejected.append((source, "output %s is already written from %s"
                             % (taken[0], claimed[_entry(taken[0])])))
            continue
        claimed.update((_entry(path), source) for path in outputs)
        pairs.append((source, destination))
    return pairs, rejected


def clean_one_file(source: PathLike, destination: PathLike, options: FileOptions = FileOptions(),
                   verbose: bool = False, accept_finished: bool = False) -> Outcome:
    """Clean one file, ``source``, into ``destination`` as ``options`` say
    (see :func:`quarn.clean_file`, also for ``verbose``) and return its
    outcome; never raises for a bad file.

    With ``accept_finished``, outputs that exist already and that an
    identical run made (same input bytes, same options) count as this
    run's: a task run again, as a cluster does when it loses a worker,
    succeeds.
    """
    with input_warnings() as notes:
        outcome = _file_outcome(source, destination, options, verbose, accept_finished)
    outcome.notes = notes
    return outcome


def _file_outcome(source, destination, options, verbose, accept_finished):
    try:
        return Outcome(source, result=clean_file(source, destination, options, verbose))
    except FileExistsError as error:
        summary = finished_summary(source, destination, options) if accept_finished else None
        if summary is not None:
            return Outcome(source, result=summary)
        return Outcome(source, error=describe_error(error))
    except Exception as error:
        return Outcome(source, error=describe_error(error))


def largest_first(pairs: Sequence[Tuple[str, str]]) -> List[int]:
    """The indices of ``(source, destination)`` pairs, the largest source
    first (ties in input order): the last files to finish are then small
    ones, and the workers finish close together."""
    def size(index):
        try:
            return os.stat(pairs[index][0]).st_size
        except OSError:  # fails in its worker, with the reason
            return 0
    return sorted(range(len(pairs)), key=size, reverse=True)


def worker_count(jobs: int, files: int) -> int:
    """Workers for ``files`` files: at most ``jobs``, one per file and one
    per core this process may run on."""
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        cores = os.cpu_count() or 1
    return max(1, min(int(jobs), files, cores))


class Stopped(BaseException):
    """A signal asked the process to stop; pending writes are undone."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def raise_stopped(signum: int, frame: Any) -> None:
    """A signal handler that stops the run like Ctrl-C: raises
    :class:`Stopped` for the signal ``signum`` (``frame`` is not used)."""
    raise Stopped(signum)


_PR_SET_PDEATHSIG = 1
_STOP_SECONDS = 10  # for a stopped worker to remove its temporary files


def _end_with_parent(parent_pid):
    # SIGTERM when the parent dies, even by SIGKILL; the handler removes the
    # temporary file being written. The parent may be gone already.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):  # not on Linux
        pass
    if os.getppid() != parent_pid:
        raise Stopped(signal.SIGTERM)


#: Signals that stop a run; held back while a worker is forked.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _worker(connection, parent_pid, source, destination, options, verbose):
    # Ctrl-C reaches the whole process group: the parent decides, and stops
    # the workers with SIGTERM.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, raise_stopped)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        _end_with_parent(parent_pid)
        connection.send(clean_one_file(source, destination, options, verbose))
    except Stopped as stop:
        os._exit(128 + stop.signum)


def _death_message(exitcode):
    if exitcode is not None and exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = "signal %d" % -exitcode
        return "its worker process was killed by %s" % name
    return "its worker process ended with status %s" % exitcode


@contextlib.contextmanager
def _signals_held():
    """Stop signals wait meanwhile (and their handlers run after): the
    bookkeeping of the workers is never cut short."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


def _start_worker(context, pair, options, verbose):
    receiver, sender = context.Pipe(duplex=False)
    process = context.Process(target=_worker, daemon=True,
                              args=(sender, os.getpid(), *pair, options, verbose))
    process.start()
    sender.close()
    return process, receiver


def _end_worker(process, receiver):
    """The outcome a worker sent, or None; it has ended when this returns."""
    try:
        outcome = receiver.recv()
    except EOFError:
        outcome = None
    receiver.close()
    process.join()
    return outcome


def _clean_in_processes(pairs, options, jobs, verbose, on_done):
    """Each file read, cleaned and written by a process of its own, forked
    for it, ``jobs`` at a time; ``on_done(k, outcome)`` as file k ends. A
    worker that dies fails only its own file. Stop signals are acted on
    while the workers are waited for."""
    context = multiprocessing.get_context("fork")
    running = {}  # sentinel: (index, process, receiving end)
    pending = ((index, pairs[index]) for index in largest_first(pairs))
    try:
        while True:
            with _signals_held():
                for index, pair in itertools.islice(pending, jobs - len(running)):
                    process, receiver = _start_worker(context, pair, options, verbose)
                    running[process.sentinel] = index, process, receiver
            if not running:
                return
            ready = multiprocessing.connection.wait(list(running))
            with _signals_held():
                ended = []
                for sentinel in ready:
                    index, process, receiver = running.pop(sentinel)
                    outcome = _end_worker(process, receiver)
                    ended.append((index, outcome or Outcome(
                        pairs[index][0], error=_death_message(process.exitcode))))
            for index, outcome in ended:
                on_done(index, outcome)
    finally:
        with _signals_held():
            for _, process, _ in running.values():
                process.terminate()
            for _, process, receiver in running.values():
                process.join(_STOP_SECONDS)
                if process.exitcode is None:
                    process.kill()
                _end_worker(process, receiver)


def clean_files(pairs: Iterable[Tuple[PathLike, PathLike]], options: FileOptions = FileOptions(),
                jobs: int = 1, verbose: bool = False,
                on_outcome: Optional[Callable[[Outcome], None]] = None) -> List[Outcome]:
    """Clean every ``(source, destination)`` pair of ``pairs`` as ``options``
    say (``verbose``: the kernel prints its progress lines); returns the
    outcomes.

    A file that cannot be read, cleaned or written yields a failed outcome
    and the others go on. ``on_outcome(outcome)`` is called for each file,
    in input order, as soon as it and the files before it are done. With
    ``jobs`` above 1 the files are cleaned in worker processes (see
    :func:`worker_count`), each of which reads, cleans and writes one file;
    a signal that stops the caller stops them, and they stop when the
    caller dies. Raises :class:`UnsafeRun`, before anything is written,
    when an output would replace a file that the run reads.
    """
    pairs = list(pairs)
    refuse_outputs_over_inputs(pairs, options)
    order = InputOrder(len(pairs), on_outcome)
    jobs = worker_count(jobs, len(pairs))
    if jobs == 1:
        for index, (source, destination) in enumerate(pairs):
            order.set(index, clean_one_file(source, destination, options, verbose))
    else:
        _clean_in_processes(pairs, options, jobs, verbose, order.set)
    return order.outcomes
