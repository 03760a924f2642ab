"""Right results on real-looking frames: edges, known bad pixels, the images
a file holds, headers that stay true, and astropy's CCDData."""

import numpy as np
import pytest
from astropy.io import fits
from astropy.nddata import CCDData, StdDevUncertainty

import quarn
from conftest import SMALL, read_all, run_quarn
from quarn.synthetic import synthetic_frame

SEED = 31


def defective_sky(rng, shape=(64, 56)):
    """A flat sky with a dead row and a cold column, and the mask of both."""
    sky = rng.normal(800.0, 20.0, shape)
    bad = np.zeros(shape, dtype=bool)
    bad[20, :], bad[:, 15] = True, True
    sky[20, :] = 0.0
    sky[:, 15] *= 0.2
    return sky, bad


def test_bad_pixels_are_left_alone_and_flag_no_neighbour():
    sky, bad = defective_sky(np.random.default_rng(SEED))
    assert np.count_nonzero(quarn.clean(sky, gain=2.0, readnoise=5.0).mask) > 20
    for result in (quarn.clean(sky, gain=2.0, readnoise=5.0, bad_pixels=bad),
                   quarn.clean(np.ma.MaskedArray(sky, bad), gain=2.0, readnoise=5.0)):
        assert np.array_equal(result.mask == quarn.BAD_PIXEL, bad)
        assert not np.any(result.mask > 0)
        assert np.array_equal(result.cleaned, sky)
    # A hit beside the dead row is still found, and the row still left alone.
    sky[21, 40] += 5000.0
    result = quarn.clean(sky, gain=2.0, readnoise=5.0, bad_pixels=bad)
    assert result.mask[21, 40] > 0 and np.array_equal(result.cleaned[bad], sky[bad])
    with pytest.raises(ValueError, match="shape"):
        quarn.clean(sky, bad_pixels=bad[1:])


def test_row_stats_leave_masked_pixels_out():
    sky, bad = defective_sky(np.random.default_rng(SEED))
    with_nan = np.where(bad, np.nan, sky)
    for statistic in ("mean", "median"):
        want = quarn.row_stats(with_nan, statistic)
        assert np.array_equal(quarn.row_stats(np.ma.MaskedArray(sky, bad), statistic), want,
                              equal_nan=True)


def test_ccddata_round_trip():
    sky, bad = defective_sky(np.random.default_rng(SEED))
    sky[40, 40] += 5000.0
    ccd = CCDData(sky, unit="adu", mask=bad,
                  uncertainty=StdDevUncertainty(np.full(sky.shape, 20.0)),
                  meta={"GAIN": 2.0, "RDNOISE": 5.0, "OBJECT": "field"})
    result = quarn.clean(ccd, gain_keyword="GAIN", readnoise_keyword="RDNOISE")
    want = quarn.clean(sky, gain=2.0, readnoise=5.0, bad_pixels=bad)
    assert isinstance(result, CCDData) and result.unit == ccd.unit
    assert np.array_equal(result.data, want.cleaned)
    assert np.array_equal(result.flags, want.mask) and result.flags[40, 40] > 0
    assert np.array_equal(result.mask, bad | (want.mask > 0))
    assert np.array_equal(result.uncertainty.array, ccd.uncertainty.array)
    assert result.meta["OBJECT"] == "field" and np.array_equal(ccd.data, sky)
    # Arguments win over header keywords.
    by_argument = quarn.clean(ccd, gain=2.0, readnoise=5.0, readnoise_keyword="MISSING")
    assert np.array_equal(by_argument.data, want.cleaned)
    with pytest.raises(ValueError, match="gain keyword MISSING not found"):
        quarn.clean(ccd, gain_keyword="MISSING")


def write_sci_var_dq(path, rng):
    """A file of SCI, VAR and DQ planes for two chips (EXTVER 1, 2), the DQ
    planes marking a dead row and a cold column."""
    hdus = [fits.PrimaryHDU()]
    for extver in (1, 2):
        sky, bad = defective_sky(rng)
        sky += synthetic_frame(rng, sky.shape, sky=0.0, **SMALL)[1].cr_signal
        for name, data in (("SCI", sky.astype(np.float32)), ("VAR", np.full(sky.shape, 400.0)),
                           ("DQ", bad.astype(np.int16))):
            hdus.append(fits.ImageHDU(data, name=name, ver=extver))
    fits.HDUList(hdus).writeto(path)
    return str(path)


