"""Cosmic-ray rejection of ``astropy.nddata.CCDData`` images.

The CCDData's mask marks known bad pixels; the result is a CCDData with the
cleaned data, the same unit, uncertainty, WCS and header, the cosmic rays
added to its mask, and the label mask of :func:`quarn.clean` in ``.flags``
(0, the iteration that last replaced the pixel, or ``BAD_PIXEL``).
"""

import copy
from typing import Any, Optional, Union

import numpy as np
from numpy.typing import ArrayLike
from astropy import units as u
from astropy.nddata import CCDData

from .core import CleanParameters, clean
from .dataquality import check_flag_bit, set_flag

__all__ = ["clean_ccd"]


def _number(value, unit, what):
    # A header value, or a Quantity in the CCDData's units (e-/ADU, e-).
    if isinstance(value, u.Quantity):
        return float(value.to_value(unit))
    if isinstance(value, bool) or not isinstance(value, (int, float, np.number)):
        raise TypeError("%s must be a number, got %r" % (what, value))
    return float(value)


def clean_ccd(ccd: CCDData, params: Optional[CleanParameters] = None, *,
              bad_pixels: Optional[ArrayLike] = None, bad_bits: Union[str, int, None] = None,
              flag_bit: Optional[int] = None, gain_keyword: Optional[str] = None,
              readnoise_keyword: Optional[str] = None, verbose: bool = False,
              **changes: Any) -> CCDData:
    """Remove cosmic rays from a CCDData; returns a new CCDData.

    Parameters
    ----------
    ccd
        the image; its mask marks known bad pixels, and it is not changed
    params
        the parameters (None: the defaults), with ``changes`` as overrides;
        ``gain`` and ``readnoise`` there may be numbers or Quantities in
        electron/adu and electron
    bad_pixels, bad_bits
        more bad pixels, added to the CCDData's mask (with ``bad_bits``,
        only its pixels with one of those bits set), as for
        :func:`quarn.clean`
    flag_bit
        None: the result's ``flags`` hold the label mask of
        :func:`quarn.clean`; a power of two: they are the input's ``flags``
        (or 0) with that bit set at the cosmic rays and every other bit kept
    gain_keyword, readnoise_keyword
        header keywords of the gain and the read noise, used where
        ``changes`` does not give them; a keyword named but missing is an
        error
    verbose
        let the kernel print its progress lines
    **changes
        parameters that replace those of ``params``

    Returns
    -------
    CCDData
        the cleaned data with the same unit, uncertainty, WCS and header,
        the cosmic rays added to its mask
    """
    if flag_bit is not None:
        check_flag_bit(flag_bit)
    for name, keyword, unit in (("gain", gain_keyword, u.electron / u.adu),
                                ("readnoise", readnoise_keyword, u.electron)):
        if name in changes:
            changes[name] = _number(changes[name], unit, name)
        elif keyword is not None:
            if keyword not in ccd.header:
                raise KeyError("%s keyword %s not found in the header" % (name, keyword))
            changes[name] = _number(ccd.header[keyword], unit, "%s keyword %s" % (name, keyword))
    params = (params or CleanParameters()).replace(**changes)
    data = np.ma.MaskedArray(ccd.data, mask=np.ma.nomask if ccd.mask is None else ccd.mask)
    result = clean(data, params, bad_pixels=bad_pixels, bad_bits=bad_bits, verbose=verbose)
    flags = result.mask if flag_bit is None else set_flag(
        None if ccd.flags is None else np.asarray(ccd.flags), result.mask > 0, flag_bit)
    # The bad pixels of the input carry BAD_PIXEL: the mask keeps them.
    return CCDData(result.cleaned, unit=ccd.unit, mask=result.mask != 0, flags=flags,
                   uncertainty=copy.deepcopy(ccd.uncertainty), wcs=ccd.wcs,
                   meta=copy.deepcopy(ccd.meta))
