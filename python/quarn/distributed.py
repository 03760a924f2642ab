"""Cosmic-ray cleaning on a Dask cluster (needs ``dask[distributed]``).

Each image or file is one Dask task that runs the same code as a local run,
so the results are identical to those of :func:`quarn.clean` and of
``quarn clean``. Without a scheduler address a LocalCluster of worker
processes (one thread each: the kernel holds the interpreter lock) is
started for the call and shut down afterwards.

    from quarn.distributed import clean_arrays, clean_files
    results = clean_arrays(frames, gain=2.0, readnoise=5.0)
    outcomes = clean_files(paths, "cleaned/", address="tcp://scheduler:8786")

Files are read and written by the workers, so on a real cluster the paths
must name the same files on every worker (a shared file system).
"""

import contextlib
import dataclasses
import os

from dask.distributed import Client, LocalCluster

from .core import CleanParameters, clean
from .fitsfiles import FileOptions
from .runner import FileOutcome, clean_one_file, plan_destinations

__all__ = ["clean_arrays", "clean_files", "dask_client"]


@contextlib.contextmanager
def dask_client(address=None, client=None, n_workers=None):
    """A Dask client: ``client`` itself, one connected to ``address``, or one
    of a new LocalCluster with ``n_workers`` single-threaded worker
    processes. Clients and clusters made here are closed on exit."""
    if client is not None:
        yield client
        return
    if address is not None:
        with Client(address) as connected:
            yield connected
        return
    with LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as local:
        yield local


def clean_arrays(images, params=None, *, address=None, client=None, n_workers=None, **changes):
    """Clean a collection of 2-D images on a Dask cluster.

    ``params`` and keyword overrides as for :func:`quarn.clean`. Returns a
    list of :class:`quarn.CleanResult`, in the order of ``images``; the
    caller's arrays are not changed.
    """
    params = (params or CleanParameters()).replace(**changes)
    images = list(images)
    if not images:
        return []
    with dask_client(address, client, n_workers) as dask:
        scattered = dask.scatter(images)
        futures = [dask.submit(clean, image, params, pure=False) for image in scattered]
        return dask.gather(futures)


def clean_files(sources, output_dir=None, options=FileOptions(), *, in_place=False,
                address=None, client=None, n_workers=None):
    """Clean FITS files on a Dask cluster, one task per file.

    Destinations and options as for ``quarn clean`` (``output_dir/<name>``,
    or the input itself with ``in_place``). Returns a list of
    :class:`quarn.runner.FileOutcome`, one per input in input order; a file
    that fails has its reason in ``error`` and the others are still done.
    """
    sources = [os.path.abspath(os.fspath(source)) for source in sources]
    if output_dir is not None:
        output_dir = os.path.abspath(os.fspath(output_dir))
        os.makedirs(output_dir, exist_ok=True)
    pairs, rejected = plan_destinations(sources, output_dir, in_place)
    if in_place:
        options = dataclasses.replace(options, in_place=True)
    cleaned = []
    if pairs:
        with dask_client(address, client, n_workers) as dask:
            futures = [dask.submit(clean_one_file, source, destination, options, pure=False)
                       for source, destination in pairs]
            cleaned = dask.gather(futures)
    # Both lists keep the input order; merge them back into it.
    cleaned, rejected = iter(cleaned), iter(rejected)
    outcomes, next_pair = [], 0
    for source in sources:
        if next_pair < len(pairs) and pairs[next_pair][0] == source:
            outcomes.append(next(cleaned))
            next_pair += 1
        else:
            rejected_source, reason = next(rejected)
            outcomes.append(FileOutcome(rejected_source, error=reason))
    return outcomes
