"""Pictures: quarn show, quarn clean --report and quarn.plot."""

import struct
import subprocess
import sys

import numpy as np
import pytest
from astropy.nddata import CCDData

import quarn
from conftest import SMALL, make_mef, run_quarn
from quarn.synthetic import synthetic_frame

plot = pytest.importorskip("quarn.plot")
pytest.importorskip("matplotlib")

SIZE = tuple(int(inches * plot.PICTURE_DPI) for inches in plot.PICTURE_SIZE)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    return struct.unpack(">II", head[16:24])


def assert_drawn(path):
    """A picture of the expected size with something drawn in every panel row."""
    import matplotlib.image
    assert png_size(path) == SIZE
    pixels = matplotlib.image.imread(str(path))[..., :3]
    for band in np.array_split(pixels[:int(0.75 * len(pixels))], 3):  # before, mask, after
        assert band.std() > 0.05, "an empty row of panels"


def test_show_draws_one_picture_per_image(tmp_path):
    src = make_mef(tmp_path / "night.fits", seed=31, shape=(80, 72))
    result = run_quarn("show", src, "-o", tmp_path / "pic.png", "--gain-keyword", "GAIN",
                       "--readnoise-keyword", "RDNOISE", "--hdu", "CCD2")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("pic.png")
    assert_drawn(tmp_path / "pic.png")
    both = run_quarn("show", src, "-o", tmp_path / "pic.png", "--cutouts", "2")
    assert both.returncode == 0, both.stderr
    for index in (1, 2):
        assert_drawn(tmp_path / ("pic.hdu%d.png" % index))


def test_report_lists_every_file_with_counts_sources_and_pictures(tmp_path):
    good = make_mef(tmp_path / "good.fits", seed=32)
    (tmp_path / "junk.fits").write_bytes(b"\0" * 100)
    report = tmp_path / "report"
    result = run_quarn("clean", good, tmp_path / "junk.fits", "-o", tmp_path / "out",
                       "--report", report, "--gain-keyword", "GAIN", "--readnoise", "5",
                       "--sigclip", "4")
    assert result.returncode == 1
    page = (report / "index.html").read_text()
    assert "2 file(s), 1 failed" in page
    assert "junk.fits" in page and "failed: not a readable FITS file" in page
    for index, extname in ((1, "CCD1"), (2, "CCD2")):
        assert "HDU %d (%s)" % (index, extname) in page
        assert 'src="good.hdu%d.png"' % index in page
        assert_drawn(report / ("good.hdu%d.png" % index))
    summary = [line for line in result.stdout.splitlines() if "good.fits ->" in line][0]
    replaced = int(summary.split(" pixel(s) replaced")[0].rsplit(" ", 1)[1])
    assert "%d image(s), %d pixel(s) replaced" % (2, replaced) in page
    for row in ("<td><code>gain</code></td><td>2.0</td><td>GAIN</td>",
                "<td><code>readnoise</code></td><td>5.0</td><td>--readnoise</td>",
                "<td><code>sigclip</code></td><td>4.0</td><td>given</td>",
                "<td><code>niter</code></td><td>4</td><td>default</td>"):
        assert row in page


def test_pictures_of_arrays_and_ccddata(tmp_path):
    frame = synthetic_frame(np.random.default_rng(33), (64, 56), **SMALL)[0]
    for data in (frame, CCDData(frame, unit="adu")):
        figure = plot.cleaning_figure(data, gain=2.0, readnoise=5.0, title="a frame")
        assert tuple(figure.get_size_inches() * figure.dpi) == SIZE
        path = tmp_path / "frame.png"
        figure.savefig(path)
        assert_drawn(path)
    result = quarn.clean(frame, gain=2.0, readnoise=5.0)
    hits = plot.strongest_hits(frame, result.cleaned, result.mask, count=3)
    excess = [frame[h] - result.cleaned[h] for h in hits]
    assert len(hits) == 3 and excess == sorted(excess, reverse=True)
    assert all(result.mask[h] > 0 for h in hits)


def test_report_pictures_of_two_files_of_one_name_never_replace_each_other(tmp_path):
    for night in ("n1", "n2"):
        (tmp_path / night).mkdir()
    first, second = (make_mef(tmp_path / night / "a.fits", seed=seed)
                     for night, seed in (("n1", 33), ("n2", 34)))
    with open(second, "rb") as f:
        untouched = f.read()
    report = tmp_path / "report"
    result = run_quarn("clean", first, second, "--in-place", "--report", report,
                       "--gain", "2", "--readnoise", "5")
    assert result.returncode == 1
    assert "output %s is already written from %s" % (report / "a.hdu*.png", first) \
        in result.stderr
    with open(second, "rb") as f:
        assert f.read() == untouched
    page = (report / "index.html").read_text()
    assert "2 file(s), 1 failed" in page


@pytest.mark.parametrize("command", [("show",), ("clean", "-o", "out", "--report", "rep")])
def test_without_matplotlib_one_line_names_the_extra(tmp_path, command):
    src = make_mef(tmp_path / "in.fits", seed=34)
    hide = ("import sys; sys.modules['matplotlib'] = None; "
            "from quarn.cli import main; sys.exit(main(sys.argv[1:]))")
    result = subprocess.run([sys.executable, "-c", hide, command[0], src, *command[1:]],
                            capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert result.returncode == 2
    (line,) = result.stderr.splitlines()
    assert "matplotlib" in line and "tesk_quarn[plot]" in line
    assert not (tmp_path / "out").exists()
