"""Writing files so that a reader never sees a half-written one.

Every output is written to a hidden temporary file in its destination
directory and renamed over the destination with ``os.replace`` only once it
is complete and flushed to disk. A failure or an interrupt before the rename
removes the temporary file and leaves the destination as it was.
"""

import contextlib
import gzip
import os
import tempfile

__all__ = ["TEMP_PREFIX", "TEMP_SUFFIX", "atomic_outputs", "default_file_mode"]

#: Temporary files are named ``.<destination name>.<random>.quarn-tmp``.
TEMP_PREFIX = "."
TEMP_SUFFIX = ".quarn-tmp"


def default_file_mode():
    """The mode a newly created file gets under the current umask."""
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def _fsync_directory(path):
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


class _Batch:
    """Outputs written to temporary files, renamed together at the end."""

    def __init__(self):
        self._pending = []  # (temporary path, destination)

    def write(self, destination, write_content, mode=None):
        """Write one output: ``write_content(binary_file)`` fills it.

        A destination ending in ``.gz`` is gzip-compressed. ``mode`` is the
        permission bits of the final file (default: as a new file under the
        umask).
        """
        directory = os.path.dirname(os.path.abspath(destination))
        fd, temporary = tempfile.mkstemp(
            dir=directory, prefix=TEMP_PREFIX + os.path.basename(destination) + ".",
            suffix=TEMP_SUFFIX)
        self._pending.append((temporary, destination))
        with os.fdopen(fd, "wb") as raw:
            os.fchmod(raw.fileno(), default_file_mode() if mode is None else mode)
            if destination.endswith(".gz"):
                with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as compressed:
                    write_content(compressed)
            else:
                write_content(raw)
            raw.flush()
            os.fsync(raw.fileno())

    def commit(self):
        directories = set()
        while self._pending:
            temporary, destination = self._pending[0]
            os.replace(temporary, destination)
            self._pending.pop(0)
            directories.add(os.path.dirname(os.path.abspath(destination)))
        for directory in sorted(directories):
            _fsync_directory(directory)

    def discard(self):
        while self._pending:
            temporary, _ = self._pending.pop()
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)


@contextlib.contextmanager
def atomic_outputs():
    """Context in which outputs are written; all are renamed into place on
    success, none on failure (any exception, KeyboardInterrupt included).

        with atomic_outputs() as batch:
            batch.write("out.fits", hdulist.writeto)
    """
    batch = _Batch()
    try:
        yield batch
        batch.commit()
    finally:
        batch.discard()
