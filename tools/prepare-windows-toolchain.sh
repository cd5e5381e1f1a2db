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
#                           which saves about 15 minutes on 2 idle cores
#   PELNORA_WIN_QT_OPTIMIZE_SIZE
#                           1 (default): Qt is built with -optimize-size, as
#                           the archive is; 0 builds it without, for the
#                           benchmark that compares the two
#
# The Qt folder keeps a stamp of what made it (the archive's checksum, or the
# configure line); a folder with another stamp, or none, is made anew. A
# build from source writes its output to <Qt folder>.build.log and prints
# its progress.
#
# Run as root (or through sudo). Prints the Qt folder on its last line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
qt_dir=${PELNORA_WIN_QT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/pelnora/qt5.15.8-mingw-w64-static}
archive=${PELNORA_WIN_QT_ARCHIVE:-}
stamp_file=$qt_dir/pelnora-qt.stamp
patches=$here/windows/qt-patches

log() { echo "prepare-windows-toolchain: $*" >&2; }

# Qt without what the daemon never reaches: each left-out part is code that
# a static link would still pull in (through QApplication, the style sheet
# style or the network stack) although no path of the daemon runs it.
qt_configure=(
    -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32-
    -prefix "$qt_dir" -opensource -confirm-license -static -static-runtime -release
    -nomake examples -nomake tests -no-opengl -no-icu
    -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-harfbuzz
    -no-feature-sql -no-dbus -no-openssl -no-feature-concurrent -no-feature-xml
    -no-feature-printer -no-feature-bearermanagement -no-feature-direct2d
    -no-feature-vulkan
    # The windows platform draws text with Windows' own font engines;
    # FreeType served only its opt-in fontengine=freetype and the offscreen
    # platform.
    -no-freetype
    # Widgets, dialogs and views the notice window has none of. The
    # windowsvista style is a plug-in the daemon does not link (it draws with
    # the built-in windows style under its style sheets).
    -no-feature-style-windowsvista -no-feature-style-fusion
    -no-feature-graphicsview -no-feature-mdiarea -no-feature-dockwidget -no-feature-toolbox
    -no-feature-toolbar -no-feature-tabbar -no-feature-tabwidget -no-feature-splitter
    -no-feature-itemviews -no-feature-columnview -no-feature-datawidgetmapper
    -no-feature-dirmodel -no-feature-filesystemmodel -no-feature-completer
    -no-feature-combobox -no-feature-fontcombobox -no-feature-spinbox -no-feature-datetimeedit
    -no-feature-calendarwidget -no-feature-dial -no-feature-lcdnumber -no-feature-keysequenceedit
    -no-feature-commandlinkbutton -no-feature-rubberband -no-feature-splashscreen
    -no-feature-textbrowser -no-feature-syntaxhighlighter -no-feature-systemtrayicon
    -no-feature-whatsthis -no-feature-gestures -no-feature-scroller
    -no-feature-undocommand -no-feature-undostack -no-feature-undogroup -no-feature-undoview
    -no-feature-filedialog -no-feature-colordialog -no-feature-fontdialog -no-feature-inputdialog
    -no-feature-progressdialog -no-feature-errormessage -no-feature-wizard
    # Formats and data it never reads or writes. Text from clients decodes
    # through Windows' own code page (Qt's "System" codec), not Qt's CJK tables.
    -no-feature-big_codecs -no-feature-mimetype -no-feature-statemachine
    -no-feature-textodfwriter -no-feature-textmarkdownreader -no-feature-textmarkdownwriter
    -no-feature-pdf -no-feature-movie -no-feature-imageformat_ppm -no-feature-imageformat_xbm
    -no-feature-hijricalendar -no-feature-islamiccivilcalendar -no-feature-jalalicalendar
    -no-feature-sha3-fast
    # PCRE2 without its JIT compiler (0.15 MB): QRegularExpression matches
    # the same through the interpreter, and the daemon matches no text.
    -D PCRE2_DISABLE_JIT
    # Network parts it never uses: it speaks plain HTTP to one crash server.
    # Without the public suffix list the cookie jar still refuses cookies
    # for a bare top-level domain.
    -no-feature-ftp -no-feature-networkdiskcache -no-feature-dnslookup -no-feature-sctp
    -no-feature-topleveldomain)
