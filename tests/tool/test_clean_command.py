"""`quarn clean` run as a user runs it: the installed console script."""

import hashlib
import os
import signal
import subprocess

import numpy as np
import psutil
import pytest
from astropy.io import fits

import quarn
from quarn.synthetic import synthetic_frame
from conftest import make_mef, quarn_command, read_all, run_quarn, temp_files

# Cards that describe the storage of the pixels and so change with the dtype.
STORAGE_CARDS = {"BITPIX", "BZERO", "BSCALE", "HISTORY"}


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def expected(data, **params):
    return quarn.clean(np.asarray(data, dtype=np.float64), quarn.CleanParameters(**params))


def test_round_trip_of_data_headers_history_and_mask_extensions(tmp_path, mef):
    before = digest(mef)
    out = tmp_path / "out"
    result = run_quarn("clean", mef, "-o", out, "--gain-keyword", "GAIN", "--readnoise-keyword",
                       "RDNOISE", "--sigclip", "4", "--niter", "3", "--mask", "--saturated")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # not a terminal: no progress bar
    assert "frame.fits" in result.stdout and "pixel(s) replaced" in result.stdout
    assert digest(mef) == before, "the input was changed"

    source, cleaned = read_all(mef), read_all(out / "frame.fits")
    assert len(cleaned) == len(source) + 4  # CRMASK and SATMASK for both images
    for (src_header, src_data), (header, data) in zip(source, cleaned):
        for key in src_header:
            if key not in STORAGE_CARDS and key != "":
                assert header[key] == src_header[key], key
                assert header.comments[key] == src_header.comments[key], key
        if src_header.get("EXTNAME") == "CATALOG":
            assert np.array_equal(data, src_data)
    # No image there: only the cards by which a rerun knows its outputs.
    history = list(cleaned[0][0]["HISTORY"])
    assert history[0] == "an earlier HISTORY card" and len(history) == 3
    assert history[1].startswith("quarn run ") and history[2].startswith("quarn counts: images=2 ")

    for ordinal, index in enumerate((1, 2), start=1):
        header, data = cleaned[index]
        history = " ".join(header["HISTORY"])
        assert "gain=2.0 readnoise=5.0 sigclip=4.0 sigfrac=0.3 objlim=3.0 niter=3 " \
               "saturation_limit=60000.0 edge_pad=8" in history
        assert data.dtype == np.dtype(">f4")  # of a 16-bit input
        want = expected(source[index][1], gain=2.0, readnoise=5.0, sigclip=4.0, niter=3)
        assert np.array_equal(data, want.cleaned.astype(np.float32), equal_nan=True)
        mask_header, mask = cleaned[len(source) + ordinal - 1]
        sat_header, sat = cleaned[len(source) + 2 + ordinal - 1]
        assert (mask_header["EXTNAME"], mask_header["EXTVER"]) == ("CRMASK", ordinal)
        assert (sat_header["EXTNAME"], sat_header["EXTVER"]) == ("SATMASK", ordinal)
        assert mask_header["SRC_HDU"] == index and mask_header["SRCNAME"] == "CCD%d" % ordinal
        assert np.array_equal(mask, want.mask) and np.array_equal(sat, want.saturated)
        assert mask.max() >= 1, "the test frame should have cosmic rays"


def test_masks_as_files_mirror_the_input_and_primary_images_are_cleaned(tmp_path):
    src = make_mef(tmp_path / "prim.fits", seed=12, primary_image=True, n_extensions=1,
                   dtype=np.float32)
    out = tmp_path / "out"
    result = run_quarn("clean", src, "-o", out, "--masks-as", "files", "--mask", "--saturated",
                       "--dtype", "float32", "-q", "--gain", "2", "--readnoise", "5")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    source = read_all(src)
    cleaned = read_all(out / "prim.fits")
    masks, sats = read_all(out / "prim.crmask.fits"), read_all(out / "prim.satmask.fits")
    assert len(cleaned) == len(masks) == len(sats) == len(source) == 3
    for index in (0, 1):
        want = expected(source[index][1], gain=2.0, readnoise=5.0)
        assert cleaned[index][1].dtype == np.dtype(">f4")
        assert np.array_equal(cleaned[index][1], want.cleaned.astype(np.float32), equal_nan=True)
        assert np.array_equal(masks[index][1], want.mask)
        assert np.array_equal(sats[index][1], want.saturated)
        assert masks[index][0]["SRC_HDU"] == index
    assert masks[1][0]["EXTNAME"] == "CCD1"
    assert masks[2][1] is None  # the table HDU has an empty placeholder


