"""Pictures of cleaned files and the report of a run (``quarn show``,
``quarn clean --report DIR``).

A run with a report directory draws one picture per cleaned image (see
:func:`quarn.plot.cleaning_figure`) beside the cleaned file's writing, in
the process that cleaned it, and ends with ``index.html`` there: every
input file with its outcome, failures included, and for each image its
counts, its parameters with their sources and its picture.
"""

import html
import os
from typing import Any, List, Optional, Sequence

from .atomic import atomic_outputs
from .core import CleanResult
from .fitsfiles import (FileJob, FileOptions, FileSummary, parameter_sources, run_task,
                        stem_and_suffix, tasks_of)
from .inputs import QuarnFileError, open_input, unreadable
from .plot import save_cleaning_figure

__all__ = ["INDEX_NAME", "draw_pictures", "picture_name", "show_file", "write_index"]

#: The report's page in the report directory.
INDEX_NAME = "index.html"


def picture_name(path: str, index: int, only: bool = False) -> str:
    """The file name of the picture of HDU ``index`` of the file ``path``:
    ``<stem>.hdu<index>.png``, or ``<stem>.png`` for the ``only`` image."""
    stem = stem_and_suffix(path)[0]
    return stem + (".png" if only else ".hdu%d.png" % index)


def _title(source, index, extname):
    return "%s, HDU %d%s" % (os.path.basename(source), index,
                             " (%s)" % extname if extname else "")


def draw_pictures(job: FileJob, results: Sequence[Sequence[Any]], summary: FileSummary,
                  directory: str) -> None:
    """Draw the picture of each image of a cleaned file (``job``, with the
    kernel's ``results`` in the order of its tasks) into ``directory`` and
    note it (or why there is none) in ``summary.details``; a picture
    that cannot be drawn does not fail the file, which is written."""
    os.makedirs(directory, exist_ok=True)
    for task, result, detail in zip(job.tasks, results, summary.details):
        path = os.path.join(directory, picture_name(job.source, task.index))
        try:
            save_cleaning_figure(path, task.data, CleanResult(*result), params=task.params,
                                 sources=detail.sources,
                                 title=_title(job.source, task.index, detail.extname))
            detail.picture = path
        except Exception as error:  # noqa: BLE001 - reported in the index instead
            detail.picture_error = "%s: %s" % (type(error).__name__, error)


def show_file(source: str, picture: Optional[str] = None, options: FileOptions = FileOptions(),
              cutouts: int = 4) -> List[str]:
    """Clean the images of ``source`` in memory (nothing is written but the
    pictures) and draw one picture per image; returns their paths.

    Parameters
    ----------
    picture
        the picture's path for a file of one image; for several, the
        HDU is put before the suffix (``P.hdu1.png``); None:
        ``<stem>.png`` in the current directory
    options
        the images (``hdus``), parameters and bad pixels, as for
        quarn.clean_file; the output options are not used
    cutouts
        how many cut-outs around the strongest hits each picture shows
    """
    source = os.fspath(source)
    try:
        hdus = open_input(source)
    except QuarnFileError:
        raise
    except Exception as error:
        raise unreadable(error) from error
    with hdus:
        tasks = tasks_of(hdus, options)
        if picture is None:
            picture = picture_name(source, 0, only=True)
        root, suffix = os.path.splitext(picture)
        paths = []
        for task in tasks:
            path = picture if len(tasks) == 1 else "%s.hdu%d%s" % (root, task.index, suffix)
            try:
                result = CleanResult(*run_task(task))
            except ValueError as error:
                raise QuarnFileError("HDU %d: %s" % (task.index, error)) from None
            extname = str(hdus[task.index].header.get("EXTNAME", "")).strip()
            save_cleaning_figure(path, task.data, result, params=task.params, cutouts=cutouts,
                                 sources=parameter_sources(task.model, options),
                                 title=_title(source, task.index, extname))
            paths.append(path)
    return paths


_STYLE = """
body { font-family: sans-serif; margin: 1.5em; }
table { border-collapse: collapse; margin-bottom: 1.5em; }
td, th { border: 1px solid #ccc; padding: 0.3em 0.6em; text-align: left; vertical-align: top; }
.failed { color: #b00020; font-weight: bold; }
img { max-width: 100%; border: 1px solid #ccc; }
code { font-size: 90%; }
"""


def _image_section(detail, directory):
    e = html.escape
    rows = "".join("<tr><td><code>%s</code></td><td>%s</td><td>%s</td></tr>"
                   % (e(name), e(repr(getattr(detail.params, name))),
                      e(detail.sources.get(name, "given")))
                   for name in type(detail.params).__dataclass_fields__)
    picture = ("<p class=failed>no picture: %s</p>" % e(detail.picture_error)
               if detail.picture is None else
               '<a href="%s"><img src="%s" alt="before, mask and after"></a>'
               % ((e(os.path.relpath(detail.picture, directory)),) * 2))
    return ("<h3>HDU %d%s</h3><p>%d pixel(s) replaced (%d with NaN), %d known bad pixel(s) "
            "left alone, %d near saturated stars</p><table><tr><th>parameter</th><th>value"
            "</th><th>source</th></tr>%s</table>%s"
            % (detail.index, " (%s)" % e(detail.extname) if detail.extname else "",
               detail.replaced_pixels, detail.nan_pixels, detail.bad_pixels,
               detail.saturated_pixels, rows, picture))


def _page(outcomes, directory, command):
    e = html.escape
    failed = sum(1 for outcome in outcomes if not outcome.ok)
    overview = []
    sections = []
    for number, outcome in enumerate(outcomes, start=1):
        anchor = "file%d" % number
        if outcome.ok:
            s = outcome.result
            state = "%d image(s), %d pixel(s) replaced" % (s.images, s.replaced_pixels)
            body = ("<p>written: %s</p>" % ", ".join("<code>%s</code>" % e(p) for p in s.outputs)
                    + ("".join(_image_section(d, directory) for d in s.details) or
                       "<p>outputs of an identical earlier run, taken as they were</p>"))
        else:
            state = '<span class=failed>failed: %s</span>' % e(outcome.error)
            body = "<p class=failed>%s</p>" % e(outcome.error)
        notes = "".join("<p>warning: %s</p>" % e(note) for note in outcome.notes)
        overview.append('<tr><td><a href="#%s">%s</a></td><td>%s</td></tr>'
                        % (anchor, e(str(outcome.input)), state))
        sections.append('<h2 id="%s">%s</h2>%s%s' % (anchor, e(str(outcome.input)), notes, body))
    return ("<!DOCTYPE html>\n<html><head><meta charset=utf-8><title>quarn clean report</title>"
            "<style>%s</style></head><body><h1>quarn clean report</h1>"
            "<p><code>%s</code></p><p>%d file(s), %d failed</p>"
            "<table><tr><th>file</th><th>outcome</th></tr>%s</table>%s</body></html>\n"
            % (_STYLE, e(command), len(outcomes), failed, "".join(overview), "".join(sections)))


def write_index(directory: str, outcomes: Sequence, command: str = "") -> str:
    """Write ``index.html`` into ``directory`` for the outcomes of a run
    (:class:`quarn.outcome.Outcome`, in input order) and return its
    path; ``command`` is shown at the top (e.g. the command line)."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, INDEX_NAME)
    page = _page(list(outcomes), directory, command).encode("utf-8", "surrogateescape")
    with atomic_outputs() as batch:
        batch.write(path, lambda f: f.write(page), replace=True)
    return path
