"""`quarn` against what happens to real runs: killed workers and parents,
signals, full disks, racing runs, links, odd names and bad option values."""

import bz2
import gzip
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import psutil
import pytest
from astropy.io import fits

import quarn
from conftest import (make_mef, quarn_command, read_all, run_quarn, stalling_environment,
                      temp_files)


_FINITE, _POSITIVE = "a finite number", "a finite number above 0"
_INT32 = "at most 2147483647"


@pytest.mark.parametrize("command, option, value, allowed", [
    ("clean", "--sigclip", "-1", _POSITIVE),
    ("clean", "--sigfrac", "0", _POSITIVE),
    ("clean", "--objlim", "inf", _POSITIVE),
    ("clean", "--gain", "nan", _POSITIVE),
    ("clean", "--gain", "0", _POSITIVE),
    ("clean", "--readnoise", "inf", "a finite number of 0 or more"),
    ("clean", "--readnoise", "-0.5", "a finite number of 0 or more"),
    ("clean", "--saturation-limit", "nan", _FINITE),
    ("clean", "--niter", "2147483648", "at least 1 and " + _INT32),
    ("clean", "--niter", "0", "at least 1 and " + _INT32),
    ("clean", "--scheduler", "local:0", "an address or local:N with N at least 1"),
    ("stats", "--nsigma", "-1", _POSITIVE),
    ("stats", "--max-repeat", "-1", "at least 0 and " + _INT32),
])
def test_option_values_outside_their_range_are_usage_errors(tmp_path, command, option, value,
                                                              allowed):
    where = ["-o", "out"] if command == "clean" else []
    result = run_quarn(command, "x.fits", *where, option, value, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert result.stderr.splitlines()[-1] == "quarn %s: error: argument %s: must be %s, got %s" % (
        command, option, allowed, value)
    assert os.listdir(tmp_path) == []


# Runs whose workers wait, as long as the test wishes, on inputs that never
# open: no worker can finish before the test has looked at it.

def _stalling(path):
    return make_mef(path, seed=1)


def _workers(process, count, timeout=30):
    """The worker processes of a quarn run, once there are ``count``."""
    parent = psutil.Process(process.pid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        children = parent.children()
        if len(children) == count:
            return children
        time.sleep(0.05)
    raise AssertionError("%d worker(s) expected, found %d" % (count, len(parent.children())))


def _start(*args, env=None):
    return subprocess.Popen([quarn_command(), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def test_a_killed_worker_fails_only_its_own_file(tmp_path):
    out = tmp_path / "out"
    sources = [make_mef(tmp_path / ("k%d.fits" % k), seed=30 + k) for k in range(5)]
    sources.insert(2, _stalling(tmp_path / "stuck.stall.fits"))
    process = _start("clean", *sources, "-o", out, "-j", 4, env=stalling_environment(tmp_path))
    def written():
        return [name for name in os.listdir(out) if not name.startswith(".")] if out.exists() else []

    deadline = time.monotonic() + 30
    while len(written()) < 5 and time.monotonic() < deadline:
        time.sleep(0.05)
    [stuck] = _workers(process, 1)  # the others are done
    stuck.send_signal(signal.SIGKILL)  # as the out-of-memory killer does
    stdout, stderr = process.communicate(timeout=30)
    assert process.returncode == 1
    assert stderr.splitlines() == [
        "quarn: error: %s: its worker process was killed by SIGKILL" % sources[2],
        "quarn: 1 of 6 file(s) failed"]
    assert stdout.count("pixel(s) replaced") == 5
    assert sorted(os.listdir(out)) == ["k%d.fits" % k for k in range(5)]  # nothing hidden left


def test_workers_end_with_their_parent_and_at_most_one_per_file(tmp_path):
    sources = [_stalling(tmp_path / ("f%d.stall.fits" % k)) for k in range(2)]
    process = _start("clean", *sources, "-o", tmp_path / "out", "-j", 64,
                     env=stalling_environment(tmp_path))
    workers = _workers(process, 2)
    time.sleep(0.2)
    assert len(psutil.Process(process.pid).children()) == 2, "one worker per file"
    process.kill()
    # The workers held the pipes of its output: a reader sees their end.
    process.communicate(timeout=10)
    gone, alive = psutil.wait_procs(workers, timeout=10)
    assert alive == []


@pytest.mark.skipif(shutil.which("stdbuf") is None, reason="needs stdbuf (coreutils)")
@pytest.mark.parametrize("signum, where", [(signal.SIGTERM, []), (signal.SIGHUP, []),
                                           (signal.SIGTERM, ["--scheduler", "local:1"])])
def test_a_stop_signal_during_a_long_kernel_call_acts_within_a_second(tmp_path, signum, where):
    # Parameters that make the kernel replace almost every pixel in each of
    # many iterations: several seconds on one frame.
    frame = np.random.default_rng(3).normal(1000.0, 30.0, (2048, 2048)).astype(np.float32)
    fits.PrimaryHDU(frame).writeto(tmp_path / "long.fits")
    out = tmp_path / "out"
    # Line-buffered C standard output shows when the kernel starts.
    process = subprocess.Popen(
        ["stdbuf", "-oL", quarn_command(), "clean", tmp_path / "long.fits", "-o", out,
         "--verbose", "--niter", "40", "--sigclip", "0.3", "--sigfrac", "0.1",
         "--objlim", "0.01", "--readnoise", "5", *where],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    while "Starting iteration 1" not in process.stdout.readline():
        assert process.poll() is None
    time.sleep(0.5)
    sent = time.monotonic()
    process.send_signal(signum)
    process.communicate(timeout=60)
    assert process.returncode == 128 + signum
    assert time.monotonic() - sent < 1.5
    assert os.listdir(out) == []


@pytest.mark.skipif(not sys.platform.startswith("linux") or os.geteuid() != 0,
                    reason="mounting a small tmpfs needs root on Linux")
def test_a_full_file_system_is_named_with_the_file(tmp_path):
    source = make_mef(tmp_path / "big.fits", seed=8, shape=(100, 100))
    full = tmp_path / "full"
    full.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(full)], check=True)
    try:
        result = run_quarn("clean", source, "-o", full)
        assert result.returncode == 1
        assert result.stderr.splitlines()[0] == (
            "quarn: error: %s: %s: No space left on device" % (source, full / "big.fits"))
        with open(full / "filler", "wb") as filler:
            with pytest.raises(OSError):
                while True:
                    filler.write(b"\0" * 4096)
                    filler.flush()
        stats = run_quarn("stats", source, "--output", full / "rows.fits")
        assert stats.returncode == 1
        assert stats.stderr == "quarn stats: error: %s: No space left on device\n" % (
            full / "rows.fits")
        assert os.listdir(full) == ["filler"]
    finally:
        subprocess.run(["umount", str(full)], check=True)


def test_in_place_through_a_link_cleans_its_target_and_keeps_the_link(tmp_path):
    target = make_mef(tmp_path / "target.fits", seed=12)
    before = read_all(target)
    link = tmp_path / "link.fits"
    link.symlink_to("target.fits")
    result = run_quarn("clean", "--in-place", link)
    assert result.returncode == 0, result.stderr
    assert os.readlink(link) == "target.fits"
    after = read_all(target)
    assert not np.array_equal(after[1][1], before[1][1]), "the target is cleaned"
    assert "cosmic-ray rejection" in " ".join(after[1][0]["HISTORY"])


def test_of_two_runs_racing_for_one_output_the_second_fails(tmp_path, monkeypatch):
    source = make_mef(tmp_path / "frame.fits", seed=13)
    destination = tmp_path / "out.fits"
    real_writeto = fits.HDUList.writeto

    def other_run_finishes_meanwhile(self, fileobj, **kwargs):
        real_writeto(self, fileobj, **kwargs)
        destination.write_text("the other run's output")

    monkeypatch.setattr(fits.HDUList, "writeto", other_run_finishes_meanwhile)
    with pytest.raises(FileExistsError, match="output %s exists" % destination):
        quarn.clean_file(source, destination)
    assert destination.read_text() == "the other run's output"
    assert temp_files(tmp_path) == []


def test_outputs_are_compressed_as_their_names_say(tmp_path):
    plain = make_mef(tmp_path / "plain.fits", seed=14)
    raw = open(plain, "rb").read()
    with bz2.open(tmp_path / "x.fits.bz2", "wb") as f:
        f.write(raw)
    with gzip.open(tmp_path / "X.FITS.GZ", "wb") as f:
        f.write(raw)
    shutil.copy(plain, tmp_path / "IMG.FITS")
    out = tmp_path / "out"
    result = run_quarn("clean", plain, tmp_path / "x.fits.bz2", tmp_path / "X.FITS.GZ",
                       tmp_path / "IMG.FITS", "-o", out, "--mask", "--masks-as", "files")
    assert result.returncode == 0, result.stderr
    magic = {"bz2": b"BZh", "GZ": b"\x1f\x8b", "FITS": b"SIMPLE", "fits": b"SIMPLE"}
    names = sorted(os.listdir(out))
    assert names == ["IMG.FITS", "IMG.crmask.FITS", "X.FITS.GZ", "X.crmask.FITS.GZ",
                     "plain.crmask.fits", "plain.fits", "x.crmask.fits.bz2", "x.fits.bz2"]
    want = read_all(out / "plain.fits")
    for name in names:
        with open(out / name, "rb") as f:
            assert f.read(6).startswith(magic[name.rsplit(".", 1)[1]]), name
        if "crmask" not in name:
            assert np.array_equal(read_all(out / name)[1][1], want[1][1]), name


def test_stats_output_rules(tmp_path):
    source = make_mef(tmp_path / "-name.fits", seed=15)
    rows = run_quarn("stats", "--", source.replace(str(tmp_path) + "/", ""), cwd=tmp_path)
    assert rows.returncode == 0 and "-name.fits 1 CCD1 0 " in rows.stdout, rows.stderr

    # A reader that stops early, as head does: a quiet end. The rows (about
    # 190 kB) fill the pipe, so the command is still writing when it closes.
    process = _start("stats", make_mef(tmp_path / "tall.fits", seed=15, shape=(2000, 40)))
    process.stdout.readline()
    process.stdout.close()
    assert process.wait(timeout=60) == 141
    assert process.stderr.read() == ""

    dangling = tmp_path / "dangling.csv"
    dangling.symlink_to("nowhere")
    existing = tmp_path / "existing.csv"
    existing.write_text("kept")
    for output, code, message in [
            (tmp_path / "missing" / "rows.csv", 1,
             "%s: No such file or directory" % (tmp_path / "missing" / "rows.csv")),
            (existing, 2, "output %s exists (use --overwrite)" % existing),
            (dangling, 2, "output %s exists (use --overwrite)" % dangling)]:
        result = run_quarn("stats", "--output", output, "--", source)
        assert (result.returncode, result.stderr) == (code, "quarn stats: error: %s\n" % message)
    assert existing.read_text() == "kept" and os.readlink(dangling) == "nowhere"
    assert run_quarn("stats", "--output", dangling, "--overwrite", "--", source).returncode == 0
    assert not dangling.is_symlink() and dangling.read_text().startswith("file,hdu,")


def test_odd_file_names_and_an_unsupported_bitpix(tmp_path):
    odd = os.fsencode(str(tmp_path)) + b"/n\xffx.fits"
    os.rename(make_mef(tmp_path / "a.fits", seed=16), odd)
    result = subprocess.run([quarn_command(), "stats", odd, "--output", tmp_path / "rows.csv"],
                            capture_output=True)
    assert result.returncode == 0, result.stderr
    assert b"\nn\xffx.fits,1,CCD1,0," in (tmp_path / "rows.csv").read_bytes().replace(
        os.fsencode(str(tmp_path)) + b"/", b"")
    assert subprocess.run([quarn_command(), "stats", odd], capture_output=True).returncode == 0

    raw = bytearray(open(make_mef(tmp_path / "b.fits", seed=17), "rb").read())
    at = raw.index(b"BITPIX  =", 2880)  # that of the first image extension
    raw[at:at + 30] = b"BITPIX  = %20d" % 17
    (tmp_path / "b17.fits").write_bytes(bytes(raw))
    for command in (["clean", "-o", tmp_path / "out"], ["stats"]):
        result = run_quarn(*command, tmp_path / "b17.fits")
        assert result.returncode == 1
        assert "%s: unsupported BITPIX 17 in HDU 1\n" % (tmp_path / "b17.fits") in result.stderr
