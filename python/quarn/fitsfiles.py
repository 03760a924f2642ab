"""Cosmic-ray cleaning of FITS files.

:func:`clean_file` cleans one file: the runner calls it for each input, in
its own process or in a worker of its own, and so does a Dask task. It

- reads the file (see :mod:`quarn.inputs`) and picks the images to clean
  (:func:`images_to_clean`), each with its known bad pixels and its
  parameters, gain and read noise perhaps from the headers
  (:func:`prepare_file`, which gives a :class:`FileJob` of one
  :class:`Task` per image);
- cleans the images one after the other (:func:`run_task`); the kernel's
  outputs of a big image are memory-mapped temporary files, with their
  space reserved first (see MAPPED_OUTPUT_BYTES);
- writes the outputs atomically (:func:`finish_file`), every HDU and header
  kept, DATAMIN/DATAMAX and checksums made true again, HISTORY cards that
  record the parameters and the run, and the masks on request.

Where the outputs go is :func:`output_paths`; :func:`finished_summary`
recognises the complete outputs of an identical earlier run.
"""

import contextlib
import dataclasses
import errno
import hashlib
import mmap
import os
import re
import tempfile
import textwrap
from typing import Any, Dict, FrozenSet, List, Optional, Sequence, Tuple, Union

import numpy as np
from astropy.io import fits

from . import __version__
from .atomic import TEMP_PREFIX, TEMP_SUFFIX, atomic_outputs
from .core import BAD_PIXEL, CleanParameters, clean
from .dataquality import (FLAG_KEYWORD, BitFlags, bad_pixels_from_plane, check_flag_bit,
                          constant_plane, parse_bad_bits, parse_flag_into, set_flag)
from .headers import NoiseModel, ParameterError, noise_model
from .inputs import QuarnFileError, open_input, unreadable
from .interruptible import call_interruptibly
from .noise import estimate_noise
from .stars import adapted_objlim

#: A path: a string or an os.PathLike.
PathLike = Union[str, "os.PathLike[str]"]

__all__ = [
    "FileOptions", "FileJob", "FileSummary", "ImageReport", "PlaneSource", "Task",
    "QuarnFileError", "clean_file", "finish_file", "finished_summary", "hdu_data",
    "images_to_clean", "is_2d_image", "no_image_error", "not_an_image", "output_dtype",
    "output_paths", "parameter_sources", "plane_source", "prepare_file", "run_digest",
    "run_task", "tasks_of", "unreadable",
    "MAPPED_OUTPUT_BYTES", "OUTPUT_DTYPES",
]

#: Data types the cleaned images can be written as.
OUTPUT_DTYPES = ("float64", "float32")


def output_dtype(data: np.ndarray, chosen: Optional[str] = None) -> np.dtype:
    """The data type a cleaned image is written as: ``chosen`` (one of
    OUTPUT_DTYPES) if given, else one that holds the values of the input
    image ``data`` exactly and no wider: float32
    for float32 and for integers of up to 16 bits (scaled ones are read as
    float32), float64 for the others (float64, 32- and 64-bit integers,
    which float32 cannot hold exactly)."""
    if chosen is not None:
        return np.dtype(chosen)
    dtype = np.dtype(data.dtype)  # of either byte order
    narrow = dtype.itemsize <= 2 if dtype.kind in "biu" else dtype.itemsize == 4
    return np.dtype(np.float32 if narrow else np.float64)

#: EXTNAMEs of the mask HDUs appended to a cleaned file.
MASK_EXTNAME = "CRMASK"
SATURATED_EXTNAME = "SATMASK"

#: EXTNAME of the images that are cleaned alone when a file has any.
SCIENCE_EXTNAME = "SCI"

# Header cards that no longer describe the pixels once they are rewritten
# as floats, or whose checksums the new data would contradict (checksums
# are computed anew where the input had them).
_STALE_CARDS = ("BSCALE", "BZERO", "BLANK", "CHECKSUM", "DATASUM")
_CHECKSUM_CARDS = ("CHECKSUM", "DATASUM")

# The range of the pixel values, set anew from the cleaned image.
_RANGE_CARDS = (("DATAMIN", np.nanmin), ("DATAMAX", np.nanmax),
                ("IRAF-MIN", np.nanmin), ("IRAF-MAX", np.nanmax))

#: Images of at least this many bytes as float64 get the kernel's outputs
#: (16 bytes a pixel) in memory-mapped, unnamed temporary files in the
#: destination's directory: the kernel writes them through file pages,
#: which the system can write back and drop, instead of anonymous memory.
#: Smaller images keep them in memory, which is faster. (Tests lower it to
#: try the mapped path on small images.)
MAPPED_OUTPUT_BYTES = 1 << 30

_FITS_SUFFIXES = (".fits", ".fit", ".fts")
_COMPRESSED_SUFFIXES = (".gz", ".bz2")  # written compressed as they say
_BITPIX_VALUES = (8, 16, 32, 64, -32, -64)


@dataclasses.dataclass(frozen=True)
class PlaneSource:
    """Where an image's per-pixel plane (its known bad pixels) comes from:
    a FITS file or an extension of each input; see :func:`plane_source`.

    Parameters
    ----------
    path
        a FITS file, absolute
    extname
        the EXTNAME of an extension of each input, upper case
    """

    path: Optional[str] = None
    extname: Optional[str] = None

    def describe(self) -> str:
        """``file NAME`` or ``extension EXTNAME``, for HISTORY cards."""
        if self.path is not None:
            return "file %s" % os.path.basename(self.path)
        return "extension %s" % self.extname


