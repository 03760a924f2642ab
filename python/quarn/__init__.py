"""quarn: cosmic-ray rejection and row statistics for CCD frames.

The numerical work is done by the extension module ``tesk_quarn``; this
package adds safe array wrappers, FITS file handling, the ``quarn`` command
and a Dask integration (``quarn.distributed``).

    >>> import quarn
    >>> result = quarn.clean(frame, gain=2.0, readnoise=5.0)
    >>> quarn.estimate_noise(frame)          # gain and read noise from the pixels
    >>> result.cleaned, result.mask, result.saturated
    >>> quarn.clean(ccd, gain_keyword="GAIN", readnoise_keyword="RDNOISE")  # a CCDData
    >>> quarn.row_stats(frame, "median", nsigma=3.0)
"""

from importlib import metadata as _metadata

try:
    __version__ = _metadata.version("tesk_quarn")
except _metadata.PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

from .core import AUTO, BAD_PIXEL, EDGE_PAD, CleanParameters, CleanResult, clean, row_stats  # noqa: E402
from .noise import NoiseEstimate, estimate_noise  # noqa: E402
from .fitsfiles import FileOptions, FileSummary, QuarnFileError, clean_file  # noqa: E402

__all__ = [
    "AUTO", "BAD_PIXEL", "EDGE_PAD", "CleanParameters", "CleanResult", "FileOptions",
    "FileSummary", "NoiseEstimate", "QuarnFileError", "clean", "clean_file", "estimate_noise",
    "row_stats", "__version__",
]
