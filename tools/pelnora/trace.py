"""The last crash or hang trace in a log: its lines, its frames, its module
lines, and which module line each frame belongs to.

A frame is "#N ADDRESS MODULE+0xOFFSET", the offset from the module's load
address. A module line names a module's build; since the library names the
load base too ("module: NAME base BASE ..."), a frame belongs to the line
of its module's name whose base is the frame's address less its offset,
so that two modules of one file name (plugins in two folders) are told
apart. Lines of older libraries have no base: there a name with two lines
of two builds cannot be attributed.
"""
import re

from . import names

# A crash trace, and the trace of a hang that the daemon took from outside:
# the same form under a marker of its own.
MARKERS = {"[pelnora-crash] ": "crash trace", "[pelnora-hang] ": "hang trace"}

# What one trace keeps at most; a trace holds 64 frames and a module line
# for each module they name, so only a crafted one comes near.
MAX_FRAMES = 1024
MAX_MODULE_LINES = 1024
MAX_OTHER_LINES = 256

FRAME = re.compile(r"^#(\d{1,9}) ([0-9a-fA-F]{1,16}) (.+)\+0x([0-9a-fA-F]{1,16})( \(interrupted\))?$")
_BASE = r"(?: base (?P<base>[0-9a-fA-F]{16}))?"
ELF_MODULE = re.compile(r"^module: (?P<name>.+?)" + _BASE + r" build-id (?P<id>\S+)$")
PE_MODULE = re.compile(r"^module: (?P<name>.+?)" + _BASE + r" image (?P<image>\S+) "
                       r"(?:pdb none|guid (?P<guid>\S+)|pdb (?P<pdb>.+) (?P<pdbguid>\S+))$")


class Frame:
    def __init__(self, number, address, module, offset, interrupted):
        self.number, self.address, self.module, self.offset = number, address, module, offset
        # The fault's own frame and an interrupted one are exact addresses;
        # the others are return addresses.
        self.exact = number == 0 or interrupted
        self.interrupted = interrupted

    @property
    def base(self):
        """Where the frame's module was loaded, by the frame's own figures."""
        base = self.address - self.offset
        return base if base >= 0 else None


class ModuleLine:
    """What a trace says of one module's build. kind is "elf" (build_id)
    or "pe" (image, guid, pdb); a value the crash path could not read is
    None. base is None in the lines of older libraries."""

    def __init__(self, kind, name, base, build_id=None, image=None, guid=None, pdb=None):
        self.kind, self.name, self.base = kind, name, base
        self.build_id, self.image, self.guid, self.pdb = build_id, image, guid, pdb

    def identity(self):
        """What tells this build from another: equal for two lines of one build."""
        return (self.kind, self.build_id, self.image and self.image.upper(),
                self.guid and self.guid.upper(), self.pdb and self.pdb.lower())


def parse_module_line(body):
    """A ModuleLine, or a text that says why the line is not understood
    (an identity that is not the hexadecimal key it must be, say)."""
    match = ELF_MODULE.match(body)
    if match:
        value = match.group("id")
        if value in ("none", "unknown"):
            value = None
        elif not names.build_id_ok(value):
            return "its build-id is not one"
        return ModuleLine("elf", match.group("name"), _base(match), build_id=value and value.lower())
    match = PE_MODULE.match(body)
    if match:
        image = match.group("image")
        if image == "unknown":
            image = None
        elif not names.image_key_ok(image):
            return "its image key is not one"
        guid = match.group("guid") or match.group("pdbguid")
        if guid is not None and not names.guid_key_ok(guid):
            return "its GUID is not one"
        return ModuleLine("pe", match.group("name"), _base(match), image=image, guid=guid, pdb=match.group("pdb"))
    return "it is in no form known"


def _base(match):
    return int(match.group("base"), 16) if match.group("base") else None


class Trace:
    def __init__(self, marker):
        self.marker = marker
        self.lines = []    # the other lines (fault, time, cause...), in order
        self.frames = []
        self.modules = []  # ModuleLine
        self.problems = []  # module lines not understood: (line, why)
        self.cut = False   # more lines than a trace keeps

    def add(self, body):
        match = FRAME.match(body)
        if match:
            if len(self.frames) >= MAX_FRAMES:
                self.cut = True
                return
            self.frames.append(Frame(int(match.group(1)), int(match.group(2), 16), match.group(3),
                                     int(match.group(4), 16), match.group(5) is not None))
        elif body.startswith("module: "):
            if len(self.modules) + len(self.problems) >= MAX_MODULE_LINES:
                self.cut = True
                return
            parsed = parse_module_line(body)
            if isinstance(parsed, ModuleLine):
                self.modules.append(parsed)
            else:
                self.problems.append((body, parsed))
        elif not body.startswith("end of"):
            if len(self.lines) >= MAX_OTHER_LINES:
                self.cut = True
                return
            self.lines.append(body)

    def module_line(self, frame):
        """The module line a frame belongs to, or a text that says why it
        has none. None (no line, no reason) for a trace of a library before
        module lines, whose frames are looked up by name alone."""
        if not self.modules and not self.problems:
            return None
        same_name = [m for m in self.modules if m.name == frame.module]
        if not same_name:
            return "the trace has no module line for it"
        based = [m for m in same_name if m.base is not None]
        if based:
            for line in based:
                if line.base == frame.base:
                    return line
            if frame.base is None:
                return "its frame's offset is past its address"
            return "no module line of this name has the load base %016x" % frame.base
        identities = {m.identity() for m in same_name}
        if len(identities) > 1:
            return ("the trace has %d module lines of this name for %d builds and no load bases "
                    "to tell them apart (a library before module lines named them)"
                    % (len(same_name), len(identities)))
        return same_name[0]


def last_trace(lines):
    """The last crash or hang trace in the lines (markers removed), or None.
    Only the trace being read is kept."""
    current, marker = None, None
    for line in lines:
        start = next((m for m, first in MARKERS.items() if line == m + first), None)
        if start:
            marker, current = start, Trace(start)
        elif current is not None and line.startswith(marker):
            current.add(line[len(marker):])
    return current
