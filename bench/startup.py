#!/usr/bin/env python3
"""Start-up and idle: time from launch until the local server accepts a
connection, and resident memory once idle, for the daemon and for a bare
QApplication with a hidden QMainWindow and a QLocalServer, alternating run by
run. Then CPU time and wake-ups of each over an idle stretch.
Usage: startup.py [runs] [idle-seconds]"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib as b

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
IDLE = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0


class Bare:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="pelnora-bare-")
        self.socket = os.path.join(self.folder, "bare.sock")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.started_ns = b.now_ns()
        self.process = subprocess.Popen([b.binary("bare-startup"), self.socket], env=env,
                                        stderr=subprocess.DEVNULL)
        self.pid = self.process.pid

    def wait_listening(self):
        return b.wait_accepting(self.socket, self.started_ns)

    def quit(self):
        b.send(self.socket, b"quit")
        self.process.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)


def idle_usage(program):
    """(CPU ticks, scheduler run count) over IDLE seconds of idling."""
    ticks, runs = b.cpu_ticks(program.pid), b.run_counts(program.pid)
    time.sleep(IDLE)
    return b.cpu_ticks(program.pid) - ticks, b.run_counts(program.pid) - runs


def main():
    start = {"daemon": [], "bare Qt": []}
    rss = {"daemon": [], "bare Qt": []}
    for _ in range(RUNS):
        for name, make in (("daemon", b.Daemon), ("bare Qt", Bare)):
            program = make()
            start[name].append(program.wait_listening() / 1e6)
            time.sleep(0.5)
            rss[name].append(b.proc_status(program.pid)["VmRSS"] / 1024)
            program.quit()

    usage = {}
    for name, make in (("daemon", b.Daemon), ("bare Qt", Bare)):
        program = make()
        program.wait_listening()
        time.sleep(1.0)
        usage[name] = idle_usage(program)
        program.quit()

    print(b.machine())
    print(f"  {RUNS} launches each, medians:")
    for name in start:
        print(f"  {name:8s} listening after {statistics.median(start[name]):6.1f} ms "
              f"(best {min(start[name]):.1f}, worst {max(start[name]):.1f}), "
              f"idle RSS {statistics.median(rss[name]):.1f} MiB; over {IDLE:.0f} s idle: "
              f"{usage[name][0]} CPU ticks, {usage[name][1]} wake-ups")
    ratio_start = statistics.median(start["daemon"]) / statistics.median(start["bare Qt"])
    ratio_rss = statistics.median(rss["daemon"]) / statistics.median(rss["bare Qt"])
    print(f"  start-up daemon / bare Qt = {ratio_start:.3f}   (target <= 1.10)")
    print(f"  idle RSS daemon / bare Qt = {ratio_rss:.3f}   (target <= 1.10)")


if __name__ == "__main__":
    main()
