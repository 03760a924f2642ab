"""Row-wise sigma-clipped statistics of FITS images, as text, CSV or FITS."""

import csv
import dataclasses
import io
import os
import sys
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np
from astropy.io import fits

from .atomic import atomic_outputs
from .core import STATISTICS, row_stats
from .fitsfiles import PathLike, hdu_data, images_to_clean, no_image_error
from .inputs import QuarnFileError, open_input, unreadable
from .limits import check

__all__ = ["StatsOptions", "RowTable", "output_format", "row_stats_of_file", "write_stats"]

_FORMATS = {".txt": "text", ".dat": "text", ".csv": "csv",
            ".fits": "fits", ".fit": "fits", ".fts": "fits"}


@dataclasses.dataclass(frozen=True)
class StatsOptions:
    """What ``quarn stats`` computes, and of which images.

    Parameters
    ----------
    statistic
        "mean" or "median" (see quarn.row_stats)
    nsigma
        the clipping limit in sigma
    max_repeat
        the maximum number of clipping passes
    hdus
        the images, by index or EXTNAME (every HDU of that name);
        empty: those that ``quarn clean`` cleans, see
        quarn.fitsfiles.images_to_clean
    """

    statistic: str = "mean"
    nsigma: float = 3.0
    max_repeat: int = 3
    hdus: Tuple[Union[int, str], ...] = ()

    def __post_init__(self):
        if self.statistic not in STATISTICS:
            raise ValueError("statistic must be one of %s, got %r"
                             % (", ".join(sorted(STATISTICS)), self.statistic))
        object.__setattr__(self, "nsigma", check("nsigma", self.nsigma))
        object.__setattr__(self, "max_repeat", check("max_repeat", self.max_repeat))

    def describe(self) -> str:
        """The options in words, for the heading of the output."""
        return "sigma-clipped %s of every row, nsigma=%r max_repeat=%r" % (
            self.statistic, self.nsigma, self.max_repeat)


@dataclasses.dataclass
class RowTable:
    """The statistic of every row of one image.

    Parameters
    ----------
    source
        the file
    index, extname
        the image's HDU index and EXTNAME ("" for none)
    values
        one value per row
    """

    source: str
    index: int
    extname: str
    values: np.ndarray


def output_format(path: str) -> str:
    """The format of an output ``path``, from its suffix: "text", "csv" or "fits"."""
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in _FORMATS:
        raise ValueError("cannot tell the format of %s: use one of the suffixes %s"
                         % (path, ", ".join(sorted(_FORMATS))))
    return _FORMATS[suffix]


def row_stats_of_file(source: PathLike, options: StatsOptions = StatsOptions()) -> List[RowTable]:
    """A :class:`RowTable` for each image of the FITS file ``source`` that
    ``options`` select, with their statistic."""
    source = os.fspath(source)
    try:
        with open_input(source, memmap=False) as hdus:
            indices = images_to_clean(hdus, options.hdus)
            if not indices:
                raise no_image_error(hdus)
            return [RowTable(source, i, str(hdus[i].header.get("EXTNAME", "")),
                             row_stats(hdu_data(hdus, i), options.statistic,
                                       options.nsigma, options.max_repeat))
                    for i in indices]
    except QuarnFileError:
        raise
    except Exception as error:
        raise unreadable(error) from error


def _rows(tables):
    for table in tables:
        for row, value in enumerate(table.values):
            yield table.source, table.index, table.extname, row, repr(float(value))


def _write_text(tables, options, stream):
    stream.write("# quarn stats: %s\n# file hdu extname row value\n" % options.describe())
    for source, index, extname, row, value in _rows(tables):
        stream.write("%s %d %s %d %s\n" % (source, index, extname or "-", row, value))


def _write_csv(tables, stream):
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(["file", "hdu", "extname", "row", "value"])
    writer.writerows(_rows(tables))


def _fits_tables(tables, options):
    primary = fits.PrimaryHDU()
    primary.header["STAT"] = (options.statistic, "sigma-clipped statistic of each row")
    primary.header["NSIGMA"] = (options.nsigma, "clipping limit in sigma")
    primary.header["MAXREP"] = (options.max_repeat, "maximum number of clipping passes")
    out = fits.HDUList([primary])
    for ordinal, table in enumerate(tables, start=1):
        hdu = fits.BinTableHDU.from_columns([
            fits.Column(name="ROW", format="J", array=np.arange(len(table.values), dtype=np.int32)),
            fits.Column(name="VALUE", format="D", array=table.values)])
        hdu.header["EXTNAME"] = "ROWSTATS"
        hdu.header["EXTVER"] = ordinal
        # In ASCII, with control characters (a newline) escaped as well.
        name = os.path.basename(table.source).encode("unicode_escape").decode("ascii")
        hdu.header["SRCFILE"] = (name, "input file")
        hdu.header["SRC_HDU"] = (table.index, "HDU index of the image")
        if table.extname:
            hdu.header["SRCNAME"] = (table.extname, "EXTNAME of the image")
        out.append(hdu)
    return out


def write_stats(tables: Sequence[RowTable], options: StatsOptions, path: Optional[str] = None,
                fmt: Optional[str] = None, overwrite: bool = False) -> None:
    """Print the ``tables`` as text, or write them to ``path`` in ``fmt``
    (None: from the suffix, see :func:`output_format`); the ``options`` go
    into the heading; an existing ``path`` is replaced only with
    ``overwrite``."""
    if path is None:
        if hasattr(sys.stdout, "reconfigure"):
            sys.stdout.reconfigure(errors="surrogateescape")
        _write_text(tables, options, sys.stdout)
        return
    fmt = fmt or output_format(path)

    def content(binary):
        if fmt == "fits":
            _fits_tables(tables, options).writeto(binary)
            return
        # File names that are not UTF-8 are written as their bytes.
        text = io.TextIOWrapper(binary, encoding="utf-8", errors="surrogateescape", newline="")
        if fmt == "csv":
            _write_csv(tables, text)
        else:
            _write_text(tables, options, text)
        text.flush()
        text.detach()

    with atomic_outputs() as batch:
        batch.write(path, content, replace=overwrite)
