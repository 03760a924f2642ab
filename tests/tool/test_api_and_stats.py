"""The Python API over the module, and `quarn stats`."""

import csv
import io
import os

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
    kept = frame.copy()
    reference = tesk_quarn.lacosmics(frame.copy(), gain=2.0, readnoise=5.0, niter=4, verbose=0)
    for data in (frame, np.asfortranarray(frame), frame.astype(">f8"), frame.tolist()):
        result = quarn.clean(data, gain=2.0, readnoise=5.0, **PLAIN)
        assert np.array_equal(result.cleaned, reference[0], equal_nan=True), "seed %d" % SEED
        assert np.array_equal(result.mask, reference[1])
        assert np.array_equal(result.saturated, reference[2])
    assert np.array_equal(frame, kept, equal_nan=True)
    assert quarn.clean(frame, quarn.CleanParameters(niter=1)).mask.max() <= 1


def test_nan_and_infinite_pixels_are_bad_pixels(frame):
    bad = np.zeros(frame.shape, dtype=bool)
    bad[3, 4] = bad[10, 11] = True
    want = quarn.clean(frame, gain=2.0, readnoise=5.0, bad_pixels=bad)
    frame[3, 4], frame[10, 11] = np.nan, -np.inf
    got = quarn.clean(frame, gain=2.0, readnoise=5.0)
    assert np.array_equal(got.mask, want.mask) and np.array_equal(got.saturated, want.saturated)
    assert np.array_equal(got.cleaned[~bad], want.cleaned[~bad])
    assert np.isnan(got.cleaned[3, 4]) and got.cleaned[10, 11] == -np.inf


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
        clean = run_quarn("clean", src, "-o", tmp_path / ("out%d" % len(choice)), "--gain", "1",
                          "--readnoise", "5", *choice)
        assert clean.returncode == 0 and "%d image(s)" % len(images) in clean.stdout


@pytest.mark.parametrize("call, message", [
    (lambda: quarn.CleanParameters(sigclip=-1), "sigclip (--sigclip) must be a finite number above 0"),
    (lambda: quarn.CleanParameters(gain=float("nan")), "gain (--gain) must be a finite number above 0"),
    (lambda: quarn.CleanParameters(gain=0), "gain (--gain) must be a finite number above 0"),
    (lambda: quarn.CleanParameters(readnoise=float("inf")),
     "readnoise (--readnoise) must be a finite number of 0 or more"),
    (lambda: quarn.CleanParameters(niter=0),
     "niter (--niter) must be at least 1 and at most 2147483647"),
    (lambda: quarn.CleanParameters(objlim=float("nan")), "objlim (--objlim) must be a finite"),
    (lambda: quarn.CleanParameters(saturation_limit=float("inf")), "saturation_limit"),
    (lambda: quarn.clean(np.zeros((8, 8)), sigclip=-1), "sigclip (--sigclip)"),
    (lambda: quarn.row_stats(np.zeros((8, 8)), nsigma=float("nan")), "nsigma (--nsigma)"),
    (lambda: quarn.row_stats(np.zeros((8, 8)), max_repeat=-1), "max_repeat (--max-repeat)"),
])
def test_the_api_refuses_what_the_command_refuses(call, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


def test_clean_file_leaves_the_environment_as_it_was(tmp_path, monkeypatch):
    monkeypatch.delenv("TESK_QUARN_RELEASE_GIL", raising=False)
    src = make_mef(tmp_path / "e.fits", seed=63)
    seen = []
    real = tesk_quarn.lacosmics

    def spy(*args, **kwargs):
        seen.append(os.environ.get("TESK_QUARN_RELEASE_GIL"))
        return real(*args, **kwargs)

    monkeypatch.setattr(tesk_quarn, "lacosmics", spy)
    quarn.clean_file(src, tmp_path / "out.fits")
    assert seen == ["1", "1"]  # released while the kernels ran ...
    assert "TESK_QUARN_RELEASE_GIL" not in os.environ  # ... and the caller's environment kept
    monkeypatch.setenv("TESK_QUARN_RELEASE_GIL", "0")
    quarn.clean_file(src, tmp_path / "again.fits")
    assert seen[2:] == ["0", "0"] and os.environ["TESK_QUARN_RELEASE_GIL"] == "0"


def test_overlapping_calls_in_threads_share_the_opt_in_and_then_drop_it(frame, monkeypatch):
    import threading
    from quarn.interruptible import call_interruptibly
    monkeypatch.delenv("TESK_QUARN_RELEASE_GIL", raising=False)
    started, seen = threading.Barrier(4), []

    def slow_clean(data):
        started.wait(10)  # all four calls under way at once
        seen.append(os.environ.get("TESK_QUARN_RELEASE_GIL"))
        return quarn.clean(data)

    threads = [threading.Thread(target=call_interruptibly, args=(slow_clean, frame))
               for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert seen == ["1"] * 4 and "TESK_QUARN_RELEASE_GIL" not in os.environ


def test_estimate_noise_of_synthetic_frames():
    for gain, readnoise, sky in ((2.0, 5.0, 300.0), (0.5, 15.0, 4000.0), (8.0, 3.0, 600.0),
                                 (2.0, 15.0, 20.0)):
        frame, _ = synthetic_frame(np.random.default_rng(SEED), (256, 256), gain=gain,
                                   readnoise=readnoise, sky=sky / gain)
        estimate = quarn.estimate_noise(frame)
        truth = np.sqrt(sky + readnoise ** 2) / gain
        assert abs(estimate.noise / truth - 1) < (0.1 if sky == 20.0 else 0.02), estimate
        # One sky level: photon and read noise not apart, divided by a rule.
        assert not estimate.separated and estimate.gain_error == np.inf
        # gain = level / (share x variance): all of it photon noise, or a
        # quarter where the noise exceeds a tenth of the level (there the
        # frame is clipped at 0 ADU too, which takes off some variance).
        share, within = (1.0, 0.1) if sky > 20.0 else (0.25, 0.25)
        assert abs(estimate.gain / (gain * sky / (sky + readnoise ** 2) / share) - 1) < within, \
            estimate
        known = quarn.estimate_noise(frame, gain=gain)
        # Within 20 %, or within its uncertainty where the sky's noise swamps it.
        assert abs(known.readnoise - readnoise) < max(0.2 * readnoise,
                                                      3 * known.readnoise_error), known
    # A sky that rises across the frame separates them.
    rows = np.linspace(50.0, 3000.0, 256)[:, None] * np.ones((1, 256))
    rng = np.random.default_rng(SEED)
    frame = np.rint(rng.poisson(rows * 2.0) / 2.0 + rng.normal(0.0, 10.0 / 2.0, rows.shape))
    estimate = quarn.estimate_noise(frame)
    assert estimate.separated and abs(estimate.gain / 2.0 - 1) < 0.1, estimate
    assert abs(estimate.readnoise / 10.0 - 1) < 0.2, estimate
    with pytest.raises(ValueError, match="sky level"):
        quarn.estimate_noise(rng.normal(0.5, 5.0, (64, 64)))  # its bias subtracted