@pytest.mark.parametrize("stored, option, written", [
    (np.uint8, None, ">f4"), (np.int16, None, ">f4"), (np.uint16, None, ">f4"),
    (np.float32, None, ">f4"), (np.int32, None, ">f8"), (np.int64, None, ">f8"),
    (np.float64, None, ">f8"), (np.int16, "float64", ">f8"), (np.float64, "float32", ">f4"),
])
def test_cleaned_images_are_written_in_a_type_that_fits_the_input(tmp_path, stored, option,
                                                                   written):
    src = make_mef(tmp_path / "in.fits", seed=13, n_extensions=1, dtype=stored)
    dtype = () if option is None else ("--dtype", option)
    result = run_quarn("clean", src, "-o", tmp_path / "out", "-q", "--gain", "2",
                       "--readnoise", "5", "--objlim", "3", *dtype)
    assert result.returncode == 0, result.stderr
    (_, image), = [(h, d) for h, d in read_all(tmp_path / "out" / "in.fits")
                   if h.get("EXTNAME") == "CCD1"]
    assert image.dtype == np.dtype(written)
    want = expected(read_all(src)[1][1], gain=2.0, readnoise=5.0)
    assert np.array_equal(image, want.cleaned.astype(written), equal_nan=True)


def test_jobs_2_writes_the_same_bytes_as_jobs_1(tmp_path):
    files = [make_mef(tmp_path / ("f%d.fits" % k), seed=20 + k) for k in range(3)]
    for jobs in (1, 2):
        result = run_quarn("clean", *files, "-o", tmp_path / ("j%d" % jobs), "--jobs", jobs,
                           "--mask", "--saturated", "--gain", "2", "--readnoise", "5")
        assert result.returncode == 0, result.stderr
    for k in range(3):
        assert digest(tmp_path / "j1" / ("f%d.fits" % k)) == digest(tmp_path / "j2" / ("f%d.fits" % k))
    # Summaries come in input order whatever the number of workers.
    assert [line.split()[0] for line in result.stdout.splitlines()] == files


def test_bad_inputs_are_reported_and_the_others_still_cleaned(tmp_path):
    good1 = make_mef(tmp_path / "good1.fits", seed=31)
    good2 = make_mef(tmp_path / "good2.fits", seed=32)
    text = tmp_path / "notes.fits"
    text.write_text("this is not a FITS file\n" * 20)
    truncated = tmp_path / "truncated.fits"
    truncated.write_bytes(open(good1, "rb").read()[:6000])
    tables = tmp_path / "tables.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.BinTableHDU.from_columns(
        [fits.Column(name="A", format="J", array=[1, 2])])]).writeto(tables)
    missing = tmp_path / "missing.fits"
    out = tmp_path / "out"
    # Files may also follow the options.
    result = run_quarn("clean", good1, text, truncated, missing, tables, "-o", out,
                       "--jobs", "2", good2)
    assert result.returncode == 1
    errors = result.stderr.splitlines()
    assert errors[-1] == "quarn: 4 of 6 file(s) failed"
    assert [line.split(": ")[:2] for line in errors[:-1]] == [
        ["quarn", "error"]] * 4
    assert "quarn: error: %s: not a readable FITS file: No SIMPLE card found" % text \
        in result.stderr
    assert "quarn: error: %s: not a readable FITS file: " % truncated in result.stderr
    assert "quarn: error: %s: No such file or directory" % missing in errors
    assert "quarn: error: %s: no 2-D image HDU" % tables in errors
    assert sorted(os.listdir(out)) == ["good1.fits", "good2.fits"]
    with fits.open(out / "good2.fits") as hdus:
        assert "quarn" in " ".join(hdus[1].header["HISTORY"])


