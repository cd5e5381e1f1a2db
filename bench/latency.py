#!/usr/bin/env python3
"""Latency of one crash report with a 1 MiB log: from the moment the client
has written its message to (a) the collector having read the whole request and
(b) the notice window being shown. The daemon runs as daemon-probe: the
daemon's own start-up and code with an event filter that prints a
CLOCK_MONOTONIC stamp on the window's Show event and hides the window again
(as Relaunch does). Usage: latency.py [reports]"""
import subprocess
import sys

import benchlib as b

REPORTS = int(sys.argv[1]) if len(sys.argv) > 1 else 50


def main():
    collector = b.Collector()
    daemon = b.Daemon(program="daemon-probe", log_bytes=1024 * 1024, stdout=subprocess.PIPE)
    shown = b.LineReader(daemon.process.stdout)
    daemon.wait_listening()

    to_collector, to_window = [], []
    for report in range(REPORTS + 1):
        written = b.send(daemon.socket, b.crash_message(f"latency {report}"))
        arrived, _ = collector.wait_upload(60)
        _, line = shown.wait_for("shown ", 60)
        if report == 0:
            continue  # the first report also loads the network stack
        to_collector.append((arrived - written) / 1e6)
        to_window.append((int(line.split()[1]) - written) / 1e6)

    daemon.quit()
    collector.stop()
    print(b.machine())
    for name, values in (("client write -> collector has request", to_collector),
                         ("client write -> window shown", to_window)):
        s = b.summary(values)
        print(f"  {name}: median {s['median']:.2f} ms, worst {s['max']:.2f} ms, "
              f"best {s['min']:.2f} ms over {s['n']} reports (target: median < 30 ms)")


if __name__ == "__main__":
    main()
