#!/usr/bin/env python3
"""The outbox and the daemon's event loop, side by side for two or more builds.

1. The first upload's start: from the crash message written to the daemon's
   socket until the request's first byte reaches a loopback server (which
   stamps it, reads the whole request and answers 200), and until its last
   byte; 1 MiB and 16 MiB logs. Each round starts a daemon, sends one report
   (cold: the daemon's first upload also loads its network stack) and, half
   a second after it has ended, a second one (warm).
2. The event loop's longest hold while a report is written or kept: a probe
   connects every 2 ms and writes a message the daemon ignores; the longest
   round trip (until the daemon has closed the connection) is how long the
   loop held a client. The upload goes to (a) a server that answers 200,
   (b) a port that refuses it (the message's HTTP proxy), so that the report
   is kept. Also the time that the trips over 1 ms waited, summed.
3. Wake-ups over an idle stretch, every daemon at the same time: one with
   an empty outbox and one with 3 reports kept after uploads that got no
   answer, per build; counted in 10 s steps, with the times of any resend.
   Counted twice: the times the threads alive at each reading were
   scheduled (schedstat), which loses a thread's count when the thread
   ends, such as the one a resend's upload runs on; and, when perf is
   there, the context switches of all the daemon's threads, those that
   ended too (perf stat as the daemon's parent, read each second).

    python3 bench/outbox.py BUILD [OTHER_BUILD...] [--rounds N] [--idle S]

Each BUILD holds bin/PelnoraDaemon built with -DPELNORA_CRASH_HOST=
127.0.0.1:PORT (PELNORA_BENCH_PORT, 18471). Ratios are of the last build
against the first. Loopback and local sockets only; every wait has a
deadline; not run in CI."""
import argparse
import os
import queue
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

import benchlib

LOG_SIZES_MIB = (1, 16)
KEPT = "report kept in the outbox:"


def dead_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def dead_end_message(remarks):
    return ('{"type":"crash","remarks":"' + remarks + '","proxyType":"1","host":"127.0.0.1",'
            f'"port":"{dead_port()}"}}').encode()


def load():
    with open("/proc/loadavg") as average:
        return " ".join(average.read().split()[:3])


class Traced:
    """A daemon whose trace (standard error) is read as it comes."""

    def __init__(self, log=None, log_bytes=1024, wrap=()):
        self.daemon = benchlib.Daemon(log_file=log, log_bytes=log_bytes, stderr=subprocess.PIPE, wrap=wrap)
        self.trace = benchlib.LineReader(self.daemon.process.stderr)
        self.seen = []
        self.daemon.wait_listening()

    def wait(self, done, timeout=60.0):
        """Reads trace lines until done(lines) holds."""
        deadline = time.monotonic() + timeout
        while not done(self.seen):
            left = deadline - time.monotonic()
            try:
                if left <= 0:
                    raise queue.Empty
                self.seen.append(self.trace.lines.get(timeout=left))
            except queue.Empty:
                raise TimeoutError(f"the daemon's trace did not get there; last lines: {self.seen[-3:]}")

    def count(self, text):
        return sum(text in line for _, line in self.seen)

    def outbox_empty(self, timeout=10.0):
        """Waits until no report file is left (a build that writes ahead
        removes it at the final answer; one before keeps none)."""
        folder = os.path.join(self.daemon.home, "C:/Pelnora/Log/outbox")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if not any(n.endswith(".report") for n in os.listdir(folder)):
                    return
            except FileNotFoundError:
                return
            time.sleep(0.005)
        raise TimeoutError("the report stayed in the outbox")

    def quit(self):
        self.daemon.quit()


# 1. The first upload's start.

def upload_start(log, server):
    """(first byte, last byte) after the message, in ms, cold and warm."""
    run = Traced(log)
    try:
        time.sleep(0.1)
        figures = []
        for remarks in ("cold", "warm"):
            # The first report's end shows the notice again; the second
            # comes once that is drawn.
            time.sleep(0.5)
            written = benchlib.send(run.daemon.socket, benchlib.crash_message(remarks))
            request = server.wait_request(60)
            run.outbox_empty()
            figures.append(((request["first"] - written) / 1e6, (request["whole"] - written) / 1e6))
        return figures
    finally:
        run.quit()


