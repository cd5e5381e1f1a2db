# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix threads)
# against a static Qt made by tools/prepare-windows-toolchain.sh.
#
#   cmake -S . -B build-windows \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DPELNORA_WIN_QT_DIR=<the Qt folder that script printed>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT PELNORA_WIN_QT_DIR)
    set(PELNORA_WIN_QT_DIR "$ENV{PELNORA_WIN_QT_DIR}")
endif()
if(NOT PELNORA_WIN_QT_DIR)
    message(FATAL_ERROR "Set PELNORA_WIN_QT_DIR to the static Qt for Windows (tools/prepare-windows-toolchain.sh)")
endif()
set(PELNORA_WIN_QT_DIR "${PELNORA_WIN_QT_DIR}" CACHE PATH "Static Qt 5 for x86_64 Windows")
# try_compile projects read the toolchain file again; hand the folder on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELNORA_WIN_QT_DIR)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${PELNORA_WIN_QT_DIR}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
