"""The ``quarn`` command: ``quarn clean``, ``quarn show`` and ``quarn stats``.

Exit status: 0 when every file was handled, 1 when at least one file failed
(each failure is reported on standard error and the other files are still
done), 2 for a usage error, 130 when interrupted, 128 + the signal's number
when stopped by SIGTERM (143) or SIGHUP (129), or when standard output is a
pipe that its reader closed (141, as for SIGPIPE).
"""

import argparse
import math
import os
import signal
import sys

from tqdm import tqdm

from . import __version__
from .core import STATISTICS, CleanParameters
from .dataquality import FLAG_PRESETS, parse_bad_bits, parse_flag_into
from .fitsfiles import FRAME_PARAMETERS, OUTPUT_DTYPES, FileOptions, stem_and_suffix
from .limits import LIMITS
from .outcome import Outcome, describe_error, input_warnings
from .report import show_file, write_index
from .runner import Stopped, UnsafeRun, clean_files, plan_destinations, raise_stopped
from .stars import objlim_for
from .stats import StatsOptions, output_format, row_stats_of_file, write_stats

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
EXIT_INTERRUPTED, EXIT_BROKEN_PIPE = 130, 128 + signal.SIGPIPE


#: Signals that stop a run like Ctrl-C: pending writes are undone, workers ended.
_STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def _int_from(low):
    """An argument type: an integer of at least ``low``."""
    def convert(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("invalid int value: %r" % text) from None
        if value < low:
            raise argparse.ArgumentTypeError("must be at least %d, got %s" % (low, text))
        return value
    return convert


def _limited(name):
    """An argument type: a value within the limits of parameter ``name``,
    which the API checks too (see quarn.limits)."""
    limit = LIMITS[name]

    def convert(text):
        try:
            value = int(text) if limit.integer else float(text)
        except ValueError:
            raise argparse.ArgumentTypeError("invalid %s value: %r"
                                             % ("int" if limit.integer else "float", text)) from None
        if not limit.accepts(value):
            raise argparse.ArgumentTypeError("must be %s, got %s" % (limit.allowed(), text))
        return value
    return convert


def _seconds(text):
    """An argument type: a finite number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid float value: %r" % text) from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError("must be a finite number above 0, got %s" % text)
    return value


def _scheduler(text):
    count = text[len("local:"):] if text.startswith("local:") else None
    if count is not None and not (count.isdigit() and int(count) >= 1):
        raise argparse.ArgumentTypeError(
            "must be an address or local:N with N at least 1, got %s" % text)
    return text


def _bad_bits(text):
    try:
        parse_bad_bits(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error).replace("bad_bits: ", "")) from None
    return text


def _flag_into(text):
    try:
        return parse_flag_into(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error).replace("flag_bit", "the bit")) from None


#: Which images ``--hdu`` chooses when it is not given, in clean and stats alike.
_DEFAULT_IMAGES = ("default: the SCI images if there are any, else every 2-D image but the "
                   "CRMASK/SATMASK that quarn clean writes")


def _hdu(text):
    return int(text) if text.strip().lstrip("-").isdigit() else text


def _build_parser():
    parser = argparse.ArgumentParser(
        prog="quarn", description="Cosmic-ray rejection and row statistics for FITS images.")
    parser.add_argument("--version", action="version", version="quarn " + __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    clean = commands.add_parser(
        "clean", help="remove cosmic rays from every image of FITS files",
        description="Remove cosmic rays from the images of each FITS file: the SCI images "
                    "if there are any, else every 2-D image HDU. The cleaned file keeps every "
                    "header and gets HISTORY cards with the parameters.")
    clean.add_argument("files", nargs="*", metavar="FILE", help="input FITS files")
    where = clean.add_mutually_exclusive_group(required=True)
    where.add_argument("-o", "--output-dir", metavar="OUTDIR",
                       help="directory for the cleaned files (same names as the inputs)")
    where.add_argument("--in-place", action="store_true",
                       help="replace each input file with its cleaned version")
    clean.add_argument("--overwrite", action="store_true", help="replace existing output files")
    clean.add_argument("--break-hard-links", action="store_true",
                       help="with --in-place, also clean files that have other hard links, "
                            "which keep the data as they were (without it such a file fails)")
    _add_rejection_options(clean, "clean")
    o = clean.add_argument_group("outputs")
    o_flag = ("write the cosmic rays into each image's own data-quality plane as one bit, "
              "leaving the other bits as they are: EXTNAME:BIT (BIT a power of two), or %s; "
              "a plane is made if the image has none" % ", ".join(
                  "%s (%s:%d)" % (name, extname, bit)
                  for name, (extname, bit) in FLAG_PRESETS.items()))
    o.add_argument("--flag-into", type=_flag_into, metavar="EXTNAME:BIT|PRESET", help=o_flag)
    o.add_argument("--mask", action="store_true", help="also write the cosmic-ray label mask")
    o.add_argument("--saturated", action="store_true", help="also write the saturation mask")
    o.add_argument("--masks-as", choices=("extensions", "files"), default="extensions",
                   help="masks as extra extensions of the cleaned file (CRMASK, SATMASK) or "
                        "as NAME.crmask.fits / NAME.satmask.fits (default %(default)s)")
    o.add_argument("--dtype", choices=OUTPUT_DTYPES,
                   help="data type of the cleaned images (default: float32 for float32 images "
                        "and integer images of up to 16 bits, float64 for the others)")
    o.add_argument("--report", metavar="DIR",
                   help="draw a picture of every cleaned image into DIR (needs the plot "
                        "extra) and write DIR/index.html, which lists every file with its "
                        "counts, parameters and their sources, failures included")
    _add_run_options(clean, jobs=True)

    show = commands.add_parser(
        "show", help="pictures of a cleaning: before, mask and after",
        description="Clean the images of FITS files in memory (nothing is written but the "
                    "pictures) and draw, for each, the whole frame and cut-outs around its "
                    "strongest hits before, the mask and after, with a colour key, the "
                    "counts and the parameters with their sources. Needs the plot extra.")
    show.add_argument("files", nargs="*", metavar="FILE", help="input FITS files")
    show.add_argument("-o", "--output", metavar="PICTURE",
                      help="the picture's path, e.g. frame.png (one input of one image; "
                           "otherwise the HDU goes before the suffix: frame.hdu1.png); "
                           "default: <stem>.png in the current directory")
    show.add_argument("--cutouts", type=int, choices=range(9), default=4, metavar="N",
                      help="cut-outs around the N strongest hits, 0 to 8 (default "
                           "%(default)s)")
    _add_rejection_options(show, "show")

    stats = commands.add_parser(
        "stats", help="sigma-clipped statistics of every image row",
        description="Sigma-clipped mean or median of every row of the images of FITS files: "
                    "the SCI images if there are any, else every 2-D image HDU, as quarn "
                    "clean chooses them.")
    stats.add_argument("files", nargs="*", metavar="FILE", help="input FITS files")
    stats.add_argument("--rows", choices=sorted(STATISTICS), default="mean",
                       help="statistic of each row (default %(default)s)")
    stats.add_argument("--nsigma", type=_limited("nsigma"), default=3.0,
                       help="clipping limit in sigma (default %(default)s)")
    stats.add_argument("--max-repeat", type=_limited("max_repeat"), default=3,
                       help="maximum number of clipping passes (default %(default)s)")
    stats.add_argument("--hdu", action="append", type=_hdu, metavar="N|EXTNAME",
                       help="only this HDU, by index or EXTNAME (every HDU of that name; "
                            "repeatable; " + _DEFAULT_IMAGES + ", as quarn clean)")
    stats.add_argument("--output", metavar="PATH",
                       help="write to PATH instead of standard output; the format follows "
                            "the suffix: .txt/.dat (text), .csv, .fits/.fit/.fts")
    stats.add_argument("--overwrite", action="store_true", help="replace an existing --output")
    _add_run_options(stats, jobs=False)
    return parser, commands.choices


def _add_rejection_options(parser, command):
    """The options of the rejection and of the images to clean."""
    defaults = CleanParameters()
    p = parser.add_argument_group("rejection parameters")
    p.add_argument("--gain", type=_limited("gain"), metavar="E_PER_ADU",
                   help="detector gain in e-/ADU (default: from the header, keywords GAIN, "
                        "EGAIN, CCDGAIN, ATODGAIN, ..., else estimated from the frame)")
    p.add_argument("--readnoise", type=_limited("readnoise"), metavar="E",
                   help="read noise in e- (default: from the header, keywords RDNOISE, "
                        "READNOIS, RON, ..., else estimated from the frame)")
    p.add_argument("--gain-keyword", metavar="KEY",
                   help="read the gain from this header keyword only (image header, then "
                        "primary header); --gain, if given, is used where it is missing")
    p.add_argument("--readnoise-keyword", metavar="KEY",
                   help="read the read noise from this header keyword, like --gain-keyword")
    p.add_argument("--saturation-keyword", metavar="KEY",
                   help="read the saturation level from this header keyword, like "
                        "--gain-keyword")
    p.add_argument("--sigclip", type=_limited("sigclip"), default=defaults.sigclip,
                   help="detection limit in sigma (default %(default)s)")
    p.add_argument("--sigfrac", type=_limited("sigfrac"), default=defaults.sigfrac,
                   help="fraction of --sigclip for neighbouring pixels (default %(default)s)")
    p.add_argument("--objlim", type=_limited("objlim"),
                   help="contrast limit against star cores (default: %g for stars of FWHM "
                        "2.5 px and more, up to %g for sharper ones, from the measured width "
                        "of the frame's stars)" % (defaults.objlim, objlim_for(0)))
    p.add_argument("--niter", type=_limited("niter"), default=defaults.niter,
                   help="maximum number of iterations (default %(default)s)")
    p.add_argument("--saturation-limit", type=_limited("saturation_limit"), metavar="ADU",
                   help="saturation level in ADU, 0 or less: no saturation mask (default: "
                        "from the header, keywords SATURATE, SATLEVEL, ..., else %g)"
                   % defaults.saturation_limit)
    p.add_argument("--edge-pad", type=_limited("edge_pad"), default=defaults.edge_pad, metavar="N",
                   help="mirror N pixels around each image before the rejection and cut them "
                        "off after it, so that the outermost rows and columns, which the "
                        "kernel sees as sharp edges, are kept (default %(default)s, the "
                        "kernel's reach; 0: the plain kernel)")
    p.add_argument("--bad-pixels", metavar="PATH|EXTNAME",
                   help="known bad pixels (non-zero = bad), never flagged and left as they "
                        "are: a FITS file (its HDU i, or its only image, masks image i) or "
                        "the EXTNAME of an extension of each input, e.g. DQ")
    p.add_argument("--bad-bits", type=_bad_bits, metavar="FLAGS",
                   help="which bits of the --bad-pixels planes count as bad, e.g. 4,16,256 "
                        "or 4+16, or ~4096 for every bit but 4096 (default: any non-zero "
                        "value)")
    parser.add_argument("--hdu", action="append", type=_hdu, metavar="N|EXTNAME",
                        help="%s this HDU, by index or EXTNAME (every HDU of that name; "
                             "repeatable; %s)" % (command, _DEFAULT_IMAGES))


def _add_run_options(parser, jobs):
    r = parser.add_argument_group("running")
    if jobs:
        r.add_argument("-j", "--jobs", type=_int_from(1), default=1, metavar="N",
                       help="clean N files at a time, each in a worker process of its "
                            "own (default 1; at most one per file and per core)")
    if jobs:
        r.add_argument("--scheduler", type=_scheduler, metavar="ADDRESS",
                       help="clean the files on the Dask cluster of this scheduler, one task "
                            "per file (the paths must be valid on every worker), or with "
                            "local:N on a new local cluster of N worker processes; "
                            "--jobs is not used then")
        r.add_argument("--scheduler-timeout", type=_seconds, default=10.0,
                       metavar="SECONDS",
                       help="how long to try to reach the --scheduler (default %(default)s)")
    r.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar and no per-file summary")
    if jobs:
        r.add_argument("-v", "--verbose", action="store_true",
                       help="show the kernel's own progress lines on standard output")


class _Reporter:
    """Messages, error lines and the progress bar, kept apart on the terminal."""

    def __init__(self, quiet, total, unit):
        disabled = quiet or not sys.stderr.isatty()
        self.quiet = quiet
        tqdm.monitor_interval = 0  # no thread of its own: workers are forked
        self.bar = tqdm(total=total, unit=unit, disable=disabled, file=sys.stderr,
                        dynamic_ncols=True, leave=False)
        self.failures = 0

    def info(self, text):
        if not self.quiet:
            self.bar.write(text, file=sys.stdout)
            sys.stdout.flush()

    def warning(self, source, text):
        self.bar.write("quarn: warning: %s: %s" % (source, text), file=sys.stderr)

    def error(self, source, text):
        self.failures += 1
        self.bar.write("quarn: error: %s: %s" % (source, text), file=sys.stderr)

    def advance(self, n=1):
        self.bar.update(n)

    def close(self):
        self.bar.close()


def _clean_options(args, **outputs):
    """The FileOptions of the command line; ``outputs`` are the output
    options (all of them for quarn clean, none for quarn show)."""
    given = {name: getattr(args, name) for name in FRAME_PARAMETERS
             if getattr(args, name) is not None}
    params = CleanParameters(sigclip=args.sigclip, sigfrac=args.sigfrac, niter=args.niter,
                             edge_pad=args.edge_pad, **given)
    return FileOptions(
        params=params, given=frozenset(given), gain_keyword=args.gain_keyword,
        readnoise_keyword=args.readnoise_keyword, saturation_keyword=args.saturation_keyword,
        hdus=tuple(args.hdu or ()), bad_pixels=args.bad_pixels, bad_bits=args.bad_bits,
        **outputs)


def _output_options(args):
    return dict(flag_into=args.flag_into, write_mask=args.mask, write_saturated=args.saturated,
                masks_as=args.masks_as, dtype=args.dtype, overwrite=args.overwrite,
                in_place=args.in_place, break_hard_links=args.break_hard_links,
                report_dir=args.report)


def _pictures_unavailable(option):
    """Whether pictures cannot be drawn; if so, says why in one line."""
    from .plot import PlotUnavailable, require_matplotlib
    try:
        require_matplotlib()
    except PlotUnavailable as error:
        print("quarn: error: %s%s" % (option, error), file=sys.stderr)
        return True
    return False


def _run_clean(args):
    if args.report is not None:
        if _pictures_unavailable("--report: "):
            return EXIT_USAGE
        args.report = os.path.abspath(args.report)
    options = _clean_options(args, **_output_options(args))
    try:
        pairs, early_errors = plan_destinations(args.files, args.output_dir, args.in_place,
                                                options)
    except UnsafeRun as error:
        print("quarn: error: refusing the run: %s" % error, file=sys.stderr)
        return EXIT_USAGE
    if args.output_dir is not None:
        try:
            os.makedirs(args.output_dir, exist_ok=True)
        except OSError as error:
            print("quarn: error: cannot create the output directory %s: %s"
                  % (args.output_dir, error.strerror or error), file=sys.stderr)
            return EXIT_FAILED
    reporter = _Reporter(args.quiet, total=len(args.files), unit="file")
    outcomes = []
    for source, text in early_errors:
        reporter.error(source, text)
        reporter.advance()
        outcomes.append(Outcome(source, error=text))

    def on_outcome(outcome):
        outcomes.append(outcome)
        reporter.advance()
        for note in outcome.notes:
            reporter.warning(outcome.input, note)
        if outcome.ok:
            s = outcome.result
            reporter.info("%s -> %s: %d image(s), %d pixel(s) replaced (%d with NaN), %d bad "
                          "pixel(s) left alone, %d near saturated stars%s"
                          % (s.source, s.outputs[-1], s.images, s.replaced_pixels,
                             s.nan_pixels, s.bad_pixels, s.saturated_pixels,
                             "".join("; " + line for line in s.noise)))
        else:
            reporter.error(outcome.input, outcome.error)

    try:
        if args.scheduler is None:
            clean_files(pairs, options, jobs=args.jobs, verbose=args.verbose,
                        on_outcome=on_outcome)
        else:
            from .distributed import SchedulerUnreachable, clean_files as clean_files_on_dask
            try:
                clean_files_on_dask([source for source, _ in pairs], args.output_dir, options,
                                    in_place=args.in_place, address=args.scheduler,
                                    timeout=args.scheduler_timeout, verbose=args.verbose,
                                    on_outcome=on_outcome)
            except SchedulerUnreachable as error:
                reporter.close()
                print("quarn: error: %s" % error, file=sys.stderr)
                return EXIT_FAILED
    finally:
        reporter.close()
    if args.report is not None:
        try:
            index = write_index(args.report, outcomes, " ".join(["quarn", *args.argv]))
            reporter.info("report: %s" % index)
        except OSError as error:
            print("quarn: error: cannot write the report: %s" % describe_error(error),
                  file=sys.stderr)
            return EXIT_FAILED
    return _finish(reporter, len(args.files))


def _run_show(args):
    if _pictures_unavailable(""):
        return EXIT_USAGE
    options = _clean_options(args)
    reporter = _Reporter(True, total=len(args.files), unit="file")
    picture = args.output if len(args.files) == 1 else None
    if args.output is not None and len(args.files) > 1:
        root, suffix = os.path.splitext(args.output)
    for source in args.files:
        if args.output is not None and len(args.files) > 1:
            picture = "%s.%s%s" % (root, stem_and_suffix(source)[0], suffix)
        try:
            for path in show_file(source, picture, options, cutouts=args.cutouts):
                print("%s: %s" % (source, path))
        except Exception as error:
            reporter.error(source, describe_error(error))
    return _finish(reporter, len(args.files))


def _finish(reporter, total):
    if reporter.failures:
        print("quarn: %d of %d file(s) failed" % (reporter.failures, total), file=sys.stderr)
        return EXIT_FAILED
    return EXIT_OK


def _run_stats(args):
    fmt = None
    if args.output is not None:
        try:
            fmt = output_format(args.output)
        except ValueError as error:
            print("quarn stats: error: %s" % error, file=sys.stderr)
            return EXIT_USAGE
        for source in args.files:
            if os.path.exists(args.output) and os.path.exists(source) \
                    and os.path.samefile(source, args.output):
                print("quarn stats: error: refusing to overwrite the input file %s" % source,
                      file=sys.stderr)
                return EXIT_USAGE
        if os.path.lexists(args.output) and not args.overwrite:
            print("quarn stats: error: output %s exists (use --overwrite)" % args.output,
                  file=sys.stderr)
            return EXIT_USAGE
    options = StatsOptions(statistic=args.rows, nsigma=args.nsigma,
                           max_repeat=args.max_repeat, hdus=tuple(args.hdu or ()))
    reporter = _Reporter(args.quiet, total=len(args.files), unit="file")
    tables = []
    try:
        for source in args.files:
            with input_warnings() as notes:
                try:
                    tables.extend(row_stats_of_file(source, options))
                except Exception as error:
                    reporter.error(source, describe_error(error))
            for note in notes:
                reporter.warning(source, note)
            reporter.advance()
    finally:
        reporter.close()
    if tables or fmt is None:
        try:
            write_stats(tables, options, args.output, fmt, overwrite=args.overwrite)
        except BrokenPipeError:
            raise
        except OSError as error:
            print("quarn stats: error: %s" % describe_error(error), file=sys.stderr)
            return EXIT_FAILED
    return _finish(reporter, len(args.files))


def _has_dask():
    try:
        import dask.distributed  # noqa: F401
    except ImportError:
        return False
    return True


def _parse(argv):
    parser, commands = _build_parser()
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in commands:
        # Files may stand before and after the options, and after "--" even
        # with names that begin with "-".
        command, rest, after = commands[argv[0]], argv[1:], []
        if "--" in rest:
            cut = rest.index("--")
            rest, after = rest[:cut], rest[cut + 1:]
        args = command.parse_intermixed_args(rest)
        args.files += after
        if not args.files:
            command.error("the following arguments are required: FILE")
        if getattr(args, "scheduler", None) is not None and not _has_dask():
            command.error("--scheduler needs Dask, which is not installed: install the "
                          "dask extra, pip install 'tesk_quarn[dask]'")
        if getattr(args, "bad_bits", None) is not None and args.bad_pixels is None:
            command.error("--bad-bits chooses bits of the --bad-pixels planes: give --bad-pixels")
        args.command, args.argv = argv[0], argv
        return args
    return parser.parse_args(argv)


def _quiet_stdout():
    # Output that nobody reads any more (``quarn stats ... | head``): what is
    # left to flush at exit goes nowhere.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv=None):
    args = _parse(argv)
    previous = {signum: signal.signal(signum, raise_stopped) for signum in _STOP_SIGNALS}
    try:
        if args.command == "clean":
            return _run_clean(args)
        if args.command == "show":
            return _run_show(args)
        return _run_stats(args)
    except KeyboardInterrupt:
        print("quarn: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Stopped as stop:
        print("quarn: terminated by %s" % signal.Signals(stop.signum).name, file=sys.stderr)
        return 128 + stop.signum
    except BrokenPipeError:
        _quiet_stdout()
        return EXIT_BROKEN_PIPE
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
