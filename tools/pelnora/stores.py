"""Where a module's files are: the symbol stores, then the modules folder.

A store is a folder in the layouts that debuggers and symbol servers use:
  <store>/<pdb name>/<GUID><age>/<pdb name>        a PDB
  <store>/<exe name>/<TimeDateStamp><SizeOfImage>/<exe name>
                                                   a PE file (with its DWARF)
  <store>/.build-id/<xx>/<rest>.debug              an ELF debug file
  <store>/.build-id/<xx>/<rest>                    an ELF file
Every name that comes from a trace has passed names.refusal and every key
names.is_hex before it gets here, so a lookup stays inside the store or
folder it is made in. What a store holds is its keeper's: a link in it is
followed as any file is.
"""
import os
import sys

from . import identity, names
from .errors import Problem, Unreadable

DEBIAN_DEBUG = "/usr/lib/debug"


def symbol_stores(given, environment=None):
    """The stores: those given (--store), then the local folders of
    _NT_SYMBOL_PATH (";"-separated; "srv*DIR" and "srv*CACHE*URL" give their
    local folders; nothing is downloaded)."""
    environment = os.environ if environment is None else environment
    stores = list(given)
    for entry in environment.get("_NT_SYMBOL_PATH", "").split(";"):
        parts = entry.split("*")
        if parts[0].lower() in ("srv", "cache", "symsrv"):
            parts = parts[1:] if parts[0].lower() != "symsrv" else parts[2:]
        for part in parts:
            if part and "://" not in part and os.path.isdir(part):
                stores.append(part)
    return stores


def _entry(folder, name, test):
    """The entry NAME of the folder that passes the test; Windows names
    ignore case, so a copy from there may differ in it."""
    path = os.path.join(folder, name)
    if test(path):
        return path
    try:
        entries = os.listdir(folder)
    except OSError:
        return None
    for entry in entries:
        if entry.lower() == name.lower() and test(os.path.join(folder, entry)):
            return os.path.join(folder, entry)
    return None


def find_file(folder, name):
    return _entry(folder, name, os.path.isfile)


def find_folder(folder, name):
    return _entry(folder, name, os.path.isdir)


def in_store(store, *parts):
    """The file <store>/<part>/.../<last part>, each found whatever its case."""
    found = store
    for part in parts[:-1]:
        found = find_folder(found, part)
        if found is None:
            return None
    return find_file(found, parts[-1])


class Located:
    """The files that name one module's frames: the module (or its debug
    file), and for a module with a PDB that PDB and the name the module
    records for it."""

    def __init__(self, path, pdb=None, recorded=None):
        self.path, self.pdb, self.recorded = path, pdb, recorded


def say(module, text):
    print("pelnora-symbolize: %s: %s" % (names.printable(module), text), file=sys.stderr)


def refuse(module, path, what, file_has, trace_has):
    say(module, "%s is another build (%s %s, the trace's %s): not used" % (path, what, file_has, trace_has))


def _elf(path, module):
    """elf_info, or None with a line when the file cannot be read."""
    try:
        return identity.elf_info(path)
    except Unreadable as error:
        say(module, "%s: not used" % error)
        return None


def locate_elf(module, line, stores, folder):
    build_id = line.build_id if line else None
    if build_id:
        for store in stores + [DEBIAN_DEBUG]:
            for name in (build_id[2:] + ".debug", build_id[2:]):
                path = os.path.join(store, ".build-id", build_id[:2], name)
                if os.path.isfile(path) and ((_elf(path, module) or {}).get("build_id") == build_id):
                    return Located(path)
    if not folder:
        return None
    for name in (module + ".debug", module + ".dbg", module):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        if line is not None:
            info = _elf(path, module)
            if info is None:
                continue
            has = info.get("build_id")
            if has != build_id:
                refuse(module, path, "build-id", has or "none", build_id or "none")
                continue
        return Located(path)
    return None


def pe_matches(module, path, line):
    """Whether the PE file is the trace's build; says why not when it is not."""
    try:
        info = identity.pe_info(path)
    except Unreadable as error:
        say(module, "%s: not used" % error)
        return False
    if info is None:
        say(module, "%s is no PE file: not used" % path)
        return False
    if line.guid and info["guid"]:
        if info["guid"].upper() != line.guid.upper():
            refuse(module, path, "GUID", info["guid"], line.guid)
            return False
        return True
    if line.image and info["image"].upper() != line.image.upper():
        refuse(module, path, "image", info["image"], line.image)
        return False
    return True


