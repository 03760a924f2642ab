"""TESK_QUARN_RELEASE_GIL: with 1 the entry points let other Python threads
run while their kernel works; unset (or 0) they hold the GIL for the whole
call."""
import threading
import time

import numpy
import pytest

import tesk_quarn

clock = getattr(time, "perf_counter", time.time)


def long_calls():
    """(name, call) of each entry point, on inputs that keep its kernel busy
    for some tens of milliseconds or more on one thread."""
    generator = numpy.random.RandomState(22)
    frame = generator.normal(200.0, 10.0, (2048, 2048))
    frame[generator.randint(0, 2048, 5000), generator.randint(0, 2048, 5000)] += 2000.0
    pixels = generator.normal(0.0, 1.0, (2048, 4096))
    returned = numpy.empty(2048)
    return [
        ("lacosmics", frame, lambda data: tesk_quarn.lacosmics(data, verbose=0)),
        ("sigma_clip_mean", pixels, lambda data: tesk_quarn.sigma_clip_mean(data, returned)),
        ("sigma_clip_median", pixels, lambda data: tesk_quarn.sigma_clip_median(data, returned)),
    ]


CALLS = long_calls()


def steps_during(call, data):
    """How often a counting thread advanced in the middle half of the call
    (a quarter of its time at each end left out: the thread may run between
    the clock readings and the kernel), and the call's duration."""
    stamps = []
    stop = []

    def count():
        while not stop:
            stamps.append(clock())

    counter = threading.Thread(target=count)
    counter.start()
    try:
        while not stamps:
            time.sleep(0.001)
        data = data.copy()
        start = clock()
        call(data)
        end = clock()
    finally:
        stop.append(True)
        counter.join()
    margin = (end - start) / 4
    return sum(1 for stamp in stamps if start + margin < stamp < end - margin), end - start


@pytest.mark.parametrize("name, data, call", CALLS, ids=[name for name, _, _ in CALLS])
@pytest.mark.parametrize("setting, runs", [(None, False), ("0", False), ("1", True)])
def test_other_threads_run_only_with_the_opt_in(monkeypatch, setting, runs, name, data, call):
    monkeypatch.delenv("TESK_QUARN_THREADS", raising=False)
    if setting is None:
        monkeypatch.delenv("TESK_QUARN_RELEASE_GIL", raising=False)
    else:
        monkeypatch.setenv("TESK_QUARN_RELEASE_GIL", setting)
    steps, duration = steps_during(call, data)
    assert (steps > 0) == runs, (steps, duration)


@pytest.mark.parametrize("setting", ["2", "yes", " 1", "-1"])
def test_other_values_hold_the_gil_and_say_so(monkeypatch, capfd, setting):
    monkeypatch.setenv("TESK_QUARN_RELEASE_GIL", setting)
    name, data, call = CALLS[0]
    steps, duration = steps_during(call, data)
    assert steps == 0, (steps, duration)
    assert capfd.readouterr().err == (
        "tesk_quarn: TESK_QUARN_RELEASE_GIL='%s' is neither 0 nor 1; the GIL stays held\n"
        % setting)


def test_results_do_not_depend_on_the_opt_in(monkeypatch):
    frame = numpy.ascontiguousarray(CALLS[0][1][:256, :256])
    results = []
    for setting in ("0", "1"):
        monkeypatch.setenv("TESK_QUARN_RELEASE_GIL", setting)
        data = frame.copy()
        returned = numpy.empty(256)
        results.append(tesk_quarn.lacosmics(data, verbose=0) + (data, returned))
        tesk_quarn.sigma_clip_median(frame, returned)
    for held, released in zip(*results):
        assert held.tobytes() == released.tobytes()
