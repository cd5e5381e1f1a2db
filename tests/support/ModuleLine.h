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
    // Empty, with the error set, when the tools cannot read the file.
    static QString forFile(const QString &path, QString *error);
    // A PE file's ImageBase; 0, with the error set, when unreadable.
    static quint64 imageBase(const QString &path, QString *error);
};
