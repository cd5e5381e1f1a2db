#!/usr/bin/env python3
"""Burst: crash reports sent as fast as possible by concurrent clients. Every
report must reach the collector; resident memory after all have ended is
compared with where it started. Usage: burst.py [reports] [clients]"""
import sys
import threading
import time

import benchlib as b

REPORTS = int(sys.argv[1]) if len(sys.argv) > 1 else 500
CLIENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 16
LOG_BYTES = 64 * 1024


def settled_rss(pid, timeout=20.0):
    """RSS once it has not changed for a second (deferred deletions done)."""
    deadline = time.monotonic() + timeout
    last = b.proc_status(pid)["VmRSS"]
    stable_since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = b.proc_status(pid)["VmRSS"]
        if now != last:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since >= 1.0:
            break
    return last


def main():
    collector = b.Collector()
    daemon = b.Daemon(log_bytes=LOG_BYTES)
    daemon.wait_listening()
    cold = settled_rss(daemon.pid)
    # One report first: the network stack loads once per process.
    b.send(daemon.socket, b.crash_message("warm-up"))
    collector.wait_upload(30)
    start_rss = settled_rss(daemon.pid)

    counter = iter(range(REPORTS))
    lock = threading.Lock()
    most_threads = [0]

    def client():
        while True:
            with lock:
                number = next(counter, None)
            if number is None:
                return
            b.send(daemon.socket, b.crash_message(f"burst {number}"))

    started = b.now_ns()
    workers = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for worker in workers:
        worker.start()
    arrived = 0
    last = started
    while arrived < REPORTS:
        last, _ = collector.wait_upload(120)
        arrived += 1
        if arrived % 25 == 0:
            most_threads[0] = max(most_threads[0], b.proc_status(daemon.pid)["Threads"])
    for worker in workers:
        worker.join(60)
    seconds = (last - started) / 1e9
    end_rss = settled_rss(daemon.pid)
    status = b.proc_status(daemon.pid)
    daemon.quit()
    collector.stop()

    print(b.machine())
    print(f"  {REPORTS} reports from {CLIENTS} concurrent clients, {LOG_BYTES >> 10} KiB log each")
    print(f"  arrived at the collector: {arrived} of {REPORTS}")
    print(f"  {seconds:.2f} s from the first write to the last complete request: {REPORTS / seconds:.0f} reports/s")
    print(f"  daemon RSS: cold idle {cold / 1024:.1f} MiB, after warm-up {start_rss / 1024:.1f} MiB, "
          f"after the burst {end_rss / 1024:.1f} MiB (difference {(end_rss - start_rss) / 1024:+.1f} MiB, "
          f"target within 5), peak {status['VmHWM'] / 1024:.1f} MiB, most threads seen {most_threads[0]}")


if __name__ == "__main__":
    main()
