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


def _instances(trace, frames):
    """{key: (module name, module line or None, [frame indexes])}; says once
    for each module why frames of it stay unnamed."""
    instances, said = {}, set()

    def once(module, why):
        if (module, why) not in said:
            said.add((module, why))
            stores.say(module, "its frames stay unnamed: " + why)

    for body, why in trace.problems:
        stores.say("module line", "%s: %s; not used" % (names.printable(body), why))
    for index, frame in enumerate(frames):
        if frame.module == "?":  # an address in no module (a call through null)
            continue
        refused = names.refusal(frame.module)
        if refused:
            once(frame.module, "the name is refused, %s" % refused)
            continue
        line = trace.module_line(frame)
        if isinstance(line, str):
            once(frame.module, line)
            continue
        if line is not None and line.pdb is not None and names.refusal(line.pdb):
            once(frame.module, "the trace's PDB name %r is refused, %s"
                 % (names.printable(line.pdb), names.refusal(line.pdb)))
            continue
        key = (frame.module, id(line) if line is not None else None)
        instances.setdefault(key, (frame.module, line, []))[2].append(index)
    return instances.values()


def name_frames(trace, frames, settings):
    """{frame index: (function, file:line)} for the frames that could be
    named."""
    all_stores = stores.symbol_stores(settings.stores)
    results, program = {}, None
    for module, line, indexes in _instances(trace, frames):
        try:
            located = stores.locate(module, line, all_stores, settings.modules)
            if located is None:
                continue
            base = symbolizers.image_base(located.path)
            addresses = [base + frames[i].offset - (0 if frames[i].exact else 1) for i in indexes]
            if located.pdb:
                program = program or symbolizers.find_llvm_symbolizer(settings.llvm_symbolizer)
                if program is None:
                    raise Problem("its frames stay unnamed: their debug information is in %s, which needs "
                                  "%s, not found (Debian: apt install llvm)"
                                  % (os.path.basename(located.pdb), settings.llvm_symbolizer or "llvm-symbolizer"))
                named = symbolizers.llvm_with_pdb(program, located.path, located.pdb, located.recorded, addresses)
            else:
                named = symbolizers.addr2line(located.path, addresses)
        except (Problem, OSError) as error:
            stores.say(module, str(error) if isinstance(error, Problem) else
                       "%s: %s" % (getattr(error, "filename", "") or "", error.strerror or error))
            continue
        except Exception as error:  # a fault of this tool: the other modules are still named
            stores.say(module, "its frames stay unnamed: an error in pelnora-symbolize: %s: %s"
                       % (type(error).__name__, error))
            continue
        for i, result in zip(indexes, named):
            results[i] = result
    return results