def plane_source(value: Union[None, PathLike, PlaneSource]) -> Optional[PlaneSource]:
    """What a ``--bad-pixels`` ``value`` names: a path that exists is a FITS
    file, made absolute so that it names the same file from any working
    directory (a Dask worker's too); anything else is the EXTNAME of an
    extension of each input. Decided once, where the options are made."""
    if value is None or isinstance(value, PlaneSource):
        return value
    value = os.fspath(value)
    if os.path.exists(value):
        return PlaneSource(path=os.path.abspath(value))
    return PlaneSource(extname=value.strip().upper())


#: The parameters that headers or the frame give unless they are given.
FRAME_PARAMETERS = ("gain", "readnoise", "saturation_limit", "objlim")


@dataclasses.dataclass(frozen=True)
class FileOptions:
    """How files are cleaned and what is written.

    Parameters
    ----------
    params
        the rejection parameters
    given
        the names of the parameters among gain, readnoise,
        saturation_limit and objlim whose values in ``params`` are used as
        they are; the others come from each image's header, then the
        primary header (the keywords of quarn.headers.KEYWORDS), gain and
        read noise that no header gives are estimated from the frame (see
        quarn.estimate_noise), and objlim follows the width of the frame's
        stars (see quarn.stars)
    gain_keyword
        header keyword that holds the gain (e-/ADU), looked up in the
        image's header, then in the primary header, instead of the keywords
        in common use; a missing keyword is an error unless the gain is
        given, which is then used in its place
    readnoise_keyword
        the same for the read noise (e-)
    saturation_keyword
        the same for the saturation level (ADU)
    hdus
        the images to clean, by index or EXTNAME (every HDU of that name);
        empty: see images_to_clean
    bad_pixels
        where the known bad pixels are: a FITS file (its HDU i, or its only
        image HDU, masks image i) or the EXTNAME of an extension of each
        input (e.g. DQ), non-zero meaning bad; None: no bad pixels. A
        string is turned into a PlaneSource once, when the options are made
        (see plane_source)
    bad_bits
        which bits of the bad-pixel planes count as bad, as a bit-flag
        expression of astropy.nddata.bitmask (e.g. "4,16,256", "~4096") or
        an integer; None: any non-zero value
    flag_into
        write the cosmic rays into each image's own DQ plane as one bit:
        (EXTNAME, bit value), or the text "EXTNAME:BIT" or a preset name of
        quarn.dataquality.FLAG_PRESETS ("hst", "dragons", "rubin"); the
        plane of the image's EXTVER is used, or made if there is none;
        None: no flags
    write_mask
        also write the label mask
    write_saturated
        also write the saturation mask
    masks_as
        "extensions" (appended to the cleaned file) or "files"
        (``<name>.crmask.fits``, ``<name>.satmask.fits`` beside it, one HDU
        per image HDU of the input)
    report_dir
        draw a picture of each cleaned image into this directory (see
        quarn.report); None: no pictures
    dtype
        data type of the cleaned images, one of OUTPUT_DTYPES; None: from
        the input, see output_dtype
    overwrite
        replace existing outputs other than the input
    in_place
        allow the cleaned file to replace its input (its owner, group and
        permission bits are kept as far as the process may)
    break_hard_links
        in place, clean a file that has other hard links too (they keep the
        data as they were); without it such a file fails
    """

    params: CleanParameters = CleanParameters()
    given: FrozenSet[str] = frozenset()
    gain_keyword: Optional[str] = None
    readnoise_keyword: Optional[str] = None
    saturation_keyword: Optional[str] = None
    hdus: Tuple[Union[int, str], ...] = ()
    bad_pixels: Union[None, str, PlaneSource] = None
    bad_bits: BitFlags = None
    flag_into: Union[Tuple[str, int], str, None] = None
    write_mask: bool = False
    write_saturated: bool = False
    masks_as: str = "extensions"
    report_dir: Optional[str] = None
    dtype: Optional[str] = None
    overwrite: bool = False
    in_place: bool = False
    break_hard_links: bool = False

    def __post_init__(self):
        object.__setattr__(self, "given", frozenset(self.given))
        unknown = self.given - set(FRAME_PARAMETERS)
        if unknown:
            raise ValueError("given must name parameters among %s, got %s"
                             % (", ".join(FRAME_PARAMETERS), ", ".join(sorted(unknown))))
        object.__setattr__(self, "bad_pixels", plane_source(self.bad_pixels))
        if self.masks_as not in ("extensions", "files"):
            raise ValueError("masks_as must be 'extensions' or 'files', got %r" % (self.masks_as,))
        if self.dtype is not None and self.dtype not in OUTPUT_DTYPES:
            raise ValueError("dtype must be one of %s, got %r" % (", ".join(OUTPUT_DTYPES), self.dtype))
        parse_bad_bits(self.bad_bits)
        if isinstance(self.flag_into, str):
            object.__setattr__(self, "flag_into", parse_flag_into(self.flag_into))
        elif self.flag_into is not None:
            extname, bit = self.flag_into
            object.__setattr__(self, "flag_into", (str(extname).strip().upper(),
                                                   check_flag_bit(bit)))


@dataclasses.dataclass
class Task:
    """One image to clean: HDU ``index`` of a file.

    Parameters
    ----------
    index
        the image's HDU index
    data
        its pixels as read (memory-mapped where the file allows)
    params
        the parameters that apply to it
    model
        its gain, read noise, saturation and their sources
    bad_pixels
        its known bad pixels (True = bad), or None
    scratch_dir
        where the kernel's outputs are memory-mapped; None: in memory
    """

    index: int
    data: np.ndarray
    params: CleanParameters
    model: NoiseModel
    bad_pixels: Optional[np.ndarray] = None
    scratch_dir: Optional[str] = None