def test_the_input_is_kept_unless_in_place_is_asked_for(tmp_path, mef):
    before = digest(mef)
    result = run_quarn("clean", mef, "-o", tmp_path)
    assert result.returncode == 1
    assert "refusing to overwrite the input file" in result.stderr and "--in-place" in result.stderr
    assert digest(mef) == before

    reference = run_quarn("clean", mef, "-o", tmp_path / "ref")
    assert reference.returncode == 0
    os.chmod(mef, 0o640)
    result = run_quarn("clean", mef, "--in-place")
    assert result.returncode == 0, result.stderr
    assert digest(mef) == digest(tmp_path / "ref" / "frame.fits")
    assert os.stat(mef).st_mode & 0o777 == 0o640
    assert temp_files(tmp_path) == []


def test_existing_outputs_need_overwrite(tmp_path, mef):
    out = tmp_path / "out"
    out.mkdir()
    (out / "frame.fits").write_text("old")
    result = run_quarn("clean", mef, "-o", out)
    assert result.returncode == 1 and "exists (use --overwrite)" in result.stderr
    assert (out / "frame.fits").read_text() == "old"
    assert run_quarn("clean", mef, "-o", out, "--overwrite").returncode == 0
    assert len(read_all(out / "frame.fits")) == 4


def test_an_output_directory_that_cannot_be_made(tmp_path, mef):
    (tmp_path / "plain").write_text("a file")
    result = run_quarn("clean", mef, "-o", tmp_path / "plain" / "out")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "quarn: error: cannot create the output directory %s: Not a directory\n" \
        % (tmp_path / "plain" / "out")


