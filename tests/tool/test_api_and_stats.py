"""The Python API over the module, and `quarn stats`."""

import csv
import io

import numpy as np
import pytest
from astropy.io import fits

import quarn
import tesk_quarn
from conftest import SMALL, make_mef, read_all, run_quarn, temp_files
from quarn.synthetic import synthetic_frame

SEED = 7

# The kernel's own parameters, without the tool's border.
PLAIN = dict(sigfrac=0.5, objlim=1.0, edge_pad=0)


@pytest.fixture
def frame():
    return synthetic_frame(np.random.default_rng(SEED), (40, 36), **SMALL)[0].astype(np.float64)


def test_clean_equals_the_kernel_and_leaves_the_caller_array_alone(frame):
    frame[3, 4], frame[10, 11] = np.nan, np.inf  # passed through as the kernel defines
    kept = frame.copy()
    reference = tesk_quarn.lacosmics(frame.copy(), gain=2.0, readnoise=5.0, niter=4, verbose=0)
    for data in (frame, np.asfortranarray(frame), frame.astype(">f8"), frame.tolist()):
        result = quarn.clean(data, gain=2.0, readnoise=5.0, **PLAIN)
        assert np.array_equal(result.cleaned, reference[0], equal_nan=True), "seed %d" % SEED
        assert np.array_equal(result.mask, reference[1])
        assert np.array_equal(result.saturated, reference[2])
    assert np.array_equal(frame, kept, equal_nan=True)
    assert quarn.clean(frame, quarn.CleanParameters(niter=1)).mask.max() <= 1


def test_the_default_border_keeps_the_edges_of_a_flat_sky():
    sky = np.random.default_rng(SEED).normal(1000.0, 20.0, (60, 50))
    ring = np.ones(sky.shape, dtype=bool)
    ring[3:-3, 3:-3] = False
    assert np.count_nonzero(quarn.clean(sky, gain=2.0, readnoise=5.0, edge_pad=0).mask[ring]) \
        > ring.sum() // 3  # the kernel's edge effect
    assert not quarn.clean(sky, gain=2.0, readnoise=5.0).mask.any()


def test_edge_pad_keeps_the_frame_border(frame):
    border = np.ones(frame.shape, dtype=bool)
    border[1:-1, 1:-1] = False
    plain = quarn.clean(frame, gain=2.0, readnoise=5.0, **PLAIN)
    assert np.count_nonzero(plain.mask[border]) > border.sum() // 2  # the kernel's edge effect
    padded = quarn.clean(frame, gain=2.0, readnoise=5.0, sigfrac=0.5, objlim=1.0, edge_pad=4)
    assert np.count_nonzero(padded.mask[border]) < 4
    frame[5, 0] = frame[0, 7] = np.nan  # mirrored like any value
    # A pad wider than the frame is cut to what mirroring allows.
    for image, pad, pads in ((frame, 1, (1, 1)), (frame, 4, (4, 4)),
                             (frame, quarn.EDGE_PAD, (quarn.EDGE_PAD,) * 2),
                             (frame[:3, :20], 10, (2, 10)), (frame[:1], 3, (0, 3))):
        mirrored = np.pad(image, [(p, p) for p in pads], mode="reflect")
        want = tesk_quarn.lacosmics(mirrored.copy(), gain=2.0, readnoise=5.0, verbose=0)
        got = quarn.clean(image, gain=2.0, readnoise=5.0, sigfrac=0.5, objlim=1.0, edge_pad=pad)
        inside = tuple(slice(p, p + n) for p, n in zip(pads, image.shape))
        for part, full in zip(got, want):
            assert np.array_equal(part, full[inside], equal_nan=True), pads
            # Whole rows in order: writers take the array in one piece.
            assert part.flags.c_contiguous, pads


def test_integer_images_are_converted(frame):
    as_int = np.rint(frame).astype(np.int16)
    want = quarn.clean(as_int.astype(np.float64), niter=2)
    got = quarn.clean(as_int, niter=2)
    assert got.cleaned.dtype == np.float64
    assert all(np.array_equal(a, b) for a, b in zip(got, want))


@pytest.mark.parametrize("bad, error", [
    (dict(niter=2.5), ValueError), (dict(gain="2"), TypeError), (dict(sigclip=True), TypeError),
    (dict(edge_pad=-1), ValueError),
])
def test_parameters_are_checked(bad, error):
    with pytest.raises(error):
        quarn.CleanParameters(**bad)


