#!/usr/bin/env python3
"""The daemon's watcher under wine, side by side for two or more daemons.

1. What watching costs while nothing happens: the context switches of all
   the daemon's threads in one minute, counted by perf (threads that end
   within the minute included) and, as a check, from /proc/PID/task/*/status
   of the threads alive at both readings; the wine server's too, which
   serves every wine process of the prefix. Four cases, each with a fresh
   daemon, every daemon in turn before the next case (the order reversed
   from round to round):
     (a) nothing watched;
     (b) 5 C examples in their idle-window mode (a window that keeps taking
         its messages): watched with their main thread and the default
         10 s hang time;
     (c) 5 processes that ask to be watched without a main thread, which
         the daemon never looks at: a small program, made here with
         mingw-w64, writes {"type":"watch","pid":"<its own id>"} to the
         daemon's pipe, waits until the daemon has closed the connection,
         then sleeps (the C example has no mode that does so: its install
         always names the main thread);
     (d) 5 C examples without a window, waiting for a file (--wait-for):
         their requests name the main thread, which the daemon looks at
         as in (b), though it finds no window there.
2. With --exits N, on the last daemon only: from a watched process's
   fail-fast exit (the C example's clock just before it) until the daemon
   has traced the end, and until the collector has answered the upload (the
   end first waits 3 s for a crash message of the process's own); and the
   time the daemon takes to take a hung main thread's stack from outside.
Every daemon watches the same C_EXAMPLE: a request of today's library is
one that an older daemon takes too (it reads, then closes; no answer).

    python3 bench/watch.py --prefix PREFIX --example C_EXAMPLE [--linux BUILD]
                           [--rounds R] [--exits N] [--minute S] [--cases abcd]
                           DAEMON [DAEMON...]

DAEMON is NAME=PATH/PelnoraDaemon.exe (or the path alone), pelnora-send.exe
beside it; ratios are of the last daemon against the first. C_EXAMPLE is
pelnora-c-example.exe built against the client SDK, PelnoraClient.dll beside
it. PREFIX is a wine prefix of this benchmark's own, made here (wineboot)
when it is not there yet; the run has an Xvfb display of its own. BUILD is
a Linux build with bin/pelnora-collector (the HTTP proxy of section 2),
default build. Run it pinned (taskset -c A,B python3 ...): wine, its server
and the display inherit the cores. Loopback and local pipes only; every
wait has a deadline; not part of CI."""
import argparse
import getpass
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crash import WINE, Collector  # noqa: E402

WINESERVER = "/usr/lib/wine/wineserver"
WATCHED = 5

# The threadless watch request, from the process it names.
THREADLESS_C = r"""
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    const DWORD seconds = argc > 1 ? (DWORD)atoi(argv[1]) : 180;
    char message[96];
    char answer[64];
    DWORD written = 0, got = 0;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    int tries;
    const int length = snprintf(message, sizeof message, "{\"type\":\"watch\",\"pid\":\"%lu\"}",
                                (unsigned long)GetCurrentProcessId());
    for (tries = 0; tries < 100 && pipe == INVALID_HANDLE_VALUE; ++tries) {
        pipe = CreateFileW(L"\\\\.\\pipe\\PelnoraDaemon", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0,
                           NULL);
        if (pipe == INVALID_HANDLE_VALUE && !WaitNamedPipeW(L"\\\\.\\pipe\\PelnoraDaemon", 100))
            Sleep(100);
    }
    if (pipe == INVALID_HANDLE_VALUE || !WriteFile(pipe, message, (DWORD)length, &written, NULL))
        return 1;
    /* The daemon closes the connection once it has the request. */
    while (ReadFile(pipe, answer, sizeof answer, &got, NULL) && got > 0) {
    }
    CloseHandle(pipe);
    printf("threadless: sent %s\n", message);
    fflush(stdout);
    Sleep(seconds * 1000);
    return 0;
}
"""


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


def load():
    with open("/proc/loadavg") as average:
        return " ".join(average.read().split()[:3])