@dataclasses.dataclass
class FileJob:
    """An input file, open, with the images still to be cleaned; close it
    when its outputs are written.

    Parameters
    ----------
    source, destination
        the input and where its cleaned file goes
    hdus
        the open input
    tasks
        one :class:`Task` per image to clean
    in_place
        whether ``destination`` is ``source``
    source_stat
        the input's status: the owner, group and mode an in-place output keeps
    run
        the digest of the run (see :func:`run_digest`)
    """

    source: str
    destination: str
    hdus: fits.HDUList
    tasks: List[Task]
    in_place: bool
    source_stat: os.stat_result
    run: str

    def close(self) -> None:
        """Close the input."""
        self.hdus.close()


@dataclasses.dataclass
class ImageReport:
    """What cleaning one image of a file did, with the parameters used and
    where each came from.

    Parameters
    ----------
    index, extname
        the image's HDU index and EXTNAME ("" for none)
    replaced_pixels, saturated_pixels, bad_pixels, nan_pixels
        pixels replaced, near saturated stars, known bad ones left alone,
        and replaced ones that became NaN
    params
        the parameters used
    sources
        where each parameter came from, by name (see :func:`parameter_sources`)
    picture
        its picture, with ``FileOptions.report_dir``
    picture_error
        why it has none
    """

    index: int
    extname: str
    replaced_pixels: int
    saturated_pixels: int
    bad_pixels: int
    nan_pixels: int
    params: CleanParameters
    sources: Dict[str, str]
    picture: Optional[str] = None
    picture_error: Optional[str] = None


@dataclasses.dataclass
class FileSummary:
    """What cleaning one file did.

    Parameters
    ----------
    source
        the input file
    outputs
        every file written, the cleaned file last
    images
        the number of images cleaned
    replaced_pixels, saturated_pixels, bad_pixels, nan_pixels
        the sums of those of :class:`ImageReport` over the images
    noise
        per image: "HDU i: gain ... (source) readnoise ... saturation ...",
        and the header values passed over
    details
        one :class:`ImageReport` per image (empty for the outputs of an
        earlier run, see :func:`finished_summary`); not compared
    """

    source: str
    outputs: List[str]
    images: int
    replaced_pixels: int
    saturated_pixels: int
    bad_pixels: int = 0
    nan_pixels: int = 0
    noise: Tuple[str, ...] = ()
    details: List[ImageReport] = dataclasses.field(default_factory=list, compare=False)


def stem_and_suffix(path: str) -> Tuple[str, str]:
    """The name of ``path`` without its directory, split into the stem and the
    suffix: a FITS suffix with the compression suffix after it, if any."""
    name = os.path.basename(path)
    compression = ""
    for ending in _COMPRESSED_SUFFIXES:
        if name.lower().endswith(ending):
            name, compression = name[:-len(ending)], name[-len(ending):]
    for suffix in _FITS_SUFFIXES:
        if name.lower().endswith(suffix):
            return name[:-len(suffix)], name[-len(suffix):] + compression
    return name, compression


def output_paths(destination: str, options: FileOptions) -> List[str]:
    """Every file written for ``destination`` with ``options``, the cleaned file last. Mask
    files are named from the stem and keep the suffix, compression
    included: ``IMG.FITS`` gives ``IMG.crmask.FITS``."""
    paths = []
    if options.masks_as == "files":
        directory = os.path.dirname(destination)
        stem, suffix = stem_and_suffix(destination)
        suffix = suffix if suffix.lower().startswith(".f") else ".fits" + suffix
        if options.write_mask:
            paths.append(os.path.join(directory, stem + ".crmask" + suffix))
        if options.write_saturated:
            paths.append(os.path.join(directory, stem + ".satmask" + suffix))
    paths.append(destination)
    return paths


def hdu_data(hdus: fits.HDUList, index: int) -> Optional[np.ndarray]:
    """The data of HDU ``index`` of ``hdus``, for a BITPIX that FITS defines."""
    bitpix = hdus[index].header.get("BITPIX")
    if bitpix not in _BITPIX_VALUES:
        raise QuarnFileError("unsupported BITPIX %s in HDU %d" % (bitpix, index))
    return hdus[index].data


def is_2d_image(hdu: Any) -> bool:
    """Whether ``hdu`` holds a 2-D image with at least one pixel."""
    if not isinstance(hdu, (fits.PrimaryHDU, fits.ImageHDU, fits.CompImageHDU)):
        return False
    shape = hdu.shape
    return len(shape) == 2 and shape[0] > 0 and shape[1] > 0


def not_an_image(hdus: fits.HDUList, index: int, label: Union[int, str, None] = None) -> str:
    """Why HDU ``index`` of ``hdus`` (called ``label``, its index if None) is not an
    image quarn cleans, in words: a cube says that it is one and how to
    clean one of its planes."""
    hdu, label = hdus[index], index if label is None else label
    shape = getattr(hdu, "shape", None) if isinstance(
        hdu, (fits.PrimaryHDU, fits.ImageHDU, fits.CompImageHDU)) else None
    if shape and len(shape) > 2:
        return ("HDU %s is a %d-D cube of shape %s, and quarn cleans 2-D images: write the "
                "plane to clean into an image HDU of its own, e.g. in Python "
                "fits.ImageHDU(hdus[%d].data[k]) for plane k, and give that file"
                % (label, len(shape), " x ".join(map(str, shape)), index))
    return "HDU %s is not a 2-D image" % label


