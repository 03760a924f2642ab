"""Writing files so that a reader never sees a half-written one.

Every output is written to a hidden temporary file in its destination
directory and moved into place only once it is complete and flushed to
disk: hard-linked to a destination that must not exist yet (the check and
the move are one step, so of two runs racing for one name the second fails
with "exists"), or renamed over it with ``os.replace`` when it may be
replaced. A failure or an interrupt before that removes the temporary file
and leaves the destination as it was.
"""

import bz2
import contextlib
import errno
import gzip
import os
import stat
import tempfile

__all__ = ["TEMP_PREFIX", "TEMP_SUFFIX", "atomic_outputs", "default_file_mode"]

#: Temporary files are named ``.<destination name>.<random>.quarn-tmp``, the
#: destination's name cut short where the whole would be too long.
TEMP_PREFIX = "."
TEMP_SUFFIX = ".quarn-tmp"


def default_file_mode():
    """The mode a newly created file gets under the current umask."""
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


# The random part that tempfile puts into a name, in characters.
_RANDOM_CHARACTERS = 8


def _temporary_prefix(directory, name):
    """``.<name>.``, with ``name`` cut short where the temporary name would
    otherwise be longer than the file system allows while ``name`` is not."""
    try:
        limit = os.pathconf(directory, "PC_NAME_MAX")
    except (OSError, ValueError):
        limit = 255
    room = limit - len(TEMP_PREFIX) - len(".") - _RANDOM_CHARACTERS - len(TEMP_SUFFIX)
    return TEMP_PREFIX + os.fsdecode(os.fsencode(name)[:max(room, 1)]) + "."


def _take_attributes(fd, like):
    """Give the file open as ``fd`` the owner, group and permission bits of
    the file whose ``os.stat`` is ``like``, as far as the process may, as
    ``cp -p`` does: the owner and group only as root (the group also as
    one of its members), the set-user-ID and set-group-ID bits only with
    the owner or group they belong to."""
    mode = stat.S_IMODE(like.st_mode)
    try:
        os.fchown(fd, like.st_uid, like.st_gid)
    except PermissionError:
        mode &= ~stat.S_ISUID
        try:
            os.fchown(fd, -1, like.st_gid)
        except PermissionError:
            mode &= ~stat.S_ISGID
    os.fchmod(fd, mode)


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


def _drop_cached(fd):
    # The written pages are on disk now: handing them back at once lets the
    # next output reuse them, where fresh pages can cost far more than the
    # copy itself (on virtual machines that return free memory to their host).
    if hasattr(os, "posix_fadvise"):
        with contextlib.suppress(OSError):
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)


def _compressor(path):
    """What compresses a file of this name: a function of a binary file
    object that returns a compressing one, or None for no compression."""
    name = path.lower()
    if name.endswith(".gz"):
        # The level of gzip(1): level 9 took 15 times as long on float
        # images (33 s for a 2048 x 2048 one) for files a fifth smaller.
        return lambda raw: gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, compresslevel=6)
    if name.endswith(".bz2"):
        return lambda raw: bz2.BZ2File(raw, mode="wb")
    return None


def _system_error(error, written=None):
    """The system error under ``error``, which the FITS writer may hide
    behind an error of its own; after a short write (an error without a
    number), the error that one more byte appended to the file ``written``
    gets."""
    short_write = False
    while error is not None:
        if isinstance(error, OSError) and error.errno:
            return error
        short_write = short_write or isinstance(error, OSError)
        error = error.__cause__ or error.__context__
    if short_write and written is not None:
        try:
            fd = os.open(written, os.O_WRONLY | os.O_APPEND)
            try:
                os.write(fd, b"\0")
            finally:
                os.close(fd)
        except OSError as probe:
            return probe
    return None


def _naming(error, path, written=None):
    """``error`` as an OSError naming ``path``, if a system error is under it."""
    cause = _system_error(error, written)
    if cause is None:
        return error
    return OSError(cause.errno, os.strerror(cause.errno), path)


class _Batch:
    """Outputs written to temporary files, renamed together at the end."""

    def __init__(self):
        self._pending = []  # (temporary path, destination, replace)

    def write(self, destination, write_content, like=None, replace=False):
        """Write one output: ``write_content(binary_file)`` fills it.

        A destination ending in ``.gz`` or ``.bz2`` (in any case) is
        compressed so. ``like``, the ``os.stat`` of a file, gives the final
        file that file's owner, group and permission bits as far as the
        process may (see :func:`_take_attributes`); without it the file is
        made as a new file under the umask. Without ``replace`` the
        commit fails with :class:`FileExistsError` if the destination (even
        a dangling link) exists by then. A system error raises
        :class:`OSError` naming the destination.
        """
        directory = os.path.dirname(os.path.abspath(destination))
        try:
            fd, temporary = tempfile.mkstemp(
                dir=directory, prefix=_temporary_prefix(directory, os.path.basename(destination)),
                suffix=TEMP_SUFFIX)
        except OSError as error:
            raise _naming(error, destination) from None
        self._pending.append((temporary, destination, replace))
        compress = _compressor(destination)
        try:
            with os.fdopen(fd, "wb") as raw:
                if like is None:
                    os.fchmod(fd, default_file_mode())
                else:
                    _take_attributes(fd, like)
                if compress is None:
                    write_content(raw)
                else:
                    with compress(raw) as compressed:
                        write_content(compressed)
                raw.flush()
                os.fsync(fd)
                _drop_cached(fd)
        except Exception as error:
            named = _naming(error, destination, temporary)
            if named is error:
                raise
            raise named from None

    def commit(self):
        directories, linked = set(), []
        try:
            while self._pending:
                temporary, destination, replace = self._pending[0]
                if replace:
                    os.replace(temporary, destination)
                else:
                    try:
                        os.link(temporary, destination)
                    except FileExistsError:
                        raise FileExistsError(
                            errno.EEXIST, "output %s exists (use --overwrite)" % destination) from None
                    linked.append(destination)
                    os.unlink(temporary)
                self._pending.pop(0)
                directories.add(os.path.dirname(os.path.abspath(destination)))
        except BaseException:
            for destination in linked:  # the outputs of one batch go in together
                with contextlib.suppress(OSError):
                    os.unlink(destination)
            raise
        for directory in sorted(directories):
            _fsync_directory(directory)

    def discard(self):
        while self._pending:
            temporary, _, _ = self._pending.pop()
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