def cpu_times():
    """Per core: (all ticks, idle ticks)."""
    times = {}
    with open("/proc/stat") as stat:
        for line in stat:
            if line.startswith("cpu") and line[3].isdigit():
                fields = line.split()
                values = [int(v) for v in fields[1:]]
                times[int(fields[0][3:])] = (sum(values), values[3] + values[4])
    return times


def busy_share(before, after, cores):
    total = sum(after[c][0] - before[c][0] for c in cores)
    idle = sum(after[c][1] - before[c][1] for c in cores)
    return 100.0 * (total - idle) / total if total else 0.0


class Wine:
    """A display and a wine server of this run's own for PREFIX, which is
    made when it is not there yet (as tools/lib.sh's start_wine does)."""

    def __init__(self, prefix):
        self.prefix = prefix
        display = 150
        while os.path.exists(f"/tmp/.X11-unix/X{display}") or os.path.exists(f"/tmp/.X{display}-lock"):
            display += 1
        self.xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{display}"), 10, "Xvfb did not start")
        os.environ.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                          DISPLAY=f":{display}", QT_FORCE_STDERR_LOGGING="1")
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        made = os.path.exists(os.path.join(prefix, ".pelnora-ready"))
        if not made:
            shutil.rmtree(prefix, ignore_errors=True)
            os.makedirs(prefix)
        # One server for the whole run, started first and with no pipe of
        # ours: the wine processes it starts would hold such a pipe open.
        subprocess.run([WINESERVER, "-p"], timeout=60, **quiet)
        if not made:
            subprocess.run([WINE, "wineboot", "-i"], timeout=300, **quiet)
            subprocess.run([WINE, "reg", "add", r"HKCU\Environment", "/v", "QT_FORCE_STDERR_LOGGING", "/d", "1",
                            "/f"], timeout=60, **quiet)
            # No crash debugger: an unhandled exception ends the program with its code.
            aedebug = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"
            subprocess.run([WINE, "reg", "add", aedebug, "/v", "Auto", "/d", "1", "/f"], timeout=60, **quiet)
            subprocess.run([WINE, "reg", "add", aedebug, "/v", "Debugger", "/d", "pelnora-no-debugger.exe", "/f"],
                           timeout=60, **quiet)
            open(os.path.join(prefix, ".pelnora-ready"), "w").close()
        # The log that the examples name, which a report sends.
        log = os.path.join(prefix, "drive_c/Pelnora/Log/PelnoraLog.txt")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        with open(log, "wb") as f:
            f.write(b"bench log line\n")
        # The prefix's services (started with the first program) running.
        subprocess.run([WINE, "cmd", "/c", "exit"], timeout=60, **quiet)
        self.server = self.server_pid()
        # Their own start settles before anything is counted: the server
        # then switches about 120 times in 2 s.
        deadline = time.time() + 60
        last = status_switches(self.server)
        while time.time() < deadline:
            time.sleep(2)
            switches = status_switches(self.server)
            if switches - last < 250:
                break
            last = switches

    def server_pid(self):
        """The wine server of this prefix: its working folder is named after the prefix's device and inode."""
        stat = os.stat(self.prefix)
        name = f"server-{stat.st_dev:x}-{stat.st_ino:x}"
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.path.basename(os.readlink(f"/proc/{entry}/cwd")) == name and \
                        read(f"/proc/{entry}/comm").startswith("wineserver"):
                    return int(entry)
            except OSError:
                continue
        raise RuntimeError("the prefix's wine server was not found")

    def close(self):
        subprocess.run([WINESERVER, "-k"], check=False, timeout=60)
        self.xvfb.terminate()
        self.xvfb.wait(10)


def linux_pid(executable, prefix, launched):
    """The Linux process that wine runs EXECUTABLE in (wine's loader execs
    its preloader, which loads the exe, in the process it was started as)."""
    name = os.path.basename(executable).lower().encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0]
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if argv0.replace(b"\\", b"/").lower().endswith(b"/" + name) and \
                f"WINEPREFIX={prefix}".encode() in environment:
            found.append(int(entry))
    if found != [launched]:
        raise RuntimeError(f"{executable}: processes {found}, launched as {launched}")
    return launched


