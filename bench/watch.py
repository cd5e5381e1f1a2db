#!/usr/bin/env python3
"""The daemon's watcher under wine, timed: from a watched process's
fail-fast exit (the C example's clock just before it) until the daemon has
traced the end, and until the collector has answered the upload (the end first waits
3 s for a crash message of the process's own); the time the daemon takes
to take a hung main thread's stack from outside; and how often the daemon
wakes while idle: its threads' context switches in one minute with no
process watched and with 5 (C examples whose windows keep taking messages).

    python3 bench/watch.py --wine WINDOWS_BUILD [--linux BUILD] [--compare-idle DAEMON_EXE] [N]

WINDOWS_BUILD is the build of tools/test-windows.sh (tests/windows/example,
wineprefix); BUILD a Linux build (for the collector), default build. With
--compare-idle, another PelnoraDaemon.exe (an older build's) is measured
idle too, in the same session, for the wake-ups without the watcher.
Loopback and local sockets only; every wait has a deadline; not part of CI."""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crash import WINE, WineDaemon  # noqa: E402


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def wait_for(condition, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.0002)
    raise TimeoutError(what)


def report_count(daemon):
    """The uploads the collector has answered, as the daemon traces its answer."""
    return read(daemon.daemon_err).count('code\\":0')


def fastfail_round(daemon, example, remarks):
    """Milliseconds from the fault to the daemon's trace of the end, and to
    the collector's answer to the upload."""
    before = report_count(daemon)
    process = subprocess.Popen([WINE, example, "--log", "C:/Pelnora/Log/PelnoraLog.txt", "--proxy-port",
                                str(daemon.collector.port), "--remarks", remarks, "fastfail"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=daemon.work)
    # This round's request: the one that carries its remarks.
    request = re.compile(r'watch\W+pid\W+(\d+).*' + re.escape(remarks))
    pid = wait_for(lambda: request.search(read(daemon.daemon_err)), 60, "no watch request").group(1)
    ended = wait_for(lambda: f"process {pid} ended with" in read(daemon.daemon_err) and time.time_ns() // 1000,
                     60, "the end was not seen")
    stored = wait_for(lambda: report_count(daemon) > before and time.time_ns() // 1000, 60, "no report")
    process.wait(30)
    fault = int(re.search(rb"fastfail at (\d+)", process.stdout.read()).group(1))
    return (ended - fault) / 1000.0, (stored - fault) / 1000.0


def capture_round(daemon, example, remarks):
    """The stack capture's own time, as the daemon traces it, in ms."""
    process = subprocess.Popen([WINE, example, "--log", "C:/Pelnora/Log/PelnoraLog.txt", "--proxy-port",
                                str(daemon.collector.port), "--remarks", remarks, "--hang-ms", "1000", "hang"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=daemon.work)
    seen = len(re.findall(r"taken in \d+ ms", read(daemon.daemon_err)))
    try:
        wait_for(lambda: len(re.findall(r"taken in \d+ ms", read(daemon.daemon_err))) > seen, 90,
                 "the stack was not taken")
    finally:
        process.kill()
        process.wait(30)
    return int(re.findall(r"taken in (\d+) ms", read(daemon.daemon_err))[-1])


def context_switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        for line in read(f"/proc/{pid}/task/{task}/status").splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def idle_minute(daemon, example, watched):
    """The daemon's context switches in 60 s with `watched` idle examples."""
    examples = [subprocess.Popen([WINE, example, "--log", "C:/Pelnora/Log/PelnoraLog.txt", "--remarks",
                                  f"idle {i}", "idle-window"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=daemon.work)
                for i in range(watched)]
    try:
        wait_for(lambda: read(daemon.daemon_err).count("watching process") >= watched, 60, "not all watched")
        time.sleep(5)
        before = context_switches(daemon.daemon.pid)
        time.sleep(60)
        return context_switches(daemon.daemon.pid) - before
    finally:
        for process in examples:
            process.kill()
            process.wait(30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wine", metavar="WINDOWS_BUILD", required=True)
    parser.add_argument("--linux", metavar="BUILD", default="build")
    parser.add_argument("--compare-idle", metavar="DAEMON_EXE")
    parser.add_argument("n", type=int, nargs="?", default=10)
    args = parser.parse_args()
    build = os.path.abspath(args.wine)
    example = os.path.join(build, "tests/windows/example/pelnora-c-example.exe")
    daemon = WineDaemon(build, os.path.abspath(args.linux))
    try:
        # Idle first: a report shows the notice window, whose own events
        # would count too.
        daemon.start()
        for watched in (0, 5):
            print(f"the daemon's context switches in a minute with {watched} watched processes: "
                  f"{idle_minute(daemon, example, watched)}")
        daemon.stop()
        if args.compare_idle:
            daemon.executable = os.path.abspath(args.compare_idle)
            daemon.start()
            print(f"{args.compare_idle}: context switches in a minute, idle: {idle_minute(daemon, example, 0)}")
            daemon.stop()
            daemon.executable = os.path.join(build, "bin/PelnoraDaemon.exe")
        daemon.start()
        rounds = [fastfail_round(daemon, example, f"bench watch {i} {time.time_ns()}") for i in range(args.n)]
        to_trace = [r[0] for r in rounds]
        to_report = [r[1] for r in rounds]
        print(f"fail-fast exit -> the daemon traced the end: median {statistics.median(to_trace):.1f} ms "
              f"(min {min(to_trace):.1f}, max {max(to_trace):.1f}); -> the collector answered the upload: median "
              f"{statistics.median(to_report):.1f} ms (min {min(to_report):.1f}, max {max(to_report):.1f}), "
              f"{args.n} exits")
        captures = [capture_round(daemon, example, f"bench hang {i}") for i in range(max(3, args.n // 2))]
        print(f"the hung main thread's stack taken from outside: median {statistics.median(captures)} ms "
              f"(min {min(captures)}, max {max(captures)}), {len(captures)} hangs")
        daemon.stop()
    finally:
        daemon.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
