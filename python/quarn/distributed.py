"""Cosmic-ray cleaning on a Dask cluster (needs ``dask[distributed]``).

Each image or file is one Dask task that runs the same code as a local run
(a file: :func:`quarn.runner.clean_one_file`, as ``quarn clean`` runs it),
so the results are identical to those of :func:`quarn.clean` and of
``quarn clean``. Without a scheduler address a LocalCluster of worker
processes (one thread each) is started for the call and shut down
afterwards.

    from quarn.distributed import clean_arrays, clean_files
    outcomes = clean_arrays(frames, gain=2.0, readnoise=5.0)
    outcomes = clean_files(paths, "cleaned/", address="tcp://scheduler:8786")

Files are read and written by the workers, so on a real cluster the paths
must name the same files on every worker (a shared file system). A task
that the cluster runs again (after losing the worker that ran it) finds the
complete outputs of its first run and reports them as its own.
"""

import contextlib
import dataclasses
import logging
import os
import signal
import threading
from typing import Any, Callable, Iterable, Iterator, List, Optional

from dask.distributed import Client, LocalCluster, WorkerPlugin, as_completed
from distributed.comm import CommClosedError
from distributed.core import Status

from .core import CleanParameters, clean
from .fitsfiles import FileOptions, PathLike
from .interruptible import call_interruptibly
from .outcome import InputOrder, Outcome, describe_error
from .runner import clean_one_file, largest_first, plan_destinations

__all__ = ["CONNECT_SECONDS", "SchedulerUnreachable", "clean_arrays",
           "clean_files", "dask_client"]

#: How long :func:`dask_client` tries to reach a scheduler by default, in seconds.
CONNECT_SECONDS = 10.0


class SchedulerUnreachable(Exception):
    """A scheduler address is malformed or nothing answers there in time."""

#: ``address`` of :func:`dask_client` that starts a LocalCluster of N workers.
LOCAL_PREFIX = "local:"


@contextlib.contextmanager
def dask_client(address: Optional[str] = None, client: Optional[Client] = None,
                n_workers: Optional[int] = None,
                timeout: float = CONNECT_SECONDS) -> Iterator[Client]:
    """A Dask client: ``client`` itself, one connected to ``address``, or one
    of a new LocalCluster with ``n_workers`` single-threaded worker
    processes (also for an address ``local:N``). Clients and clusters made
    here are closed on exit. A scheduler that does not answer within
    ``timeout`` seconds, or a malformed address, raises
    :class:`SchedulerUnreachable`."""
    if client is not None:
        yield client
        return
    if address is not None and address.startswith(LOCAL_PREFIX):
        address, n_workers = None, int(address[len(LOCAL_PREFIX):])
    if address is not None:
        try:
            connected = Client(address, timeout=timeout)
        except (OSError, ValueError, TypeError) as error:
            raise SchedulerUnreachable("cannot connect to the scheduler at %s: %s"
                                       % (address, error)) from None
        with connected:
            yield connected
        return
    # No dashboard (a cluster of one call, that nobody watches); the
    # scheduler's own HTTP server on any free port, so that clusters on one
    # machine do not collide.
    with _workers_ignore_ctrl_c():
        # Warnings of the workers about tasks cancelled by a stop are not
        # the user's business; their errors still are.
        cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0", scheduler_kwargs={"dashboard": False},
                               silence_logs=logging.ERROR)
    stopped, disabled = False, logging.root.manager.disable
    try:
        with cluster, Client(cluster) as local:
            local.register_plugin(_QuietClose())
            try:
                yield local
            except BaseException:
                # The scheduler's complaints about the tasks of the killed
                # workers, while the cluster shuts down, are not news.
                stopped = True
                logging.disable(logging.CRITICAL)
                _end_workers(cluster)
                raise
    finally:
        if stopped:
            logging.disable(disabled)


