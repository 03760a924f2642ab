"""Shared helpers of the tesk_quarn suites; they run under Python 2.7 and 3."""
import json
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

# Definition files of the module's own traceback entries.
MODULE_FILES = ("tesk_quarn", "__init__", "type")
SUFFIX = re.compile(r" \(quarn_src/tesk_quarn:\d+\)$")


def module_entries(traceback):
    """(function name, file) of the traceback entries that the module added,
    outermost first; the "(quarn_src/tesk_quarn:LINE)" suffix is checked and
    removed."""
    entries = []
    while traceback is not None:
        code = traceback.tb_frame.f_code
        if code.co_filename in MODULE_FILES:
            assert SUFFIX.search(code.co_name), code.co_name
            entries.append((SUFFIX.sub("", code.co_name), code.co_filename))
        traceback = traceback.tb_next
    return entries


def raised(function, *args, **kwargs):
    """Calls function and returns (exception type, message, module entries)."""
    try:
        function(*args, **kwargs)
    except Exception:
        kind, error, traceback = sys.exc_info()
        try:
            return kind, str(error), module_entries(traceback)
        finally:
            del error, traceback  # no cycle through this frame
    raise AssertionError("no exception raised")


def run_python(script, *args):
    """Runs `script` in a fresh interpreter like this one (the suite's folder
    on sys.path) and returns the JSON value of its last output line."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [HERE] + [p for p in sys.path if p and os.path.isdir(p)])
    process = subprocess.Popen(
        [sys.executable, "-c", script] + list(args), env=environment,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    out = out.decode("utf-8", "replace")
    assert process.returncode == 0, out + err.decode("utf-8", "replace")
    return json.loads(out.strip().splitlines()[-1])


@pytest.fixture
def frame():
    """A 12x10 frame of a smooth sky with one cosmic-ray hit."""
    import numpy
    rows, columns = numpy.mgrid[0:12, 0:10]
    image = 100.0 + 0.5 * rows + 0.25 * columns
    image[5, 4] = 5000.0
    return image
