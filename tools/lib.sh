# Shared by the project's scripts (source it): root, apt, ports.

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
    apt_get update
    apt_get install -y --no-install-recommends "${missing[@]}"
}

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port_is_free() {
    python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
