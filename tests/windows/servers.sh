#!/usr/bin/env bash
# The Linux side of the Windows tests: a pelnora-collector on the crash port
# the Windows daemon was built for, tinyproxy asking for Basic credentials
# and microsocks asking for a SOCKS5 password, all on 127.0.0.1. The Windows
# programs under wine reach them there, and read what they need from
# DIR/servers.ini (ports, credentials, the report folder as a Windows path).
#
# Usage: servers.sh start DIR COLLECTOR CRASH_PORT
#        servers.sh stop DIR
set -euo pipefail
action=${1:?start or stop}
dir=${2:?state folder}
. "$(dirname "$0")/../../tools/lib.sh"

stop_all() {
    local pidfile
    for pidfile in "$dir"/*.pid; do
        [ -f "$pidfile" ] || continue
        kill "$(cat "$pidfile")" 2>/dev/null || true
        rm -f "$pidfile"
    done
}

wait_for_port() {
    local port=$1 name=$2 pid=$3
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "servers.sh: $name did not come up on port $port; its log:" >&2
    cat "$dir/$name.log" >&2 || true
    return 1
}

case "$action" in
stop)
    stop_all
    ;;
start)
    collector=${3:?pelnora-collector}
    crash_port=${4:?crash port}
    stop_all
    rm -rf "$dir/reports"
    mkdir -p "$dir/reports"

    "$collector" --host 127.0.0.1 --port "$crash_port" --dir "$dir/reports" \
        > "$dir/collector.log" 2>&1 &
    echo $! > "$dir/collector.pid"
    wait_for_port "$crash_port" collector "$!"

    http_port=$(free_port)
    cat > "$dir/tinyproxy.conf" <<CONF
Port $http_port
Listen 127.0.0.1
Allow 127.0.0.1
Timeout 600
LogLevel Info
BasicAuth wineuser winepass-http
CONF
    tinyproxy -d -c "$dir/tinyproxy.conf" > "$dir/tinyproxy.log" 2>&1 &
    echo $! > "$dir/tinyproxy.pid"
    wait_for_port "$http_port" tinyproxy "$!"

    socks_port=$(free_port)
    microsocks -i 127.0.0.1 -p "$socks_port" -u wineuser -P winepass-socks \
        > "$dir/microsocks.log" 2>&1 &
    echo $! > "$dir/microsocks.pid"
    wait_for_port "$socks_port" microsocks "$!"

    # Wine maps the Linux root to drive Z:.
    cat > "$dir/servers.ini" <<INI
[servers]
crashPort=$crash_port
reports=Z:$dir/reports
httpProxyPort=$http_port
httpProxyUser=wineuser
httpProxyPassword=winepass-http
socksProxyPort=$socks_port
socksProxyUser=wineuser
socksProxyPassword=winepass-socks
INI
    ;;
*)
    echo "usage: servers.sh start DIR COLLECTOR CRASH_PORT | stop DIR" >&2
    exit 2
    ;;
esac