def test_same_named_inputs_cannot_share_an_output(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    first = make_mef(tmp_path / "a" / "x.fits", seed=41)
    second = make_mef(tmp_path / "b" / "x.fits", seed=42)
    result = run_quarn("clean", first, second, "-o", tmp_path / "out")
    assert result.returncode == 1
    assert "%s: output %s is already written from %s" % (
        second, os.path.join(str(tmp_path / "out"), "x.fits"), first) in result.stderr
    assert run_quarn("clean", first, "-o", tmp_path / "ref").returncode == 0
    assert digest(tmp_path / "out" / "x.fits") == digest(tmp_path / "ref" / "x.fits")


def test_header_keywords_for_gain_and_readnoise(tmp_path, mef):
    # RDNOISE is in the image headers, GAIN only in the primary header.
    result = run_quarn("clean", mef, "-o", tmp_path / "o1", "--gain-keyword", "NOSUCH")
    assert result.returncode == 1
    assert "HDU 1: gain keyword NOSUCH not found in its header or the primary header" \
        in result.stderr
    assert not os.path.exists(tmp_path / "o1" / "frame.fits")

    result = run_quarn("clean", mef, "-o", tmp_path / "o2", "--gain-keyword", "NOSUCH",
                       "--gain", "3", "--readnoise-keyword", "FILTER")
    assert result.returncode == 1
    assert "HDU 1: readnoise keyword FILTER = 'R' cannot be used: not a number" in result.stderr

    result = run_quarn("clean", mef, "-o", tmp_path / "o3", "--gain-keyword", "NOSUCH",
                       "--gain", "3", "--readnoise-keyword", "RDNOISE", "--edge-pad", "3")
    assert result.returncode == 0, result.stderr
    with fits.open(tmp_path / "o3" / "frame.fits") as hdus:
        history = " ".join(hdus[2].header["HISTORY"])
        assert "gain=3.0 readnoise=5.0 " in history and " edge_pad=3 " in history
        want = expected(read_all(mef)[2][1], gain=3.0, readnoise=5.0, edge_pad=3)
        assert np.array_equal(hdus[2].data, want.cleaned, equal_nan=True)


def test_verbose_shows_the_kernel_lines_only_when_asked(tmp_path, mef):
    quiet = run_quarn("clean", mef, "-o", tmp_path / "a")
    assert "Found a total of" not in quiet.stdout
    for jobs in ("1", "2"):
        loud = run_quarn("clean", mef, "-o", tmp_path / ("v" + jobs), "--verbose", "-j", jobs)
        assert loud.returncode == 0
        # The kernel sees each 48 x 40 image with its mirrored border.
        padded = "%d x %d" % (48 + 2 * quarn.EDGE_PAD, 40 + 2 * quarn.EDGE_PAD)
        assert loud.stdout.count("Working on frame with dimensions " + padded) == 2, loud.stdout
        # ... and quarn says so, with the image's own size and counts that
        # add up to the summary line's.
        assert loud.stdout.count("quarn: image of 48 x 40 pixels, cleaned with a mirrored "
                                 "border: the kernel's lines below give %s" % padded) == 2
        counts = [int(line.split()[4]) for line in loud.stdout.splitlines()
                  if line.startswith("quarn: in the image: ")]
        summary = [line for line in loud.stdout.splitlines() if " -> " in line][0]
        assert len(counts) == 2 and "%d pixel(s) replaced" % sum(counts) in summary


def _frame_with_header(path, cards, seed=5, shape=(96, 80)):
    data = synthetic_frame(np.random.default_rng(seed), shape, gain=2.0, readnoise=5.0)[0]
    hdu = fits.PrimaryHDU(data)
    for card in cards:
        hdu.header.append(fits.Card.fromstring(card))
    hdu.writeto(path)
    return str(path), data


def test_noise_model_and_saturation_from_the_header_or_the_frame(tmp_path):
    cases = [
        # header cards, what the summary line and HISTORY say, values used
        (["GAIN    =                  2.0", "RDNOISE =                  5.0",
          "SATURATE=                50000"],
         ["gain 2 (GAIN) readnoise 5 (RDNOISE) saturation 50000 (SATURATE) objlim 3 ("],
         dict(gain=2.0, readnoise=5.0, saturation_limit=np.nextafter(50000.0, 0))),
        (["GAIN    =                1E999", "EGAIN   =                  'x'",
          "CCDGAIN =                  0.0", "ATODGAIN=                  2.0",
          "READNSEA=                  5.0", "READNSEB=                  5.0"],
         ["gain 2 (ATODGAIN) readnoise 5 (READNSEA..READNSEB) saturation 60000 (default) ",
          "(ignored: GAIN = inf (not finite); EGAIN = 'x' (not a number); CCDGAIN = 0.0 "
          "(not above 0))"],
         dict(gain=2.0, readnoise=5.0)),
        ([], ["(estimated from the sky noise, the frame having one sky level) readnoise 0 "
              "(estimated from the sky noise, the frame having one sky level)"], None),
    ]
    for k, (cards, said, values) in enumerate(cases):
        path, data = _frame_with_header(tmp_path / ("h%d.fits" % k), cards)
        result = run_quarn("clean", path, "-o", tmp_path / "out")
        assert result.returncode == 0, result.stderr
        assert all(part in result.stdout for part in said), result.stdout
        with fits.open(tmp_path / "out" / ("h%d.fits" % k)) as hdus:
            history = " ".join(hdus[0].header["HISTORY"])
            assert said[0] in history and "FWHM 3." in history
            if values is not None:
                assert np.array_equal(hdus[0].data, expected(data, **values).cleaned,
                                      equal_nan=True)
    # Data in electrons: gain 1, and a gain given is refused.
    path, data = _frame_with_header(tmp_path / "e.fits", ["BUNIT   = 'electron'",
                                                          "GAIN    =                  2.0",
                                                          "RDNOISE =                  5.0"])
    result = run_quarn("clean", path, "-o", tmp_path / "e")
    assert "gain 1 (BUNIT electron) readnoise 5 (RDNOISE)" in result.stdout, result.stdout
    result = run_quarn("clean", path, "-o", tmp_path / "e2", "--gain", "2")
    assert result.returncode == 1 and "in electrons (BUNIT = 'electron')" in result.stderr
    # A keyword that is named must hold a usable value.
    path, _ = _frame_with_header(tmp_path / "z.fits", ["ATODGAIN=                  0.0"])
    result = run_quarn("clean", path, "-o", tmp_path / "z", "--gain-keyword", "ATODGAIN")
    assert result.returncode == 1
    assert "HDU 0: gain keyword ATODGAIN = 0.0 cannot be used: not above 0" in result.stderr
    # A frame that cannot tell its noise is not cleaned with made-up values.
    flat = tmp_path / "flat.fits"
    fits.PrimaryHDU(np.zeros((64, 64))).writeto(flat)
    result = run_quarn("clean", flat, "-o", tmp_path / "f")
    assert result.returncode == 1 and "cannot estimate the noise" in result.stderr \
        and "give --gain and --readnoise" in result.stderr


@pytest.mark.parametrize("args, message", [
    (["clean", "x.fits"], "one of the arguments -o/--output-dir --in-place is required"),
    (["clean", "x.fits", "-o", "d", "--in-place"], "not allowed with argument"),
    (["clean", "x.fits", "-o", "d", "--jobs", "0"], "must be at least 1"),
    (["clean", "x.fits", "-o", "d", "--niter", "two"], "invalid int value"),
    (["clean", "x.fits", "-o", "d", "--edge-pad", "-2"], "must be at least 0 and at most 2147483647, got -2"),
    (["stats", "x.fits", "--rows", "mode"], "invalid choice"),
    (["stats", "x.fits", "--output", "x.png"], "cannot tell the format of x.png"),
    ([], "the following arguments are required: COMMAND"),
])
def test_usage_errors_exit_2(tmp_path, args, message):
    result = run_quarn(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr
    assert os.listdir(tmp_path) == []


def test_a_failing_write_leaves_no_output_and_no_temporary_file(tmp_path, mef, monkeypatch):
    out = tmp_path / "out"
    out.mkdir()
    (out / "frame.fits").write_text("previous result")

    writes = []
    real_writeto = fits.HDUList.writeto

    def write_half_then_fail(self, fileobj, **kwargs):
        # The mask file is written whole, the cleaned file fails midway.
        writes.append(fileobj)
        if len(writes) % 2 == 1:
            return real_writeto(self, fileobj, **kwargs)
        fileobj.write(b"SIMPLE  =                    T" + b" " * 2000)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(fits.HDUList, "writeto", write_half_then_fail)
    options = quarn.FileOptions(overwrite=True, write_mask=True, masks_as="files")
    with pytest.raises(OSError, match="No space left"):
        quarn.clean_file(mef, out / "frame.fits", options)
    assert sorted(os.listdir(out)) == ["frame.fits"]
    assert (out / "frame.fits").read_text() == "previous result"

    # The command reports it and goes on.
    from quarn.runner import clean_files
    outcomes = clean_files([(mef, str(out / "frame.fits"))], options)
    assert [o.error for o in outcomes] == ["%s: No space left on device" % (out / "frame.fits")]
    assert temp_files(out) == []


@pytest.mark.parametrize("signum, code, jobs", [
    (signal.SIGTERM, 143, 1), (signal.SIGINT, 130, 1), (signal.SIGHUP, 129, 2)])
def test_an_interrupted_run_leaves_only_complete_files(tmp_path, signum, code, jobs):
    sources = [make_mef(tmp_path / ("s%02d.fits" % k), seed=50 + k, shape=(160, 160))
               for k in range(12)]
    out = tmp_path / "out"
    # A job started in the background ignores SIGINT, and so would the
    # command: it starts with the default action, as from a terminal.
    process = subprocess.Popen([quarn_command(), "clean", *sources, "-o", str(out), "--mask",
                                "-j", str(jobs)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    first = process.stdout.readline()  # the first file is written
    assert "s00.fits" in first
    # Stopped while the signal is queued, so that it lands mid-run however
    # fast the remaining files would be cleaned.
    process.send_signal(signal.SIGSTOP)
    workers = psutil.Process(process.pid).children()
    process.send_signal(signum)
    process.send_signal(signal.SIGCONT)
    rest, errors = process.communicate(timeout=60)
    assert process.returncode == code, errors
    assert psutil.wait_procs(workers, timeout=10)[1] == [], "workers left running"
    written = sorted(os.listdir(out))
    assert 1 <= len(written) < len(sources), "the signal should land mid-run"
    assert temp_files(out) == [] and all(name.endswith(".fits") for name in written)
    for name in written:
        with fits.open(out / name) as hdus:
            assert len(hdus) == 6 and hdus[2].data.shape == (160, 160)


def test_a_cube_says_that_it_is_one_and_how_to_clean_a_plane(tmp_path):
    cube = tmp_path / "cube.fits"
    fits.PrimaryHDU(np.zeros((3, 20, 16), np.float32)).writeto(cube)
    for command in (("clean", cube, "-o", tmp_path / "out"), ("clean", cube, "-o", tmp_path / "out",
                                                              "--hdu", "0"), ("stats", cube)):
        result = run_quarn(*command)
        assert result.returncode == 1, result.stderr
        assert "HDU 0 is a 3-D cube of shape 3 x 20 x 16, and quarn cleans 2-D images" \
            in result.stderr and "fits.ImageHDU(hdus[0].data[k])" in result.stderr
