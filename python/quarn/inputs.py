"""Opening input FITS files, with the checks that the FITS reader leaves out.

An input must be a regular file: a device or a named pipe may never end
(``/dev/zero``). A compressed input (gzip, bzip2, xz or zip, known by its
first bytes as the reader knows it) is decompressed once whole before it is
used, so that its checks (the CRC and length of each gzip member, the block
and stream CRCs of bzip2, the checks of xz, the CRC of a zip member) are all
made: the reader itself stops at the last byte it needs. (The old ``.Z``
format has no check to make.) A file whose pixels are complete
but whose last 2880-byte block lacks its padding is read, with a
:class:`InputWarning`; one whose pixels are cut short fails as truncated.
"""

import bz2
import gzip
import lzma
import os
import stat
import warnings
import zipfile
import zlib
from typing import Any

from astropy.io import fits

__all__ = ["InputWarning", "QuarnFileError", "open_input", "unreadable"]

_BLOCK = 2880  # FITS files are made of blocks of this many bytes
_CHUNK = 1 << 20

_FILE_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a character device"),
               (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a named pipe"),
               (stat.S_ISSOCK, "a socket"))


class QuarnFileError(Exception):
    """A file cannot be cleaned; the message says why."""


class InputWarning(UserWarning):
    """An input is read although it is not quite as FITS wants it."""


def unreadable(error: BaseException) -> "QuarnFileError":
    """The error for a file that cannot be read because of ``error`` (the
    caller names the file)."""
    if isinstance(error, QuarnFileError):
        return error
    if isinstance(error, OSError) and error.strerror:
        return QuarnFileError(error.strerror)  # missing, no permission, ...
    return QuarnFileError("not a readable FITS file: %s" % error)


def _require_regular(path):
    mode = os.stat(path).st_mode
    if not stat.S_ISREG(mode):
        kind = next((name for test, name in _FILE_KINDS if test(mode)), "not a plain file")
        raise QuarnFileError("not a regular file (%s)" % kind)


def _stream_length(path):
    """The length of the decompressed stream of a compressed file, after
    checking all of it; None for a file that is not compressed."""
    with open(path, "rb") as f:
        magic = f.read(6)
    if magic.startswith(b"\x1f\x8b"):
        kind, opener = "gzip", gzip.open
    elif magic.startswith(b"BZh"):
        kind, opener = "bzip2", bz2.open
    elif magic.startswith(b"\xfd7zXZ"):
        kind, opener = "xz", lzma.open
    elif magic.startswith(b"PK\x03\x04"):
        return _zip_length(path)
    else:
        return None
    length = 0
    try:
        with opener(path, "rb") as stream:
            for block in iter(lambda: stream.read(_CHUNK), b""):
                length += len(block)
    except (OSError, EOFError, zlib.error, lzma.LZMAError) as error:
        if isinstance(error, OSError) and error.errno is not None:
            raise  # a read error of the file itself
        raise QuarnFileError("corrupt %s stream: %s" % (kind, error)) from None
    return length


def _zip_length(path):
    try:
        with zipfile.ZipFile(path) as archive:
            bad = archive.testzip()
            if bad is not None:
                raise QuarnFileError("corrupt zip archive: %s fails its CRC check" % bad)
            return sum(info.file_size for info in archive.infolist()[:1])
    except (zipfile.BadZipFile, EOFError, zlib.error) as error:
        raise QuarnFileError("corrupt zip archive: %s" % error) from None


def _missing_padding(hdus, length):
    """Bytes of padding that the last block lacks when every HDU's data is
    complete in ``length`` bytes; None when data are missing."""
    last = hdus[-1]
    end = last.fileinfo()["datLoc"] + last.size
    if end > length:
        return None
    return -(-end // _BLOCK) * _BLOCK - length


def open_input(path: "os.PathLike[str] | str", **kwargs: Any) -> fits.HDUList:
    """``fits.open(path, lazy_load_hdus=False, **kwargs)`` after the checks
    above; raises :class:`QuarnFileError` (or the reader's error) for an
    input that cannot be used."""
    _require_regular(path)
    length = _stream_length(path)
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message=".*truncated.*")
        try:
            return fits.open(path, lazy_load_hdus=False, **kwargs)
        except Warning as truncated:
            problem = truncated
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*truncated.*")
        hdus = fits.open(path, lazy_load_hdus=False, **kwargs)
    try:
        missing = _missing_padding(hdus, os.stat(path).st_size if length is None else length)
    except BaseException:
        hdus.close()
        raise
    if missing is None:
        hdus.close()
        raise problem
    warnings.warn("the last block lacks %d byte(s) of padding; the data are complete and read"
                  % missing, InputWarning, stacklevel=2)
    return hdus
