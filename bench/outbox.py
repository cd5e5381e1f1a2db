#!/usr/bin/env python3
"""The outbox and the daemon's event loop, side by side for two builds.

Keeping a report copies its log (up to 16 MiB) and flushes it to disk. While
one is kept, a probe connects every 2 ms and writes a message the daemon
ignores; the longest round trip (until the daemon has closed the
connection) says how long the event loop was held. A 1 MiB log gives what
the report costs the loop besides the copy (its upload's start, the
window). Then the daemon's wake-ups over an idle stretch (threads
scheduled, from schedstat).

    python3 bench/outbox.py BUILD [OTHER_BUILD...] [--rounds N] [--idle S]

Each BUILD holds bin/PelnoraDaemon. Loopback and local sockets only; every
wait has a deadline; not part of CI."""
import argparse
import os
import socket
import statistics
import threading
import time

import benchlib

LOG_SIZES_MIB = (1, 16)


def dead_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def kept_reports(daemon):
    folder = os.path.join(daemon.home, "C:/Pelnora/Log/outbox")
    try:
        return [n for n in os.listdir(folder) if n.endswith(".report")]
    except FileNotFoundError:
        return []


def probe_round_trips(daemon, stop):
    """Round trips of ignored messages, in ms, until stop is set."""
    trips = []
    while not stop.is_set():
        start = time.monotonic()
        benchlib.send(daemon.socket, b'{"type":"probe"}')
        trips.append((time.monotonic() - start) * 1000)
        time.sleep(0.002)
    return trips


def keep_stall(log):
    """The longest probe round trip while one report is kept, and the
    median one, in ms."""
    daemon = benchlib.Daemon(log_file=log)
    try:
        daemon.wait_listening()
        stop = threading.Event()
        result = {}
        prober = threading.Thread(target=lambda: result.update(trips=probe_round_trips(daemon, stop)))
        prober.start()
        time.sleep(0.2)
        message = ('{"type":"crash","remarks":"kept","proxyType":"1","host":"127.0.0.1",'
                   f'"port":"{dead_port()}"}}').encode()
        benchlib.send(daemon.socket, message)
        # A daemon from before the outbox keeps nothing: its stretch ends
        # after 3 s.
        deadline = time.monotonic() + 3
        while not kept_reports(daemon) and time.monotonic() < deadline:
            time.sleep(0.005)
        time.sleep(0.3)
        stop.set()
        prober.join(60)
        trips = result["trips"]
        return max(trips), statistics.median(trips), bool(kept_reports(daemon))
    finally:
        daemon.quit()


def idle_wakeups(seconds):
    daemon = benchlib.Daemon(log_bytes=1024)
    try:
        daemon.wait_listening()
        time.sleep(2)
        before = benchlib.run_counts(daemon.pid)
        time.sleep(seconds)
        return benchlib.run_counts(daemon.pid) - before
    finally:
        daemon.quit()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, default=60)
    args = parser.parse_args()
    for mib in LOG_SIZES_MIB:
        log = benchlib.log_data(mib << 20)
        stalls = {build: [] for build in args.builds}
        for _ in range(args.rounds):
            for build in args.builds:
                benchlib.BUILD = build
                stalls[build].append(keep_stall(log))
        for build in args.builds:
            longest = [s[0] for s in stalls[build]]
            usual = [s[1] for s in stalls[build]]
            kept = "kept" if all(s[2] for s in stalls[build]) else "not kept"
            print(f"{build}: a report with a {mib} MiB log ({kept}), longest probe round trip: median "
                  f"{statistics.median(longest):.1f} ms (min {min(longest):.1f}, max {max(longest):.1f}) "
                  f"over {args.rounds} rounds; usual round trip {statistics.median(usual):.2f} ms")
    for build in args.builds:
        benchlib.BUILD = build
        print(f"{build}: idle {args.idle:.0f} s: {idle_wakeups(args.idle)} wake-ups")


if __name__ == "__main__":
    main()