def test_only_sci_images_are_cleaned_with_their_dq_planes_and_masks_are_never_recleaned(tmp_path):
    src = write_sci_var_dq(tmp_path / "sci.fits", np.random.default_rng(SEED))
    first = run_quarn("clean", src, "-o", tmp_path / "once", "--bad-pixels", "DQ", "--mask",
                      "--gain", "2", "--readnoise", "5")
    assert first.returncode == 0, first.stderr
    assert "2 image(s)" in first.stdout and " bad pixel(s) left alone" in first.stdout
    source, once = read_all(src), read_all(tmp_path / "once" / "sci.fits")
    assert [h.get("EXTNAME") for h, _ in once] == [None, "SCI", "VAR", "DQ", "SCI", "VAR", "DQ",
                                                   "CRMASK", "CRMASK"]
    for (src_header, src_data), (header, data) in zip(source[1:], once[1:7]):
        if src_header["EXTNAME"] != "SCI":
            assert np.array_equal(data, src_data) and "HISTORY" not in header
            continue
        bad = source[source.index((src_header, src_data)) + 2][1] != 0
        history = " ".join(header["HISTORY"])
        assert "bad pixel(s) from the extension DQ" in history and "mirrored" in history
        assert np.array_equal(data[bad], src_data[bad])
        mask = once[7 + (src_header["EXTVER"] - 1)][1]
        assert np.array_equal(mask == quarn.BAD_PIXEL, bad) and mask.max() > 0
    # Cleaning the cleaned file again replaces its masks and cleans SCI alone.
    again = run_quarn("clean", tmp_path / "once" / "sci.fits", "-o", tmp_path / "twice", "--mask",
                      "--bad-pixels", "DQ")
    assert again.returncode == 0, again.stderr
    twice = read_all(tmp_path / "twice" / "sci.fits")
    assert [h.get("EXTNAME") for h, _ in twice] == [h.get("EXTNAME") for h, _ in once]
    assert [h["SRC_HDU"] for h, _ in twice[7:]] == [1, 4]
    # --hdu chooses others, by name or index.
    chosen = run_quarn("clean", src, "-o", tmp_path / "var", "--hdu", "VAR", "--hdu", "1",
                       "--gain", "2", "--readnoise", "5")
    assert chosen.returncode == 0 and "3 image(s)" in chosen.stdout
    missing = run_quarn("clean", src, "-o", tmp_path / "none", "--hdu", "ERR")
    assert missing.returncode == 1 and "no HDU named ERR" in missing.stderr


def test_bad_pixels_from_a_file(tmp_path):
    rng = np.random.default_rng(SEED)
    sky, bad = defective_sky(rng)
    fits.PrimaryHDU(sky).writeto(tmp_path / "frame.fits")
    fits.PrimaryHDU(bad.astype(np.uint8)).writeto(tmp_path / "bpm.fits")
    result = run_quarn("clean", tmp_path / "frame.fits", "-o", tmp_path / "out", "--mask",
                       "--bad-pixels", tmp_path / "bpm.fits")
    assert result.returncode == 0, result.stderr
    assert "0 pixel(s) replaced (0 with NaN), %d bad pixel(s)" % bad.sum() in result.stdout
    (_, data), (_, mask) = read_all(tmp_path / "out" / "frame.fits")
    assert np.array_equal(data, sky) and np.array_equal(mask == quarn.BAD_PIXEL, bad)


def test_headers_stay_true_and_quiet_is_quiet(tmp_path):
    frame = synthetic_frame(np.random.default_rng(SEED), (48, 40), **SMALL)[0]
    header = fits.Header()
    for card, value in (("DATAMIN", -1.0), ("DATAMAX", 1e6), ("IRAF-MIN", -1.0),
                        ("IRAF-MAX", 1e6)):
        header[card] = value  # untrue of the cleaned image
    hdu = fits.PrimaryHDU(frame, header)
    hdu.header.remove("EXTEND", ignore_missing=True)  # as some writers leave it
    hdu.add_checksum()
    hdu.writeto(tmp_path / "raw.fits")
    assert "EXTEND" not in fits.getheader(tmp_path / "raw.fits")
    result = run_quarn("clean", tmp_path / "raw.fits", "-o", tmp_path / "out", "--mask",
                       "--saturated", "-q", "--gain", "2", "--readnoise", "5")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    with fits.open(tmp_path / "out" / "raw.fits", checksum=True) as hdus:
        cleaned = hdus[0]
        assert cleaned.header["EXTEND"] is True and len(hdus) == 3
        assert cleaned.verify_checksum() == 1 and cleaned.verify_datasum() == 1
        data = cleaned.data
        for card, value in (("DATAMIN", data.min()), ("DATAMAX", data.max()),
                            ("IRAF-MIN", data.min()), ("IRAF-MAX", data.max())):
            assert cleaned.header[card] == value, card
        history = " ".join(cleaned.header["HISTORY"])
        assert "edge_pad=%d" % quarn.EDGE_PAD in history and "mirrored pixels" in history


def test_a_row_of_nan_hides_no_cosmic_ray_beside_it():
    rng = np.random.default_rng(SEED)
    sky = rng.normal(500.0, 12.0, (256, 256))
    hits = [(row, col) for row in (48, 53) for col in range(10, 250, 12)]
    for row, col in hits:
        sky[row, col] += 1500.0
    sky[50, :] = np.nan
    result = quarn.clean(sky, gain=2.0, readnoise=5.0)
    assert sum(result.mask[hit] > 0 for hit in hits) == len(hits) == 40
    assert np.all(result.mask[50] == quarn.BAD_PIXEL) and np.all(np.isnan(result.cleaned[50]))


