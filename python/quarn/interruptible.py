"""Kernel calls during which signal handlers still run.

Python runs signal handlers only in the main thread, between bytecodes, so a
handler that asks to stop (SIGTERM, SIGINT, SIGHUP) would wait for a kernel
call to return, which can take many seconds. Here the call is made in a
helper thread while the main thread waits in short timed waits; the
extension module releases the interpreter lock around its kernel when
``TESK_QUARN_RELEASE_GIL=1``, so the handler runs at once and its exception
leaves the main thread's wait. The abandoned call ends with the process.

The module reads that variable at the start of every call, from the
process's environment. :func:`gil_released` sets it only while calls made
here are under way, and only when the caller has not set it: from the
first such call to begin until the last to end (they may overlap, in the
threads of a Dask worker, say), so a call of ``tesk_quarn`` that another
thread of the caller starts within that time releases the lock too.
Outside it the caller's environment is as the caller left it.
"""

import contextlib
import os
import threading

__all__ = ["call_interruptibly", "gil_released", "RELEASE_GIL"]

#: The module's opt-in to release the interpreter lock during its kernels.
RELEASE_GIL = "TESK_QUARN_RELEASE_GIL"

_WAIT_SECONDS = 0.1

_lock = threading.Lock()
_calls = 0          # calls under way in gil_released
_set_here = False   # whether the variable was set by the first of them


@contextlib.contextmanager
def gil_released():
    """``TESK_QUARN_RELEASE_GIL=1`` in the environment while the block runs,
    unless the caller set the variable (to any value, which is kept)."""
    global _calls, _set_here
    with _lock:
        if _calls == 0:
            _set_here = RELEASE_GIL not in os.environ
            if _set_here:
                os.environ[RELEASE_GIL] = "1"
        _calls += 1
    try:
        yield
    finally:
        with _lock:
            _calls -= 1
            if _calls == 0 and _set_here:
                if os.environ.get(RELEASE_GIL) == "1":
                    del os.environ[RELEASE_GIL]
                _set_here = False


def call_interruptibly(function, *args, **kwargs):
    """``function(*args, **kwargs)``, in a helper thread when called from the
    main thread; its result or its exception, as a direct call gives. The
    module releases the interpreter lock meanwhile (see :func:`gil_released`)."""
    with gil_released():
        # Also in other threads: a Dask worker's own threads keep running.
        if threading.current_thread() is not threading.main_thread():
            return function(*args, **kwargs)
        outcome = {}

        def run():
            try:
                outcome["result"] = function(*args, **kwargs)
            except BaseException as error:  # handed to the caller's thread
                outcome["error"] = error

        helper = threading.Thread(target=run, name="quarn-kernel", daemon=True)
        helper.start()
        while helper.is_alive():
            helper.join(_WAIT_SECONDS)
        if "error" in outcome:
            raise outcome.pop("error")
        return outcome["result"]
