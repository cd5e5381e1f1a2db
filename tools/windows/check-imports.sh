#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that Windows itself does not
# ship (a Qt, MinGW or C++ runtime DLL): the programs must stand alone.
# Usage: check-imports.sh PROGRAM.exe...
set -euo pipefail
system='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|comctl32|imm32|winmm|ws2_32|iphlpapi|dnsapi|netapi32|userenv|uxtheme|dwmapi|version|winspool\.drv|shlwapi|wtsapi32|mpr|crypt32|bcrypt|secur32|setupapi|msvcrt|ntdll|dbghelp|psapi|d3d9|dxgi|opengl32|api-ms-win-[a-z0-9-]+)\.dll$'
status=0
for program in "$@"; do
    dlls=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    echo "$(basename "$program") imports: $(echo $dlls)"
    for dll in $dlls; do
        if ! [[ $dll =~ $system ]]; then
            echo "  not a Windows system DLL: $dll" >&2
            status=1
        fi
    done
done
exit $status
