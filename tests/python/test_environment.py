"""The environment variables of the module, read on every call:
TESK_QUARN_RELEASE_GIL (with 1 the entry points let other Python threads
run while their kernel works; unset or 0 they hold the GIL for the whole
call) and TESK_QUARN_THREADS (values it cannot take are named on standard
error)."""
import multiprocessing
import sys
import threading
import time

import numpy
import pytest

import tesk_quarn

clock = getattr(time, "perf_counter", time.time)


def long_calls():
    """(name, input, call) of each entry point, on inputs that keep its
    kernel busy for some tens of milliseconds or more on one thread."""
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


def alone(call, data):
    """The shortest of three calls with no other thread about."""
    durations = []
    for _ in range(3):
        data = data.copy()
        start = clock()
        call(data)
        durations.append(clock() - start)
    return min(durations)


def longest_pause(call, data):
    """The longest time within one call in which a counting thread did not
    advance (pauses below a millisecond count as none)."""
    pauses = []  # (from, to) of every pause of the counting thread
    running = []
    stop = []

    def count():
        last = clock()
        running.append(True)
        while not stop:
            now = clock()
            if now - last > 0.001:
                pauses.append((last, now))
            last = now
        if clock() - last > 0.001:  # it may have waited since its last look
            pauses.append((last, clock()))

    counter = threading.Thread(target=count)
    counter.start()
    try:
        data = data.copy()
        while not running:
            time.sleep(0.001)
        start = clock()
        call(data)
        end = clock()
    finally:
        stop.append(True)
        counter.join()
    return max([0.0] + [min(to, end) - max(since, start) for since, to in pauses])


@pytest.fixture(autouse=True)
def quick_switches():
    """Python 3 hands the GIL between threads every 0.5 ms rather than 5 ms,
    so that the counting thread waits less around the kernel call."""
    if not hasattr(sys, "setswitchinterval"):
        yield
        return
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    yield
    sys.setswitchinterval(interval)


def runs_during_the_call(call, data):
    """Whether another Python thread runs while the call is in its kernel:
    held, the counting thread pauses for about the time of a call alone,
    released it hardly pauses at all."""
    duration = alone(call, data)
    pause = longest_pause(call, data)
    assert pause < duration / 4 or pause > duration / 2, (pause, duration)
    return pause < duration / 4


@pytest.mark.parametrize("name, data, call", CALLS, ids=[name for name, _, _ in CALLS])
@pytest.mark.parametrize("setting, runs", [(None, False), ("0", False), ("1", True)])
def test_other_threads_run_only_with_the_opt_in(monkeypatch, setting, runs, name, data, call):
    monkeypatch.delenv("TESK_QUARN_THREADS", raising=False)
    if setting is None:
        monkeypatch.delenv("TESK_QUARN_RELEASE_GIL", raising=False)
    else:
        monkeypatch.setenv("TESK_QUARN_RELEASE_GIL", setting)
    assert runs_during_the_call(call, data) == runs


@pytest.mark.parametrize("setting", ["2", "yes", " 1", "-1"])
def test_other_values_hold_the_gil_and_say_so(monkeypatch, capfd, setting):
    monkeypatch.delenv("TESK_QUARN_THREADS", raising=False)
    monkeypatch.setenv("TESK_QUARN_RELEASE_GIL", setting)
    name, data, call = CALLS[0]
    assert not runs_during_the_call(call, data)
    assert capfd.readouterr().err == 4 * (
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


@pytest.mark.parametrize("setting, message", [
    ("abc", "is not a number of threads; using 1"),
    ("-1", "is not a number of threads; using 1"),
    ("4x", "is not a number of threads; using 1"),
    ("999999", "is more than the %d cores; using %d" % ((multiprocessing.cpu_count(),) * 2)),
])
def test_a_thread_count_it_cannot_take_is_named_once(monkeypatch, capfd, setting, message):
    frame = numpy.ascontiguousarray(CALLS[0][1][:512, :512])
    monkeypatch.setenv("TESK_QUARN_THREADS", "1")
    data = frame.copy()
    one_thread = tesk_quarn.lacosmics(data, verbose=0) + (data,)
    capfd.readouterr()
    monkeypatch.setenv("TESK_QUARN_THREADS", setting)
    data = frame.copy()
    result = tesk_quarn.lacosmics(data, verbose=0) + (data,)
    assert capfd.readouterr().err == "tesk_quarn: TESK_QUARN_THREADS='%s' %s\n" % (setting, message)
    for got, want in zip(result, one_thread):
        assert got.tobytes() == want.tobytes()
