"""Gain, read noise and saturation level from FITS headers, by one rule.

:func:`header_value` looks for a value in the image's header and then in
the primary header, through the keywords in common use (or the one the
caller names). A value counts only when it is a finite number above 0:
one that is not a number, infinite (``1E999``), zero or negative is
ignored with a note that names it, or, for a keyword the caller named, is
an error. Keywords of several amplifiers (``READNSEA`` ... ``READNSED``)
count when they agree on one value.

:func:`noise_model` decides the gain, read noise and saturation level of
one image from the arguments, the headers and, for gain and read noise
that none of them gives, an estimate from the frame itself
(:func:`quarn.estimate_noise`), and says where each came from.
"""

import dataclasses
import math
import re
from typing import Callable, Dict, Optional, Sequence, Tuple

import numpy as np

__all__ = ["KEYWORDS", "NoiseModel", "HeaderValue", "header_value", "noise_model",
           "ParameterError"]

#: The keywords looked for, in this order, for each parameter; per-amplifier
#: forms are regular expressions.
KEYWORDS = {
    "gain": ("GAIN", "EGAIN", "CCDGAIN", "ATODGAIN", "GAINEFF"),
    "readnoise": ("RDNOISE", "READNOIS", "READNOISE", "RON", "RDNOISE_E", "RNOISE"),
    "saturation_limit": ("SATURATE", "SATLEVEL", "SATURATN", "SATURLEV", "MAXLIN"),
}
_AMPLIFIER_KEYWORDS = {
    "gain": (r"ATODGN[A-D]", r"GAIN[A-D]", r"GAIN_[A-D1-4]"),
    "readnoise": (r"READNSE[A-D]", r"RDNOISE[A-D]", r"RDNOISE_[A-D1-4]", r"RON_[A-D1-4]"),
    "saturation_limit": (),
}

#: Words for the parameters in messages.
WHAT = {"gain": "gain", "readnoise": "readnoise", "saturation_limit": "saturation",
        "objlim": "objlim"}


class ParameterError(ValueError):
    """A value that a header or an argument gives cannot be used."""


@dataclasses.dataclass(frozen=True)
class HeaderValue:
    """A value found in a header and the keyword(s) it came from."""

    value: float
    keyword: str


