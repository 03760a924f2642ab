"""Data-quality planes: bad bits, constant planes and the cosmic-ray flag bit."""

import numpy as np
import pytest
from astropy.io import fits
from astropy.nddata import CCDData

import quarn
from conftest import SMALL, read_all, run_quarn
from quarn.dataquality import bad_pixels_from_plane, parse_bad_bits, parse_flag_into
from quarn.synthetic import synthetic_frame

SHAPE = (48, 40)


def frame(seed=5):
    return synthetic_frame(np.random.default_rng(seed), SHAPE, **SMALL)[0].astype(np.float32)


def sci_dq_file(path, dq=None, constant=None, extver=1):
    """A file with one SCI image and, if given, its DQ plane (an array, or a
    constant written as PIXVALUE with NPIX1/NPIX2)."""
    hdus = [fits.PrimaryHDU(), fits.ImageHDU(frame(), name="SCI", ver=extver)]
    if dq is not None:
        hdus.append(fits.ImageHDU(dq, name="DQ", ver=extver))
    if constant is not None:
        header = fits.Header([("BITPIX", 16), ("NAXIS", 0), ("PIXVALUE", constant),
                              ("NPIX1", SHAPE[1]), ("NPIX2", SHAPE[0])])
        hdus.append(fits.ImageHDU(header=header, name="DQ", ver=extver))
    fits.HDUList(hdus).writeto(path)
    return str(path)


def extension(path, name):
    (found,) = [(h, d) for h, d in read_all(path) if h.get("EXTNAME") == name]
    return found


@pytest.mark.parametrize("dtype", [np.int16, np.uint16, np.int32])
@pytest.mark.parametrize("flags, bad_values", [
    (None, {4, 16, 4096, 4100, 16384}),
    ("4,16", {4, 16, 4100}),
    ("4+16", {4, 16, 4100}),
    (20, {4, 16, 4100}),
    ("~4096", {4, 16, 4100, 16384}),
    ("~(4096+16)", {4, 4100, 16384}),
])
def test_bad_bits_choose_the_bad_pixels_of_a_plane(dtype, flags, bad_values):
    values = np.array([0, 4, 16, 4096, 4100, 16384], dtype=dtype)
    bad = bad_pixels_from_plane(values, parse_bad_bits(flags))
    assert set(values[bad].tolist()) == bad_values


def test_negative_values_of_a_signed_plane_have_their_top_bit_set():
    plane = np.array([-32768, 1], dtype=np.int16)
    assert bad_pixels_from_plane(plane, parse_bad_bits("32768")).tolist() == [True, False]


def test_bad_bits_on_the_command_leave_other_flags_alone(tmp_path):
    dq = np.zeros(SHAPE, np.int16)
    dq[3, 4], dq[10, 11], dq[20, 21] = 4, 4096, 4096 | 16
    src = sci_dq_file(tmp_path / "in.fits", dq=dq)
    result = run_quarn("clean", src, "-o", tmp_path / "out", "--bad-pixels", "DQ",
                       "--bad-bits", "~4096", "--mask")
    assert result.returncode == 0, result.stderr
    _, mask = extension(tmp_path / "out" / "in.fits", "CRMASK")
    assert {tuple(p) for p in np.argwhere(mask == quarn.BAD_PIXEL)} == {(3, 4), (20, 21)}
    history = " ".join(extension(tmp_path / "out" / "in.fits", "SCI")[0]["HISTORY"])
    assert "bits ~4096" in history


@pytest.mark.parametrize("pixvalue, bad_bits, bad", [(0, None, 0), (4, None, SHAPE[0] * SHAPE[1]),
                                                     (4, "8", 0)])
def test_a_constant_dq_plane_is_read_as_that_plane(tmp_path, pixvalue, bad_bits, bad):
    src = sci_dq_file(tmp_path / "in.fits", constant=pixvalue)
    bits = () if bad_bits is None else ("--bad-bits", bad_bits)
    result = run_quarn("clean", src, "-o", tmp_path / "out", "--bad-pixels", "DQ", *bits)
    assert result.returncode == 0, result.stderr
    assert "%d bad pixel(s) left alone" % bad in result.stdout


@pytest.mark.parametrize("option, extname, bit", [
    ("hst", "DQ", 8192), ("dragons", "DQ", 8), ("rubin", "MASK", 8), ("dq:1024", "DQ", 1024)])
