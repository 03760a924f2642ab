"""A Sphinx extension that draws the pictures of the gallery page anew at
every build, with the installed quarn: quarn show and quarn.plot on
synthetic frames, into _gallery/ (not kept in git)."""

import os

import numpy as np
from astropy.io import fits

from quarn import plot
from quarn.fitsfiles import FileOptions
from quarn.report import show_file
from quarn.synthetic import synthetic_frame

HERE = os.path.dirname(os.path.abspath(__file__))
PICTURES = os.path.join(HERE, "_gallery")


def frame_with_defects(rng, shape):
    """A raw 16-bit frame with a dead column, a hot block and its DQ plane."""
    frame = synthetic_frame(rng, shape)[0]
    dq = np.zeros(shape, np.int16)
    frame[:, shape[1] // 3] = 0.0
    dq[:, shape[1] // 3] = 4
    frame[60:64, 200:206] = 50000.0
    dq[60:64, 200:206] = 16
    return frame, dq


def draw(directory=PICTURES):
    """Draw every picture of the gallery into ``directory``."""
    os.makedirs(directory, exist_ok=True)
    rng = np.random.default_rng(2027)
    frame = synthetic_frame(rng, (512, 512))[0]
    plot.save_cleaning_figure(os.path.join(directory, "array.png"), frame, gain=2.0,
                              readnoise=5.0, title="quarn.plot of a 512 x 512 array",
                              sources={"gain": "given", "readnoise": "given"})
    raw, dq = frame_with_defects(rng, (384, 384))
    header = fits.Header([("GAIN", 2.0), ("RDNOISE", 5.0)])
    path = os.path.join(directory, "raw.fits")
    fits.HDUList([fits.PrimaryHDU(header=header), fits.ImageHDU(raw, name="SCI"),
                  fits.ImageHDU(dq, name="DQ")]).writeto(path, overwrite=True)
    show_file(path, os.path.join(directory, "show.png"),
              FileOptions(gain_keyword="GAIN", readnoise_keyword="RDNOISE", bad_pixels="DQ"))
    big = synthetic_frame(rng, (2048, 2048))[0]
    plot.save_cleaning_figure(os.path.join(directory, "big.png"), big, gain=2.0, readnoise=5.0,
                              cutouts=6, title="a 2048 x 2048 frame, shown in blocks")
    os.remove(path)


def _on_builder_inited(app):
    draw()


def setup(app):
    app.connect("builder-inited", _on_builder_inited)
    return {"parallel_read_safe": True, "version": "1"}
