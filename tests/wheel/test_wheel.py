"""The binary wheel, a manylinux2014 one, installed into a fresh virtual
environment, needs no GSL of the system (libgsl and libgslcblas travel
inside it) and nothing newer than glibc 2.17 and the C++ runtime of
manylinux2014, and gives the results of the source build.

scripts/test-wheel builds the wheels and runs these tests with QUARN_WHEEL
(the wheel), QUARN_SOURCE_WHEEL (the wheel of the source build, by this
machine's compiler and GSL), QUARN_WHEEL_PYTHON (an interpreter they are
for), and for a Python 2.7 wheel QUARN_WHEEL_VIRTUALENV (a virtualenv that
makes 2.7 environments).  The module is run in a mount namespace in which
every libgsl file of the system reads as empty, so that the loader cannot
use them.
"""

import glob
import os
import re
import subprocess
import sys
import zipfile

import pytest
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

WHEEL = os.environ.get("QUARN_WHEEL")
SOURCE_WHEEL = os.environ.get("QUARN_SOURCE_WHEEL")
PYTHON = os.environ.get("QUARN_WHEEL_PYTHON")
pytestmark = pytest.mark.skipif(not (WHEEL and PYTHON),
                                reason="QUARN_WHEEL and QUARN_WHEEL_PYTHON are not set")

# The newest symbol versions that the manylinux2014 policy allows.
MANYLINUX2014 = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}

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


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    """The wheel's files, unpacked."""
    path = str(tmp_path_factory.mktemp("unpacked"))
    zipfile.ZipFile(WHEEL).extractall(path)
    return path


def shared_objects(tree):
    return sorted(os.path.join(d, f) for d, _, files in os.walk(tree) for f in files
                  if f.endswith(".so") or ".so." in f)


def test_wheel_carries_gsl_under_the_manylinux2014_tag():
    names = zipfile.ZipFile(WHEEL).namelist()
    grafted = [os.path.basename(n) for n in names if n.startswith("tesk_quarn.libs/")]
    assert any(n.startswith("libgsl-") for n in grafted), names
    assert any(n.startswith("libgslcblas-") for n in grafted), names
    platforms = os.path.basename(WHEEL)[:-len(".whl")].split("-")[-1].split(".")
    assert "manylinux_2_17_x86_64" in platforms, platforms
    show = subprocess.check_output(
        [os.path.join(os.path.dirname(sys.executable), "auditwheel"), "show", WHEEL],
        universal_newlines=True)
    assert '"manylinux_2_17_x86_64"' in show.replace("\n", " "), show


def needed_versions(path):
    """The newest version of each of GLIBC, GLIBCXX, CXXABI and GCC that the
    shared object needs, as tuples of numbers."""
    newest = {}
    with open(path, "rb") as stream:
        for section in ELFFile(stream).iter_sections():
            if not isinstance(section, GNUVerNeedSection):
                continue
            for _, auxiliaries in section.iter_versions():
                for auxiliary in auxiliaries:
                    match = re.match(r"^([A-Z]+)_([0-9.]+)$", auxiliary.name)
                    if match:
                        version = tuple(int(n) for n in match.group(2).split("."))
                        newest[match.group(1)] = max(newest.get(match.group(1), ()), version)
    return newest


def test_no_shared_object_needs_more_than_manylinux2014(unpacked):
    objects = shared_objects(unpacked)
    assert len(objects) == 3, objects    # the module, libgsl, libgslcblas
    newest = {os.path.relpath(o, unpacked): needed_versions(o) for o in objects}
    for name, versions in newest.items():
        assert "GLIBC" in versions, (name, versions)
        for library, version in versions.items():
            assert library in MANYLINUX2014, (name, versions)
            assert version <= MANYLINUX2014[library], (name, versions)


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


# Runs the three functions on frames of noise, cosmic-ray hits, saturated
# stars, ties, NaN, +-0 and +-infinity (on one thread and on four) and
# prints the module's path and a digest of every output byte.
DIGEST_OF_RESULTS = """
import hashlib, os, sys
if len(sys.argv) > 1:
    sys.path.insert(0, sys.argv[1])
import numpy, tesk_quarn
rng = numpy.random.RandomState(7)
digest = hashlib.sha256()
for i in range(40):
    shape = (int(rng.choice([1, 3, 8, 17, 64, 257, 613])), int(rng.choice([1, 2, 7, 33, 99, 203])))
    frame = rng.normal(1000.0, 30.0, shape)
    if i % 2:
        frame = numpy.round(frame / 8.0) * 8.0
    hits = rng.randint(0, frame.size, max(1, frame.size // 50))
    frame.flat[hits] += rng.uniform(500.0, 30000.0, hits.size)
    r, c = rng.randint(0, shape[0]), rng.randint(0, shape[1])
    frame[max(0, r - 3):r + 4, max(0, c - 3):c + 4] = 70000.0
    for value in (numpy.nan, 0.0, -0.0, numpy.inf, -numpy.inf):
        if rng.uniform() < 0.4:
            frame.flat[rng.randint(0, frame.size, 2)] = value
    os.environ["TESK_QUARN_THREADS"] = "4" if i % 3 == 0 else "1"
    outputs = tesk_quarn.lacosmics(frame.copy(), gain=float(rng.choice([1.0, 2.2])),
                                   readnoise=float(rng.choice([0.0, 6.5])),
                                   sigfrac=float(rng.choice([0.3, 0.5])),
                                   objlim=float(rng.choice([1.0, 5.0])), verbose=0)
    for clip in (tesk_quarn.sigma_clip_mean, tesk_quarn.sigma_clip_median):
        returned = numpy.zeros(shape[0])
        clip(frame, returned, nsigma=float(rng.choice([2.0, 3.0])), max_repeat=3)
        outputs += (returned,)
    for output in outputs:
        digest.update(numpy.ascontiguousarray(output).tobytes())
print(tesk_quarn.__file__)
print(digest.hexdigest())
"""


def test_results_match_the_source_build(venv, tmp_path):
    if not SOURCE_WHEEL:
        pytest.skip("QUARN_SOURCE_WHEEL is not set")
    source = str(tmp_path / "source")
    zipfile.ZipFile(SOURCE_WHEEL).extractall(source)
    python = os.path.join(venv, "bin", "python")
    runs = [subprocess.check_output([python, "-c", DIGEST_OF_RESULTS] + where,
                                    universal_newlines=True).split()
            for where in ([], [source])]
    assert runs[0][0].startswith(venv), runs
    assert runs[1][0].startswith(source), runs
    assert runs[0][1] == runs[1][1], runs


def test_quarn_command_runs_with_the_system_gsl_hidden(venv):
    if not os.path.exists(os.path.join(venv, "bin", "quarn")):
        pytest.skip("a wheel of the module alone (Python 2.7)")
    result = run_without_system_gsl([os.path.join(venv, "bin", "quarn"), "--version"])
    assert result.returncode == 0, result.stdout
    assert result.stdout.startswith("quarn "), result.stdout