def no_image_error(hdus: fits.HDUList) -> QuarnFileError:
    """The error for a file (``hdus``) without a 2-D image to clean."""
    cubes = [i for i, hdu in enumerate(hdus)
             if isinstance(hdu, (fits.PrimaryHDU, fits.ImageHDU, fits.CompImageHDU))
             and len(hdu.shape) > 2]
    return QuarnFileError(not_an_image(hdus, cubes[0]) if cubes else "no 2-D image HDU")


def _extname(hdu):
    return str(hdu.header.get("EXTNAME", "")).strip().upper()


#: The extensions that ``CCDData.write`` writes beside its image.
CCDDATA_EXTNAMES = ("MASK", "UNCERT", "FLAGS")


def ccddata_layout(hdus):
    """Whether a file is laid out as ``astropy.nddata.CCDData.write`` lays
    it out: the image in the primary HDU and a MASK extension, or an UNCERT
    one with its UTYPE, of the image's shape (FLAGS too, maybe)."""
    if not is_2d_image(hdus[0]):
        return False
    extensions = [hdu for hdu in list(hdus)[1:] if _extname(hdu) in CCDDATA_EXTNAMES]
    return (any(_extname(hdu) == "MASK" or "UTYPE" in hdu.header for hdu in extensions)
            and all(hdu.shape == hdus[0].shape for hdu in extensions if is_2d_image(hdu)))


def _ccddata_mask(hdus):
    """The MASK extension of a file in CCDData's layout, or None."""
    if not ccddata_layout(hdus):
        return None
    return next((hdu for hdu in list(hdus)[1:] if _extname(hdu) == "MASK"), None)


def _is_quarn_mask(hdus, index):
    """Whether HDU ``index`` is a mask that this tool wrote: it names its
    image (SRC_HDU) in a file whose HDU 0 records a quarn run."""
    return "SRC_HDU" in hdus[index].header and any(
        str(card).startswith(_RUN_CARD % "") for card in hdus[0].header.get("HISTORY", []))


def images_to_clean(hdus: fits.HDUList, selection: Sequence[Union[int, str]] = (),
                    excluded: Sequence[str] = ()) -> List[int]:
    """Indices of the HDUs of ``hdus`` to clean; ``quarn clean``, ``quarn
    show`` and ``quarn stats`` choose their images here alike.

    ``selection`` names them by index or EXTNAME (every HDU of that name); an
    entry that matches no 2-D image is an error. Without one: the image of
    a file in CCDData's layout (see ccddata_layout), else the 2-D images
    named SCI if there are any, else every 2-D image; the EXTNAMEs CRMASK
    and SATMASK and those in ``excluded`` are left out. A mask that this
    tool wrote, as an extension or a mask file, is never cleaned: naming one
    is an error, and so is a file of masks alone.
    """
    images = [i for i, hdu in enumerate(hdus) if is_2d_image(hdu)]
    masks = [i for i in images if _is_quarn_mask(hdus, i)]
    if selection:
        chosen = set()
        for item in selection:
            if isinstance(item, int):
                named = [item] if 0 <= item < len(hdus) else []
                if not named:
                    raise QuarnFileError("no HDU %d (the file has %d)" % (item, len(hdus)))
            else:
                named = [i for i in range(len(hdus)) if _extname(hdus[i]) == item.strip().upper()]
                if not named:
                    raise QuarnFileError("no HDU named %s" % item)
            matches = [i for i in named if i in images]
            if not matches:
                raise QuarnFileError(not_an_image(hdus, named[0], item))
            chosen.update(matches)
        for index in sorted(chosen.intersection(masks)):
            raise QuarnFileError("HDU %d is a mask that quarn wrote, not an image to clean" % index)
        return sorted(chosen)
    if ccddata_layout(hdus):
        return [0]
    skipped = {MASK_EXTNAME, SATURATED_EXTNAME} | {name.upper() for name in excluded}
    images = [i for i in images if _extname(hdus[i]) not in skipped and i not in masks]
    science = [i for i in images if _extname(hdus[i]) == SCIENCE_EXTNAME]
    if not images and masks:
        raise QuarnFileError("a mask file that quarn wrote, no image to clean")
    return science or images


_ELECTRONS = ("electron", "electrons", "e-", "e")


def _noise_model(hdus, index, options):
    """The gain, read noise and saturation limit of image ``index``."""
    params = options.params
    given = {name: (getattr(params, name), "--" + name.replace("_", "-"))
             for name in options.given}
    keywords = {"gain": options.gain_keyword, "readnoise": options.readnoise_keyword,
                "saturation_limit": options.saturation_keyword}

    def estimate(gain, readnoise):
        return estimate_noise(hdu_data(hdus, index), gain=gain, readnoise=readnoise)

    headers = [hdus[index].header] + ([hdus[0].header] if index else [])
    unit = next((str(h["BUNIT"]).strip().lower() for h in headers if "BUNIT" in h), "")
    if unit in _ELECTRONS:
        # Counted in electrons already: the gain is 1, whatever a header says.
        if "gain" in given:
            raise QuarnFileError("HDU %d: the data are in electrons (BUNIT = %r), which are "
                                 "cleaned with gain 1: leave out --gain" % (index, unit))
        given["gain"] = (1.0, "BUNIT %s" % unit)
        keywords["gain"] = None
    try:
        return noise_model(headers, given, keywords,
                           {"saturation_limit": params.saturation_limit}, estimate)
    except ParameterError as error:
        raise QuarnFileError("HDU %d: %s" % (index, error)) from None