case ${PELNORA_WIN_QT_OPTIMIZE_SIZE:-1} in
1) qt_configure+=(-optimize-size) ;;
0) ;;
*) log "PELNORA_WIN_QT_OPTIMIZE_SIZE is 1 or 0"; exit 2 ;;
esac

install_packages() {
    # locales: wine takes its ANSI code page from the locale, and the tests
    # need a Chinese one (code page 936).
    apt_install g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
        binutils-mingw-w64-x86-64 wine wine64 xvfb xauth locales \
        cmake make pkg-config xz-utils zip unzip python3 >&2
    if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
        sed -i 's/^# *\(zh_CN.UTF-8 UTF-8\)/\1/' /etc/locale.gen
        grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' >> /etc/locale.gen
        locale-gen >&2
    fi
}

wanted_stamp() {
    if [ -n "$archive" ]; then
        echo "archive sha256 $(sha256sum < "$archive" | cut -d ' ' -f 1)"
    else
        echo "configure ${qt_configure[*]} patches $(cat "$patches"/*.patch | sha256sum | cut -d ' ' -f 1)"
    fi
}

have_qt() {
    [ -f "$qt_dir/lib/cmake/Qt5/Qt5Config.cmake" ] && [ -f "$qt_dir/lib/libQt5Svg.a" ] &&
        [ "$(cat "$stamp_file" 2>/dev/null)" = "$wanted" ]
}

unpack_archive() {
    local sums expected
    sums="$(dirname "$archive")/SHA256SUMS"
    expected=$(awk -v name="$(basename "$archive")" '$2 == name || $2 == "*" name { print $1 }' "$sums" 2>/dev/null || true)
    if [ -n "$expected" ] && [ "$wanted" != "archive sha256 $expected" ]; then
        log "$archive does not match its checksum in $sums"
        exit 1
    fi
    log "unpacking $archive into $qt_dir"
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
    [ "$changed" -eq 0 ] || apt_update
}

# The sources in $work/src, with Debian's +dfsg qtbase completed: it drops
# src/3rdparty/wintab, which the windows platform plug-in includes, so Wine's
# LGPL headers go there behind a small shim. Then the fixes in
# windows/qt-patches: qtsvg's icon engine includes the MIME headers that
# -no-feature-mimetype leaves out, and qtbase's double-conversion asks
# std::locale for an ASCII tolower, which links all of libstdc++'s locale
# facets (about 0.4 MB) into every static Qt program.
fetch_sources() {
    enable_sources
    apt_install dpkg-dev perl python3 patch
    cd "$work/src"
    apt-get source qtbase-opensource-src qtsvg-opensource-src
    apt-get download libwine-dev
    dpkg-deb -x libwine-dev_*.deb libwine-dev
    local qtbase qtsvg wintab patch
    qtbase=$(ls -d "$work"/src/qtbase-opensource-src-*/)
    qtsvg=$(ls -d "$work"/src/qtsvg-opensource-src-*/)
    wintab=${qtbase}src/3rdparty/wintab
    mkdir -p "$wintab"
    cp libwine-dev/usr/include/wine/wine/windows/pktdef.h "$wintab/"
    cp libwine-dev/usr/include/wine/wine/windows/wintab.h "$wintab/wine_wintab.h"
    cp "$here/windows/wintab-shim.h" "$wintab/wintab.h"
    for patch in "$patches"/qtbase-*.patch; do patch -d "$qtbase" -p1 < "$patch"; done
    for patch in "$patches"/qtsvg-*.patch; do patch -d "$qtsvg" -p1 < "$patch"; done
    # Qt's mkspec calls x86_64-w64-mingw32-g++; make that the posix flavour.
    update-alternatives --set x86_64-w64-mingw32-gcc /usr/bin/x86_64-w64-mingw32-gcc-posix
    update-alternatives --set x86_64-w64-mingw32-g++ /usr/bin/x86_64-w64-mingw32-g++-posix
}

