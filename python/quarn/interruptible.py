"""Kernel calls during which signal handlers still run.

Python runs signal handlers only in the main thread, between bytecodes, so a
handler that asks to stop (SIGTERM, SIGINT, SIGHUP) would wait for a kernel
call to return, which can take many seconds. Here the call is made in a
helper thread while the main thread waits in short timed waits; the
extension module releases the interpreter lock around its kernel when
``TESK_QUARN_RELEASE_GIL=1``, which is set for the process (unless the
caller set it), so the handler runs at once and its exception leaves the
main thread's wait. The abandoned call ends with the process.
"""

import os
import threading

__all__ = ["call_interruptibly"]

_WAIT_SECONDS = 0.1


def call_interruptibly(function, *args, **kwargs):
    """``function(*args, **kwargs)``, in a helper thread when called from the
    main thread; its result or its exception, as a direct call gives."""
    # Also in other threads: a Dask worker's own threads keep running.
    os.environ.setdefault("TESK_QUARN_RELEASE_GIL", "1")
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