def _parameters_for(hdus, index, options):
    model = _noise_model(hdus, index, options)
    if "objlim" in options.given:
        model = model.with_value("objlim", options.params.objlim, "--objlim")
    else:
        model = adapted_objlim(model, hdu_data(hdus, index))
    return options.params.replace(**model.values), model


def parameter_sources(model: NoiseModel, options: FileOptions) -> Dict[str, str]:
    """Where each parameter of an image comes from, by name: the sources of
    its noise model ``model`` (a header keyword, an option, "estimated from
    the frame", ...), else "given" in ``options.params`` or "default"."""
    defaults = CleanParameters()
    sources = {name: "default" if getattr(options.params, name) == getattr(defaults, name)
               else "given" for name in CleanParameters.__dataclass_fields__}
    sources.update(model.sources)
    return sources


def _bad_pixel_extnames(options):
    # The extensions that hold the bad pixels and the flags are not images to clean.
    names = () if options.flag_into is None else (options.flag_into[0],)
    source = options.bad_pixels
    return names if source is None or source.extname is None else names + (source.extname,)


def _plane(hdu):
    """The pixels of an image HDU, also of one written as a constant; None
    for none."""
    return hdu.data if hdu.data is not None else constant_plane(hdu.header)


def _selected_images(hdus, options):
    """``(index, CleanParameters, NoiseModel)`` of each image of ``hdus`` to clean."""
    indices = images_to_clean(hdus, options.hdus, _bad_pixel_extnames(options))
    return [(i, *_parameters_for(hdus, i, options)) for i in indices]


def _image_name(hdus, index):
    """``HDU 2 (SCI,2)``: an image by index, EXTNAME and EXTVER."""
    header = hdus[index].header
    if "EXTNAME" not in header:
        return "HDU %d" % index
    return "HDU %d (%s,%s)" % (index, str(header["EXTNAME"]).strip(), header.get("EXTVER", 1))


def _extver(hdu):
    return hdu.header.get("EXTVER", 1)


def _of_same_extver(hdus, index, candidates, extname):
    """The one of ``candidates`` (indices of the HDUs named ``extname``)
    whose EXTVER is that of image ``index``, or None if there is none."""
    same = [i for i in candidates if _extver(hdus[i]) == _extver(hdus[index])]
    if len(same) > 1:
        raise QuarnFileError("%s: %d extensions %s of EXTVER %s"
                             % (_image_name(hdus, index), len(same), extname,
                                _extver(hdus[index])))
    return same[0] if same else None


def _mask_for(hdus, index, mask_hdu, what, bad_bits=None):
    """The bad-pixel mask of image ``index`` from ``mask_hdu`` (its data, or
    the constant it is written as), found in ``what`` (None: there is
    none), with ``bad_bits`` (see quarn.dataquality.parse_bad_bits)."""
    if mask_hdu is None:
        raise QuarnFileError("%s: no bad-pixel mask in %s" % (_image_name(hdus, index), what))
    mask = _plane(mask_hdu)
    if mask is None or mask.shape != hdus[index].shape:
        raise QuarnFileError("%s: the bad-pixel mask in %s has the shape %s, the image %s"
                             % (_image_name(hdus, index), what,
                                None if mask is None else mask.shape, hdus[index].shape))
    try:
        return bad_pixels_from_plane(mask, parse_bad_bits(bad_bits))
    except ValueError as error:
        raise QuarnFileError("%s: the bad-pixel mask in %s: %s"
                             % (_image_name(hdus, index), what, error)) from None


def _bad_pixel_masks(hdus, indices, source, bad_bits=None):
    """The bad-pixel mask of each image to clean: from a file, its HDU of
    the image's index or its only image; from an extension of the input,
    the one of the image's EXTVER."""
    if source is None:
        return [None] * len(indices)
    if source.path is not None:
        path = source.path
        try:
            masks = open_input(path, memmap=False)
        except Exception as error:
            raise QuarnFileError("cannot read the bad-pixel file %s: %s"
                                 % (path, unreadable(error))) from None
        with masks:
            images = [hdu for hdu in masks
                      if is_2d_image(hdu) or constant_plane(hdu.header) is not None]
            if len(images) == 1:
                return [_mask_for(hdus, i, images[0], path, bad_bits) for i in indices]
            return [_mask_for(hdus, i, masks[i] if i < len(masks) else None,
                              "HDU %d of %s" % (i, path), bad_bits) for i in indices]
    extensions = [i for i, hdu in enumerate(hdus) if _extname(hdu) == source.extname]
    if not extensions:
        raise QuarnFileError("no bad-pixel extension %s (and no file of that name)"
                             % source.extname)
    masks = []
    for i in indices:
        same = _of_same_extver(hdus, i, extensions, source.extname)
        masks.append(_mask_for(hdus, i, None if same is None else hdus[same],
                               "extension %s of EXTVER %s" % (source.extname, _extver(hdus[i])),
                               bad_bits))
    return masks


def _refuse_existing(destination, source, options):
    for path in output_paths(destination, options):
        is_source = os.path.exists(path) and os.path.exists(source) and os.path.samefile(path, source)
        if is_source and not options.in_place:
            raise QuarnFileError("refusing to overwrite the input file %s (use --in-place)" % path)
        if os.path.lexists(path) and not is_source and not options.overwrite:
            raise FileExistsError(errno.EEXIST, "output %s exists (use --overwrite)" % path)
        links = os.stat(source).st_nlink if is_source else 1
        if links > 1 and not options.break_hard_links:
            raise QuarnFileError("it has %d other hard link(s), which would keep the data as "
                                 "they are (use --break-hard-links to clean it all the same)"
                                 % (links - 1))


