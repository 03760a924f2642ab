"""The allowed values of every parameter, for the command and the API alike.

One :class:`Limit` per parameter says what it accepts; the command's option
parser and :class:`quarn.CleanParameters` (and the other public functions)
check with the same objects, so a value the command refuses is refused
everywhere, with the same words and the option's name.
"""

import dataclasses
import math
from typing import Optional

import numpy as np

__all__ = ["Limit", "LIMITS", "INT32_MAX", "check"]

INT32_MAX = 2 ** 31 - 1  # the kernels take 32-bit counts


@dataclasses.dataclass(frozen=True)
class Limit:
    """What one parameter accepts: a finite number (or an integer), above or
    at least ``low``, at most ``high``."""

    option: str                     # the command's option, e.g. "--sigclip"
    integer: bool = False
    low: Optional[float] = None
    low_included: bool = True
    high: Optional[float] = None

    def allowed(self):
        """The allowed values, in words."""
        if self.integer:
            words = "at least %d" % self.low
            return words if self.high is None else words + " and at most %d" % self.high
        if self.low is None:
            return "a finite number"
        return ("a finite number of %g or more" if self.low_included
                else "a finite number above %g") % self.low

    def accepts(self, value):
        if not math.isfinite(value):
            return False
        if self.low is not None and (value < self.low if self.low_included else value <= self.low):
            return False
        return self.high is None or value <= self.high

    def convert(self, value, name):
        """``value`` as a float (or int), or TypeError / ValueError naming
        ``name`` and the option."""
        label = "%s (%s)" % (name, self.option) if name != self.option else name
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number)):
            raise TypeError("%s must be a number, got %r" % (label, value))
        if self.integer:
            if not (isinstance(value, (int, np.integer)) or
                    (math.isfinite(value) and value == int(value))):
                raise ValueError("%s must be %s, got %r" % (label, self.allowed(), value))
            value = int(value)
        else:
            value = float(value)
        if not self.accepts(value):
            raise ValueError("%s must be %s, got %r" % (label, self.allowed(), value))
        return value


#: The limits of the cleaning parameters and of the row statistics, by name.
LIMITS = {
    "gain": Limit("--gain", low=0, low_included=False),
    "readnoise": Limit("--readnoise", low=0),
    "sigclip": Limit("--sigclip", low=0, low_included=False),
    "sigfrac": Limit("--sigfrac", low=0, low_included=False),
    "objlim": Limit("--objlim", low=0, low_included=False),
    "niter": Limit("--niter", integer=True, low=1, high=INT32_MAX),
    "saturation_limit": Limit("--saturation-limit"),
    "edge_pad": Limit("--edge-pad", integer=True, low=0, high=INT32_MAX),
    "nsigma": Limit("--nsigma", low=0, low_included=False),
    "max_repeat": Limit("--max-repeat", integer=True, low=0, high=INT32_MAX),
}


def check(name, value):
    """``value`` converted and checked against the limit of ``name``."""
    return LIMITS[name].convert(value, name)