def _bad(value):
    """Why a header value is no gain, read noise or saturation level, or None."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number)):
        return "not a number"
    if not math.isfinite(float(value)):
        return "not finite"
    if float(value) <= 0:
        return "not above 0"
    return None


def _amplifier_value(header, pattern):
    """The one value that all keywords of ``pattern`` in ``header`` give, as
    ``(HeaderValue or None, note or None)``; (None, None) when there are none."""
    matcher = re.compile(pattern + r"$")
    found = [(key, header[key]) for key in header.keys() if matcher.match(key)]
    if not found:
        return None, None
    name = "%s..%s" % (found[0][0], found[-1][0]) if len(found) > 1 else found[0][0]
    for key, value in found:
        reason = _bad(value)
        if reason is not None:
            return None, "%s = %r (%s)" % (key, value, reason)
    values = {float(value) for _, value in found}
    if len(values) > 1:
        return None, "%s differ (%s): no one value applies" % (
            name, ", ".join("%g" % v for v in sorted(values)))
    return HeaderValue(values.pop(), name), None


def header_value(headers, name, keyword=None):
    """The value of parameter ``name`` ("gain", "readnoise",
    "saturation_limit") from the first of ``headers`` that holds one.

    With ``keyword`` only that keyword is read, and a value that is there
    but cannot be used raises :class:`ParameterError`; otherwise the
    keywords of :data:`KEYWORDS` are tried in order and such values are
    passed over. Returns ``(HeaderValue or None, notes)``, the notes naming
    every value passed over.
    """
    what, notes = WHAT[name], []
    for header in headers:
        if keyword is not None:
            if keyword in header:
                value = header[keyword]
                reason = _bad(value)
                if reason is not None:
                    raise ParameterError("%s keyword %s = %r cannot be used: %s"
                                         % (what, keyword, value, reason))
                return HeaderValue(float(value), keyword), notes
            continue
        for key in KEYWORDS[name]:
            if key in header:
                value = header[key]
                reason = _bad(value)
                if reason is None:
                    return HeaderValue(float(value), key), notes
                notes.append("%s = %r ignored (%s)" % (key, value, reason))
        for pattern in _AMPLIFIER_KEYWORDS[name]:
            found, note = _amplifier_value(header, pattern)
            if found is not None:
                return found, notes
            if note is not None:
                notes.append(note + ", ignored")
    return None, notes


@dataclasses.dataclass(frozen=True)
class NoiseModel:
    """The gain, read noise and saturation level of one image and where
    each came from (a keyword, an option, "estimated from the frame",
    "default"), with notes on header values passed over."""

    values: Dict[str, float]
    sources: Dict[str, str]
    notes: Tuple[str, ...] = ()

    def describe(self):
        """E.g. ``gain 2.0 (GAIN) readnoise 5.0 (RDNOISE) saturation 65535 (SATURATE)``."""
        return " ".join("%s %.6g (%s)" % (WHAT[name], self.values[name], self.sources[name])
                        for name in WHAT if name in self.values)

    def with_value(self, name, value, source):
        """The model with one more value and its source."""
        return dataclasses.replace(self, values={**self.values, name: value},
                                   sources={**self.sources, name: source})


def _below(level):
    """The saturation limit for a header's saturation level: the kernel marks
    5x5 medians *above* its limit, and a saturated pixel is *at* the level."""
    return float(np.nextafter(level, 0.0))


def noise_model(headers: Sequence, given: Dict[str, Tuple[float, str]],
                keywords: Dict[str, Optional[str]], defaults: Dict[str, float],
                estimate: Callable[[Optional[float], Optional[float]], object],
                estimated: Sequence[str] = ()) -> NoiseModel:
    """Decide gain, read noise and saturation limit of one image.

    ``given``: values given as arguments, each with the words that name its
    source (e.g. ``(2.0, "--gain")``); ``keywords``: a keyword named for a
    parameter (then a missing keyword is an error unless a value is given,
    which is used in its place); ``defaults``: the values used where nothing
    else applies (saturation only: gain and read noise are estimated);
    ``estimate(gain, readnoise)``: a :class:`quarn.NoiseEstimate` of the
    frame, with the gain or the read noise known (or None); ``estimated``:
    names of gain and read noise to estimate without looking at headers.

    Order: a keyword named (with a given value as its fall-back); a given
    value; the keywords in common use; then, for gain and read noise, the
    estimate, for the saturation limit its default.
    """
    values, sources, notes = {}, {}, []
    for name in ("gain", "readnoise", "saturation_limit"):
        keyword = keywords.get(name)
        if keyword is not None:
            found, _ = header_value(headers, name, keyword)
            if found is None and name not in given:
                raise ParameterError("%s keyword %s not found in its header or the primary "
                                     "header" % (WHAT[name], keyword))
        elif name in given or name in estimated:
            found = None
        else:
            found, passed = header_value(headers, name)
            notes.extend(passed)
        if found is not None:
            values[name] = _below(found.value) if name == "saturation_limit" else found.value
            sources[name] = found.keyword
        elif name in given:
            values[name], sources[name] = given[name]
        elif name in defaults:
            values[name], sources[name] = defaults[name], "default"
    missing = [name for name in ("gain", "readnoise") if name not in values]
    if missing:
        try:
            estimated = estimate(values.get("gain"), values.get("readnoise"))
        except ValueError as error:
            raise ParameterError("%s; give %s" % (error, " and ".join(
                "--" + name for name in missing))) from None
        for name in missing:
            values[name] = getattr(estimated, name)
            sources[name] = "estimated from the frame"
        if not estimated.separated and missing == ["gain", "readnoise"]:
            sources["gain"] = sources["readnoise"] = \
                "estimated from the sky noise, the frame having one sky level"
    return NoiseModel(values, sources, tuple(notes))
