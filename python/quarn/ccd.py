"""Cosmic-ray rejection of ``astropy.nddata.CCDData`` images.

The CCDData's mask marks known bad pixels; the result is a CCDData with the
cleaned data, the same unit, uncertainty, WCS and header (with HISTORY cards
like a cleaned file's), the cosmic rays added to its mask, and the label
mask of :func:`quarn.clean` in ``.flags`` (0, the iteration that last
replaced the pixel, or ``BAD_PIXEL``).

The unit decides the noise model: data in electrons is cleaned with gain 1
(a gain given for it is an error: it would count the electrons again), data
in ADU (or without a unit) with the gain of the arguments, the header or an
estimate from the frame, as ``quarn clean`` does for a file.
"""

import copy
from typing import Any, Optional, Union

import numpy as np
from numpy.typing import ArrayLike
from astropy import units as u
from astropy.io import fits
from astropy.nddata import CCDData

from . import __version__
from .core import AUTO, CleanParameters, clean
from .dataquality import bad_pixels_from_plane, check_flag_bit, parse_bad_bits, set_flag
from .headers import noise_model
from .noise import estimate_noise
from .stars import adapted_objlim

__all__ = ["clean_ccd"]

_UNITS = {"gain": u.electron / u.adu, "readnoise": u.electron, "saturation_limit": u.adu}


def _number(value, unit, what):
    # A number, or a Quantity in the CCDData's units (e-/ADU, e-, ADU).
    if isinstance(value, u.Quantity):
        return float(value.to_value(unit))
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number)):
        raise TypeError("%s must be a number, got %r" % (what, value))
    return float(value)


def _in_electrons(ccd):
    if ccd.unit is None or ccd.unit in (u.adu, u.dimensionless_unscaled):
        return False
    if ccd.unit == u.electron:
        return True
    raise ValueError("cannot clean data in %s: the noise model needs adu or electron"
                     % ccd.unit)


def clean_ccd(ccd: CCDData, params: Optional[CleanParameters] = None, *,
              bad_pixels: Optional[ArrayLike] = None, bad_bits: Union[str, int, None] = None,
              flag_bit: Optional[int] = None, gain_keyword: Optional[str] = None,
              readnoise_keyword: Optional[str] = None, verbose: bool = False,
              **changes: Any) -> CCDData:
    """Remove cosmic rays from a CCDData; returns a new CCDData.

    Parameters
    ----------
    ccd
        the image (in adu or electron); its mask marks known bad pixels, and
        it is not changed
    params
        the parameters (None: the defaults), with ``changes`` as overrides
    bad_pixels, bad_bits
        more bad pixels, added to the CCDData's mask (with ``bad_bits``,
        only its pixels with one of those bits set), as for
        :func:`quarn.clean`
    flag_bit
        None: the result's ``flags`` hold the label mask of
        :func:`quarn.clean`; a power of two: they are the input's ``flags``
        (or 0) with that bit set at the cosmic rays and every other bit kept
    gain_keyword, readnoise_keyword
        the only header keywords of the gain and the read noise, when named
        (a missing one is then an error)
    verbose
        let the kernel print its progress lines
    **changes
        parameters that replace those of ``params``: ``gain``, ``readnoise``
        and ``saturation_limit`` given here (numbers, or Quantities in
        electron/adu, electron and adu) are used as they are; the others
        come from the header (the keywords of :data:`quarn.headers.KEYWORDS`),
        and a gain or read noise that the header does not give (or given as
        "auto") is estimated from the frame. Data in electrons is cleaned
        with gain 1. ``objlim`` follows the width of the frame's stars
        unless given.

    Returns
    -------
    CCDData
        the cleaned data with the same unit, uncertainty and WCS, the
        cosmic rays added to its mask; its header records the values and
        where they came from
    """
    if flag_bit is not None:
        check_flag_bit(flag_bit)
    if bad_bits is not None:
        if bad_pixels is None:
            raise TypeError("bad_bits chooses bits of bad_pixels: give bad_pixels")
        bad_pixels = bad_pixels_from_plane(bad_pixels, parse_bad_bits(bad_bits))
    electrons = _in_electrons(ccd)
    if electrons and "gain" in changes and changes["gain"] != 1:
        raise ValueError("gain=%r given for data in electrons, which are cleaned with gain 1; "
                         "leave gain out (or convert the data to adu)" % (changes["gain"],))
    given = {}
    for name, unit in _UNITS.items():
        if name in changes and changes[name] != AUTO:
            given[name] = (_number(changes.pop(name), unit, name), "argument")
    if electrons:
        given["gain"] = (1.0, "data in electrons")
    auto = {name for name in ("gain", "readnoise") if changes.pop(name, None) == AUTO}
    objlim = changes.pop("objlim", AUTO)
    params = (params or CleanParameters()).replace(**changes)
    data = np.ma.MaskedArray(ccd.data, mask=np.ma.nomask if ccd.mask is None else ccd.mask)
    header = ccd.header if isinstance(ccd.header, fits.Header) else fits.Header(ccd.header)
    keywords = {"gain": gain_keyword, "readnoise": readnoise_keyword}

    def estimate(gain, readnoise):
        return estimate_noise(data, bad_pixels, gain=gain, readnoise=readnoise)

    model = noise_model([header], given, keywords,
                        {"saturation_limit": params.saturation_limit}, estimate, auto)
    if objlim == AUTO:
        known = [m for m in (ccd.mask, bad_pixels) if m is not None]
        model = adapted_objlim(model, ccd.data, np.logical_or.reduce(known) if known else None)
    else:
        model = model.with_value("objlim", _number(objlim, u.dimensionless_unscaled, "objlim"),
                                 "argument")
    params = params.replace(**model.values)
    result = clean(data, params, bad_pixels=bad_pixels, verbose=verbose)
    meta = copy.deepcopy(header)
    meta.add_history("quarn %s cosmic-ray rejection: %s" % (__version__, params.history()))
    meta.add_history("quarn: %s" % model.describe())
    for note in model.notes:
        meta.add_history("quarn: header value %s" % note)
    flags = result.mask if flag_bit is None else set_flag(
        None if ccd.flags is None else np.asarray(ccd.flags), result.mask > 0, flag_bit)
    # The bad pixels of the input carry BAD_PIXEL: the mask keeps them.
    return CCDData(result.cleaned, unit=ccd.unit, mask=result.mask != 0, flags=flags,
                   uncertainty=copy.deepcopy(ccd.uncertainty), wcs=ccd.wcs, meta=meta)