clock() { local s=$(($(date +%s) - started)); printf '%d:%02d' $((s / 60)) $((s % 60)); }

# What a make stage has done so far, from its part of the log: the files
# compiled (of about as many as this configuration has) and the folder of
# the last one.
make_progress() {
    local from=$1 total=$2 compiles compiled folder percent
    compiles=$(tail -n +"$from" "$build_log" | grep -E '^[^ ]*(gcc|g\+\+)[^ ]* .*-c ' || true)
    compiled=$(printf '%s' "$compiles" | grep -c . || true)
    folder=$(printf '%s' "$compiles" | tail -n 1 | awk '{ print $NF }' |
        sed -e "s|^$work/src/[^/]*/||" -e 's|/[^/]*$||')
    percent=$((compiled * 100 / total))
    printf '%d of about %d files compiled (%d %%), now in %s' \
        "$compiled" "$total" $((percent > 99 ? 99 : percent)) "${folder:-?}"
}

# Runs one stage of the build with its output in the log: a line when it
# starts, every 30 s while it runs (with make's progress for a make stage of
# about TOTAL compiles), and when it ends; on failure the log's last lines.
stage() {
    local name=$1 total=$2 from pid shown status=0
    shift 2
    echo "== $name" >> "$build_log"
    from=$(($(wc -l < "$build_log") + 1))
    log "$name: starting at $(clock)"
    "$@" >> "$build_log" 2>&1 &
    pid=$!
    shown=$(date +%s)
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        if [ $(($(date +%s) - shown)) -ge 30 ]; then
            shown=$(date +%s)
            if [ "$total" -gt 0 ]; then
                log "$name: $(make_progress "$from" "$total"); $(clock) so far"
            else
                log "$name: running, $(clock) so far"
            fi
        fi
    done
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ]; then
        log "$name failed (exit code $status); the last lines of $build_log:"
        tail -n 40 "$build_log" | cut -c 1-400 >&2
        log "the whole output is in $build_log"
        exit 1
    fi
}

build_from_source() {
    work=$qt_dir.build
    build_log=$qt_dir.build.log
    started=$(date +%s)
    log "building Qt from Debian's sources in $work (about 15 minutes on 2 idle cores);" \
        "its output goes to $build_log"
    rm -rf "$work"
    mkdir -p "$work/src" "$work/qtbase" "$work/qtsvg"
    wanted_stamp > "$build_log"
    stage "1/7 sources" 0 fetch_sources
    local qtbase qtsvg jobs
    qtbase=$(ls -d "$work"/src/qtbase-opensource-src-*/)
    qtsvg=$(ls -d "$work"/src/qtsvg-opensource-src-*/)
    jobs=$(nproc)
    cd "$work/qtbase"
    stage "2/7 qtbase configure" 0 "$qtbase/configure" "${qt_configure[@]}"
    stage "3/7 qtbase make" 1110 make -j"$jobs"
    rm -rf "$qt_dir"
    stage "4/7 qtbase install" 0 make install
    cd "$work/qtsvg"
    stage "5/7 qtsvg qmake" 0 "$qt_dir/bin/qmake" "$qtsvg/qtsvg.pro"
    stage "6/7 qtsvg make" 17 make -j"$jobs"
    stage "7/7 qtsvg install" 0 make install
    cd /
    rm -rf "$work"
    log "Qt built in $(clock); the log stays in $build_log"
}

install_packages
mkdir -p "$(dirname "$qt_dir")"
wanted=$(wanted_stamp)
if have_qt; then
    log "reusing $qt_dir"
else
    if [ -e "$qt_dir" ]; then
        log "$qt_dir was made from something else ($(cat "$stamp_file" 2>/dev/null || echo 'no stamp'));" \
            "making it anew"
    fi
    if [ -n "$archive" ]; then
        unpack_archive
    else
        build_from_source
    fi
    echo "$wanted" > "$stamp_file"
fi
have_qt || { log "no usable Qt in $qt_dir"; exit 1; }
echo "$qt_dir"
