"""The binary wheel, installed into a fresh virtual environment, needs no GSL
of the system: libgsl and libgslcblas travel inside it.

scripts/test-wheel builds the wheel and runs these tests with QUARN_WHEEL
(the wheel) and QUARN_WHEEL_PYTHON (an interpreter it is for), and for a
Python 2.7 wheel QUARN_WHEEL_VIRTUALENV (a virtualenv that makes 2.7
environments).  The module is
run in a mount namespace in which every libgsl file of the system reads as
empty, so that the loader cannot use them.
"""

import glob
import os
import subprocess
import sys
import zipfile

import pytest

WHEEL = os.environ.get("QUARN_WHEEL")
PYTHON = os.environ.get("QUARN_WHEEL_PYTHON")
pytestmark = pytest.mark.skipif(not (WHEEL and PYTHON),
                                reason="QUARN_WHEEL and QUARN_WHEEL_PYTHON are not set")

# Cleans a flat frame with one cosmic-ray hit, prints where the mask flagged.
CLEAN_ONE_HIT = """
import numpy, tesk_quarn
frame = numpy.random.RandomState(1).normal(100.0, 3.0, (64, 64))
frame[20, 30] = 5000.0
cleaned, mask, saturated = tesk_quarn.lacosmics(frame, gain=1.0, readnoise=3.0, verbose=0)
print("%s %s" % (numpy.argwhere(mask).tolist(), cleaned[20, 30] < 200.0))
"""


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("wheel") / "venv")
    virtualenv = os.environ.get("QUARN_WHEEL_VIRTUALENV")
    subprocess.check_call([virtualenv, "-q", "-p", PYTHON, path] if virtualenv
                          else [PYTHON, "-m", "venv", path])
    subprocess.check_call([os.path.join(path, "bin", "pip"), "install", "-q",
                           "--disable-pip-version-check", WHEEL])
    return path


def system_gsl_files():
    """Every libgsl and libgslcblas file in the directories the loader knows."""
    listing = subprocess.check_output(["ldconfig", "-p"]).decode()
    directories = {os.path.dirname(line.split(" => ")[1]) for line in listing.splitlines()
                   if "libgsl" in line and " => " in line}
    files = sorted(f for d in directories for f in glob.glob(os.path.join(d, "libgsl*.so*")))
    assert files, "no system libgsl found by ldconfig"
    return files


def run_without_system_gsl(command):
    """Runs command in a mount namespace where each system libgsl file is empty."""
    hide = ('while [ "$1" != -- ]; do mount --bind /dev/null "$1" || exit 97; shift; done; '
            'shift; exec "$@"')
    result = subprocess.run(["unshare", "-m", "sh", "-c", hide, "sh"] + system_gsl_files()
                            + ["--"] + command,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    if result.returncode == 97 or result.stdout.startswith("unshare: "):
        pytest.skip("no mount namespace here (needs root): " + result.stdout.strip())
    return result


def test_wheel_carries_gsl_under_a_manylinux_tag():
    names = zipfile.ZipFile(WHEEL).namelist()
    grafted = [os.path.basename(n) for n in names if n.startswith("tesk_quarn.libs/")]
    assert any(n.startswith("libgsl-") for n in grafted), names
    assert any(n.startswith("libgslcblas-") for n in grafted), names
    platform = os.path.basename(WHEEL)[:-len(".whl")].split("-")[-1]
    assert platform.startswith("manylinux"), platform
    show = subprocess.check_output(
        [os.path.join(os.path.dirname(sys.executable), "auditwheel"), "show", WHEEL],
        universal_newlines=True)
    assert platform.split(".")[0] in show.replace("\n", " "), show


def test_every_library_of_the_module_resolves(venv):
    module = subprocess.check_output(
        [os.path.join(venv, "bin", "python"), "-c", "import tesk_quarn; print(tesk_quarn.__file__)"],
        universal_newlines=True).strip()
    libraries = run_without_system_gsl(["ldd", module]).stdout
    assert "not found" not in libraries, libraries
    gsl = [line for line in libraries.splitlines() if "libgsl" in line]
    assert len(gsl) == 2, libraries
    inside = os.path.join(os.path.dirname(module), "tesk_quarn.libs")
    assert all(inside in line for line in gsl), libraries


def test_lacosmics_runs_with_the_system_gsl_hidden(venv):
    python = os.path.join(venv, "bin", "python")
    # The hiding works: the system's libgsl cannot be loaded ...
    control = run_without_system_gsl(
        [python, "-c", "import ctypes; ctypes.CDLL('%s')" % system_gsl_files()[0]])
    assert control.returncode != 0, control.stdout
    # ... and the module from the wheel cleans the hit all the same.
    result = run_without_system_gsl([python, "-c", CLEAN_ONE_HIT])
    assert result.returncode == 0, result.stdout
    assert result.stdout.strip() == "[[20, 30]] True"


def test_quarn_command_runs_with_the_system_gsl_hidden(venv):
    if not os.path.exists(os.path.join(venv, "bin", "quarn")):
        pytest.skip("a wheel of the module alone (Python 2.7)")
    result = run_without_system_gsl([os.path.join(venv, "bin", "quarn"), "--version"])
    assert result.returncode == 0, result.stdout
    assert result.stdout.startswith("quarn "), result.stdout
