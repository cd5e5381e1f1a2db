#pragma once

#include "Platform.h"

namespace pelnora {

class TraceBuffer;

// What build a module's mapped image is, read from the image itself, in the
// form a symbol store files it under: on Linux the ELF build-id, on Windows
// the PE's TimeDateStamp and SizeOfImage and its CodeView record (the PDB's
// GUID, age and file name). Crash context: no allocation, no lock, and no
// read outside what the module says may be read. One source file per
// platform, chosen by CMake.
class ImageIdentity
{
public:
    // The rest of the trace's "module: NAME " line.
    static void write(const Platform::Module &module, TraceBuffer &trace);
};

} // namespace pelnora
