"""Inputs that must not be taken as they come: corrupt compressed streams,
endless streams, a last block without its padding, a DQ plane of another
image, a relative bad-pixel path on a cluster."""

import bz2
import gzip
import lzma
import os

import numpy as np
import pytest
from astropy.io import fits

from conftest import make_mef, read_all, run_quarn


def _flip(raw, at):
    raw = bytearray(raw)
    raw[at] ^= 0xFF
    return bytes(raw)


_GZIP, _BZIP2 = "corrupt gzip stream: ", "corrupt bzip2 stream: "

# (name, compress, spoil, the start of the reason): each spoilt file is one
# that gzip -t or bzip2 -t rejects.
_SPOILT = [
    ("flipped.fits.gz", gzip.compress, lambda z: _flip(z, len(z) // 2), _GZIP),
    ("crc.fits.gz", gzip.compress, lambda z: _flip(z, len(z) - 8),
     _GZIP + "CRC check failed"),
    ("length.fits.gz", gzip.compress, lambda z: _flip(z, len(z) - 2),
     _GZIP + "Incorrect length of data produced"),
    ("trailer.fits.gz", gzip.compress, lambda z: z[:-8],
     _GZIP + "Compressed file ended before the end-of-stream marker was reached"),
    ("flipped.fits.bz2", bz2.compress, lambda z: _flip(z, len(z) // 2), _BZIP2),
    ("cut.fits.bz2", bz2.compress, lambda z: z[:-6],
     _BZIP2 + "Compressed file ended before the end-of-stream marker was reached"),
    ("flipped.fits.xz", lzma.compress, lambda z: _flip(z, len(z) // 2), "corrupt xz stream: "),
]


@pytest.mark.parametrize("name, compress, spoil, reason", _SPOILT, ids=[s[0] for s in _SPOILT])
def test_a_corrupt_compressed_input_fails_naming_the_check(tmp_path, name, compress, spoil, reason):
    raw = open(make_mef(tmp_path / "plain.fits", seed=40), "rb").read()
    path = tmp_path / name
    path.write_bytes(spoil(compress(raw)))
    before = path.read_bytes()
    for command in (["clean", "-o", tmp_path / "out"], ["clean", "--in-place"], ["stats"]):
        result = run_quarn(*command, path)
        assert result.returncode == 1, (command, result.stdout)
        assert result.stderr.splitlines()[0].startswith(
            "quarn: error: %s: %s" % (path, reason)), result.stderr
    assert path.read_bytes() == before
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


def test_endless_streams_are_refused(tmp_path):
    source = make_mef(tmp_path / "frame.fits", seed=41)
    os.mkfifo(tmp_path / "pipe.fits")
    out = tmp_path / "out"
    for args, reason in [
            (["/dev/zero"], "/dev/zero: not a regular file (a character device)"),
            ([tmp_path / "pipe.fits"],
             "%s: not a regular file (a named pipe)" % (tmp_path / "pipe.fits")),
            ([source, "--bad-pixels", "/dev/zero"], "%s: cannot read the bad-pixel file "
             "/dev/zero: not a regular file (a character device)" % source)]:
        result = run_quarn("clean", *args, "-o", out, timeout=30)
        assert (result.returncode, result.stderr.splitlines()[0]) == (1, "quarn: error: " + reason)
    result = run_quarn("stats", "/dev/zero", timeout=30)
    assert result.stderr.splitlines()[0] == (
        "quarn: error: /dev/zero: not a regular file (a character device)")
    assert not out.exists() or os.listdir(out) == []


def test_a_last_block_without_padding_is_read_with_a_warning(tmp_path):
    image = np.arange(30, dtype=">i2").reshape(5, 6)
    fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(image)]).writeto(tmp_path / "padded.fits")
    raw = (tmp_path / "padded.fits").read_bytes()
    end = 2 * 2880 + image.nbytes  # two headers and the pixels
    (tmp_path / "short.fits").write_bytes(raw[:end])
    (tmp_path / "cut.fits").write_bytes(raw[:end - 2])
    short = tmp_path / "short.fits"
    warning = "quarn: warning: %s: the last block lacks %d byte(s) of padding; the data are " \
              "complete and read" % (short, 2880 - image.nbytes)
    result = run_quarn("clean", short, "-o", tmp_path / "out", "--edge-pad", "0",
                       "--gain", "1", "--readnoise", "0")
    assert result.returncode == 0 and result.stderr.splitlines() == [warning], result.stderr
    assert np.array_equal(read_all(tmp_path / "out" / "short.fits")[1][1], image)
    stats = run_quarn("stats", short)
    assert stats.returncode == 0 and stats.stderr.splitlines() == [warning]
    cut = run_quarn("clean", tmp_path / "cut.fits", "-o", tmp_path / "out")
    assert cut.returncode == 1 and "File may have been truncated" in cut.stderr


def _sci_file(path, dq_versions):
    rng = np.random.default_rng(42)
    hdus = [fits.PrimaryHDU()]
    for extver in (1, 2):
        hdus.append(fits.ImageHDU(rng.normal(100.0, 5.0, (24, 20)), name="SCI", ver=extver))
    for extver in dq_versions:
        dq = np.zeros((24, 20), np.int16)
        dq[extver, :] = 1  # a dead row of its own
        hdus.append(fits.ImageHDU(dq, name="DQ", ver=extver))
    fits.HDUList(hdus).writeto(path)
    return str(path)


def test_a_dq_plane_serves_only_the_image_of_its_extver(tmp_path):
    lone = _sci_file(tmp_path / "lone.fits", [1])
    result = run_quarn("clean", lone, "-o", tmp_path / "out", "--bad-pixels", "DQ")
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == (
        "quarn: error: %s: HDU 2 (SCI,2): no bad-pixel mask in extension DQ of EXTVER 2" % lone)
    both = _sci_file(tmp_path / "both.fits", [2, 1])
    result = run_quarn("clean", both, "-o", tmp_path / "out", "--bad-pixels", "DQ", "--mask")
    assert result.returncode == 0, result.stderr
    masks = [data for header, data in read_all(tmp_path / "out" / "both.fits")
             if header.get("EXTNAME") == "CRMASK"]
    for extver, mask in enumerate(masks, start=1):
        assert np.flatnonzero((mask == -1).any(axis=1)).tolist() == [extver]
