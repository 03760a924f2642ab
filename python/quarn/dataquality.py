"""Data-quality planes: which of their bits mark bad pixels, and a bit of
their own for the cosmic rays.

A data-quality (DQ) plane is an integer image of bit flags beside a
science image. Observatories give the bits their own meanings, so which
bits count as bad is chosen with a bit-flag expression in the syntax of
:mod:`astropy.nddata.bitmask` (``"4,16,256"``, ``"4+16"``, ``"~4096"``: every
bit but 4096); without one, any non-zero value is bad. A plane may also be
written as a constant: an image HDU without data whose ``PIXVALUE`` holds
the value of its ``NPIX1`` x ``NPIX2`` pixels.

The cosmic rays found in an image can be written back into its DQ plane as
one bit, every other bit left as it was (see :func:`set_flag`); the usual
conventions have names (see FLAG_PRESETS).
"""

from typing import Dict, Optional, Tuple, Union

import numpy as np
from astropy.io import fits
from astropy.nddata import bitmask

__all__ = ["FLAG_PRESETS", "FLAG_KEYWORD", "BitFlags", "bad_pixels_from_plane", "constant_plane",
           "flag_dtype", "parse_bad_bits", "parse_flag_into", "set_flag"]

#: A bit-flag expression: a string in the syntax of astropy.nddata.bitmask,
#: an integer (the sum of the bits) or None (any non-zero value).
BitFlags = Union[str, int, None]

#: Where common pipelines keep their cosmic-ray flag: (EXTNAME, bit value).
FLAG_PRESETS: Dict[str, Tuple[str, int]] = {
    "hst": ("DQ", 8192),       # DQ bit 13 (value 8192): cosmic ray
    "dragons": ("DQ", 8),      # Gemini DRAGONS: DQ value 8, cosmic ray
    "rubin": ("MASK", 8),      # Rubin: mask plane CR, bit 3 (value 8)
}

#: Header keyword of a DQ plane that records the bit of the cosmic rays.
FLAG_KEYWORD = "CRBIT"

_BITPIX_DTYPES = {8: np.uint8, 16: np.int16, 32: np.int32, 64: np.int64,
                  -32: np.float32, -64: np.float64}

_MAX_FLAG_BIT = 1 << 30  # planes are written as 16- or 32-bit integers


def parse_bad_bits(flags: BitFlags) -> Optional[int]:
    """The bits that count as bad, from the bit-flag expression ``flags``: an integer
    with those bits set, or, for ``~FLAGS``, a negative one (the complement
    of the bits that are not bad); None for None (any non-zero value).
    Raises ValueError with the reason for an expression that is not one."""
    if flags is None:
        return None
    if isinstance(flags, bool) or not isinstance(flags, (str, int, np.integer)):
        raise TypeError("bad_bits must be a bit-flag expression (e.g. '4,16' or '~4096') or "
                        "an integer, got %r" % (flags,))
    try:
        bits = bitmask.interpret_bit_flags(flags)
    except (ValueError, TypeError) as error:
        raise ValueError("bad_bits: %s" % error) from None
    if bits is None:
        raise ValueError("bad_bits: no bit in %r" % (flags,))
    return int(bits)


def constant_plane(header: fits.Header) -> Optional[np.ndarray]:
    """The plane of an image HDU written as a constant (no data; ``PIXVALUE``,
    ``NPIX1``, ``NPIX2`` in ``header``), as a read-only array of that shape
    that takes no memory; None if the header describes no such plane."""
    if header.get("NAXIS", 0) != 0 or "PIXVALUE" not in header:
        return None
    try:
        shape = (int(header["NPIX2"]), int(header["NPIX1"]))
        value = header["PIXVALUE"]
    except (KeyError, TypeError, ValueError):
        return None
    dtype = _BITPIX_DTYPES.get(header.get("BITPIX"), np.float64)
    if isinstance(value, bool) or not isinstance(value, (int, float)) \
            or (np.dtype(dtype).kind != "f" and value != int(value)):
        return None
    return np.broadcast_to(np.array(value).astype(dtype), shape)


def bad_pixels_from_plane(plane: np.ndarray, bad_bits: Optional[int] = None) -> np.ndarray:
    """The bad pixels of a data-quality plane (True = bad): with ``bad_bits``
    (see :func:`parse_bad_bits`) the pixels with any of those bits set,
    else those of any non-zero value."""
    plane = np.asarray(plane)
    if bad_bits is None:
        return plane != 0
    if plane.dtype.kind not in "biu":
        raise ValueError("bad bits need an integer data-quality plane, got %s values"
                         % plane.dtype.name)
    width = 8 * plane.dtype.itemsize
    unsigned = plane.astype(np.dtype("u%d" % plane.dtype.itemsize), copy=False)
    every = (1 << width) - 1
    bits = bad_bits & every if bad_bits >= 0 else every & ~(~bad_bits)
    return (unsigned & unsigned.dtype.type(bits)) != 0


def parse_flag_into(text: str) -> Tuple[str, int]:
    """``(EXTNAME, bit)`` from ``text``: ``EXTNAME:BIT`` or the name of a preset (see
    FLAG_PRESETS); BIT is the bit's value, a power of two."""
    preset = FLAG_PRESETS.get(text.strip().lower())
    if preset is not None:
        return preset
    extname, colon, bit = text.rpartition(":")
    if not colon or not extname.strip():
        raise ValueError("must be EXTNAME:BIT or one of %s, got %r"
                         % (", ".join(sorted(FLAG_PRESETS)), text))
    try:
        value = int(bit)
    except ValueError:
        raise ValueError("the bit must be an integer (a power of two), got %r" % bit) from None
    return extname.strip().upper(), check_flag_bit(value)


def check_flag_bit(bit: int) -> int:
    """``bit`` if it is the value of one bit (a power of two up to 2**30);
    else ValueError."""
    if isinstance(bit, bool) or not isinstance(bit, (int, np.integer)) \
            or bit < 1 or bit > _MAX_FLAG_BIT or bit & (bit - 1):
        raise ValueError("flag_bit must be one bit's value, a power of two from 1 to 2**30 "
                         "(e.g. 8192 for bit 13), got %r" % (bit,))
    return int(bit)


def flag_dtype(plane: Optional[np.ndarray], bit: int) -> np.dtype:
    """The type of a DQ plane with ``bit`` set: the plane's own if it holds
    the bit, else an error; for a new plane 16-bit integers, or 32-bit ones
    for bits above 16384."""
    if plane is None:
        return np.dtype(np.int16 if bit <= 1 << 14 else np.int32)
    if plane.dtype.kind not in "iu" or bit > np.iinfo(plane.dtype).max:
        raise ValueError("the data-quality plane holds %s values, which cannot take bit %d"
                         % (plane.dtype.name, bit))
    return plane.dtype


def set_flag(plane: Optional[np.ndarray], flagged: np.ndarray, bit: int) -> np.ndarray:
    """A new plane: ``plane`` (None: all 0) with ``bit`` set where ``flagged``
    is True and every other bit as it was."""
    dtype = flag_dtype(plane, bit)
    result = np.zeros(flagged.shape, dtype) if plane is None else np.array(plane, dtype=dtype)
    if result.shape != flagged.shape:
        raise ValueError("the data-quality plane has the shape %s, the image %s"
                         % (result.shape, flagged.shape))
    result[flagged] |= dtype.type(bit)
    return result
