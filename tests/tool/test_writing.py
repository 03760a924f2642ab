"""What `quarn clean` writes and replaces: never one of its own inputs,
temporary names that fit, in-place files that keep their owner and do not
hide their other links, the kernel's mapped outputs on a full disk, and
what a `kill -9` leaves."""

import bz2
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from astropy.io import fits

from conftest import make_mef, quarn_command, read_all, run_quarn, temp_files


def _contents(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


def test_a_run_that_would_replace_its_own_input_is_refused(tmp_path):
    night = tmp_path / "night"
    night.mkdir()
    for k, name in enumerate(("a.fits", "b.fits")):
        make_mef(night / name, seed=50 + k)
    masks = ["--mask", "--masks-as", "files"]
    first = run_quarn("clean", "--in-place", *masks, night / "a.fits", night / "b.fits")
    assert first.returncode == 0, first.stderr
    before = _contents(night)
    assert sorted(before) == ["a.crmask.fits", "a.fits", "b.crmask.fits", "b.fits"]
    # A second run over *.fits: the mask of a.fits would be written over the
    # input a.crmask.fits, which would then be cleaned as an image.
    inputs = [night / name for name in sorted(before)]
    again = run_quarn("clean", "--in-place", *masks, "--overwrite", *inputs)
    assert again.returncode == 2
    assert again.stderr == ("quarn: error: refusing the run: the output %s of %s would replace "
                            "the input %s of this run\n"
                            % (night / "a.crmask.fits", night / "a.fits", night / "a.crmask.fits"))
    # An output directory that holds another input, and a bad-pixel file
    # cleaned in place, are refused the same way.
    other = make_mef(tmp_path / "a.fits", seed=52)
    into = run_quarn("clean", other, night / "a.fits", "-o", night, "--overwrite")
    assert into.returncode == 2 and "would replace the input %s" % (night / "a.fits") in into.stderr
    bpm = run_quarn("clean", "--in-place", night / "a.fits", night / "b.fits",
                    "--bad-pixels", night / "b.fits")
    assert bpm.returncode == 2 and "would replace the bad-pixel file" in bpm.stderr
    assert _contents(night) == before
    # A mask file that quarn wrote is never cleaned as an image.
    mask = run_quarn("clean", night / "a.crmask.fits", "-o", tmp_path / "out")
    assert mask.returncode == 1 and mask.stderr.splitlines()[0] == (
        "quarn: error: %s: a mask file that quarn wrote, no image to clean"
        % (night / "a.crmask.fits"))
    chosen = run_quarn("clean", night / "a.crmask.fits", "-o", tmp_path / "out", "--hdu", "1")
    assert "HDU 1 is a mask that quarn wrote, not an image to clean" in chosen.stderr
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


def test_names_as_long_as_the_file_system_allows(tmp_path):
    name = "n" * (255 - len(".fits")) + ".fits"
    source = make_mef(tmp_path / name, seed=53)
    result = run_quarn("clean", source, "-o", tmp_path / "out")
    assert result.returncode == 0, result.stderr
    assert os.listdir(tmp_path / "out") == [name]
    rows = tmp_path / "out" / ("r" * 251 + ".csv")
    stats = run_quarn("stats", source, "--output", rows)
    assert stats.returncode == 0, stats.stderr
    assert rows.read_text().startswith("file,hdu,extname,row,value\n")
    assert temp_files(tmp_path / "out") == []


def test_stats_to_fits_with_a_newline_in_an_input_name(tmp_path):
    source = make_mef(tmp_path / "two\nlines.fits", seed=54)
    result = run_quarn("stats", source, "--output", tmp_path / "rows.fits")
    assert result.returncode == 0, result.stderr
    assert fits.getheader(tmp_path / "rows.fits", 1)["SRCFILE"] == "two\\nlines.fits"


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_in_place_keeps_owner_group_and_mode(tmp_path):
    source = make_mef(tmp_path / "theirs.fits", seed=55)
    os.chown(source, 12345, 23456)
    os.chmod(source, 0o640)
    result = run_quarn("clean", "--in-place", source)
    assert result.returncode == 0, result.stderr
    after = os.stat(source)
    assert (after.st_uid, after.st_gid, after.st_mode & 0o7777) == (12345, 23456, 0o640)
    assert "cosmic-ray rejection" in " ".join(read_all(source)[1][0]["HISTORY"])


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="dropping the right to give files away needs root and setpriv")
def test_in_place_without_the_right_to_give_files_away_keeps_what_it_may(tmp_path):
    # Without CAP_CHOWN the owner (another user) cannot be kept, so the
    # set-user-ID bit goes; the group, one of the process's own, and the
    # set-group-ID bit stay.
    source = make_mef(tmp_path / "theirs.fits", seed=59)
    os.chown(source, 12345, 0)
    os.chmod(source, 0o6664)
    result = subprocess.run(["setpriv", "--bounding-set=-chown", quarn_command(), "clean",
                             "--in-place", source], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    after = os.stat(source)
    assert (after.st_uid, after.st_gid, after.st_mode & 0o7777) == (0, 0, 0o2664)


def test_in_place_refuses_a_file_with_other_hard_links_unless_asked(tmp_path):
    source = make_mef(tmp_path / "linked.fits", seed=56)
    other = tmp_path / "other.fits"
    os.link(source, other)
    before = other.read_bytes()
    result = run_quarn("clean", "--in-place", source)
    assert (result.returncode, result.stderr.splitlines()[0]) == (
        1, "quarn: error: %s: it has 1 other hard link(s), which would keep the data as they "
           "are (use --break-hard-links to clean it all the same)" % source)
    assert open(source, "rb").read() == before
    result = run_quarn("clean", "--in-place", "--break-hard-links", source)
    assert result.returncode == 0, result.stderr
    assert other.read_bytes() == before and open(source, "rb").read() != before
    assert os.stat(source).st_nlink == 1


_MAPPED_RUN = textwrap.dedent("""\
    import sys
    from quarn import fitsfiles, runner
    fitsfiles.MAPPED_OUTPUT_BYTES = 100000  # the big frame's outputs are mapped
    full = sys.argv[1]
    outcomes = runner.clean_files([(sys.argv[2], full + "/big.fits"),
                                   (sys.argv[3], full + "/small.fits")])
    for outcome in outcomes:
        print(outcome.error if not outcome.ok else "ok")
    """)


@pytest.mark.skipif(not sys.platform.startswith("linux") or os.geteuid() != 0,
                    reason="mounting a small tmpfs needs root on Linux")
def test_mapped_outputs_on_a_full_disk_fail_their_file_alone(tmp_path):
    # The kernel's outputs of the 256 x 256 frame (1.2 MB) are mapped into
    # the output directory, which has room for the small frame's file only.
    big = tmp_path / "big.fits"
    fits.PrimaryHDU(np.random.default_rng(57).normal(100.0, 5.0, (256, 256))).writeto(big)
    small = make_mef(tmp_path / "small.fits", seed=57, shape=(16, 16), n_extensions=1)
    full = tmp_path / "full"
    full.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(full)], check=True)
    try:
        run = subprocess.run([sys.executable, "-c", _MAPPED_RUN, full, big, small],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, (run.returncode, run.stderr)
        assert run.stdout.splitlines() == ["%s: No space left on device" % full, "ok"]
        assert os.listdir(full) == ["small.fits"]
    finally:
        subprocess.run(["umount", str(full)], check=True)


def test_kill_9_while_writing_leaves_at_most_a_hidden_temporary(tmp_path):
    # bzip2 takes a while over a float image: the output is caught while
    # it is being written.
    frame = np.random.default_rng(58).normal(100.0, 5.0, (1024, 1024))
    buffer = tmp_path / "plain.fits"
    fits.PrimaryHDU(frame).writeto(buffer)
    source = tmp_path / "slow.fits.bz2"
    source.write_bytes(bz2.compress(buffer.read_bytes(), 1))
    out = tmp_path / "out"
    process = subprocess.Popen([quarn_command(), "clean", source, "-o", out, "--niter", "1"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not temp_files(out) and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.005)
    process.send_signal(signal.SIGKILL)
    process.wait(timeout=30)
    [left] = temp_files(out)
    assert os.path.basename(left).startswith(".slow.fits.bz2.")
    assert sorted(os.listdir(out)) == [os.path.basename(left)], "no partial slow.fits.bz2"