def prepare_file(source: PathLike, destination: PathLike,
                 options: FileOptions = FileOptions()) -> FileJob:
    """Read ``source`` and make the tasks for its images, as ``options`` say.

    ``destination`` is where the cleaned file goes; it may be ``source``
    itself only with ``options.in_place``. Raises :class:`QuarnFileError` (or
    the error of the FITS reader) when the file cannot be cleaned.
    """
    source = os.fspath(source)
    destination = os.fspath(destination)
    _refuse_existing(destination, source, options)
    try:
        # By default the reader memory-maps the pixels, except where it must
        # scale them (BZERO, BSCALE, BLANK) or decompress them; the file
        # stays open for them until the job is closed.
        hdus = open_input(source)
        try:
            for index in range(len(hdus)):
                hdu_data(hdus, index)  # unreadable data fails here, not when written
        except BaseException:
            hdus.close()
            raise
    except QuarnFileError:
        raise
    except Exception as error:
        raise unreadable(error) from error
    try:
        return _job(source, destination, hdus, options)
    except BaseException:
        hdus.close()
        raise


def tasks_of(hdus: fits.HDUList, options: FileOptions = FileOptions(),
             scratch_dir: Optional[str] = None) -> List[Task]:
    """A :class:`Task` for each image of the open file ``hdus`` to clean as
    ``options`` say (see :func:`images_to_clean`); images big enough (MAPPED_OUTPUT_BYTES)
    get their outputs mapped in ``scratch_dir`` if given."""
    images = _selected_images(hdus, options)
    if not images:
        raise no_image_error(hdus)
    bad = _bad_pixel_masks(hdus, [i for i, _, _ in images], options.bad_pixels,
                           options.bad_bits)
    ccd_mask = _ccddata_mask(hdus)
    if ccd_mask is not None and ccd_mask.data is not None:
        # CCDData's own mask: its bad pixels, with those named besides.
        bad = [(b if b is not None else False) | (np.asarray(ccd_mask.data) != 0) if i == 0
               else b for (i, _, _), b in zip(images, bad)]
    # The pixels are copied once, into the kernel's float64 frame.
    return [Task(i, hdus[i].data, params, model, b,
                 scratch_dir if hdus[i].data.size * 8 >= MAPPED_OUTPUT_BYTES else None)
            for (i, params, model), b in zip(images, bad)]


def _job(source, destination, hdus, options):
    tasks = tasks_of(hdus, options, os.path.dirname(os.path.abspath(destination)))
    images = [(task.index, task.params, task.model) for task in tasks]
    in_place = os.path.exists(destination) and os.path.samefile(source, destination)
    return FileJob(source, destination, hdus, tasks, in_place, os.stat(source),
                   run_digest(source, images, options))


def _mapped_array(directory):
    """An allocator of empty arrays memory-mapped to unnamed temporary files
    in ``directory``; a file goes with the last array that maps it. Its
    space is reserved before it is mapped: a page that the file system has
    no room for would otherwise kill the process (SIGBUS) when the kernel
    writes it, where now the file fails with "No space left on device"."""
    def allocate(shape, dtype):
        size = max(1, int(np.prod(shape)) * np.dtype(dtype).itemsize)
        with tempfile.TemporaryFile(dir=directory, prefix=TEMP_PREFIX, suffix=TEMP_SUFFIX) as file:
            try:
                os.posix_fallocate(file.fileno(), 0, size)
            except OSError as error:
                raise OSError(error.errno, os.strerror(error.errno), directory) from None
            return np.memmap(file, dtype=dtype, mode="w+", shape=shape)
    return allocate


