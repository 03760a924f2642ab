"""Cosmic-ray cleaning of FITS files.

A file is handled in three steps so that the cleaning of its images can run
elsewhere (worker processes, a Dask cluster) while reading and writing stay
in one place:

1. :func:`prepare_file` reads the file and makes one :class:`Task` per 2-D
   image HDU (primary or extension), with its pixels as float64 and the
   parameters that apply to it (gain and read noise may come from headers);
2. :func:`run_task` cleans one image;
3. :func:`finish_file` writes the cleaned file, with every header kept and
   HISTORY cards that record the parameters, and the masks on request.

:func:`clean_file` runs the three steps in one go.
"""

import dataclasses
import errno
import hashlib
import os
import re
import textwrap
import warnings
from typing import List, Optional

import numpy as np
from astropy.io import fits

from . import __version__
from .atomic import atomic_outputs
from .core import CleanParameters, clean
from .interruptible import call_interruptibly

__all__ = [
    "FileOptions", "FileJob", "FileSummary", "Task", "QuarnFileError",
    "clean_file", "finish_file", "finished_summary", "hdu_data", "is_2d_image", "output_paths",
    "prepare_file", "run_digest", "run_task", "unreadable", "OUTPUT_DTYPES",
]

#: Data types the cleaned images can be written as.
OUTPUT_DTYPES = ("float64", "float32")

#: EXTNAMEs of the mask HDUs appended to a cleaned file.
MASK_EXTNAME = "CRMASK"
SATURATED_EXTNAME = "SATMASK"

# Header cards that no longer describe the pixels once they are rewritten
# as floats, or whose checksums the new data would contradict.
_STALE_CARDS = ("BSCALE", "BZERO", "BLANK", "CHECKSUM", "DATASUM")

_FITS_SUFFIXES = (".fits", ".fit", ".fts")
_COMPRESSED_SUFFIXES = (".gz", ".bz2")  # written compressed as they say
_BITPIX_VALUES = (8, 16, 32, 64, -32, -64)


class QuarnFileError(Exception):
    """A file cannot be cleaned; the message says why."""


def unreadable(error):
    """The error for a file that the FITS reader rejects (the caller names the file)."""
    if isinstance(error, OSError) and error.strerror:
        return QuarnFileError(error.strerror)  # missing, no permission, ...
    return QuarnFileError("not a readable FITS file: %s" % error)


@dataclasses.dataclass(frozen=True)
class FileOptions:
    """How files are cleaned and what is written.

    params:              the rejection parameters
    gain_keyword:        header keyword that holds the gain (e-/ADU), looked
                         up in the image's header, then in the primary header
    readnoise_keyword:   header keyword that holds the read noise (e-)
    gain_fallback:       use ``params.gain`` where the gain keyword is
                         missing (otherwise a missing keyword is an error)
    readnoise_fallback:  the same for the read noise
    write_mask:          also write the label mask
    write_saturated:     also write the saturation mask
    masks_as:            "extensions" (appended to the cleaned file) or
                         "files" (``<name>.crmask.fits``, ``<name>.satmask.fits``
                         beside it, one HDU per image HDU of the input)
    dtype:               data type of the cleaned images, see OUTPUT_DTYPES
    overwrite:           replace existing outputs other than the input
    in_place:            allow the cleaned file to replace its input (its
                         permission bits are kept)
    """

    params: CleanParameters = CleanParameters()
    gain_keyword: Optional[str] = None
    readnoise_keyword: Optional[str] = None
    gain_fallback: bool = False
    readnoise_fallback: bool = False
    write_mask: bool = False
    write_saturated: bool = False
    masks_as: str = "extensions"
    dtype: str = "float64"
    overwrite: bool = False
    in_place: bool = False

    def __post_init__(self):
        if self.masks_as not in ("extensions", "files"):
            raise ValueError("masks_as must be 'extensions' or 'files', got %r" % (self.masks_as,))
        if self.dtype not in OUTPUT_DTYPES:
            raise ValueError("dtype must be one of %s, got %r" % (", ".join(OUTPUT_DTYPES), self.dtype))


