"""Filing a release's modules, PDBs and debug files into a symbol store,
each under its identity (the layouts in stores).

FILE=DEBUG-FILE files DEBUG-FILE under the identity of FILE (GNU strip
gives a PE file a new TimeDateStamp and SizeOfImage, so a stripped program
as shipped is filed with its unstripped build), once the two are shown to
be one build: the same CodeView GUID and age for PE files, the same
build-id for ELF files. A pair that cannot be checked is refused.

Files and folders are made as the umask allows (0644 and 0755 under the
usual 022), so that a symbol server running as another user (Debian's
debuginfod, a web server, a share) can serve the store.
"""
import os
import secrets
import sys

from . import identity
from .errors import Problem, Unreadable

_KINDS = {"elf": "an ELF file", "pe": "a PE file", "pdb": "a PDB"}


def _kind(path):
    kind = identity.file_kind(path)
    if kind is None:
        raise Unreadable("%s is no ELF, PE or PDB file" % path)
    return kind


def _pe(path):
    info = identity.pe_info(path)
    if info is None:
        raise Unreadable("%s is no PE file (its PE header is missing or damaged)" % path)
    return info


def _elf(path):
    info = identity.elf_info(path)
    if info is None:
        raise Unreadable("%s is no ELF file" % path)
    return info


def _same_build(path, shipped, kind):
    """Raises unless DEBUG-FILE `path` is the build of FILE `shipped`."""
    debug_kind = _kind(path)
    if debug_kind != kind:
        raise Problem("%s is %s and %s is %s: not one build"
                      % (shipped, _KINDS[kind], path, _KINDS[debug_kind]))
    if kind == "pe":
        have = _pe(shipped)["guid"], _pe(path)["guid"]
        if None in have:
            lacking = shipped if have[0] is None else path
            raise Problem("%s has no CodeView record, so %s=%s cannot be checked to be one build "
                          "(a mingw-w64 build gets one when linked with -Wl,--build-id)"
                          % (lacking, shipped, path))
        what = "GUID and age"
    elif kind == "elf":
        have = _elf(shipped)["build_id"], _elf(path)["build_id"]
        if None in have:
            lacking = shipped if have[0] is None else path
            raise Problem("%s has no build-id, so %s=%s cannot be checked to be one build "
                          "(link with -Wl,--build-id)" % (lacking, shipped, path))
        what = "build-id"
    else:
        have = identity.pdb_key(shipped), identity.pdb_key(path)
        what = "GUID and age"
    if have[0].upper() != have[1].upper():
        raise Problem("%s is not the build of %s (%s %s, %s's %s)"
                      % (path, shipped, what, have[1], os.path.basename(shipped), have[0]))


def store_path(path, shipped):
    """Where `path` goes in a store, by the identity of `shipped` (the file
    as shipped; the same file unless FILE=DEBUG-FILE)."""
    kind = _kind(shipped)
    if shipped != path:
        _same_build(path, shipped, kind)
    name = os.path.basename(shipped)
    if kind == "pdb":
        return os.path.join(name, identity.pdb_key(shipped), name)
    if kind == "pe":
        return os.path.join(name, _pe(shipped)["image"], name)
    build_id = _elf(shipped)["build_id"]
    if not build_id:
        raise Problem("%s has no build-id (link with -Wl,--build-id)" % shipped)
    debug = path.endswith(".debug") or _elf(path)["dwarf"]
    return os.path.join(".build-id", build_id[:2], build_id[2:] + (".debug" if debug else ""))


def same_bytes(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            left, right = x.read(1 << 20), y.read(1 << 20)
            if left != right:
                return False
            if not left:
                return True


def _new_file(folder):
    """A new empty file in the folder, made with the umask's mode (mkstemp's
    would be 0600): its descriptor and path."""
    for _ in range(100):
        path = os.path.join(folder, ".adding-" + secrets.token_hex(8))
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666), path
        except FileExistsError:
            continue
    raise Problem("no new file can be made in %s" % folder)


def copy_into(source, target):
    """Copies source to target through a new file beside it, replaced at once."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    handle, temporary = _new_file(os.path.dirname(target))
    try:
        with os.fdopen(handle, "wb") as out, open(source, "rb") as data:
            while True:
                chunk = data.read(1 << 20)
                if not chunk:
                    break
                out.write(chunk)
        os.replace(temporary, target)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)


def file_one(store, item):
    """Files one FILE[=DEBUG-FILE] into the store: the line that says where."""
    shipped, _, debug = item.partition("=")
    source = debug or shipped
    relative = store_path(source, shipped)
    target = os.path.join(store, relative)
    replaced = os.path.isfile(target)
    if replaced and same_bytes(source, target):
        return "%s: already in the store as %s" % (source, relative)
    copy_into(source, target)
    # Same identity, other bytes: a build made again from the same input
    # (another path in its debug information, say).
    return "%s: %s as %s" % (source, "replaced the file" if replaced else "added", relative)


def _why_not(error, source):
    if isinstance(error, Problem):
        return str(error)
    if isinstance(error, OSError):
        return "%s: %s" % (error.filename or source, error.strerror or error)
    # A fault of this tool: the other files are still filed.
    return "%s: an error in pelnora-symbolize: %s: %s" % (source, type(error).__name__, error)


def add(store, given):
    """Files each FILE[=DEBUG-FILE] into the store, one line for each; the
    exit status, 1 when any was not filed."""
    status = 0
    for item in given:
        try:
            print(file_one(store, item))
        except Exception as error:
            source = item.partition("=")[2] or item
            print("pelnora-symbolize add: %s: not filed" % _why_not(error, source), file=sys.stderr)
            status = 1
    return status
