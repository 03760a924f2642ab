"""The Dask path gives what the local path gives (a small LocalCluster)."""

import asyncio
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from astropy.io import fits

import quarn
from conftest import SMALL, make_mef, quarn_command, read_all, run_quarn
from quarn.synthetic import synthetic_frame

pytest.importorskip("dask.distributed")
from quarn.distributed import clean_arrays, clean_files, dask_client  # noqa: E402

SEED = 5


@pytest.fixture(scope="module")
def client():
    with dask_client(n_workers=2) as client:
        yield client


def test_arrays_on_dask_equal_the_local_run(client):
    rng = np.random.default_rng(SEED)
    frames = [synthetic_frame(rng, (40, 32), **SMALL)[0] for _ in range(4)]
    kept = [f.copy() for f in frames]
    params = quarn.CleanParameters(gain=2.0, readnoise=5.0, niter=3)
    remote = clean_arrays(frames, params, client=client)
    assert [outcome.input for outcome in remote] == [0, 1, 2, 3]
    for frame, outcome in zip(frames, remote):
        local = quarn.clean(frame, params)
        assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(outcome.result, local)), SEED
    assert all(np.array_equal(a, b) for a, b in zip(frames, kept))
    assert clean_arrays([], client=client) == []


def test_files_on_dask_equal_the_command(client, tmp_path):
    sources = [make_mef(tmp_path / ("d%d.fits" % k), seed=70 + k) for k in range(3)]
    junk = tmp_path / "junk.fits"
    junk.write_text("not FITS")
    options = quarn.FileOptions(params=quarn.CleanParameters(readnoise=5.0), given={"readnoise"},
                                gain_keyword="GAIN", write_mask=True, write_saturated=True)
    outcomes = clean_files([sources[0], junk, sources[1], sources[2]], tmp_path / "dask",
                           options, client=client)
    assert [o.ok for o in outcomes] == [True, False, True, True]
    assert outcomes[1].error.startswith("not a readable FITS file: No SIMPLE card found")
    assert os.path.samefile(outcomes[2].input, sources[1])

    result = run_quarn("clean", *sources, "-o", tmp_path / "cli", "--gain-keyword", "GAIN",
                       "--readnoise", "5", "--mask", "--saturated")
    assert result.returncode == 0, result.stderr
    for k in range(3):
        name = "d%d.fits" % k
        with open(tmp_path / "dask" / name, "rb") as a, open(tmp_path / "cli" / name, "rb") as b:
            assert a.read() == b.read(), name
    assert len(read_all(tmp_path / "dask" / "d0.fits")) == 8


def test_one_bad_array_fails_alone(client):
    frame = synthetic_frame(np.random.default_rng(SEED), (40, 32), **SMALL)[0]
    outcomes = clean_arrays([frame, np.zeros(5), frame], client=client)
    assert [o.ok for o in outcomes] == [True, False, True]
    assert outcomes[1].error == "ValueError: data must be a 2-D image, got 1 dimension(s)"
    assert np.array_equal(outcomes[2].result.cleaned, quarn.clean(frame).cleaned, equal_nan=True)


def test_a_task_run_again_recognises_its_own_outputs(client, tmp_path):
    # As when the cluster loses a worker after it wrote a file but before
    # its result arrived: the task runs again and finds the file there.
    source = make_mef(tmp_path / "again.fits", seed=90)
    options = quarn.FileOptions(write_mask=True, masks_as="files")
    [first] = clean_files([source], tmp_path / "out", options, client=client)
    [again] = clean_files([source], tmp_path / "out", options, client=client)
    assert first.ok and again.ok and again.result == first.result
    # Other parameters, or another input of that name, made other outputs.
    other = quarn.FileOptions(write_mask=True, masks_as="files",
                              params=quarn.CleanParameters(sigclip=6.0))
    [changed] = clean_files([source], tmp_path / "out", other, client=client)
    assert changed.error == "output %s exists (use --overwrite)" % (tmp_path / "out" / "again.crmask.fits")


@pytest.mark.parametrize("address, reason", [
    ("tcp://127.0.0.1:1", "Timed out trying to connect to tcp://127.0.0.1:1 after 0.5 s"),
    ("bogus://host:1", "unknown address scheme 'bogus'"),
])
def test_a_scheduler_out_of_reach_is_one_line(mef, tmp_path, address, reason):
    result = run_quarn("clean", mef, "-o", tmp_path / "out", "--scheduler", address,
                       "--scheduler-timeout", "0.5")
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    assert line.startswith("quarn: error: cannot connect to the scheduler at %s: " % address)
    assert reason in line


def test_scheduler_without_dask_names_the_extra(mef, tmp_path):
    hide_dask = ("import sys; sys.modules['dask'] = sys.modules['dask.distributed'] = None; "
                 "from quarn.cli import main; sys.exit(main(sys.argv[1:]))")
    result = subprocess.run([sys.executable, "-c", hide_dask, "clean", mef, "-o",
                             str(tmp_path / "out"), "--scheduler", "local:2"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert "--scheduler needs Dask" in result.stderr and "tesk_quarn[dask]" in result.stderr


def test_ctrl_c_under_a_scheduler_stops_at_once_without_worker_tracebacks(tmp_path):
    sources = [make_mef(tmp_path / ("s%02d.fits" % k), seed=70 + k, shape=(160, 160))
               for k in range(24)]
    process = subprocess.Popen([quarn_command(), "clean", *sources, "-o", str(tmp_path / "out"),
                                "--scheduler", "local:2"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    assert "s00.fits" in process.stdout.readline()  # the cluster runs
    sent = time.monotonic()
    os.killpg(process.pid, signal.SIGINT)  # as the terminal sends it to the whole group
    _, errors = process.communicate(timeout=60)
    # A generous bound: on an idle machine the command ends within half a second.
    assert time.monotonic() - sent < 5, "the interrupt was not acted on promptly"
    assert (process.returncode, errors) == (130, "quarn: interrupted\n")


def test_a_relative_bad_pixel_path_names_the_same_file_on_the_workers(client, tmp_path,
                                                                        monkeypatch):
    # The workers run in the directory where the cluster started, not here.
    frame = synthetic_frame(np.random.default_rng(SEED), (40, 32), **SMALL)[0]
    bad = np.zeros(frame.shape, np.uint8)
    bad[7, :] = 1
    fits.PrimaryHDU(frame).writeto(tmp_path / "frame.fits")
    fits.PrimaryHDU(bad).writeto(tmp_path / "bpm.fits")
    monkeypatch.chdir(tmp_path)
    options = quarn.FileOptions(bad_pixels="bpm.fits")
    [outcome] = clean_files(["frame.fits"], "out", options, client=client)
    assert outcome.ok, outcome.error
    assert outcome.result.bad_pixels == frame.shape[1]


def _answer_heartbeats_late(dask_scheduler):
    answer = dask_scheduler.handlers["heartbeat_worker"]

    async def later(**message):
        await asyncio.sleep(2)
        return answer(**message)

    dask_scheduler.handlers["heartbeat_worker"] = later


def test_a_local_cluster_closes_without_tracebacks(capfd):
    # A worker that closes while its heartbeat waits for the scheduler's
    # answer cuts that connection itself; with late answers every worker
    # has one waiting when the cluster closes.
    with dask_client(n_workers=1) as local:
        local.run_on_scheduler(_answer_heartbeats_late)
        time.sleep(1)
    assert "Traceback" not in capfd.readouterr().err
