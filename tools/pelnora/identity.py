"""What build a file is: an ELF file's GNU build-id, a PE file's image key
(TimeDateStamp and SizeOfImage) and CodeView record (GUID, age, PDB path),
a PDB's GUID and age from its info stream.

The readers take any bytes: a file cut short or damaged raises Unreadable
with one line that says so, never another exception, and no read is larger
than the file.
"""
import functools
import os
import struct

from .errors import Unreadable

# The multi-stream file format of PDBs since Visual C++ 7.
PDB_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
ELF_MAGIC = b"\x7fELF"
NT_GNU_BUILD_ID = 3
SHT_NOTE = 7
PT_LOAD = 1
PT_NOTE = 4
IMAGE_DEBUG_TYPE_CODEVIEW = 2


class Reader:
    """Bounded reads of one file: a read past its end is Unreadable."""

    def __init__(self, path):
        self.path = path
        try:
            self.file = open(path, "rb")
            self.size = os.fstat(self.file.fileno()).st_size
        except OSError as error:
            raise Unreadable("%s: %s" % (path, error.strerror or error)) from None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.file.close()

    def read(self, offset, size):
        if offset < 0 or size < 0 or offset + size > self.size:
            raise Unreadable("%s is cut short or damaged (%d bytes at %d, the file has %d)"
                             % (self.path, size, offset, self.size))
        try:
            self.file.seek(offset)
            data = self.file.read(size)
        except OSError as error:
            raise Unreadable("%s: %s" % (self.path, error.strerror or error)) from None
        if len(data) != size:
            raise Unreadable("%s is cut short" % self.path)
        return data

    def read_start(self, offset, size, most):
        """The first `most` bytes of a range that must lie in the file."""
        if offset < 0 or size < 0 or offset + size > self.size:
            return self.read(offset, size)  # says it is damaged
        return self.read(offset, min(size, most))


def _damaged(reader):
    """A reader whose every malformed field (a count past the file, a struct
    cut short) is Unreadable naming the file."""
    @functools.wraps(reader)
    def read(path):
        try:
            return reader(path)
        except Unreadable:
            raise
        except (struct.error, ValueError, IndexError, OverflowError, MemoryError) as error:
            raise Unreadable("%s is damaged (%s)" % (path, error)) from None
    return read


def file_kind(path):
    """"elf", "pe", "pdb", or None for any other file (an empty one too)."""
    try:
        with open(path, "rb") as f:
            start = f.read(len(PDB_MAGIC))
    except OSError as error:
        raise Unreadable("%s: %s" % (path, error.strerror or error)) from None
    if start.startswith(ELF_MAGIC):
        return "elf"
    if start.startswith(b"MZ"):
        return "pe"
    if start == PDB_MAGIC:
        return "pdb"
    return None


def guid_key(guid, age):
    """GUID and age as symbol stores spell them."""
    data1, data2, data3 = struct.unpack("<IHH", guid[:8])
    return "%08X%04X%04X%s%x" % (data1, data2, data3, guid[8:].hex().upper(), age)


def _unpack(f, form, offset):
    return struct.unpack(form, f.read(offset, struct.calcsize(form)))


def _optional_header(f, path, optional):
    """ImageBase, the number of data directories and where they start."""
    magic = _unpack(f, "<H", optional)[0]
    if magic == 0x20B:  # PE32+
        return _unpack(f, "<Q", optional + 24)[0], _unpack(f, "<I", optional + 108)[0], optional + 112
    if magic == 0x10B:  # PE32
        return _unpack(f, "<I", optional + 28)[0], _unpack(f, "<I", optional + 92)[0], optional + 96
    raise Unreadable("%s: unknown PE optional header 0x%x" % (path, magic))


def _file_offset(f, section_table, sections, rva):
    """Where an RVA lies in the file, by the section that holds it, or None."""
    for i in range(sections):
        size, start, raw_size, raw_offset = _unpack(f, "<IIII", section_table + 40 * i + 8)
        if start <= rva < start + max(size, raw_size):
            return raw_offset + rva - start
    return None