# 2. The event loop's longest hold.

def probe_round_trips(daemon, stop):
    """Round trips of ignored messages, in ms, until stop is set."""
    trips = []
    while not stop.is_set():
        start = time.monotonic()
        benchlib.send(daemon.socket, b'{"type":"probe"}')
        trips.append((time.monotonic() - start) * 1000)
        time.sleep(0.002)
    return trips


def loop_hold(log, server):
    """The longest probe round trip while one report goes (to SERVER, or
    to a refused port when None), the median one, and the time the trips
    over 1 ms waited beyond the median, summed: in ms."""
    run = Traced(log)
    try:
        stop = threading.Event()
        result = {}
        prober = threading.Thread(target=lambda: result.update(trips=probe_round_trips(run.daemon, stop)))
        prober.start()
        time.sleep(0.2)
        if server:
            benchlib.send(run.daemon.socket, benchlib.crash_message("answered"))
            server.wait_request(60)
            run.outbox_empty()
        else:
            benchlib.send(run.daemon.socket, dead_end_message("refused"))
            run.wait(lambda lines: any(KEPT in line for _, line in lines))
        # Whatever the report still does after its end (a trace line, the
        # copy's last flush) falls in the stretch too.
        time.sleep(0.3)
        stop.set()
        prober.join(60)
        trips = result["trips"]
        usual = statistics.median(trips)
        return max(trips), usual, sum(t - usual for t in trips if t > 1.0)
    finally:
        run.quit()


# 3. Idle wake-ups.

def switch_counter(out):
    """perf stat as the daemon's parent: the context switches of all its
    threads each second, into OUT; None without perf."""
    if not shutil.which("perf"):
        return None
    return ["perf", "stat", "-e", "context-switches", "-x", ",", "-I", "1000", "-o", out, "--"]


