"""Fixtures of the tool tests: small FITS files and the installed command."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from astropy.io import fits

from quarn.atomic import TEMP_SUFFIX
from quarn.synthetic import synthetic_frame

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Small frames with a few of everything; seeds are fixed and shown in names.
SMALL = dict(n_stars=4, n_saturated=1, n_singles=6, n_clusters=3, n_tracks=2)


def quarn_command():
    """The installed console script, as a user runs it."""
    beside = os.path.join(os.path.dirname(sys.executable), "quarn")
    found = beside if os.path.exists(beside) else shutil.which("quarn")
    assert found, "the quarn console script is not installed beside %s" % sys.executable
    return found


def run_quarn(*args, **kwargs):
    """Runs ``quarn ARGS`` and returns the completed process (text output)."""
    return subprocess.run([quarn_command(), *map(str, args)], capture_output=True, text=True,
                          timeout=kwargs.pop("timeout", 120), **kwargs)


def make_mef(path, seed, shape=(48, 40), n_extensions=2, dtype=np.uint16, primary_image=False):
    """A multi-extension FITS file of synthetic raw frames (gain 2, read noise 5)."""
    rng = np.random.default_rng(seed)
    primary = fits.PrimaryHDU()
    if primary_image:
        primary = fits.PrimaryHDU(synthetic_frame(rng, shape, **SMALL)[0].astype(dtype))
    primary.header["OBJECT"] = ("test field %d" % seed, "a comment kept")
    primary.header["GAIN"] = 2.0
    primary.header.add_history("an earlier HISTORY card")
    hdus = [primary]
    for e in range(1, n_extensions + 1):
        header = fits.Header()
        header["EXTNAME"] = "CCD%d" % e
        header["RDNOISE"] = (5.0, "e-")
        header["FILTER"] = "R"
        hdus.append(fits.ImageHDU(synthetic_frame(rng, shape, **SMALL)[0].astype(dtype), header))
    hdus.append(fits.BinTableHDU.from_columns(
        [fits.Column(name="X", format="D", array=np.arange(3.0))], name="CATALOG"))
    fits.HDUList(hdus).writeto(path)
    return str(path)


_STALLING = """\
# Opening a file whose name ends in .stall.fits waits for ever: a worker
# that opens one stays until the test is done with it.
import builtins, os, time
_open = builtins.open
def _stalling_open(file, *args, **kwargs):
    if isinstance(file, (str, bytes, os.PathLike)) and os.fsdecode(file).endswith(".stall.fits"):
        while True:
            time.sleep(60)
    return _open(file, *args, **kwargs)
builtins.open = _stalling_open
"""


def stalling_environment(tmp_path):
    """The environment of a quarn run in which every input named
    ``*.stall.fits`` (a regular file) never opens."""
    site = tmp_path / "stalling-site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(_STALLING)
    return dict(os.environ, PYTHONPATH=str(site))


def temp_files(directory):
    """Leftover temporary files of the atomic writer in a directory (hidden
    files, which a glob pattern leaves out)."""
    if not os.path.isdir(str(directory)):
        return []
    return [os.path.join(str(directory), name) for name in os.listdir(str(directory))
            if name.endswith(TEMP_SUFFIX)]


def read_all(path):
    """(header, data) of every HDU of a FITS file."""
    with fits.open(path, memmap=False) as hdus:
        return [(hdu.header.copy(), None if hdu.data is None else np.array(hdu.data))
                for hdu in hdus]


@pytest.fixture
def mef(tmp_path):
    return make_mef(tmp_path / "frame.fits", seed=11)
