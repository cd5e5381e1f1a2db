#pragma once

#include <QString>

// The "module:" line that a crash trace should carry for a module file, as
// readelf and llvm-readobj read the file: the ELF build-id; the PE file's
// TimeDateStamp and SizeOfImage, and its CodeView record's GUID and age with
// the PDB's name. A source of the identity apart from the crash path's own
// reading and the symbolizer's.
class ModuleLine
{
public:
    // "module: NAME base BASE IDENTITY", the module loaded at `base` (NAME
    // as nameInTrace has it); empty, with the error set, when the tools
    // cannot read the file.
    static QString forFile(const QString &path, quint64 base, QString *error);
    // The line of a trace from before the base: "module: NAME IDENTITY".
    static QString forFile(const QString &path, QString *error);
    // "build-id HEX", or "image KEY" and the CodeView part.
    static QString identity(const QString &path, QString *error);
    // A base as the trace writes it: 16 lower-case hexadecimal digits.
    static QString baseText(quint64 base);
    // A file name as the trace has room for it: its first whole characters
    // within 127 bytes of UTF-8.
    static QString nameInTrace(const QString &fileName);
    // A PE file's ImageBase; 0, with the error set, when unreadable.
    static quint64 imageBase(const QString &path, QString *error);
};