def _codeview(f, directories, section_table, sections):
    """The debug directory's CodeView record (RSDS: signature, GUID, age,
    then the PDB path) as pe_info's fields, or {}."""
    debug_rva, debug_size = _unpack(f, "<II", directories + 6 * 8)
    offset = _file_offset(f, section_table, sections, debug_rva) if debug_rva else None
    for i in range(min(debug_size // 28, 32) if offset is not None else 0):
        kind, size, _, raw_offset = _unpack(f, "<12xIIII", offset + 28 * i)
        if kind != IMAGE_DEBUG_TYPE_CODEVIEW or size < 24:
            continue
        record = f.read(raw_offset, min(size, 4096))
        if record[:4] == b"RSDS":
            return {"guid": guid_key(record[4:20], struct.unpack("<I", record[20:24])[0]),
                    "pdb": record[24:].split(b"\0")[0].decode("utf-8", "replace"),
                    "pdb_at": raw_offset + 24, "pdb_room": len(record) - 24}
    return {}


# A run reads each file once, however often its identity is asked.
@functools.lru_cache(maxsize=None)
@_damaged
def pe_info(path):
    """The PE's ImageBase, its store key (TimeDateStamp, SizeOfImage), and its
    CodeView record: the PDB path it names ("" for none), the GUID's key
    (None without a record), and where the path lies in the file with its
    room ("pdb_at", "pdb_room"). None for a file that is no PE."""
    with Reader(path) as f:
        if f.size < 0x40 or f.read(0, 2) != b"MZ":
            return None
        pe = _unpack(f, "<I", 0x3C)[0]
        if pe + 24 > f.size or f.read(pe, 4) != b"PE\0\0":
            return None
        sections, stamp, optional_size = _unpack(f, "<2xHI8xH2x", pe + 4)
        optional = pe + 24
        image_base, count, directories = _optional_header(f, path, optional)
        size_of_image = _unpack(f, "<I", optional + 56)[0]
        info = {"image_base": image_base, "image": "%08X%x" % (stamp, size_of_image),
                "pdb": "", "guid": None, "pdb_at": None, "pdb_room": 0}
        if count > 6:
            info.update(_codeview(f, directories, optional + optional_size, sections))
        return info


def recorded_pdb_name(info):
    """The file name of the PDB path that a PE records, or ""."""
    path = info["pdb"] if info else ""
    return path.replace("\\", "/").split("/")[-1] if path else ""


def _pdb_directory(f, path):
    """The stream directory of an MSF file, and its block size and count."""
    block_size, _, block_count, directory_bytes, _, map_block = _unpack(f, "<6I", len(PDB_MAGIC))
    if block_size not in (512, 1024, 2048, 4096) or directory_bytes == 0 or directory_bytes > f.size:
        raise Unreadable("%s: not a PDB this reads (its directory is damaged)" % path)
    count = -(-directory_bytes // block_size)
    blocks = _unpack(f, "<%dI" % count, map_block * block_size)
    directory = b"".join(f.read(b * block_size, block_size) for b in blocks)[:directory_bytes]
    return directory, block_size, block_count


@functools.lru_cache(maxsize=None)
@_damaged
def pdb_key(path):
    """The GUID and age of a PDB (its info stream, stream 1), as a store key."""
    with Reader(path) as f:
        if f.size < len(PDB_MAGIC) + 24 or f.read(0, len(PDB_MAGIC)) != PDB_MAGIC:
            raise Unreadable("%s is not a PDB file" % path)
        directory, block_size, block_count = _pdb_directory(f, path)
        streams = struct.unpack("<I", directory[:4])[0]
        if streams < 2 or 4 + 4 * streams > len(directory):
            raise Unreadable("%s: no info stream (its directory is damaged)" % path)
        sizes = struct.unpack("<%dI" % streams, directory[4:4 + 4 * streams])
        # Stream 1's first block follows stream 0's blocks.
        at = 4 + 4 * streams + 4 * (-(-sizes[0] // block_size) if sizes[0] != 0xFFFFFFFF else 0)
        first = struct.unpack("<I", directory[at:at + 4])[0]
        if sizes[1] < 28 or first >= block_count:
            raise Unreadable("%s: no info stream (its directory is damaged)" % path)
        info = f.read(first * block_size, 28)
        return guid_key(info[12:28], struct.unpack("<I", info[8:12])[0])


class _ElfHeader:
    """The fields of an ELF header that lead to its sections and segments."""

    def __init__(self, f, path):
        ident = f.read(0, 16)
        if ident[4] not in (1, 2) or ident[5] not in (1, 2):
            raise Unreadable("%s: an ELF header of no known class or byte order" % path)
        self.is64, self.order = ident[4] == 2, "<" if ident[5] == 1 else ">"
        if self.is64:
            self.phoff, self.shoff = _unpack(f, self.order + "QQ", 32)
            fields = _unpack(f, self.order + "5H", 54)
        else:
            self.phoff, self.shoff = _unpack(f, self.order + "II", 28)
            fields = _unpack(f, self.order + "5H", 42)
        self.phentsize, self.phnum, self.shentsize, self.shnum, self.shstrndx = fields


# A note, a name table: what an ELF file holds of them is small; more is
# a damaged count, not read.
_NOTES_MOST = 1 << 16
_NAMES_MOST = 1 << 20


def _sections(f, header):
    """(name offset, type, file offset, size) of each section."""
    form = header.order + ("IIQQQQ" if header.is64 else "6I")
    sections = []
    for i in range(header.shnum):
        name, kind, _, _, offset, size = _unpack(f, form, header.shoff + i * header.shentsize)
        sections.append((name, kind, offset, size))
    return sections


def _segments(f, header):
    """(type, file offset, virtual address, file size) of each segment."""
    segments = []
    for i in range(header.phnum):
        at = header.phoff + i * header.phentsize
        if header.is64:
            kind, _, offset, vaddr, _, size = _unpack(f, header.order + "IIQQQQ", at)
        else:
            kind, offset, vaddr, _, size = _unpack(f, header.order + "5I", at)
        segments.append((kind, offset, vaddr, size))
    return segments


def _build_id_note(f, order, offset, size):
    """The GNU build-id in the notes at offset, in hex, or None."""
    data, at = f.read_start(offset, size, _NOTES_MOST), 0
    while at + 12 <= len(data):
        namesz, descsz, kind = struct.unpack(order + "3I", data[at:at + 12])
        name = at + 12
        desc = name + ((namesz + 3) & ~3)
        if desc + descsz > len(data):
            return None
        if kind == NT_GNU_BUILD_ID and data[name:name + namesz] == b"GNU\0":
            return data[desc:desc + descsz].hex()
        at = desc + ((descsz + 3) & ~3)
    return None


def _has_dwarf(f, sections, shstrndx):
    if not 0 < shstrndx < len(sections):
        return False
    _, _, names_at, names_size = sections[shstrndx]
    names = f.read_start(names_at, names_size, _NAMES_MOST)
    return any(names[n:n + 12] in (b".debug_info\0", b".zdebug_info") for n, _, _, _ in sections)


@functools.lru_cache(maxsize=None)
@_damaged
def elf_info(path):
    """The ELF file's build-id (hex, or None; a note section first, then a
    note segment), whether it holds DWARF, and the virtual address of its
    first PT_LOAD segment. None for a file that is no ELF."""
    with Reader(path) as f:
        if f.size < 16 or f.read(0, 4) != ELF_MAGIC:
            return None
        header = _ElfHeader(f, path)
        sections, segments = _sections(f, header), _segments(f, header)
        notes = [(offset, size) for _, kind, offset, size in sections if kind == SHT_NOTE and size]
        notes += [(offset, size) for kind, offset, _, size in segments if kind == PT_NOTE and size]
        build_id = next(filter(None, (_build_id_note(f, header.order, o, n) for o, n in notes)), None)
        loads = [vaddr for kind, _, vaddr, _ in segments if kind == PT_LOAD]
        # Mappings start on a page; so does the offset in the trace.
        return {"build_id": build_id, "dwarf": _has_dwarf(f, sections, header.shstrndx),
                "first_load": (loads[0] if loads else 0) & ~0xFFF}
