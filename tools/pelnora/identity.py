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
        pe = struct.unpack("<I", f.read(0x3C, 4))[0]
        if pe + 24 > f.size or f.read(pe, 4) != b"PE\0\0":
            return None
        sections, stamp, optional_size = struct.unpack("<2xHI8xH2x", f.read(pe + 4, 20))
        optional = pe + 24
        magic = struct.unpack("<H", f.read(optional, 2))[0]
        if magic == 0x20B:  # PE32+
            image_base = struct.unpack("<Q", f.read(optional + 24, 8))[0]
            count, directories = struct.unpack("<I", f.read(optional + 108, 4))[0], optional + 112
        elif magic == 0x10B:  # PE32
            image_base = struct.unpack("<I", f.read(optional + 28, 4))[0]
            count, directories = struct.unpack("<I", f.read(optional + 92, 4))[0], optional + 96
        else:
            raise Unreadable("%s: unknown PE optional header 0x%x" % (path, magic))
        size_of_image = struct.unpack("<I", f.read(optional + 56, 4))[0]
        info = {"image_base": image_base, "image": "%08X%x" % (stamp, size_of_image),
                "pdb": "", "guid": None, "pdb_at": None, "pdb_room": 0}
        if count <= 6:
            return info
        debug_rva, debug_size = struct.unpack("<II", f.read(directories + 6 * 8, 8))
        if debug_rva == 0:
            return info
        debug_offset = None
        for i in range(sections):
            size, rva, raw_size, raw_offset = struct.unpack(
                "<IIII", f.read(optional + optional_size + 40 * i + 8, 16))
            if rva <= debug_rva < rva + max(size, raw_size):
                debug_offset = raw_offset + debug_rva - rva
                break
        if debug_offset is None:
            return info
        for i in range(min(debug_size // 28, 32)):
            kind, size, _, raw_offset = struct.unpack("<12xIIII", f.read(debug_offset + 28 * i, 28))
            if kind != IMAGE_DEBUG_TYPE_CODEVIEW or size < 24:
                continue
            record = f.read(raw_offset, min(size, 4096))
            if record[:4] == b"RSDS":  # signature, GUID, age, then the path
                info["guid"] = guid_key(record[4:20], struct.unpack("<I", record[20:24])[0])
                info["pdb"] = record[24:].split(b"\0")[0].decode("utf-8", "replace")
                info["pdb_at"], info["pdb_room"] = raw_offset + 24, len(record) - 24
                return info
        return info


def recorded_pdb_name(info):
    """The file name of the PDB path that a PE records, or ""."""
    path = info["pdb"] if info else ""
    return path.replace("\\", "/").split("/")[-1] if path else ""


@functools.lru_cache(maxsize=None)
@_damaged
def pdb_key(path):
    """The GUID and age of a PDB (its info stream, stream 1), as a store key."""
    with Reader(path) as f:
        if f.size < len(PDB_MAGIC) + 24 or f.read(0, len(PDB_MAGIC)) != PDB_MAGIC:
            raise Unreadable("%s is not a PDB file" % path)
        block_size, _, block_count, directory_bytes, _, map_block = struct.unpack(
            "<6I", f.read(len(PDB_MAGIC), 24))
        if block_size not in (512, 1024, 2048, 4096) or directory_bytes == 0 \
                or directory_bytes > f.size:
            raise Unreadable("%s: not a PDB this reads (its directory is damaged)" % path)

        def blocks(count, at):
            return struct.unpack("<%dI" % count, f.read(at, 4 * count))

        directory_blocks = -(-directory_bytes // block_size)
        directory = b"".join(f.read(b * block_size, block_size)
                             for b in blocks(directory_blocks, map_block * block_size))[:directory_bytes]
        streams = struct.unpack("<I", directory[:4])[0]
        if streams < 2 or 4 + 4 * streams > len(directory):
            raise Unreadable("%s: no info stream (its directory is damaged)" % path)
        sizes = struct.unpack("<%dI" % streams, directory[4:4 + 4 * streams])
        at = 4 + 4 * streams
        at += 4 * (-(-sizes[0] // block_size) if sizes[0] != 0xFFFFFFFF else 0)
        first = struct.unpack("<I", directory[at:at + 4])[0]
        if sizes[1] < 28 or first >= block_count:
            raise Unreadable("%s: no info stream (its directory is damaged)" % path)
        info = f.read(first * block_size, 28)
        age = struct.unpack("<I", info[8:12])[0]
        return guid_key(info[12:28], age)


@functools.lru_cache(maxsize=None)
@_damaged
def elf_info(path):
    """The ELF file's build-id (hex, or None), whether it holds DWARF, and
    the virtual address of its first PT_LOAD segment. None for a file that
    is no ELF."""
    with Reader(path) as f:
        if f.size < 16:
            return None
        ident = f.read(0, 16)
        if ident[:4] != ELF_MAGIC:
            return None
        if ident[4] not in (1, 2) or ident[5] not in (1, 2):
            raise Unreadable("%s: an ELF header of no known class or byte order" % path)
        is64, order = ident[4] == 2, "<" if ident[5] == 1 else ">"
        if is64:
            phoff, shoff = struct.unpack(order + "QQ", f.read(32, 16))
            phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack(order + "5H", f.read(54, 10))
        else:
            phoff, shoff = struct.unpack(order + "II", f.read(28, 8))
            phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack(order + "5H", f.read(42, 10))

        def notes(offset, size):
            data, at = f.read(offset, size), 0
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

        build_id, sections = None, []
        for i in range(shnum):
            if is64:
                name, kind, _, _, offset, size = struct.unpack(order + "IIQQQQ", f.read(shoff + i * shentsize, 40))
            else:
                name, kind, _, _, offset, size = struct.unpack(order + "6I", f.read(shoff + i * shentsize, 24))
            sections.append((name, kind, offset, size))
            if kind == SHT_NOTE and build_id is None and size:
                build_id = notes(offset, size)
        first_load = None
        for i in range(phnum):
            if is64:
                kind, _, offset, vaddr, _, size = struct.unpack(order + "IIQQQQ", f.read(phoff + i * phentsize, 40))
            else:
                kind, offset, vaddr, _, size = struct.unpack(order + "5I", f.read(phoff + i * phentsize, 20))
            if kind == PT_LOAD and first_load is None:
                first_load = vaddr
            if kind == PT_NOTE and size and build_id is None:
                build_id = notes(offset, size)
        dwarf = False
        if 0 < shstrndx < len(sections):
            _, _, names_at, names_size = sections[shstrndx]
            names = f.read(names_at, names_size)
            dwarf = any(names[n:n + 12] in (b".debug_info\0", b".zdebug_info") for n, _, _, _ in sections)
        # Mappings start on a page; so does the offset in the trace.
        return {"build_id": build_id, "dwarf": dwarf, "first_load": (first_load or 0) & ~0xFFF}
