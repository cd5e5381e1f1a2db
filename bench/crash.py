#!/usr/bin/env python3
"""The client library's crash path, timed: from the fault (the example's
clock just before it crashes) until the daemon has the message (its trace
line "data: ..." appears) and until the crashed process has ended (its
parent's wait returns); the median of N crashes. Also the memory the
installed handler keeps (the library's static buffers, read with nm, and
the alternate signal stack or the stack guarantee).

    python3 bench/crash.py [--linux BUILD] [--wine WINDOWS_BUILD] [--msvc] [N]

BUILD is a Linux build whose tests ran once (so that tests/client/example
holds the example built against the installed package); WINDOWS_BUILD is
the build of tools/test-windows.sh (tests/windows/example, wineprefix).
With --msvc the wine rounds also crash the C example built for Microsoft's
ABI and C runtime on PelnoraClient.dll (tests/windows/msvc-example).
The daemon uploads through pelnora-collector used as its HTTP proxy. Loopback
and local sockets only; every wait has a deadline; not part of CI."""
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

WINE = "/usr/lib/wine/wine64"
ALT_STACK = 64 * 1024 + 4096       # posix/CrashHooks.cpp: altStackSize + guardSize
STACK_GUARANTEE = 64 * 1024        # windows/CrashHooks.cpp: stackGuarantee
WORKER_STACK = 256 * 1024          # windows/CrashHooks.cpp: the overflow worker's reservation


def contains(path, text):
    try:
        with open(path, "rb") as f:
            return text.encode() in f.read()
    except FileNotFoundError:
        return False


class Collector:
    def __init__(self, binary, folder):
        self.process = subprocess.Popen([binary, "--port", "0", "--dir", folder, "--discard"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        self.port = int(re.search(r":(\d+)$", line.strip()).group(1))

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def static_bytes(program):
    """The library's static data in the program: its .bss and .data symbols."""
    nm = "x86_64-w64-mingw32-nm" if program.endswith(".exe") else "nm"
    out = subprocess.run([nm, "-C", "-S", "--size-sort", program], capture_output=True, text=True).stdout
    total = 0
    for line in out.splitlines():
        fields = line.split(None, 3)
        if len(fields) == 4 and fields[2] in "bBdD" and "pelnora::" in fields[3]:
            total += int(fields[1], 16)
    return total


def crash_round(example_cmd, log, remarks, daemon_err, proxy_port, workdir):
    """Runs one crash, watching the daemon's trace and the process together
    (every 0.2 ms), and returns both times from the fault in milliseconds."""
    with open(log, "wb") as f:
        f.write(b"bench log line\n")
    process = subprocess.Popen(example_cmd + ["--proxy-port", str(proxy_port), "--remarks", remarks,
                                              "null-write"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=workdir)
    deadline = time.time() + 60
    received = ended = None
    while (received is None or ended is None) and time.time() < deadline:
        if received is None and contains(daemon_err, remarks):
            received = time.time_ns() // 1000
        if ended is None and process.poll() is not None:
            ended = time.time_ns() // 1000
        time.sleep(0.0002)
    if received is None or ended is None:
        process.kill()
        raise TimeoutError("the crash was not seen in time")
    match = re.search(rb"null-write at (\d+)", process.stdout.read())
    if not match:
        raise RuntimeError("the example did not say when it crashed")
    fault = int(match.group(1))
    return (received - fault) / 1000.0, (ended - fault) / 1000.0


def measure(name, n, start_daemon, stop_daemon, example_cmd, log, collector, workdir, daemon_err):
    start_daemon()
    try:
        to_daemon, to_end = [], []
        for i in range(n):
            a, b = crash_round(example_cmd, log, f"bench {name} {i} {time.time_ns()}", daemon_err,
                               collector.port, workdir)
            to_daemon.append(a)
            to_end.append(b)
    finally:
        stop_daemon()
    print(f"{name}: {n} crashes; fault -> daemon has the message: median {statistics.median(to_daemon):.2f} ms "
          f"(min {min(to_daemon):.2f}, max {max(to_daemon):.2f}); fault -> process ended: median "
          f"{statistics.median(to_end):.2f} ms (min {min(to_end):.2f}, max {max(to_end):.2f})")


def linux(build, n):
    example = os.path.join(build, "tests/client/example/pelnora-crash-example")
    work = tempfile.mkdtemp(prefix="pelnora-crash-bench-")
    env = dict(os.environ, TMPDIR=work, QT_QPA_PLATFORM="offscreen", QT_FORCE_STDERR_LOGGING="1")
    log = os.path.join(work, "C:/Pelnora/Log/PelnoraLog.txt")
    os.makedirs(os.path.dirname(log))
    collector = Collector(os.path.join(build, "bin/pelnora-collector"), os.path.join(work, "reports"))
    daemon_err = os.path.join(work, "daemon.err")
    state = {}

    def start():
        state["daemon"] = subprocess.Popen([os.path.join(build, "bin/PelnoraDaemon")], cwd=work, env=env,
                                           stdout=subprocess.DEVNULL, stderr=open(daemon_err, "wb"))
        deadline = time.time() + 20
        while not os.path.exists(os.path.join(work, "PelnoraDaemon")):
            if time.time() > deadline:
                raise TimeoutError("the daemon did not listen")
            time.sleep(0.01)

    def stop():
        subprocess.run([os.path.join(build, "bin/pelnora-send"), "quit"], env=env, timeout=30)
        state["daemon"].wait(30)

    old_tmpdir = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = work  # where the example finds the daemon's socket
    try:
        measure("Linux", n, start, stop, [example, "--log", log], log, collector, work, daemon_err)
    finally:
        collector.stop()
        shutil.rmtree(work, ignore_errors=True)
        if old_tmpdir is None:
            os.environ.pop("TMPDIR")
        else:
            os.environ["TMPDIR"] = old_tmpdir
    size = static_bytes(example)
    print(f"Linux: memory the handler keeps: {size} bytes of static buffers + {ALT_STACK} bytes of alternate "
          f"signal stack (mapped, touched only by a crash) + the rendered message")


class WineDaemon:
    """The Windows daemon under wine on an Xvfb screen of its own, in the
    build's prefix, with the collector on the Linux side as its HTTP proxy;
    start() and stop() it as often as needed, close() at the end."""

    def __init__(self, build, linux_build):
        self.build = build
        self.prefix = os.path.join(build, "wineprefix")
        self.work = tempfile.mkdtemp(prefix="pelnora-bench-wine-")
        display = 150
        while os.path.exists(f"/tmp/.X11-unix/X{display}"):
            display += 1
        self.xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{display}"):
                break
            time.sleep(0.1)
        os.environ.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                          DISPLAY=f":{display}")
        self.log = os.path.join(self.prefix, "drive_c/Pelnora/Log/PelnoraLog.txt")
        os.makedirs(os.path.dirname(self.log), exist_ok=True)
        self.reports = os.path.join(self.work, "reports")
        self.collector = Collector(os.path.join(linux_build, "bin/pelnora-collector"), self.reports)
        self.daemon_err = os.path.join(self.work, "daemon.err")
        self.send = os.path.join(build, "bin/pelnora-send.exe")
        self.daemon = None
        self.executable = os.path.join(build, "bin/PelnoraDaemon.exe")
        subprocess.run(["/usr/lib/wine/wineserver", "-p"], check=False)

    def start(self):
        # A lock left by a daemon of an earlier, broken-off run: wine numbers
        # its processes anew with each wine server, so the lock's PID may
        # name the new daemon itself, which would then never take it over.
        lock = os.path.join(self.prefix, "drive_c/users", getpass.getuser(), "Temp/PelnoraDaemon.lock")
        if os.path.exists(lock):
            os.remove(lock)
        self.daemon = subprocess.Popen([WINE, self.executable], cwd=self.work,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=open(self.daemon_err, "wb"))
        deadline = time.time() + 60
        while subprocess.run([WINE, self.send, "--raw"], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=30).returncode != 0:
            if time.time() > deadline:
                with open(self.daemon_err, "rb") as f:
                    sys.stderr.write(f.read().decode("utf-8", "replace"))
                raise TimeoutError("the wine daemon did not listen")
            time.sleep(0.2)

    def stop(self):
        subprocess.run([WINE, self.send, "quit"], capture_output=True, timeout=30)
        self.daemon.wait(30)

    def close(self):
        self.collector.stop()
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], check=False)
        self.xvfb.terminate()
        shutil.rmtree(self.work, ignore_errors=True)