def _pdb_matches(module, pdb, line):
    """Whether the file is a PDB of the trace's build (any PDB when the
    trace names none); says why not."""
    if identity.file_kind(pdb) != "pdb":
        raise Problem("%s is not a PDB file" % pdb)
    if line is None or not line.guid:
        return True
    has = identity.pdb_key(pdb)
    if has.upper() != line.guid.upper():
        refuse(module, pdb, "GUID and age", has, line.guid)
        return False
    return True


def pdb_beside(folder, module, recorded, line):
    """The PDB for a module in the folder: under the name the module
    records, or NAME without its extension + ".pdb", or NAME + ".pdb"."""
    candidates = [recorded] if recorded else []
    candidates += [os.path.splitext(module)[0] + ".pdb", module + ".pdb"]
    for name in candidates:
        pdb = find_file(folder, name)
        if pdb is not None and _pdb_matches(module, pdb, line):
            return pdb
    return None


def _first_in_stores(stores, name, key, matches):
    """<store>/<name>/<key>/<name> of the first store whose file passes
    the check."""
    for store in stores:
        found = in_store(store, name, key, name)
        if found and matches(found):
            return found
    return None


def pdb_in_stores(module, pdb_name, line, stores):
    """The trace's PDB in a store, by its name and GUID."""
    if not (pdb_name and line is not None and line.guid):
        return None
    return _first_in_stores(stores, pdb_name, line.guid, lambda found: _pdb_matches(module, found, line))


def _pe_in_stores(module, line, stores):
    if line is None or not line.image:
        return None
    return _first_in_stores(stores, module, line.image, lambda found: pe_matches(module, found, line))


def _pe_in_folder(module, line, folder):
    path = find_file(folder, module) if folder else None
    if path and (line is None or pe_matches(module, path, line)):
        return path
    return None


def _module_missing(module, line, pdb_name, stores):
    """A debugger's symbol cache holds PDBs only, but llvm-symbolizer reads
    a PDB through its module: says which module is wanted when its PDB is
    there."""
    pdb = pdb_in_stores(module, pdb_name, line, stores)
    if pdb is not None:
        raise Problem("its frames stay unnamed: its PDB is %s, but llvm-symbolizer reads a PDB through its "
                      "module: put the module %s of image %s into a store or the --modules folder"
                      % (pdb, module, line.image or "unknown"))
    return None


def _pdb_for(module, exe, recorded, pdb_name, line, stores, folder):
    pdb = pdb_in_stores(module, pdb_name, line, stores)
    if pdb is None:
        pdb = pdb_beside(os.path.dirname(exe), module, recorded, line)
    if pdb is None and folder and os.path.dirname(exe) != folder:
        pdb = pdb_beside(folder, module, recorded, line)
    if pdb is None and line is not None:
        raise Problem("its frames stay unnamed: its PDB %s (%s) is in no store and not beside %s"
                      % (pdb_name, line.guid or "?", exe))
    return pdb


def locate_pe(module, line, stores, folder):
    exe = _pe_in_stores(module, line, stores) or _pe_in_folder(module, line, folder)
    info = identity.pe_info(exe) if exe else None
    recorded = identity.recorded_pdb_name(info)
    if recorded and names.refusal(recorded):
        raise Problem("%s records the PDB name %r, refused: %s"
                      % (exe, names.printable(recorded), names.refusal(recorded)))
    pdb_name = (line.pdb if line is not None else None) or recorded
    if info is None:
        return _module_missing(module, line, pdb_name, stores) if exe is None else None
    if not pdb_name:
        return Located(exe)
    pdb = _pdb_for(module, exe, recorded, pdb_name, line, stores, folder)
    return Located(exe, pdb, recorded or os.path.basename(pdb)) if pdb else Located(exe)


def locate(module, line, stores, folder):
    """The files for a module, by its module line (None: a trace of a
    library before module lines, looked up in the folder unchecked); None
    when there are none."""
    if line is not None:
        return locate_elf(module, line, stores, folder) if line.kind == "elf" \
            else locate_pe(module, line, stores, folder)
    if not folder:
        return None
    path = os.path.join(folder, module)
    kind = identity.file_kind(path) if os.path.isfile(path) else None
    if kind == "pe":
        return locate_pe(module, None, stores, folder)
    return locate_elf(module, None, stores, folder)
