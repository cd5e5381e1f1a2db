"""The frames of a trace named, module instance by module instance.

Each frame is attributed to its module line (trace.Trace.module_line);
the frames of one instance are named from the files that its line's
identity finds, never from another module's, and a frame that cannot be
attributed stays unnamed with one line on standard error that says why.
"""
import os

from . import names, stores, symbolizers
from .errors import Problem


class Settings:
    """Where to look, and with what."""

    def __init__(self, stores_=(), modules=None, llvm_symbolizer=None):
        self.stores, self.modules, self.llvm_symbolizer = list(stores_), modules, llvm_symbolizer


def _why_unattributed(trace, frame):
    """Why the frame cannot be named, or its module line (None for a trace
    of a library before module lines)."""
    refused = names.refusal(frame.module)
    if refused:
        return "the name is refused, %s" % refused
    line = trace.module_line(frame)
    if isinstance(line, str):
        return line
    if line is not None and line.pdb is not None and names.refusal(line.pdb):
        return "the trace's PDB name %r is refused, %s" % (names.printable(line.pdb), names.refusal(line.pdb))
    return line


def _instances(trace, frames):
    """[(module name, module line or None, [frame indexes])]; says once for
    each module why frames of it stay unnamed."""
    instances, said = {}, set()
    for body, why in trace.problems:
        stores.say("module line", "%s: %s; not used" % (names.printable(body), why))
    for index, frame in enumerate(frames):
        if frame.module == "?":  # an address in no module (a call through null)
            continue
        line = _why_unattributed(trace, frame)
        if isinstance(line, str):
            if (frame.module, line) not in said:
                said.add((frame.module, line))
                stores.say(frame.module, "its frames stay unnamed: " + line)
            continue
        key = (frame.module, id(line) if line is not None else None)
        instances.setdefault(key, (frame.module, line, []))[2].append(index)
    return instances.values()


class _Namer:
    """Names the frames of one module instance after another; finds
    llvm-symbolizer once, when a PDB first needs it."""

    def __init__(self, settings):
        self.settings = settings
        self.stores = stores.symbol_stores(settings.stores)
        self.program = None

    def _llvm(self, pdb):
        self.program = self.program or symbolizers.find_llvm_symbolizer(self.settings.llvm_symbolizer)
        if self.program is None:
            raise Problem("its frames stay unnamed: their debug information is in %s, which needs "
                          "%s, not found (Debian: apt install llvm)"
                          % (os.path.basename(pdb), self.settings.llvm_symbolizer or "llvm-symbolizer"))
        return self.program

    def name(self, module, line, frames):
        """(function, file:line) for each frame, or None when no file of
        the module is there."""
        located = stores.locate(module, line, self.stores, self.settings.modules)
        if located is None:
            return None
        base = symbolizers.image_base(located.path)
        addresses = [base + frame.offset - (0 if frame.exact else 1) for frame in frames]
        if located.pdb:
            return symbolizers.llvm_with_pdb(self._llvm(located.pdb), located.path, located.pdb,
                                             located.recorded, addresses)
        return symbolizers.addr2line(located.path, addresses)


def _failure(error):
    if isinstance(error, Problem):
        return str(error)
    if isinstance(error, OSError):
        return "%s: %s" % (getattr(error, "filename", "") or "", error.strerror or error)
    # A fault of this tool: the other modules are still named.
    return "its frames stay unnamed: an error in pelnora-symbolize: %s: %s" % (type(error).__name__, error)


def name_frames(trace, frames, settings):
    """{frame index: (function, file:line)} for the frames that could be
    named."""
    namer, results = _Namer(settings), {}
    for module, line, indexes in _instances(trace, frames):
        try:
            named = namer.name(module, line, [frames[i] for i in indexes])
        except Exception as error:
            stores.say(module, _failure(error))
            continue
        for i, result in zip(indexes, named or ()):
            results[i] = result
    return results