@dataclasses.dataclass
class Task:
    """One image to clean: HDU ``index`` of a file."""

    index: int
    data: np.ndarray
    params: CleanParameters


@dataclasses.dataclass
class FileJob:
    """A file read into memory, with the images still to be cleaned."""

    source: str
    destination: str
    hdus: fits.HDUList
    tasks: List[Task]
    in_place: bool
    source_mode: int
    run: str  # see run_digest


@dataclasses.dataclass
class FileSummary:
    """What cleaning one file did."""

    source: str
    outputs: List[str]
    images: int
    replaced_pixels: int
    saturated_pixels: int


def _stem_and_suffix(path):
    name = os.path.basename(path)
    compression = ""
    for ending in _COMPRESSED_SUFFIXES:
        if name.lower().endswith(ending):
            name, compression = name[:-len(ending)], name[-len(ending):]
    for suffix in _FITS_SUFFIXES:
        if name.lower().endswith(suffix):
            return name[:-len(suffix)], name[-len(suffix):] + compression
    return name, compression


def output_paths(destination, options):
    """Every file written for ``destination``, the cleaned file last. Mask
    files are named from the stem and keep the suffix, compression
    included: ``IMG.FITS`` gives ``IMG.crmask.FITS``."""
    paths = []
    if options.masks_as == "files":
        directory = os.path.dirname(destination)
        stem, suffix = _stem_and_suffix(destination)
        suffix = suffix if suffix.lower().startswith(".f") else ".fits" + suffix
        if options.write_mask:
            paths.append(os.path.join(directory, stem + ".crmask" + suffix))
        if options.write_saturated:
            paths.append(os.path.join(directory, stem + ".satmask" + suffix))
    paths.append(destination)
    return paths


def hdu_data(hdus, index):
    """The data of HDU ``index``, for a BITPIX that FITS defines."""
    bitpix = hdus[index].header.get("BITPIX")
    if bitpix not in _BITPIX_VALUES:
        raise QuarnFileError("unsupported BITPIX %s in HDU %d" % (bitpix, index))
    return hdus[index].data


def is_2d_image(hdu):
    """Whether an HDU holds a 2-D image with at least one pixel."""
    if not isinstance(hdu, (fits.PrimaryHDU, fits.ImageHDU, fits.CompImageHDU)):
        return False
    shape = hdu.shape
    return len(shape) == 2 and shape[0] > 0 and shape[1] > 0


def _header_number(hdus, index, keyword, what):
    for header in (hdus[index].header, hdus[0].header):
        if keyword in header:
            value = header[keyword]
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise QuarnFileError("HDU %d: %s keyword %s is not a number: %r"
                                     % (index, what, keyword, value))
            return float(value)
    return None


def _parameters_for(hdus, index, options):
    params = options.params
    for name, keyword, fallback in (
            ("gain", options.gain_keyword, options.gain_fallback),
            ("readnoise", options.readnoise_keyword, options.readnoise_fallback)):
        if keyword is None:
            continue
        value = _header_number(hdus, index, keyword, name)
        if value is not None:
            params = params.replace(**{name: value})
        elif not fallback:
            raise QuarnFileError("HDU %d: %s keyword %s not found in its header or the primary header"
                                 % (index, name, keyword))
    return params


def _refuse_existing(destination, source, options):
    for path in output_paths(destination, options):
        is_source = os.path.exists(path) and os.path.exists(source) and os.path.samefile(path, source)
        if is_source and not options.in_place:
            raise QuarnFileError("refusing to overwrite the input file %s (use --in-place)" % path)
        if os.path.lexists(path) and not is_source and not options.overwrite:
            raise FileExistsError(errno.EEXIST, "output %s exists (use --overwrite)" % path)