class WineDaemon:
    """One PelnoraDaemon.exe under wine in the prefix, started and stopped as
    often as needed; its trace goes to a file of each start's own."""

    def __init__(self, name, executable, wine, work):
        self.name = name
        self.executable = executable
        self.wine = wine
        self.work = work
        self.send = os.path.join(os.path.dirname(executable), "pelnora-send.exe")
        self.daemon = None
        self.pid = None
        self.starts = 0
        self.daemon_err = None
        self.collector = None

    def start(self):
        users = os.path.join(self.wine.prefix, "drive_c/users", getpass.getuser())
        # A lock of a daemon of an earlier, broken-off run: wine numbers its
        # processes anew with each server, so its PID may name the new daemon.
        lock = os.path.join(users, "Temp/PelnoraDaemon.lock")
        if os.path.exists(lock):
            os.remove(lock)
        # Requests another daemon kept (the watch list) and reports it left.
        shutil.rmtree(os.path.join(users, "AppData/Local/Pelnora"), ignore_errors=True)
        self.starts += 1
        self.daemon_err = os.path.join(self.work, f"{self.name}-{self.starts}.err")
        self.daemon = subprocess.Popen([WINE, self.executable], cwd=self.work, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=open(self.daemon_err, "wb"))
        deadline = time.time() + 60
        while subprocess.run([WINE, self.send, "--raw"], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=30).returncode != 0:
            if time.time() > deadline:
                sys.stderr.write(read(self.daemon_err))
                raise TimeoutError(f"{self.name}: the daemon did not listen")
            time.sleep(0.2)
        self.pid = linux_pid(self.executable, self.wine.prefix, self.daemon.pid)

    def trace(self):
        return read(self.daemon_err)

    def stop(self):
        subprocess.run([WINE, self.send, "quit"], capture_output=True, timeout=30)
        self.daemon.wait(30)


# 1. The idle cost.

