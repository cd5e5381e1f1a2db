# Shared by the project's scripts (source it): root, apt, ports, wine on Xvfb.
# shellcheck shell=bash

# Runs a command as root: as it is when we are root, else through sudo,
# keeping the variables that the set-up scripts read.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo --preserve-env=PELNORA_WIN_QT_DIR,PELNORA_WIN_QT_ARCHIVE,PELNORA_WIN_QT_OPTIMIZE_SIZE,PELNORA_APT_LOCK_TIMEOUT,XDG_CACHE_HOME,HOME "$@"
    fi
}

# apt-get that waits for another apt or dpkg (a desktop's automatic updates)
# to let go of its lock, up to PELNORA_APT_LOCK_TIMEOUT seconds (default 600).
apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get \
        -o DPkg::Lock::Timeout="${PELNORA_APT_LOCK_TIMEOUT:-600}" "$@"
}

# That option covers dpkg's lock, but apt-get update fails at once while
# another update holds the package lists' lock: wait for that one here.
apt_update() {
    local lock=/var/lib/apt/lists/lock waited=0
    while lslocks --noheadings --output PATH | grep -qxF "$lock"; do
        [ "$waited" -gt 0 ] || echo "waiting for another apt to let go of $lock" >&2
        [ "$waited" -lt "${PELNORA_APT_LOCK_TIMEOUT:-600}" ] || break
        sleep 1
        waited=$((waited + 1))
    done
    apt_get update
}

# Installs those of the packages that are missing. The package lists are
# updated only then, so that with everything installed no network is needed.
apt_install() {
    local missing=() package
    for package in "$@"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] ||
            missing+=("$package")
    done
    [ "${#missing[@]}" -gt 0 ] || return 0
    echo "installing ${missing[*]}" >&2
    apt_update
    apt_get install -y --no-install-recommends "${missing[@]}"
}

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port_is_free() {
    python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}

# The loopback crash port for a daemon built in the folder $1: the one that
# build already has while it is free, so that a rerun does not rebuild, or
# else a free one.
crash_port_for() {
    local port
    port=$(sed -n 's/^PELNORA_CRASH_HOST:STRING=127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1/CMakeCache.txt" 2>/dev/null || true)
    if [ -z "$port" ] || ! port_is_free "$port"; then
        port=$(free_port)
    fi
    echo "$port"
}

# Windows programs under wine on a screen of their own: an Xvfb of
# 1920 x 1080 on the first free display (its output to $1), and wine in the
# prefix $2, made once (about 20 s). Qt under wine reads QT_* variables only
# from the prefix's registry: NAME=VALUE arguments after the prefix go there.
# One wine server runs until stop_wine, so that each program starts in well
# under a second.
start_wine() {
    local display=99 setting
    while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
        display=$((display + 1))
    done
    Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp > "$1" 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$display" WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    shift 2
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
    if [ ! -f "$WINEPREFIX/.pelnora-ready" ]; then
        rm -rf "$WINEPREFIX"
        /usr/lib/wine/wine64 wineboot -i > /dev/null 2>&1
        for setting; do
            /usr/lib/wine/wine64 reg add 'HKCU\Environment' /v "${setting%%=*}" /d "${setting#*=}" /f > /dev/null
        done
        /usr/lib/wine/wineserver -w
        touch "$WINEPREFIX/.pelnora-ready"
    fi
    /usr/lib/wine/wineserver -p
}

stop_wine() {
    [ -n "${xvfb_pid:-}" ] || return 0
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
}