def test_flag_into_sets_one_bit_and_keeps_the_others(tmp_path, option, extname, bit):
    dq = np.zeros(SHAPE, np.int16)
    dq[::7, ::5] = 1 | 4
    hdus = fits.open(sci_dq_file(tmp_path / "in.fits", dq=dq, extver=2))
    hdus[2].name = extname
    hdus.writeto(tmp_path / "renamed.fits")
    hdus.close()
    result = run_quarn("clean", tmp_path / "renamed.fits", "-o", tmp_path / "out", "--mask",
                       "--flag-into", option)
    assert result.returncode == 0, result.stderr
    out = tmp_path / "out" / "renamed.fits"
    header, flagged = extension(out, extname)
    _, mask = extension(out, "CRMASK")
    assert mask.max() >= 1, "the test frame should have cosmic rays"
    assert np.array_equal(flagged, dq | np.where(mask > 0, bit, 0))
    assert header["CRBIT"] == bit and header["EXTVER"] == 2
    assert "bit %d set at the %d cosmic-ray pixel(s)" % (bit, np.count_nonzero(mask > 0)) \
        in " ".join(header["HISTORY"])
    assert len(read_all(out)) == 4  # the plane was replaced, not added


def test_flag_into_makes_a_plane_where_there_is_none(tmp_path):
    src = sci_dq_file(tmp_path / "in.fits", extver=3)
    result = run_quarn("clean", src, "-o", tmp_path / "out", "--mask", "--flag-into", "hst")
    assert result.returncode == 0, result.stderr
    header, flagged = extension(tmp_path / "out" / "in.fits", "DQ")
    _, mask = extension(tmp_path / "out" / "in.fits", "CRMASK")
    assert header["EXTVER"] == 3 and flagged.dtype.kind == "i"
    assert np.array_equal(flagged, np.where(mask > 0, 8192, 0))


def test_flag_into_a_constant_plane_writes_the_whole_plane(tmp_path):
    src = sci_dq_file(tmp_path / "in.fits", constant=2)
    result = run_quarn("clean", src, "-o", tmp_path / "out", "--mask", "--flag-into", "DQ:64")
    assert result.returncode == 0, result.stderr
    header, flagged = extension(tmp_path / "out" / "in.fits", "DQ")
    _, mask = extension(tmp_path / "out" / "in.fits", "CRMASK")
    assert "PIXVALUE" not in header
    assert np.array_equal(flagged, np.where(mask > 0, 66, 2))


def test_a_plane_too_narrow_for_the_bit_fails_its_file(tmp_path):
    src = sci_dq_file(tmp_path / "in.fits", dq=np.zeros(SHAPE, np.uint8))
    result = run_quarn("clean", src, "-o", tmp_path / "out", "--flag-into", "hst")
    assert result.returncode == 1
    assert "uint8 values, which cannot take bit 8192" in result.stderr
    assert not (tmp_path / "out" / "in.fits").exists()


@pytest.mark.parametrize("args, message", [
    (("--flag-into", "DQ:3"), "power of two"),
    (("--flag-into", "DQ"), "must be EXTNAME:BIT or one of dragons, hst, rubin"),
    (("--bad-pixels", "DQ", "--bad-bits", "3,5"), "not powers of two"),
    (("--bad-bits", "4"), "give --bad-pixels"),
])
def test_bad_flag_options_are_usage_errors(tmp_path, args, message):
    src = sci_dq_file(tmp_path / "in.fits")
    result = run_quarn("clean", src, "-o", tmp_path / "out", *args)
    assert result.returncode == 2 and message in result.stderr, result.stderr
    assert len(result.stderr.strip().splitlines()[-1]) < 200


def test_python_bad_bits_and_flag_bit():
    image = frame()
    dq = np.zeros(SHAPE, np.int16)
    dq[5, 5], dq[6, 6] = 4096, 4
    result = quarn.clean(image, bad_pixels=dq, bad_bits="~4096")
    assert result.mask[6, 6] == quarn.BAD_PIXEL and result.mask[5, 5] != quarn.BAD_PIXEL
    ccd = CCDData(image, unit="adu", flags=dq)
    noise = dict(gain=2.0, readnoise=5.0, objlim=3.0)
    flagged = quarn.clean(ccd, flag_bit=8192, **noise)
    plain = quarn.clean(image, **noise)
    assert np.array_equal(flagged.flags, dq | np.where(plain.mask > 0, 8192, 0))
    with pytest.raises(ValueError, match="power of two"):
        quarn.clean(ccd, flag_bit=3)
    assert parse_flag_into("HST") == ("DQ", 8192)
    with pytest.raises(ValueError, match="bad_bits"):
        quarn.FileOptions(bad_bits="1,3")
