#!/usr/bin/env bash
# Prepares what the Windows build needs: Debian's mingw-w64 (posix threads),
# wine and Xvfb, and a static Qt 5.15.8 (qtbase + qtsvg) for x86_64 Windows,
# built once from Debian's own source packages into a cache folder outside
# the checkout and reused from then on.
#
#   PELNORA_WIN_QT_DIR      where that Qt lives
#                           (default: ${XDG_CACHE_HOME:-~/.cache}/pelnora/qt5.15.8-mingw-w64-static)
#   PELNORA_WIN_QT_ARCHIVE  a .tar.xz of the same Qt, built the same way (top
#                           folder qt5-mingw/): unpacked instead of building,
#                           which saves about 35 minutes on 2 cores
#
# Run as root (or through sudo). Prints the Qt folder on its last line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qt_dir=${PELNORA_WIN_QT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/pelnora/qt5.15.8-mingw-w64-static}
archive=${PELNORA_WIN_QT_ARCHIVE:-}
export DEBIAN_FRONTEND=noninteractive

log() { echo "prepare-windows-toolchain: $*" >&2; }

install_packages() {
    apt-get update >&2
    # locales: wine takes its ANSI code page from the locale, and the tests
    # need a Chinese one (code page 936).
    apt-get install -y --no-install-recommends >&2 \
        g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
        binutils-mingw-w64-x86-64 wine wine64 xvfb xauth locales \
        cmake make pkg-config xz-utils zip unzip python3
    if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
        sed -i 's/^# *\(zh_CN.UTF-8 UTF-8\)/\1/' /etc/locale.gen
        grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' >> /etc/locale.gen
        locale-gen >&2
    fi
}

have_qt() {
    [ -f "$qt_dir/lib/cmake/Qt5/Qt5Config.cmake" ] && [ -f "$qt_dir/lib/libQt5Svg.a" ]
}

unpack_archive() {
    log "unpacking $archive into $qt_dir"
    local sums
    sums="$(dirname "$archive")/SHA256SUMS"
    if [ -f "$sums" ] && grep -q "$(basename "$archive")" "$sums"; then
        (cd "$(dirname "$archive")" && grep "$(basename "$archive")" SHA256SUMS | sha256sum -c --quiet -) >&2
    fi
    local tmp
    tmp=$(mktemp -d "$(dirname "$qt_dir")/unpack.XXXXXX")
    tar -xJf "$archive" -C "$tmp"
    rm -rf "$qt_dir"
    mv "$tmp/qt5-mingw" "$qt_dir"
    rm -rf "$tmp"
}

# apt-get source needs deb-src entries for the suites the machine uses.
enable_sources() {
    local changed=0 f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        if grep -q '^Types: deb$' "$f" && grep -q 'debian' "$f"; then
            sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
            changed=1
        fi
    done
    if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list \
        && ! grep -q '^deb-src ' /etc/apt/sources.list; then
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >> /etc/apt/sources.list
        changed=1
    fi
    [ "$changed" -eq 0 ] || apt-get update >&2
}

build_from_source() {
    local work
    work="$(dirname "$qt_dir")/qt-build"
    log "building Qt from Debian's sources in $work (about 35 minutes on 2 cores)"
    enable_sources
    apt-get install -y --no-install-recommends dpkg-dev perl python3 >&2
    rm -rf "$work"
    mkdir -p "$work/src" "$work/qtbase" "$work/qtsvg"
    (cd "$work/src" && apt-get source qtbase-opensource-src qtsvg-opensource-src >&2)
    local qtbase qtsvg
    qtbase=$(ls -d "$work"/src/qtbase-opensource-src-*/)
    qtsvg=$(ls -d "$work"/src/qtsvg-opensource-src-*/)

    # Debian's +dfsg qtbase drops src/3rdparty/wintab, which the windows
    # platform plug-in includes: Wine's LGPL headers behind a small shim.
    (cd "$work/src" && apt-get download libwine-dev >&2 && dpkg-deb -x libwine-dev_*.deb libwine-dev)
    mkdir -p "$qtbase/src/3rdparty/wintab"
    cp "$work/src/libwine-dev/usr/include/wine/wine/windows/pktdef.h" "$qtbase/src/3rdparty/wintab/"
    cp "$work/src/libwine-dev/usr/include/wine/wine/windows/wintab.h" "$qtbase/src/3rdparty/wintab/wine_wintab.h"
    cp "$here/windows/wintab-shim.h" "$qtbase/src/3rdparty/wintab/wintab.h"

    # Qt's mkspec calls x86_64-w64-mingw32-g++; make that the posix flavour.
    update-alternatives --set x86_64-w64-mingw32-gcc /usr/bin/x86_64-w64-mingw32-gcc-posix >&2
    update-alternatives --set x86_64-w64-mingw32-g++ /usr/bin/x86_64-w64-mingw32-g++-posix >&2

    local jobs
    jobs=$(nproc)
    (cd "$work/qtbase" && "$qtbase/configure" \
        -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32- \
        -prefix "$qt_dir" -opensource -confirm-license -static -static-runtime -release \
        -nomake examples -nomake tests -no-opengl -no-icu \
        -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz \
        -no-feature-sql -no-dbus -no-openssl -no-feature-concurrent -no-feature-xml \
        -no-feature-printer -no-feature-bearermanagement -no-feature-direct2d \
        -no-feature-vulkan >&2 \
        && make -j"$jobs" >&2 && make install >&2)
    (cd "$work/qtsvg" && "$qt_dir/bin/qmake" "$qtsvg/qtsvg.pro" >&2 \
        && make -j"$jobs" >&2 && make install >&2)
    rm -rf "$work"
}

install_packages
mkdir -p "$(dirname "$qt_dir")"
if have_qt; then
    log "reusing $qt_dir"
elif [ -n "$archive" ]; then
    unpack_archive
else
    build_from_source
fi
have_qt || { log "no usable Qt in $qt_dir"; exit 1; }
echo "$qt_dir"
