"""What became of each input of a run, a file or an image: its result or
the reason it failed, reported in input order."""

import dataclasses
from typing import Any, Optional, Union

__all__ = ["InputOrder", "Outcome", "describe_error"]


@dataclasses.dataclass
class Outcome:
    """The result of one input, or the reason it failed.

    input:  the input: a file's path, or an image's index in its collection
    result: a :class:`quarn.FileSummary` for a file, a
            :class:`quarn.CleanResult` for an image; None when it failed
    error:  a one-line reason, when it failed
    """

    input: Union[str, int]
    result: Any = None
    error: Optional[str] = None

    @property
    def ok(self):
        return self.error is None


class InputOrder:
    """The outcomes of the inputs, by position, each passed to
    ``on_outcome`` as soon as it and those of the inputs before it are in."""

    def __init__(self, count, on_outcome=None):
        self.outcomes = [None] * count
        self._on_outcome = on_outcome
        self._reported = 0

    def set(self, index, outcome):
        self.outcomes[index] = outcome
        while self._reported < len(self.outcomes) and self.outcomes[self._reported] is not None:
            if self._on_outcome is not None:
                self._on_outcome(self.outcomes[self._reported])
            self._reported += 1


def describe_error(error):
    """A one-line description of why an input failed."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror if error.filename is None else "%s: %s" % (error.filename,
                                                                        error.strerror)
    text = str(error) or type(error).__name__
    if isinstance(error, (OSError, ValueError, TypeError, KeyError)) and type(error).__name__ not in text:
        return "%s: %s" % (type(error).__name__, text)
    return text
