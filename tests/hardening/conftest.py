"""pytest set-up of the hardening suite: the hypothesis profile, no injected
allocation failures at the start of a test, and the figures of the run."""
import pytest
from hypothesis import HealthCheck, settings

from hardening_support import FIGURES

# Derandomized: a CI run tries the same inputs every time (the fuzzers are
# the ones that explore).
settings.register_profile(
    "hardening", deadline=None, derandomize=True, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much])
settings.load_profile("hardening")


def pytest_terminal_summary(terminalreporter):
    if FIGURES:
        terminalreporter.write_sep("-", "hardening figures")
        for name in sorted(FIGURES):
            terminalreporter.write_line("%s: %d" % (name, FIGURES[name]))


@pytest.fixture(autouse=True)
def no_failure_injection(monkeypatch):
    """No test starts with allocation failures requested."""
    monkeypatch.delenv("TESK_QUARN_FAIL_ALLOCATION", raising=False)