@contextlib.contextmanager
def _workers_ignore_ctrl_c():
    """Processes started meanwhile ignore SIGINT: Ctrl-C reaches the whole
    process group, but only the caller acts on it (and ends the cluster),
    without a traceback from every worker."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


class _QuietClose(WorkerPlugin):
    """Keeps a closing worker from reporting the connections that its own
    close cuts: a heartbeat still waiting for the scheduler's answer when
    the worker closes its connections fails with CommClosedError, which the
    worker logs as an error with its traceback, after a run that went
    well. Errors of a running worker are still reported."""

    def setup(self, worker):
        logging.getLogger("distributed.worker").addFilter(_NotCutByClosing(worker))


class _NotCutByClosing(logging.Filter):
    def __init__(self, worker):
        super().__init__()
        self.worker = worker

    def filter(self, record):
        error = record.exc_info[1] if record.exc_info else None
        closing = self.worker.status in (Status.closing, Status.closing_gracefully,
                                         Status.closed)
        return not (closing and isinstance(error, CommClosedError))


def _end_workers(cluster):
    """End the worker processes of a local cluster at once. A worker in the
    middle of a kernel call cannot leave it, so the cluster's own shutdown
    would wait for it, and then kill it, only after a grace time of seconds;
    a stopped run ends now instead (a file that a worker was writing may
    leave its hidden temporary file, as after any kill)."""
    for nanny in list(cluster.workers.values()):
        pid = getattr(nanny, "pid", None)
        if pid:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)


def _clean_one_image(index, image, params):
    try:
        return Outcome(index, result=call_interruptibly(clean, image, params))
    except Exception as error:
        return Outcome(index, error=describe_error(error))


def clean_arrays(images: Iterable[Any], params: Optional[CleanParameters] = None, *,
                 address: Optional[str] = None, client: Optional[Client] = None,
                 n_workers: Optional[int] = None, timeout: float = CONNECT_SECONDS,
                 **changes: Any) -> List[Outcome]:
    """Clean a collection of 2-D ``images`` on a Dask cluster.

    ``params`` and keyword overrides (``changes``) as for :func:`quarn.clean`;
    ``address``, ``client``, ``n_workers`` and ``timeout`` choose the
    cluster, see :func:`dask_client`. Returns a list of
    :class:`quarn.outcome.Outcome`, in the order of ``images`` (``input`` is
    the image's index): a bad image has its reason in ``error`` and the
    others their :class:`quarn.CleanResult` in ``result``. The
    caller's arrays are not changed.
    """
    params = (params or CleanParameters()).replace(**changes)
    images = list(images)
    if not images:
        return []
    with dask_client(address, client, n_workers, timeout) as dask:
        scattered = dask.scatter(images)
        futures = [dask.submit(_clean_one_image, k, image, params, pure=False)
                   for k, image in enumerate(scattered)]
        return dask.gather(futures)


def clean_files(sources: Iterable[PathLike], output_dir: Optional[PathLike] = None,
                options: FileOptions = FileOptions(), *, in_place: bool = False,
                address: Optional[str] = None, client: Optional[Client] = None,
                n_workers: Optional[int] = None, timeout: float = CONNECT_SECONDS,
                verbose: bool = False,
                on_outcome: Optional[Callable[[Outcome], None]] = None) -> List[Outcome]:
    """Clean the FITS files ``sources`` on a Dask cluster, one task per file.

    Destinations and ``options`` as for ``quarn clean`` (``output_dir/<name>``,
    or the input itself with ``in_place``; ``verbose``: the kernel prints
    its progress lines, on the workers). Returns a list of
    :class:`quarn.outcome.Outcome`, one per input in input order, with the
    :class:`quarn.FileSummary` of each file in ``result``; a file that
    fails has its reason in ``error`` and the others are still done.
    ``on_outcome(outcome)`` is called for each file as it and the files
    before it are done. ``address``, ``client``, ``n_workers`` and
    ``timeout`` choose the cluster, see :func:`dask_client`. Raises
    :class:`quarn.runner.UnsafeRun`, before any task is sent, when an output
    would replace a file that the run reads.
    """
    sources = [os.path.abspath(os.fspath(source)) for source in sources]
    if output_dir is not None:
        output_dir = os.path.abspath(os.fspath(output_dir))
        os.makedirs(output_dir, exist_ok=True)
    pairs, rejected = plan_destinations(sources, output_dir, in_place, options)
    if in_place:
        options = dataclasses.replace(options, in_place=True)
    # Both lists keep the input order; place them back into it.
    order, places, rejected = InputOrder(len(sources), on_outcome), [], iter(rejected)
    for index, source in enumerate(sources):
        if len(places) < len(pairs) and pairs[len(places)][0] == source:
            places.append(index)
        else:
            rejected_source, reason = next(rejected)
            order.set(index, Outcome(rejected_source, error=reason))
    if pairs:
        with dask_client(address, client, n_workers, timeout) as dask:
            futures = {dask.submit(clean_one_file, *pairs[k], options, verbose, True,
                                   pure=False): places[k] for k in largest_first(pairs)}
            for future in as_completed(futures):
                order.set(futures[future], future.result())
    return order.outcomes