def test_row_stats_and_a_one_dimensional_image(frame):
    for statistic, kernel in (("mean", tesk_quarn.sigma_clip_mean),
                              ("median", tesk_quarn.sigma_clip_median)):
        want = np.zeros(frame.shape[0])
        kernel(frame, want, nsigma=2.5, max_repeat=5)
        assert np.array_equal(quarn.row_stats(frame, statistic, 2.5, 5), want)
    with pytest.raises(ValueError, match="2-D image"):
        quarn.clean(frame[0])
    with pytest.raises(ValueError, match="statistic must be one of mean, median"):
        quarn.row_stats(frame, "mode")


def test_stats_command_in_every_output_format(tmp_path):
    src = make_mef(tmp_path / "s.fits", seed=61)
    hdus = read_all(src)
    want = {i: quarn.row_stats(hdus[i][1], "median", 2.0, 4) for i in (1, 2)}
    common = ["stats", src, "--rows", "median", "--nsigma", "2", "--max-repeat", "4"]

    printed = run_quarn(*common)
    assert printed.returncode == 0 and printed.stderr == ""
    lines = printed.stdout.splitlines()
    assert lines[0] == "# quarn stats: sigma-clipped median of every row, nsigma=2.0 max_repeat=4"
    assert lines[2] == "%s 1 CCD1 0 %r" % (src, float(want[1][0]))
    assert len(lines) == 2 + 2 * 48

    assert run_quarn(*common, "--output", tmp_path / "s.csv", "--hdu", "CCD2").returncode == 0
    rows = list(csv.DictReader(io.StringIO((tmp_path / "s.csv").read_text())))
    assert [float(r["value"]) for r in rows] == list(want[2])
    assert {r["hdu"] for r in rows} == {"2"}

    refused = run_quarn(*common, "--output", src)
    assert refused.returncode == 2 and "refusing to overwrite the input file" in refused.stderr
    assert run_quarn(*common, "--output", tmp_path / "rows.fits").returncode == 0
    with fits.open(tmp_path / "rows.fits") as out:
        assert out[0].header["STAT"] == "median" and out[0].header["MAXREP"] == 4
        for ordinal, index in enumerate((1, 2), start=1):
            table = out["ROWSTATS", ordinal]
            assert table.header["SRC_HDU"] == index
            assert np.array_equal(table.data["VALUE"], want[index])
            assert list(table.data["ROW"]) == list(range(48))

    assert run_quarn(*common, "--output", tmp_path / "s.txt", "--hdu", "1").returncode == 0
    assert (tmp_path / "s.txt").read_text().splitlines()[2] == lines[2]
    assert temp_files(tmp_path) == []


def test_stats_reports_bad_files_and_bad_hdus(tmp_path):
    src = make_mef(tmp_path / "s.fits", seed=62)
    (tmp_path / "junk.fits").write_bytes(b"\0" * 100)
    result = run_quarn("stats", tmp_path / "junk.fits", src, "--output", tmp_path / "o.csv")
    assert result.returncode == 1
    assert "quarn: error: %s: not a readable FITS file: " % (tmp_path / "junk.fits") in result.stderr
    assert len((tmp_path / "o.csv").read_text().splitlines()) == 1 + 2 * 48
    for hdu, message in (("CATALOG", "HDU CATALOG is not a 2-D image"), ("9", "no HDU 9"),
                         ("NOPE", "no HDU named NOPE")):
        result = run_quarn("stats", src, "--hdu", hdu)
        assert result.returncode == 1 and message in result.stderr, result.stderr


def test_stats_and_clean_choose_the_same_images(tmp_path):
    rng = np.random.default_rng(63)
    hdus = [fits.PrimaryHDU()]
    for ver in (1, 2):
        for name in ("SCI", "VAR", "DQ"):
            hdus.append(fits.ImageHDU(rng.normal(100.0, 5.0, (12, 10)).astype(np.float32),
                                      name=name, ver=ver))
    src = tmp_path / "planes.fits"
    fits.HDUList(hdus).writeto(src)
    for choice, images in (((), [1, 4]), (("--hdu", "VAR"), [2, 5]),
                           (("--hdu", "sci", "--hdu", "3"), [1, 3, 4])):
        stats = run_quarn("stats", src, *choice)
        assert stats.returncode == 0, stats.stderr
        rows = [line.split() for line in stats.stdout.splitlines() if not line.startswith("#")]
        assert sorted({int(row[1]) for row in rows}) == images
        clean = run_quarn("clean", src, "-o", tmp_path / ("out%d" % len(choice)), *choice)
        assert clean.returncode == 0 and "%d image(s)" % len(images) in clean.stdout
