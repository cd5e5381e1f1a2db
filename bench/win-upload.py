#!/usr/bin/env python3
"""A large log uploaded under wine by Windows daemons of several builds, to
one collector on the Linux side that discards the body, the builds taken in
turn round by round. Each round starts the build's PelnoraDaemon.exe, hands
it a crash report with its pelnora-send.exe and quits it once the collector
has read the whole request. Throughput runs from pelnora-send.exe's exit
(the daemon has taken the report) until then; CPU time is the daemon's
process and the wine server's together (the wine server does part of every
program's I/O). win-qt-optimize.sh sets up wine and the builds.
Usage: win-upload.py ROUNDS SIZE-MiB LABEL=BUILD-DIR [LABEL=BUILD-DIR...]"""
import os
import statistics
import subprocess
import sys
import time

import benchlib as b

WINE = "/usr/lib/wine/wine64"
FIELDS = ["clientVersion=bench", "osVersion=wine", "remarks=upload"]


def wine_server_pid():
    """The wine server of this run's prefix (other prefixes have their own)."""
    prefix = f"WINEPREFIX={os.environ['WINEPREFIX']}".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as comm, open(f"/proc/{pid}/environ", "rb") as env:
                if comm.read().startswith("wineserver") and prefix in env.read().split(b"\0"):
                    return int(pid)
        except OSError:
            pass
    raise SystemExit("no wine server runs for " + os.environ["WINEPREFIX"])


def send(build, *arguments):
    return subprocess.run([WINE, os.path.join(build, "bin", "pelnora-send.exe"), *arguments],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=60).returncode


def upload_once(build, collector, server):
    daemon = subprocess.Popen([WINE, os.path.join(build, "bin", "PelnoraDaemon.exe")],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        # pelnora-send.exe fails while nothing listens yet.
        deadline = time.monotonic() + 30
        ticks = (b.cpu_ticks(daemon.pid), b.cpu_ticks(server))
        while send(build, "crash", *FIELDS) != 0:
            if time.monotonic() > deadline:
                raise SystemExit(f"{build}: the daemon did not take the report")
            time.sleep(0.1)
            ticks = (b.cpu_ticks(daemon.pid), b.cpu_ticks(server))
        taken = b.now_ns()
        arrived, line = collector.wait_upload(1800)
        time.sleep(0.2)  # the answer and the clean-up, then count the CPU time
        hz = os.sysconf("SC_CLK_TCK")
        used = ((b.cpu_ticks(daemon.pid) - ticks[0]) / hz, (b.cpu_ticks(server) - ticks[1]) / hz)
        if send(build, "quit") != 0:
            raise SystemExit(f"{build}: the daemon did not take the quit")
        daemon.wait(60)
        return (arrived - taken) / 1e9, used, line
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait(10)


def main():
    rounds, size = int(sys.argv[1]), int(sys.argv[2]) << 20
    builds = dict(argument.split("=", 1) for argument in sys.argv[3:])
    log = os.path.join(os.environ["WINEPREFIX"], "drive_c", b.LOG_RELATIVE[3:])
    os.makedirs(os.path.dirname(log), exist_ok=True)
    if os.path.lexists(log):
        os.remove(log)
    os.symlink(b.log_data(size), log)
    server = wine_server_pid()
    collector = b.Collector(port=b.COLLECTOR_PORT)
    seconds = {label: [] for label in builds}
    cpu = {label: [] for label in builds}
    server_cpu = {label: [] for label in builds}
    try:
        for round_ in range(rounds):
            for label, build in builds.items():
                took, (daemon_cpu, wine_cpu), line = upload_once(build, collector, server)
                seconds[label].append(took)
                cpu[label].append(daemon_cpu + wine_cpu)
                server_cpu[label].append(wine_cpu)
                print(f"round {round_}: {label} {took:.2f} s, CPU {daemon_cpu:.2f} s"
                      f" + wine server {wine_cpu:.2f} s ({line})", flush=True)
    finally:
        collector.stop()
        os.remove(log)

    mib = size / (1 << 20)
    rate = {label: mib / statistics.median(values) for label, values in seconds.items()}
    print(f"{size >> 20} MiB log under wine, {rounds} rounds, median throughput:")
    for label in builds:
        print(f"  {label:8s} {rate[label]:8.1f} MiB/s  (times {', '.join(f'{s:.2f}' for s in seconds[label])} s;"
              f" median CPU {statistics.median(cpu[label]):.2f} s,"
              f" of it the wine server's {statistics.median(server_cpu[label]):.2f} s)")
    first, *others = builds
    for other in others:
        print(f"  throughput, {first} / {other} = {rate[first] / rate[other]:.3f}")
        print(f"  CPU time per upload, {first} / {other} = "
              f"{statistics.median(cpu[first]) / statistics.median(cpu[other]):.3f}")


if __name__ == "__main__":
    main()