def wine(build, linux_build, n, example=None):
    example = example or os.path.join(build, "tests/windows/example/pelnora-crash-example.exe")
    daemon = WineDaemon(build, linux_build)
    try:
        measure("wine (%s)" % os.path.basename(example), n, daemon.start, daemon.stop, [WINE, example], daemon.log,
                daemon.collector, daemon.work, daemon.daemon_err)
    finally:
        daemon.close()
    size = static_bytes(example)
    print(f"wine: memory the handler keeps: {size} bytes of static buffers + {STACK_GUARANTEE} bytes of stack "
          f"guarantee per equipped thread (taken from its own stack) + a waiting thread for stack overflows "
          f"({WORKER_STACK} bytes of stack reserved) + the rendered message")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--linux", metavar="BUILD")
    parser.add_argument("--wine", metavar="WINDOWS_BUILD")
    parser.add_argument("--msvc", action="store_true", help="also the MSVC-ABI C example under wine")
    parser.add_argument("n", type=int, nargs="?", default=20)
    args = parser.parse_args()
    if args.linux:
        linux(os.path.abspath(args.linux), args.n)
    if args.wine:
        # The collector runs on the Linux side: from the Linux build (default build/).
        wine(os.path.abspath(args.wine), os.path.abspath(args.linux or "build"), args.n)
        if args.msvc:
            msvc = os.path.join(os.path.abspath(args.wine), "tests/windows/msvc-example/pelnora-c-example-msvc.exe")
            wine(os.path.abspath(args.wine), os.path.abspath(args.linux or "build"), args.n, msvc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