def test_ccddata_in_electrons_is_cleaned_with_gain_1_and_gets_history():
    rng = np.random.default_rng(SEED)
    adu, _ = synthetic_frame(rng, (64, 56), **SMALL)
    electrons = adu * 2.0
    header = {"GAIN": 2.0, "RDNOISE": 5.0}
    result = quarn.clean(CCDData(electrons, unit="electron", meta=header))
    want = quarn.clean(electrons, gain=1.0, readnoise=5.0)
    assert np.array_equal(result.flags, want.mask)
    history = " ".join(result.header["HISTORY"])
    assert "gain 1 (data in electrons) readnoise 5 (RDNOISE)" in history
    assert "gain=1.0 readnoise=5.0 " in history
    with pytest.raises(ValueError, match="gain=2.0 given for data in electrons"):
        quarn.clean(CCDData(electrons, unit="electron"), gain=2.0)
    with pytest.raises(ValueError, match="adu or electron"):
        quarn.clean(CCDData(electrons, unit="electron/s"))
    # In ADU the header's gain applies: the same photons, the same mask.
    in_adu = quarn.clean(CCDData(adu.astype(float), unit="adu", meta=header))
    assert "gain 2 (GAIN) readnoise 5 (RDNOISE)" in " ".join(in_adu.header["HISTORY"])


def test_objlim_follows_the_width_of_the_stars():
    from quarn.stars import objlim_for, star_fwhm
    for fwhm, objlim in ((1.5, 6.0), (2.0, 4.0), (3.0, 3.0)):
        frame, truth = synthetic_frame(np.random.default_rng(SEED), (256, 256), fwhm=fwhm,
                                       n_stars=150)
        measured, stars = star_fwhm(frame, saturation_limit=60000.0)
        assert abs(measured - fwhm) < 0.1 and stars >= 20, (fwhm, measured, stars)
        assert abs(objlim_for(measured) - objlim) < 0.5
        adapted = quarn.clean(frame, gain=2.0, readnoise=5.0, objlim="auto")
        assert np.array_equal(adapted.mask, quarn.clean(frame, gain=2.0, readnoise=5.0,
                                                        objlim=objlim_for(measured)).mask)
        if fwhm == 1.5:  # sharp cores: far fewer false flags than objlim 3 gives
            on_stars = np.zeros(frame.shape, dtype=bool)
            for row, col, _, _ in truth.stars:
                on_stars[max(int(row) - 1, 0):int(row) + 2, max(int(col) - 1, 0):int(col) + 2] = True
            false = on_stars & (truth.cr_signal == 0)
            fixed = quarn.clean(frame, gain=2.0, readnoise=5.0, objlim=3.0)
            assert np.count_nonzero((adapted.mask > 0) & false) * 5 < \
                np.count_nonzero((fixed.mask > 0) & false)
    assert star_fwhm(np.random.default_rng(SEED).normal(100.0, 5.0, (64, 64)))[0] is None


def test_a_file_written_by_ccddata_keeps_its_layout(tmp_path):
    sky, bad = defective_sky(np.random.default_rng(SEED))
    sky[40, 40] += 5000.0
    ccd = CCDData(sky, unit="adu", mask=bad, flags=np.zeros(sky.shape, np.int16),
                  uncertainty=StdDevUncertainty(np.full(sky.shape, 20.0)),
                  meta={"GAIN": 2.0, "RDNOISE": 5.0})
    ccd.write(tmp_path / "ccd.fits", hdu_flags="FLAGS")
    result = run_quarn("clean", tmp_path / "ccd.fits", "-o", tmp_path / "out", "--mask")
    assert result.returncode == 0 and "1 image(s)" in result.stdout, result.stdout + result.stderr
    with fits.open(tmp_path / "out" / "ccd.fits") as hdus:
        assert [hdu.name for hdu in hdus] == ["PRIMARY", "MASK", "UNCERT", "FLAGS", "CRMASK"]
        assert hdus["MASK"].data.dtype == np.uint8 and hdus["UNCERT"].data.dtype.kind == "f"
        assert np.array_equal(hdus["UNCERT"].data, ccd.uncertainty.array)
        assert not hdus["FLAGS"].data.any()
    read = CCDData.read(tmp_path / "out" / "ccd.fits")
    want = quarn.clean(ccd)  # the API on the same CCDData
    assert np.array_equal(read.data, want.data) and np.array_equal(read.mask, want.mask)
    assert read.mask[40, 40] and np.array_equal(read.mask & ~want.mask, np.zeros_like(bad))
    assert read.mask[bad].all()