def status_switches(pid):
    """Voluntary and involuntary context switches of the threads alive now."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                status = f.read()
        except OSError:
            # The thread ended since the listing.
            continue
        for line in status.splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def perf_count(out):
    for line in read(out).splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "context-switches":
            # "<not counted>": the process did not run at all.
            return int(fields[0]) if fields[0].isdigit() else 0
    return None


def count_minute(daemon, seconds, folder):
    """perf on the daemon and on the wine server for SECONDS, and the
    daemon's /proc counts before and after."""
    outs = [os.path.join(folder, f"{what}.csv") for what in ("daemon", "server")]
    before = status_switches(daemon.pid)
    perfs = [subprocess.Popen(["perf", "stat", "-e", "context-switches", "-x", ",", "-o", out, "-p", str(pid),
                               "--", "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for out, pid in zip(outs, (daemon.pid, daemon.wine.server))]
    for perf in perfs:
        perf.wait(seconds + 30)
    after = status_switches(daemon.pid)
    return perf_count(outs[0]), after - before, perf_count(outs[1])


def release_path(daemon):
    """The file that lets this start's windowless examples end by themselves."""
    return os.path.join(daemon.work, f"{daemon.name}-{daemon.starts}.release")


def start_watched(case, daemon, example, threadless):
    if case == "a":
        return []
    if case == "b":
        command = [WINE, example, "--log", "C:/Pelnora/Log/PelnoraLog.txt", "idle-window"]
    elif case == "c":
        command = [WINE, threadless, "180"]
    else:
        command = [WINE, example, "--log", "C:/Pelnora/Log/PelnoraLog.txt", "--wait-for",
                   "Z:" + release_path(daemon), "exit-process"]
    return [subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, cwd=daemon.work) for _ in range(WATCHED)]


def idle_case(case, daemon, example, threadless, seconds, folder):
    """Counts of a fresh daemon in one case."""
    daemon.start()
    processes = []
    try:
        processes = start_watched(case, daemon, example, threadless)
        wanted = len(processes)
        wait_for(lambda: daemon.trace().count("watching process") >= wanted, 60, f"{daemon.name}: not all watched")
        requests = [line for line in daemon.trace().splitlines()
                    if line.startswith("data: ") and '\\"type\\":\\"watch\\"' in line and "ending" not in line]
        with_thread = sum('\\"thread\\"' in r for r in requests)
        if case == "c" and (len(requests) != WATCHED or with_thread):
            raise RuntimeError(f"{daemon.name}: case c's requests name a thread")
        # A look once a second at the default hang time, in both builds.
        if case in ("b", "d") and sum('\\"hangMs\\":\\"10000\\"' in r for r in requests) < WATCHED:
            raise RuntimeError(f"{daemon.name}: case {case}'s requests name no thread or another hang time")
        # The examples' own start (the library's registration, the window) settles.
        time.sleep(5)
        ends = daemon.trace().count("ended with")
        counts = count_minute(daemon, seconds, folder)
        if any(p.poll() is not None for p in processes) or daemon.trace().count("ended with") != ends:
            raise RuntimeError(f"{daemon.name}: a watched process ended within the minute")
        return counts + (with_thread,)
    finally:
        if case == "d":
            open(release_path(daemon), "w").close()
            for process in processes:
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    pass
        for process in processes:
            process.kill()
            process.wait(30)
        if processes:
            # Each end seen, so that the daemon forgets the process before it quits.
            wait_for(lambda: daemon.trace().count("ended with") >= len(processes), 60,
                     f"{daemon.name}: the ends were not seen")
        daemon.stop()


CASES = {"a": "nothing watched",
         "b": f"{WATCHED} idle-window examples (main thread, 10 s hang time)",
         "c": f"{WATCHED} processes watched without a main thread",
         "d": f"{WATCHED} windowless examples (main thread, 10 s hang time)"}


def idle_comparison(daemons, example, threadless, cases, rounds, seconds, work):
    counts = {(case, d.name): [] for case in cases for d in daemons}
    for number in range(rounds):
        order = daemons if number % 2 == 0 else daemons[::-1]
        for case in cases:
            for daemon in order:
                folder = tempfile.mkdtemp(dir=work)
                perf, status, server, threads = idle_case(case, daemon, example, threadless, seconds, folder)
                counts[(case, daemon.name)].append((perf, status, server))
                print(f"1. round {number + 1}, ({case}) {CASES[case]}, {daemon.name}: {perf} context switches "
                      f"in {seconds:.0f} s of all the daemon's threads (perf), {status} of those alive at both "
                      f"readings (/proc); the wine server {server}; requests naming a thread: {threads}; "
                      f"load {load()}", flush=True)
    print("1. per minute, mean of the rounds (perf; /proc; wine server):")
    scale = 60.0 / seconds
    for case in cases:
        means = []
        for daemon in daemons:
            taken = counts[(case, daemon.name)]
            mean = [statistics.mean(t[i] for t in taken) * scale for i in range(3)]
            means.append(mean)
            print(f"1. ({case}) {CASES[case]}, {daemon.name}: {mean[0]:.0f}; {mean[1]:.0f}; {mean[2]:.0f} "
                  f"(rounds: {', '.join(str(t[0]) for t in taken)})")
        if len(daemons) > 1 and means[0][0]:
            print(f"1. ({case}) {daemons[-1].name} / {daemons[0].name}: {means[-1][0] / means[0][0]:.3f} "
                  f"(perf), {means[-1][1] / max(means[0][1], 1):.3f} (/proc), wine server "
                  f"{means[-1][2] / max(means[0][2], 1):.3f}")


# 2. Ends and hangs, timed.

def report_count(daemon):
    """The uploads the collector has answered, as the daemon traces its answer."""
    return daemon.trace().count('code\\":0')


def fastfail_round(daemon, example, remarks):
    """Milliseconds from the fault to the daemon's trace of the end, and to
    the collector's answer to the upload."""
    before = report_count(daemon)
    process = subprocess.Popen([WINE, example, "--log", "C:/Pelnora/Log/PelnoraLog.txt", "--proxy-port",
                                str(daemon.collector.port), "--remarks", remarks, "fastfail"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=daemon.work)
    # This round's request: the one that carries its remarks.
    request = re.compile(r'watch\W+pid\W+(\d+).*' + re.escape(remarks))
    pid = wait_for(lambda: request.search(daemon.trace()), 60, "no watch request").group(1)
    ended = wait_for(lambda: f"process {pid} ended with" in daemon.trace() and time.time_ns() // 1000,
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
    seen = len(re.findall(r"taken in \d+ ms", daemon.trace()))
    try:
        wait_for(lambda: len(re.findall(r"taken in \d+ ms", daemon.trace())) > seen, 90,
                 "the stack was not taken")
    finally:
        process.kill()
        process.wait(30)
    return int(re.findall(r"taken in (\d+) ms", daemon.trace())[-1])


def timed_ends(daemon, example, exits, linux_build, work):
    daemon.collector = Collector(os.path.join(linux_build, "bin/pelnora-collector"), os.path.join(work, "reports"))
    daemon.start()
    try:
        rounds = [fastfail_round(daemon, example, f"bench watch {i} {time.time_ns()}") for i in range(exits)]
        to_trace = [r[0] for r in rounds]
        to_report = [r[1] for r in rounds]
        print(f"2. {daemon.name}: fail-fast exit -> the daemon traced the end: median "
              f"{statistics.median(to_trace):.1f} ms (min {min(to_trace):.1f}, max {max(to_trace):.1f}); -> the "
              f"collector answered the upload: median {statistics.median(to_report):.1f} ms "
              f"(min {min(to_report):.1f}, max {max(to_report):.1f}), {exits} exits")
        captures = [capture_round(daemon, example, f"bench hang {i}") for i in range(max(3, exits // 2))]
        print(f"2. {daemon.name}: the hung main thread's stack taken from outside: median "
              f"{statistics.median(captures)} ms (min {min(captures)}, max {max(captures)}), {len(captures)} hangs")
    except TimeoutError:
        sys.stderr.write(daemon.trace()[-4000:])
        raise
    finally:
        daemon.stop()
        daemon.collector.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("daemons", nargs="+", metavar="DAEMON")
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--example", required=True, metavar="C_EXAMPLE")
    parser.add_argument("--linux", metavar="BUILD", default="build")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--minute", type=float, default=60.0, help="the counted stretch in seconds")
    parser.add_argument("--exits", type=int, default=0)
    parser.add_argument("--cases", default="".join(CASES), help="which of the idle cases, as letters")
    args = parser.parse_args()
    if not shutil.which("perf"):
        raise SystemExit("perf is needed (linux-perf)")
    cores = sorted(os.sched_getaffinity(0))
    others = [c for c in range(os.cpu_count()) if c not in cores]
    print(f"{os.cpu_count()} cores, this run on {cores}; load average at the start: {load()}", flush=True)
    times = cpu_times()
    began = time.time()
    work = tempfile.mkdtemp(prefix="pelnora-bench-watch-")
    wine = Wine(os.path.abspath(args.prefix))
    try:
        threadless = os.path.join(work, "threadless-watch.exe")
        with open(os.path.join(work, "threadless-watch.c"), "w") as source:
            source.write(THREADLESS_C)
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-o", threadless, source.name], check=True, timeout=120)
        daemons = []
        for given in args.daemons:
            name, _, path = given.rpartition("=")
            daemons.append(WineDaemon(name or path, os.path.abspath(path), wine, work))
        example = os.path.abspath(args.example)
        if args.rounds:
            idle_comparison(daemons, example, threadless, [c for c in CASES if c in args.cases], args.rounds,
                            args.minute, work)
        if args.exits:
            timed_ends(daemons[-1], example, args.exits, os.path.abspath(args.linux), work)
        after = cpu_times()
        print(f"busy: the run's cores {busy_share(times, after, cores):.1f} % (this run included), the other "
              f"cores {busy_share(times, after, others):.1f} %; load average at the end: {load()}; "
              f"{(time.time() - began) / 60:.1f} min")
    finally:
        wine.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
