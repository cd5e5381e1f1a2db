"""The programs that turn addresses into function, file and line: binutils'
addr2line for DWARF, LLVM's llvm-symbolizer for PDBs.

Both want an address as the module file has it: for a PE file ImageBase +
offset, for an ELF file the first PT_LOAD segment's address + offset.

llvm-symbolizer takes no PDB on its command line: it reads a PDB through
its module, looking for the file name the module records beside the
module, then at the recorded path itself. Nothing is linked for it: when
the PDB lies beside the module under that name, the module's path is
passed as it is; otherwise a copy of the module records the PDB's own file
name, and llvm-symbolizer runs in the PDB's folder, so that the recorded
path leads to the PDB by its path. Only when the PDB's name does not fit
into the module's record is the PDB copied beside the copy.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import tempfile

from . import identity
from .errors import Problem


def binutils(name, pe):
    """A binutils program, the mingw-w64 one for PE files where there is one."""
    if pe:
        found = shutil.which("x86_64-w64-mingw32-" + name)
        if found:
            return found
    return shutil.which(name) or name


def find_llvm_symbolizer(given=None):
    """The llvm-symbolizer program, or None. Debian's llvm package puts it on
    PATH; its versioned llvm-N puts llvm-symbolizer-N there and the plain
    name into /usr/lib/llvm-N/bin."""
    if given:
        return shutil.which(given)
    found = shutil.which("llvm-symbolizer")
    if found:
        return found
    candidates = glob.glob("/usr/lib/llvm-*/bin/llvm-symbolizer")
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if folder:
            candidates += glob.glob(os.path.join(glob.escape(folder), "llvm-symbolizer-[0-9]*"))

    def version(path):
        numbers = re.findall(r"llvm-(\d+)/bin/|llvm-symbolizer-(\d+)$", path)
        return max((int(a or b) for a, b in numbers), default=0)
    candidates = [c for c in candidates if os.access(c, os.X_OK)]
    return max(candidates, key=version) if candidates else None


def image_base(path):
    """Where the symbolizers' addresses start for this file."""
    info = identity.pe_info(path)
    if info is not None:
        return info["image_base"]
    info = identity.elf_info(path)
    return info["first_load"] if info else 0


def run(command, cwd=None):
    try:
        result = subprocess.run(command, capture_output=True, cwd=cwd, stdin=subprocess.DEVNULL)
    except OSError as error:
        raise Problem("%s: %s" % (command[0], error.strerror or error)) from None
    out = result.stdout.decode("utf-8", "replace")
    if result.returncode != 0:
        err = result.stderr.decode("utf-8", "replace").strip().splitlines()
        raise Problem("%s failed: %s" % (os.path.basename(command[0]), err[-1] if err else
                                         "exit status %d" % result.returncode))
    return out


def addr2line(path, addresses):
    """(function, file:line) for each address, through addr2line."""
    pe = identity.pe_info(path) is not None
    out = run([binutils("addr2line", pe), "-f", "-C", "-e", path]
              + ["0x%x" % a for a in addresses]).splitlines()
    if len(out) < 2 * len(addresses):
        raise Problem("addr2line gave %d lines for %d addresses" % (len(out), len(addresses)))
    return [(out[2 * i], out[2 * i + 1]) for i in range(len(addresses))]


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _module_for_pdb(module, pdb, recorded, folder):
    """How llvm-symbolizer gets this PDB through the module: (module path,
    the folder to run it in), using `folder` (an empty one) for copies."""
    beside = os.path.join(os.path.dirname(os.path.abspath(module)), recorded)
    if os.path.isfile(beside) and _same_file(beside, pdb):
        # The folder to run in is empty: a recorded path that is relative
        # (a Windows path is, here) leads nowhere.
        return module, folder
    copy = os.path.join(folder, os.path.basename(module))
    shutil.copyfile(module, copy)
    info = identity.pe_info(module)
    name = os.path.basename(pdb).encode("utf-8")
    if info["pdb_at"] is not None and len(name) < info["pdb_room"] \
            and os.path.basename(pdb) != os.path.basename(module):
        with open(copy, "r+b") as f:
            f.seek(info["pdb_at"])
            f.write(name + b"\0" * (info["pdb_room"] - len(name)))
        return copy, os.path.dirname(os.path.abspath(pdb))
    shutil.copyfile(pdb, os.path.join(folder, recorded))
    return copy, folder


def _answer(program, pdb, answer):
    """(function, file:line) of one answer of llvm-symbolizer's JSON."""
    if not isinstance(answer, dict):
        raise Problem("%s: output not understood" % program)
    if "Error" in answer:
        error = answer["Error"]
        raise Problem("%s does not read %s: %s"
                      % (program, pdb, error.get("Message", error) if isinstance(error, dict) else error))
    symbol = (answer.get("Symbol") or [{}])[0]
    # "<invalid>" is LLVM's word for a name or file it does not know.
    function = symbol.get("FunctionName", "")
    function = "??" if function in ("", "<invalid>") else function
    file = symbol.get("FileName", "")
    where = "??:0" if file in ("", "<invalid>") else "%s:%d" % (file, symbol.get("Line", 0))
    return function, where


def llvm_with_pdb(program, module, pdb, recorded, addresses):
    """(function, file:line) for each address, through llvm-symbolizer and
    the PDB."""
    if identity.file_kind(pdb) != "pdb":
        raise Problem("%s is not a PDB file" % pdb)
    with tempfile.TemporaryDirectory(prefix="pelnora-symbolize-") as folder:
        try:
            obj, cwd = _module_for_pdb(module, pdb, recorded, folder)
        except OSError as error:
            raise Problem("cannot hand %s to llvm-symbolizer: %s" % (pdb, error.strerror or error)) from None
        out = run([program, "--obj=" + os.path.abspath(obj), "--output-style=JSON", "--functions=linkage",
                   "--no-inlines", "--demangle"] + ["0x%x" % a for a in addresses], cwd=cwd)
    try:
        answers = json.loads(out)
    except ValueError:
        raise Problem("%s: output not understood: %s" % (program, out[:200])) from None
    if not isinstance(answers, list) or len(answers) != len(addresses):
        raise Problem("%s: %d answers for %d addresses"
                      % (program, len(answers) if isinstance(answers, list) else 0, len(addresses)))
    return [_answer(program, pdb, answer) for answer in answers]