def prepare_file(source, destination, options=FileOptions()):
    """Read ``source`` and make the tasks for its images.

    ``destination`` is where the cleaned file goes; it may be ``source``
    itself only with ``options.in_place``. Raises :class:`QuarnFileError` (or
    the error of the FITS reader) when the file cannot be cleaned.
    """
    source = os.fspath(source)
    destination = os.fspath(destination)
    _refuse_existing(destination, source, options)
    try:
        with warnings.catch_warnings():
            # A truncated file is an error, not a warning with partial data.
            warnings.filterwarnings("error", message=".*truncated.*")
            with fits.open(source, memmap=False, lazy_load_hdus=False) as opened:
                for index in range(len(opened)):
                    hdu_data(opened, index)  # load every HDU's data before the file closes
                hdus = fits.HDUList([hdu for hdu in opened])
    except QuarnFileError:
        raise
    except Exception as error:
        raise unreadable(error) from error
    indices = [i for i, hdu in enumerate(hdus) if is_2d_image(hdu)]
    if not indices:
        raise QuarnFileError("no 2-D image HDU")
    tasks = [Task(i, np.array(hdus[i].data, dtype=np.float64, order="C"),
                  _parameters_for(hdus, i, options)) for i in indices]
    in_place = os.path.exists(destination) and os.path.samefile(source, destination)
    return FileJob(source, destination, hdus, tasks, in_place, os.stat(source).st_mode & 0o7777,
                   run_digest(source, [(task.index, task.params) for task in tasks], options))


def run_task(task, verbose=False):
    """Clean one image; returns the kernel's three arrays."""
    return tuple(call_interruptibly(clean, task.data, task.params, verbose=verbose))


def _cleaned_hdu(hdu, index, cleaned, params, options):
    header = hdu.header.copy()
    for card in _STALE_CARDS:
        header.remove(card, ignore_missing=True, remove_all=True)
    # Wrapped at spaces: the reader's own wrapping of long cards splits words.
    for line in textwrap.wrap("quarn %s cosmic-ray rejection: %s" % (__version__, params.history()),
                              width=72, break_long_words=False):
        header.add_history(line)
    data = cleaned.astype(options.dtype, copy=False)
    if index == 0:
        return fits.PrimaryHDU(data=data, header=header)
    # A compressed image is written uncompressed: the lossy quantisation of
    # compressed floats would alter the result.
    return fits.ImageHDU(data=data, header=header)


_MASK_DESCRIPTIONS = {
    MASK_EXTNAME: "0, or the iteration (from 1) that last replaced the pixel",
    SATURATED_EXTNAME: "1 near saturated stars, else 0",
}


def _mask_header(source_hdu, index, extname, extver):
    header = fits.Header()
    if extname is not None:
        header["EXTNAME"] = extname
    if extver is not None:
        header["EXTVER"] = extver
    header["SRC_HDU"] = (index, "HDU index of the image this mask belongs to")
    if "EXTNAME" in source_hdu.header:
        header["SRCNAME"] = (str(source_hdu.header["EXTNAME"]), "EXTNAME of that image")
    return header


def _mask_extensions(job, results, which, extname):
    # Appended after the file's own HDUs, so those keep their indices;
    # EXTVER counts the images from 1.
    hdus = []
    for ordinal, task in enumerate(job.tasks, start=1):
        header = _mask_header(job.hdus[task.index], task.index, extname, ordinal)
        header["COMMENT"] = _MASK_DESCRIPTIONS[extname]
        hdus.append(fits.ImageHDU(results[task.index][which], header))
    return hdus


def _mask_file(job, results, which, extname):
    # Mirrors the input: HDU i of the mask file belongs to HDU i of the
    # cleaned file, with the same EXTNAME and EXTVER; HDUs that are not
    # cleaned images become empty placeholders.
    out = fits.HDUList()
    for i, hdu in enumerate(job.hdus):
        if i not in results:
            out.append(fits.PrimaryHDU() if i == 0 else fits.ImageHDU())
            continue
        header = _mask_header(hdu, i, hdu.header.get("EXTNAME"), hdu.header.get("EXTVER"))
        header["COMMENT"] = _MASK_DESCRIPTIONS[extname]
        data = results[i][which]
        out.append(fits.PrimaryHDU(data, header) if i == 0 else fits.ImageHDU(data, header))
    return out