def _drop_mapped_pages(image):
    """Hand back the resident pages of an image read memory-mapped from its
    file; they are read again from the file if it is used again. Only
    pages that lie wholly inside the image go, and only of a mapping that
    nothing wrote to (the reader's copy-on-write mapping of the input)."""
    mapping = image.base
    while mapping is not None and not isinstance(mapping, mmap.mmap):
        mapping = getattr(mapping, "base", None)
    if mapping is None or not image.flags.c_contiguous or not hasattr(mapping, "madvise"):
        return
    start = image.ctypes.data - np.frombuffer(mapping, np.uint8).ctypes.data
    first = -(-start // mmap.PAGESIZE) * mmap.PAGESIZE
    end = (start + image.nbytes) // mmap.PAGESIZE * mmap.PAGESIZE
    if end > first:
        with contextlib.suppress(OSError):  # the pages merely stay
            mapping.madvise(mmap.MADV_DONTNEED, first, end - first)


def run_task(task: Task, verbose: bool = False) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Clean one image, ``task``; returns the kernel's three arrays (with
    ``verbose``, the kernel prints its progress lines)."""
    allocate = np.empty if task.scratch_dir is None else _mapped_array(task.scratch_dir)
    return tuple(call_interruptibly(clean, task.data, task.params, bad_pixels=task.bad_pixels,
                                    verbose=verbose, allocate=allocate,
                                    after_copy=_drop_mapped_pages))


def _history(params, model, options, bad_pixels):
    lines = ["quarn %s cosmic-ray rejection: %s" % (__version__, params.history()),
             "quarn: %s" % model.describe()]
    lines += ["quarn: header value %s" % note for note in model.notes]
    if params.edge_pad:
        lines.append("quarn: edges cleaned with a border of %d mirrored pixels, cut off after"
                     % params.edge_pad)
    else:
        lines.append("quarn: edges cleaned as they are, without a mirrored border")
    if options.bad_pixels is not None:
        lines.append("quarn: %d bad pixel(s) from the %s left as they were"
                     % (np.count_nonzero(bad_pixels) if bad_pixels is not None else 0,
                        options.bad_pixels.describe()))
        if options.bad_bits is not None:
            lines.append("quarn: bad pixels are those with any of the bits %s set"
                         % (options.bad_bits,))
    if options.flag_into is not None:
        lines.append("quarn: cosmic rays flagged with bit %d in the %s plane"
                     % (options.flag_into[1], options.flag_into[0]))
    return lines


def _cleaned_hdu(hdu, index, cleaned, task, options):
    header = hdu.header.copy()
    for card in _STALE_CARDS:
        header.remove(card, ignore_missing=True, remove_all=True)
    data = cleaned.astype(output_dtype(task.data, options.dtype), copy=False)
    for card, statistic in _RANGE_CARDS:
        if card in header:
            if np.isnan(data).all():
                header.remove(card, remove_all=True)
            else:
                header[card] = float(statistic(data))
    # Wrapped at spaces: the reader's own wrapping of long cards splits words.
    for text in _history(task.params, task.model, options, task.bad_pixels):
        for line in textwrap.wrap(text, width=72, break_long_words=False):
            header.add_history(line)
    if index == 0:
        return fits.PrimaryHDU(data=data, header=header)
    # A compressed image is written uncompressed: the lossy quantisation of
    # compressed floats would alter the result.
    return fits.ImageHDU(data=data, header=header)


_MASK_DESCRIPTIONS = {
    MASK_EXTNAME: "0, the iteration (from 1) that last replaced the pixel, or %d for a "
                  "known bad pixel" % BAD_PIXEL,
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


def _mask_extensions(job, results, which, extname, position):
    # Appended after the file's own HDUs; EXTVER counts the images from 1.
    # ``position`` maps an HDU of the input to its index in the output.
    hdus = []
    for ordinal, task in enumerate(job.tasks, start=1):
        header = _mask_header(job.hdus[task.index], position[task.index], extname, ordinal)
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


def _flag_into_planes(job, results, cleaned, position, flag_into):
    """Set ``flag_into``'s bit at the cosmic rays of each image in the DQ
    plane of its EXTVER (or the only one, for the only image), or in a
    new plane appended to ``cleaned``; every other bit is kept."""
    extname, bit = flag_into
    planes = [i for i, hdu in enumerate(job.hdus) if i > 0 and _extname(hdu) == extname]
    for task in job.tasks:
        match = planes[0] if len(planes) == len(job.tasks) == 1 else \
            _of_same_extver(job.hdus, task.index, planes, extname)
        flagged = results[task.index][1] > 0
        if match is not None:
            header = job.hdus[match].header.copy()
            plane = _plane(job.hdus[match])
            for card in _STALE_CARDS + ("PIXVALUE", "NPIX1", "NPIX2"):
                header.remove(card, ignore_missing=True, remove_all=True)
        else:
            header = fits.Header([("EXTNAME", extname), ("EXTVER", _extver(job.hdus[task.index]))])
            plane = None
        try:
            data = set_flag(plane, flagged, bit)
        except ValueError as error:
            raise QuarnFileError("HDU %d: the %s plane: %s" % (task.index, extname, error))
        header[FLAG_KEYWORD] = (bit, "bit value of the cosmic rays that quarn found")
        header.add_history("quarn %s: bit %d set at the %d cosmic-ray pixel(s) of HDU %d"
                           % (__version__, bit, np.count_nonzero(flagged), task.index))
        hdu = fits.ImageHDU(data, header)
        if match is not None:
            cleaned[position[match]] = hdu
        else:
            cleaned.append(hdu)


def finish_file(job: FileJob, results: Sequence[Sequence[np.ndarray]],
                options: FileOptions = FileOptions()) -> FileSummary:
    """Write the outputs of a prepared file, ``job``, as ``options`` say.

    ``results`` holds, in the order of ``job.tasks``, the (cleaned, mask,
    saturated) arrays of each task. All outputs are written atomically.
    """
    by_index = {task.index: tuple(result) for task, result in zip(job.tasks, results)}
    task_of = {task.index: task for task in job.tasks}
    wanted = [(MASK_EXTNAME, 1)] if options.write_mask else []
    if options.write_saturated:
        wanted.append((SATURATED_EXTNAME, 2))
    # Masks written as extensions replace those of an earlier cleaning.
    replaced = {extname for extname, _ in wanted} if options.masks_as == "extensions" else set()
    cleaned, position = fits.HDUList(), {}
    ccd_mask = _ccddata_mask(job.hdus) if 0 in by_index else None
    for i, hdu in enumerate(job.hdus):
        if i in by_index:
            hdu = _cleaned_hdu(hdu, i, by_index[i][0], task_of[i], options)
        elif hdu is ccd_mask:
            # CCDData reads its mask from here: the cosmic rays join it.
            hdu = fits.ImageHDU(((np.asarray(hdu.data) != 0) | (by_index[0][1] > 0)).astype(
                hdu.data.dtype), header=hdu.header.copy())
        elif i > 0 and _extname(hdu) in replaced:
            continue
        position[i] = len(cleaned)
        cleaned.append(hdu)
    if options.flag_into is not None:
        _flag_into_planes(job, by_index, cleaned, position, options.flag_into)
    mask_files = []
    for extname, which in wanted:
        if options.masks_as == "extensions":
            cleaned.extend(_mask_extensions(job, by_index, which, extname, position))
        else:
            mask_files.append(_mask_file(job, by_index, which, extname))
    paths = output_paths(job.destination, options)
    summary = FileSummary(
        source=job.source, outputs=paths, images=len(job.tasks),
        replaced_pixels=int(sum(np.count_nonzero(r[1] > 0) for r in by_index.values())),
        saturated_pixels=int(sum(np.count_nonzero(r[2]) for r in by_index.values())),
        bad_pixels=int(sum(np.count_nonzero(r[1] == BAD_PIXEL) for r in by_index.values())),
        nan_pixels=int(sum(np.count_nonzero(np.isnan(r[0][r[1] > 0])) for r in by_index.values())),
        noise=_noise_lines(job.hdus, [(task.index, task.model) for task in job.tasks]))
    summary.details = [ImageReport(
        task.index, _extname(job.hdus[task.index]),
        int(np.count_nonzero(by_index[task.index][1] > 0)),
        int(np.count_nonzero(by_index[task.index][2])),
        int(np.count_nonzero(by_index[task.index][1] == BAD_PIXEL)),
        int(np.count_nonzero(np.isnan(by_index[task.index][0][by_index[task.index][1] > 0]))),
        task.params, parameter_sources(task.model, options)) for task in job.tasks]
    outputs = mask_files + [cleaned]
    for hdus in outputs:
        hdus[0].header.add_history(_RUN_CARD % job.run)
        hdus[0].header.add_history(_COUNTS_CARD % (
            summary.images, summary.replaced_pixels, summary.saturated_pixels,
            summary.bad_pixels, summary.nan_pixels))
    if len(cleaned) > 1:
        cleaned[0].header["EXTEND"] = True
    for i, hdu in enumerate(job.hdus):
        if i in position and any(card in hdu.header for card in _CHECKSUM_CARDS):
            cleaned[position[i]].add_checksum()

    with atomic_outputs() as batch:
        for path, hdus in zip(paths, outputs):
            batch.write(path, lambda f, hdus=hdus: hdus.writeto(f, output_verify="fix"),
                        like=job.source_stat if job.in_place and path == job.destination else None,
                        replace=options.overwrite or (job.in_place and path == job.destination))
    return summary


def _noise_lines(hdus, models):
    """Per image, its noise model and the header values passed over."""
    lines = []
    for index, model in models:
        text = "HDU %d: %s" % (index, model.describe())
        if model.notes:
            text += " (ignored: %s)" % "; ".join(note.replace(" ignored", "")
                                                 for note in model.notes)
        lines.append(text)
    return tuple(lines)


# HISTORY cards in HDU 0 of every output, by which a run recognises the
# complete outputs of an identical earlier run (see finished_summary).
_RUN_CARD = "quarn run %s"
_COUNTS_CARD = "quarn counts: images=%d replaced=%d saturated=%d bad=%d nan=%d"
_COUNTS = re.compile(r"quarn counts: images=(\d+) replaced=(\d+) saturated=(\d+) "
                     r"bad=(\d+) nan=(\d+)$")


def run_digest(source: PathLike, images: Sequence[Tuple[int, CleanParameters, NoiseModel]],
               options: FileOptions) -> str:
    """A digest of the bytes of the input ``source``, of the parameters of
    each of its ``images`` (``(index, CleanParameters, NoiseModel)``), of the
    ``options`` that shape the outputs and of the version: equal digests,
    equal outputs."""
    decisive = (__version__, [(i, params, model.sources) for i, params, model in images],
                options.write_mask, options.write_saturated, options.masks_as, options.dtype,
                options.bad_pixels, options.bad_bits, options.flag_into)
    digest = hashlib.blake2b(repr(decisive).encode(), digest_size=16)
    with open(source, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def finished_summary(source: PathLike, destination: PathLike,
                     options: FileOptions = FileOptions()) -> Optional[FileSummary]:
    """The summary of an earlier run that wrote every output for
    ``destination`` from this very input, ``source``, with these
    ``options``, else None.
    Outputs are moved into place only when complete, so one that is there
    is whole."""
    try:
        with open_input(source, memmap=False) as hdus:
            images = _selected_images(hdus, options)
            noise = _noise_lines(hdus, [(i, model) for i, _, model in images])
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
        counts = [m for m in map(_COUNTS.match, history) if m]
    if not counts:
        return None
    images, replaced, saturated, bad, nan = map(int, counts[-1].groups())
    return FileSummary(source, paths, images, replaced, saturated, bad, nan, noise)


def clean_file(source: PathLike, destination: PathLike, options: FileOptions = FileOptions(),
               verbose: bool = False) -> FileSummary:
    """Clean the images of ``source`` (see :func:`images_to_clean`) and write
    ``destination``, as ``options`` say; with ``verbose`` the kernel prints
    its progress lines.

    Returns a :class:`FileSummary`; raises :class:`QuarnFileError` or the
    reader's error when the file cannot be cleaned, in which case nothing
    is written.
    """
    job = prepare_file(source, destination, options)
    try:
        results = [run_task(task, verbose) for task in job.tasks]
        summary = finish_file(job, results, options)
        if options.report_dir is not None:
            from .report import draw_pictures
            draw_pictures(job, results, summary, options.report_dir)
        return summary
    finally:
        job.close()