def switches_in_steps(out, started_ns, start, steps, step):
    """perf's per-second counts summed in STEPS steps from START (ns), each
    second given to the step that its end falls in."""
    sums = [0] * steps
    with open(out) as counted:
        for line in counted:
            fields = line.strip().split(",")
            if line.startswith("#") or len(fields) < 4 or fields[3] != "context-switches":
                continue
            end = started_ns + float(fields[0]) * 1e9
            index = int((end - start) // (step * 1e9))
            if 0 <= index < steps:
                sums[index] += int(fields[1]) if fields[1].isdigit() else 0
    return sums


def idle_wakeups(builds, seconds, step=10.0):
    daemons = []
    folder = tempfile.mkdtemp(prefix="outbox-perf-")
    counted = {}

    def started(build, what):
        out = os.path.join(folder, f"{len(counted)}.csv")
        wrap = switch_counter(out)
        run = Traced(wrap=wrap or ())
        if wrap:
            counted[(build, what)] = out
        return run

    for build in builds:
        benchlib.BUILD = build
        empty = started(build, "empty outbox")
        waiting = started(build, "3 reports waiting")
        for number in range(3):
            benchlib.send(waiting.daemon.socket, dead_end_message(f"waiting {number}"))
        waiting.wait(lambda lines: sum(KEPT in line for _, line in lines) >= 3)
        daemons += [(build, "empty outbox", empty), (build, "3 reports waiting", waiting)]
    # The writer's thread ends a second after its last report.
    time.sleep(2)
    start = benchlib.now_ns()
    counts = [[benchlib.run_counts(run.daemon.pid)] for _, _, run in daemons]
    for tick in range(1, int(seconds / step) + 1):
        time.sleep(max(0.0, start / 1e9 + tick * step - benchlib.now_ns() / 1e9))
        for taken, (_, _, run) in zip(counts, daemons):
            taken.append(benchlib.run_counts(run.daemon.pid))
    results = []
    steps_count = int(seconds / step)
    for taken, (build, what, run) in zip(counts, daemons):
        try:
            run.wait(lambda lines: False, timeout=0.1)
        except TimeoutError:
            pass
        resends = [f"{(stamp - start) / 1e9:.0f} s" for stamp, line in run.seen
                   if "sent again" in line and stamp >= start]
        steps = [b - a for a, b in zip(taken, taken[1:])]
        run.quit()
        switches = None
        if (build, what) in counted:
            switches = switches_in_steps(counted[(build, what)], run.daemon.started_ns, start, steps_count, step)
        results.append((build, what, steps, switches, resends))
    shutil.rmtree(folder, ignore_errors=True)
    return results


def spread(values):
    return f"{statistics.median(values):.1f} ms (min {min(values):.1f}, max {max(values):.1f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--skip", default="", help="sections to leave out, e.g. 1,2")
    args = parser.parse_args()
    builds = args.builds
    skip = set(args.skip.split(","))
    print(f"{benchlib.machine()}; this run on {len(os.sched_getaffinity(0))} of them")
    print(f"load average at the start: {load()}")

    def ratio(medians):
        return f"; ratio {medians[-1] / medians[0]:.2f}" if len(medians) > 1 and medians[0] else ""

    if "1" not in skip:
        server = benchlib.RequestServer()
        try:
            for mib in LOG_SIZES_MIB:
                log = benchlib.log_data(mib << 20)
                figures = {build: [] for build in builds}
                for _ in range(args.rounds):
                    for build in builds:
                        benchlib.BUILD = build
                        figures[build].append(upload_start(log, server))
                for index, kind in enumerate(("cold", "warm")):
                    for edge, what in enumerate(("first byte", "last byte")):
                        medians = []
                        for build in builds:
                            values = [f[index][edge] for f in figures[build]]
                            medians.append(statistics.median(values))
                            print(f"1. {mib} MiB, {kind}, message -> {what} at the server, {build}: {spread(values)}")
                        print(f"1. {mib} MiB, {kind}, {what}{ratio(medians)}")
        finally:
            server.stop()
        print(f"load average after 1: {load()}")

    if "2" not in skip:
        server = benchlib.RequestServer()
        try:
            for mib in LOG_SIZES_MIB:
                log = benchlib.log_data(mib << 20)
                for answer, to in (("answered 200", server), ("refused", None)):
                    holds = {build: [] for build in builds}
                    for _ in range(args.rounds):
                        for build in builds:
                            benchlib.BUILD = build
                            holds[build].append(loop_hold(log, to))
                    medians = []
                    for build in builds:
                        longest = [h[0] for h in holds[build]]
                        medians.append(statistics.median(longest))
                        usual = statistics.median(h[1] for h in holds[build])
                        held = [h[2] for h in holds[build]]
                        print(f"2. {mib} MiB, {answer}, longest probe round trip, {build}: {spread(longest)}; "
                              f"usual {usual:.2f} ms; held in all {spread(held)}")
                    print(f"2. {mib} MiB, {answer}{ratio(medians)}")
        finally:
            server.stop()
        print(f"load average after 2: {load()}")

    if "3" not in skip:
        for build, what, steps, switches, resends in idle_wakeups(builds, args.idle):
            minutes = [sum(steps[i:i + 6]) for i in range(0, len(steps), 6)]
            print(f"3. {what}, {build}: {sum(steps)} wake-ups in {args.idle:.0f} s of the threads alive at the "
                  f"readings; per minute {minutes}; per 10 s {steps}; resends at {resends or 'none'}")
            if switches is not None:
                minutes = [sum(switches[i:i + 6]) for i in range(0, len(switches), 6)]
                print(f"3. {what}, {build}: {sum(switches)} context switches in {args.idle:.0f} s of all its "
                      f"threads (perf); per minute {minutes}; per 10 s {switches}")
        print(f"load average after 3: {load()}")


if __name__ == "__main__":
    main()
