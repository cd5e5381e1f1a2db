"""The command pelnora-symbolize: its arguments, and what it prints.

  pelnora-symbolize [--store DIR]... [--modules DIR] [--frames N]
                    [--llvm-symbolizer PROGRAM] LOG|REPORT-FOLDER
  pelnora-symbolize add --store DIR FILE[=DEBUG-FILE]...

LOG is the application's log (the last crash or hang trace in it is read,
as a stream), or a report folder stored by pelnora-collector (its file
"log"). Each frame prints as "#N FUNCTION at FILE:LINE (MODULE+0xOFFSET)",
"?? at ??:0" when it cannot be named, with one line on standard error for
each module that says why. "add" files a release's modules, PDBs and debug
files into a store (filing).
"""
import argparse
import sys

from . import filing, log, names, resolving, trace

PROGRAM = "pelnora-symbolize"


def _say(text):
    print("%s: %s" % (PROGRAM, text), file=sys.stderr)


def _symbolize_parser():
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="Turns the crash trace in a Pelnora log into function, file and line.")
    parser.add_argument("--modules", help="folder of unstripped modules or debug files")
    parser.add_argument("--store", action="append", default=[], metavar="DIR",
                        help="a symbol store (may be given more than once)")
    parser.add_argument("--frames", type=int, default=64, help="how many frames to print")
    parser.add_argument("--llvm-symbolizer", metavar="PROGRAM",
                        help="llvm-symbolizer for modules with a PDB (default: found on PATH "
                             "or in /usr/lib/llvm-N/bin)")
    parser.add_argument("log", help="a log file, or a report folder of pelnora-collector")
    return parser


def _read_trace(path):
    """The last trace of the log, or None with a line that says why."""
    try:
        with open(log.log_path(path), "rb") as stream:
            found = trace.last_trace(log.lines(stream))
    except OSError as error:
        _say("%s: %s" % (names.printable(path), error.strerror or error))
        return None
    if found is None:
        _say("no crash trace in " + names.printable(path))
    elif found.cut:
        _say("the trace holds more lines than a trace has; those past %d frames, %d module lines and %d "
             "other lines are not read" % (trace.MAX_FRAMES, trace.MAX_MODULE_LINES, trace.MAX_OTHER_LINES))
    return found


def _frame_text(frame, named):
    function, where = named or ("??", "??:0")
    return "#%d %s at %s (%s+0x%x)%s" % (
        frame.number, names.printable(function), names.printable(where), names.printable(frame.module),
        frame.offset, " (interrupted)" if frame.interrupted and frame.number > 0 else "")


def symbolize(argv):
    args = _symbolize_parser().parse_args(argv)
    found = _read_trace(args.log)
    if found is None:
        return 1
    for line in found.lines:
        print(names.printable(line))
    frames = found.frames[:max(args.frames, 0)]
    settings = resolving.Settings(args.store, args.modules, args.llvm_symbolizer)
    results = resolving.name_frames(found, frames, settings)
    for index, frame in enumerate(frames):
        print(_frame_text(frame, results.get(index)))
    return 0


def add(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM + " add",
        description="Files modules, PDBs and debug files into a symbol store, by their identity.")
    parser.add_argument("--store", required=True, metavar="DIR", help="the store (made if missing)")
    parser.add_argument("files", nargs="+", metavar="FILE[=DEBUG-FILE]",
                        help="a module, PDB or ELF debug file; FILE=DEBUG-FILE files DEBUG-FILE "
                             "under the identity of FILE, once both are shown to be one build")
    args = parser.parse_args(argv)
    return filing.add(args.store, args.files)


def main(argv):
    """The exit status: 0, or 1 when something was not done (a line said
    what), 2 for wrong arguments."""
    try:
        if argv and argv[0] == "add":
            return add(argv[1:])
        return symbolize(argv)
    except BrokenPipeError:
        # The reader went away (| head): nothing is left to say.
        sys.stderr.close()
        return 1
    except KeyboardInterrupt:
        return 130
    except Exception as error:  # a fault of this tool: one line, as for any other
        _say("stopped, an error in pelnora-symbolize: %s: %s" % (type(error).__name__, error))
        return 1