def finish_file(job, results, options=FileOptions()):
    """Write the outputs of a prepared file.

    ``results`` holds, in the order of ``job.tasks``, the (cleaned, mask,
    saturated) arrays of each task. All outputs are written atomically.
    """
    by_index = {task.index: tuple(result) for task, result in zip(job.tasks, results)}
    params_of = {task.index: task.params for task in job.tasks}
    cleaned = fits.HDUList()
    for i, hdu in enumerate(job.hdus):
        if i in by_index:
            cleaned.append(_cleaned_hdu(hdu, i, by_index[i][0], params_of[i], options))
        else:
            cleaned.append(hdu)
    wanted = [(MASK_EXTNAME, 1)] if options.write_mask else []
    if options.write_saturated:
        wanted.append((SATURATED_EXTNAME, 2))
    mask_files = []
    for extname, which in wanted:
        if options.masks_as == "extensions":
            cleaned.extend(_mask_extensions(job, by_index, which, extname))
        else:
            mask_files.append(_mask_file(job, by_index, which, extname))

    paths = output_paths(job.destination, options)
    summary = FileSummary(
        source=job.source, outputs=paths, images=len(job.tasks),
        replaced_pixels=int(sum(np.count_nonzero(r[1]) for r in by_index.values())),
        saturated_pixels=int(sum(np.count_nonzero(r[2]) for r in by_index.values())))
    mode = job.source_mode if job.in_place else None
    with atomic_outputs() as batch:
        for path, hdus in zip(paths, mask_files + [cleaned]):
            hdus[0].header.add_history(_RUN_CARD % job.run)
            hdus[0].header.add_history(_COUNTS_CARD % (
                summary.images, summary.replaced_pixels, summary.saturated_pixels))
            batch.write(path, lambda f, hdus=hdus: hdus.writeto(f, output_verify="fix"),
                        mode=None if path != job.destination else mode,
                        replace=options.overwrite or (job.in_place and path == job.destination))
    return summary


# HISTORY cards in HDU 0 of every output, by which a run recognises the
# complete outputs of an identical earlier run (see finished_summary).
_RUN_CARD = "quarn run %s"
_COUNTS_CARD = "quarn counts: images=%d replaced=%d saturated=%d"
_COUNTS = re.compile(r"quarn counts: images=(\d+) replaced=(\d+) saturated=(\d+)$")


def run_digest(source, images, options):
    """A digest of the input's bytes, of the parameters of each of its
    ``images`` (``(index, CleanParameters)``), of the options that shape the
    outputs and of the version: equal digests, equal outputs."""
    decisive = (__version__, images, options.write_mask, options.write_saturated,
                options.masks_as, options.dtype)
    digest = hashlib.blake2b(repr(decisive).encode(), digest_size=16)
    with open(source, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def finished_summary(source, destination, options=FileOptions()):
    """The summary of an earlier run that wrote every output for
    ``destination`` from this very input with these options, else None.
    Outputs are moved into place only when complete, so one that is there
    is whole."""
    try:
        with fits.open(source, memmap=False, lazy_load_hdus=True) as hdus:
            images = [(i, _parameters_for(hdus, i, options))
                      for i, hdu in enumerate(hdus) if is_2d_image(hdu)]
        run = _RUN_CARD % run_digest(source, images, options)
    except Exception:
        return None
    paths, counts = output_paths(destination, options), None
    for path in paths:
        try:
            history = [str(card) for card in fits.getheader(path, 0).get("HISTORY", [])]
        except Exception:
            return None
        if run not in history:
            return None
        counts = [_COUNTS.match(card) for card in history if _COUNTS.match(card)]
    if not counts:
        return None
    images, replaced, saturated = map(int, counts[-1].groups())
    return FileSummary(source, paths, images, replaced, saturated)


def clean_file(source, destination, options=FileOptions(), verbose=False):
    """Clean every 2-D image of ``source`` and write ``destination``.

    Returns a :class:`FileSummary`; raises :class:`QuarnFileError` or the
    reader's error when the file cannot be cleaned, in which case nothing
    is written.
    """
    job = prepare_file(source, destination, options)
    results = [run_task(task, verbose) for task in job.tasks]
    return finish_file(job, results, options)
