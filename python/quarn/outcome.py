"""What became of each input of a run, a file or an image: its result or
the reason it failed, reported in input order."""

import contextlib
import dataclasses
import warnings
from typing import Any, Callable, Iterator, List, Optional, Union

from .inputs import InputWarning

__all__ = ["InputOrder", "Outcome", "describe_error", "input_warnings"]


@dataclasses.dataclass
class Outcome:
    """The result of one input, or the reason it failed.

    Parameters
    ----------
    input
        the input: a file's path, or an image's index in its collection
    result
        a :class:`quarn.FileSummary` for a file, a
        :class:`quarn.CleanResult` for an image; None when it failed
    error
        a one-line reason, when it failed
    notes
        warnings about the input (see :class:`quarn.inputs.InputWarning`)
    """

    input: Union[str, int]
    result: Any = None
    error: Optional[str] = None
    notes: List[str] = dataclasses.field(default_factory=list)

    @property
    def ok(self) -> bool:
        """Whether the input was handled."""
        return self.error is None


class InputOrder:
    """The outcomes of ``count`` inputs, by position, each passed to
    ``on_outcome`` as soon as it and those of the inputs before it are in."""

    def __init__(self, count: int,
                 on_outcome: Optional[Callable[["Outcome"], None]] = None) -> None:
        self.outcomes = [None] * count
        self._on_outcome = on_outcome
        self._reported = 0

    def set(self, index: int, outcome: Outcome) -> None:
        """Take the ``outcome`` of input ``index`` and pass on those now in order."""
        self.outcomes[index] = outcome
        while self._reported < len(self.outcomes) and self.outcomes[self._reported] is not None:
            if self._on_outcome is not None:
                self._on_outcome(self.outcomes[self._reported])
            self._reported += 1


def describe_error(error: BaseException) -> str:
    """A one-line description of why an input failed with ``error``."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror if error.filename is None else "%s: %s" % (error.filename,
                                                                        error.strerror)
    text = str(error) or type(error).__name__
    if isinstance(error, (OSError, ValueError, TypeError, KeyError)) and type(error).__name__ not in text:
        return "%s: %s" % (type(error).__name__, text)
    return text


@contextlib.contextmanager
def input_warnings() -> Iterator[List[str]]:
    """Context that collects the texts of the :class:`InputWarning` raised
    in it into the list it gives; other warnings are shown as usual."""
    notes = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", InputWarning)
        try:
            yield notes
        finally:
            for warning in caught:
                if issubclass(warning.category, InputWarning):
                    notes.append(str(warning.message))
                else:
                    warnings.showwarning(warning.message, warning.category, warning.filename,
                                         warning.lineno)
