"""Shared pieces of the benchmark drivers: the collector, the daemon and the
probe as child processes, socket and /proc helpers. Loopback and local
sockets only; every wait has a deadline."""
import os
import queue
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

BUILD = os.environ.get("PELNORA_BENCH_BUILD", "/work/build-bench")
COLLECTOR_PORT = int(os.environ.get("PELNORA_BENCH_PORT", "18471"))
LOG_RELATIVE = "C:/Pelnora/Log/PelnoraLog.txt"


def binary(name):
    for sub in ("bin", "bench"):
        path = os.path.join(BUILD, sub, name)
        if os.path.exists(path):
            # Absolute: the daemon starts in a folder of its own.
            return os.path.abspath(path)
    raise SystemExit(f"{name} not built in {BUILD}: run bench/run-all.sh")


def now_ns():
    return time.monotonic_ns()


class LineReader:
    """Reads a pipe on a thread; each line is queued with its arrival time."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            self.lines.put((now_ns(), raw.decode("utf-8", "replace").rstrip("\n")))

    def wait_for(self, prefix, timeout=120.0):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no line starting with {prefix!r}")
            stamp, line = self.lines.get(timeout=left)
            if line.startswith(prefix):
                return stamp, line


class Collector:
    """pelnora-collector --discard on the port the bench daemon was built for;
    or, with sink "raw" (or PELNORA_BENCH_SINK=raw), raw-sink, which skips
    the multipart parsing."""

    def __init__(self, port=COLLECTOR_PORT, sink=None):
        sink = sink or os.environ.get("PELNORA_BENCH_SINK", "collector")
        if sink == "raw":
            command = [binary("raw-sink"), str(port)]
        else:
            command = [binary("pelnora-collector"), "--port", str(port), "--discard"]
        # Both sinks set SO_REUSEADDR, so the last run's connections in
        # TIME_WAIT do not keep the fixed port from them.
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.reader = LineReader(self.process.stdout)
        try:
            self.reader.wait_for(os.path.basename(command[0]) + " listening", 10)
        except (queue.Empty, TimeoutError):
            self.process.kill()
            error = self.process.communicate()[1].decode()
            raise SystemExit(f"{command[0]} did not start: {error}")
        self.sink = sink
        self.port = port
        self.url = f"http://127.0.0.1:{port}/DorvikPelnoraV2/clientCrash/upload"

    def wait_upload(self, timeout=300.0):
        """Arrival time of the next 'upload N discarded: B bytes' line."""
        return self.reader.wait_for("upload ", timeout)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def wrapped_child(parent, program, timeout=10.0):
    """The pid of PARENT's child that runs PROGRAM."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as listed:
                for child in listed.read().split():
                    if os.path.realpath(f"/proc/{child}/exe") == os.path.realpath(program):
                        return int(child)
        except (FileNotFoundError, ProcessLookupError):
            pass
        time.sleep(0.002)
    raise TimeoutError(f"{program} did not start under {parent}")


class Daemon:
    """A daemon binary (the real one or the probe) in folders of its own."""

    def __init__(self, program="PelnoraDaemon", log_bytes=0, log_file=None, stdout=None, stderr=None, wrap=()):
        """WRAP: a command that runs the daemon as its child (perf stat ...);
        pid is then the daemon's, not the wrapper's."""
        self.home = tempfile.mkdtemp(prefix="pelnora-bench-")
        self.tmp = os.path.join(self.home, "tmp")
        os.makedirs(self.tmp)
        log_path = os.path.join(self.home, LOG_RELATIVE)
        os.makedirs(os.path.dirname(log_path))
        if log_file:
            os.symlink(log_file, log_path)
        else:
            write_file(log_path, log_bytes)
        self.socket = os.path.join(self.tmp, "PelnoraDaemon")
        env = dict(os.environ, TMPDIR=self.tmp, QT_QPA_PLATFORM="offscreen",
                   QT_FORCE_STDERR_LOGGING="1")
        for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
            env.pop(name, None)
        self.started_ns = now_ns()
        self.process = subprocess.Popen(list(wrap) + [binary(program)], cwd=self.home, env=env,
                                        stdout=stdout or subprocess.DEVNULL,
                                        stderr=stderr or subprocess.DEVNULL)
        self.pid = self.process.pid
        if wrap:
            self.pid = wrapped_child(self.process.pid, binary(program))

    def wait_listening(self, timeout=10.0):
        """Time from launch until a connection is accepted, in ns."""
        return wait_accepting(self.socket, self.started_ns, timeout)

    def quit(self):
        try:
            # A whole JSON document: the daemon takes it without waiting for
            # the close, which send() waits for in turn.
            send(self.socket, b'{"type":"quit"}')
            self.process.wait(10)
        except Exception:
            self.process.kill()
            self.process.wait(10)
        shutil.rmtree(self.home, ignore_errors=True)


def write_file(path, size):
    block = (b"2026-12-16 12:00:00.000 [info] bench log line with some text in it\n" * 1024)
    with open(path, "wb") as out:
        left = size
        while left > 0:
            out.write(block[:min(left, len(block))])
            left -= len(block)


def log_data(size):
    """A log file of SIZE bytes, kept for later runs, read into the page cache
    so that every side reads it from memory."""
    folder = os.environ.get("PELNORA_BENCH_DATA", "/work/bench-data")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"log-{size >> 20}m.txt")
    if not os.path.exists(path) or os.path.getsize(path) != size:
        write_file(path, size)
    with open(path, "rb") as warm:
        while warm.read(1 << 24):
            pass
    return path


def wait_accepting(path, since_ns, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                probe.connect(path)
                return now_ns() - since_ns
        except (FileNotFoundError, ConnectionRefusedError):
            time.sleep(0.0002)
    raise TimeoutError(f"nothing accepts on {path}")


def send(path, data):
    """Writes one message and returns once the daemon has closed the connection."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(30)
        client.connect(path)
        client.sendall(data)
        written = now_ns()
        while client.recv(4096):
            pass
        return written


def crash_message(remarks="bench"):
    return ('{"type":"crash","clientVersion":"5.4.3","osVersion":"Windows 10",'
            '"dongleID":"DG-1","remoteID":"RM-2","customerCode":"CU-3",'
            f'"remarks":"{remarks}"}}').encode()


def proc_status(pid):
    """VmRSS and VmHWM of a process, in KiB, and its Threads."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                values[key] = int(rest.split()[0])
    return values


def cpu_ticks(pid):
    """User plus system time of all threads, in clock ticks."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def run_counts(pid):
    """Times each thread was scheduled (from schedstat), summed: wake-ups."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
                total += int(stat.read().split()[2])
        except FileNotFoundError:
            pass
    return total


def summary(values_ms):
    return {"median": statistics.median(values_ms), "max": max(values_ms),
            "min": min(values_ms), "n": len(values_ms)}


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    qt = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libqt5core5a"],
                        capture_output=True, text=True).stdout
    return f"nproc {os.cpu_count()}, CPU {cpu}, Qt {qt}"


class RequestServer:
    """A loopback HTTP server in a process of its own (so that it takes no
    time from the driver's threads): it stamps each request's first byte and
    its last, then answers 200. One line per request:
    'request N accepted NS first NS whole NS bytes B' (CLOCK_MONOTONIC)."""

    def __init__(self, port=COLLECTOR_PORT):
        self.process = subprocess.Popen(["python3", "-u", os.path.abspath(__file__), "serve", str(port)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.reader = LineReader(self.process.stdout)
        try:
            self.reader.wait_for("serve listening", 10)
        except (queue.Empty, TimeoutError):
            self.process.kill()
            raise SystemExit(f"the request server did not start: {self.process.communicate()[1].decode()}")
        self.port = port

    def wait_request(self, timeout=60.0):
        """The next request's stamps, in ns, and its size."""
        try:
            _, line = self.reader.wait_for("request ", timeout)
        except queue.Empty:
            raise TimeoutError("no request reached the server")
        words = line.split()
        return {"accepted": int(words[3]), "first": int(words[5]), "whole": int(words[7]),
                "bytes": int(words[9])}

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def _serve_one(connection, number, accepted, lock):
    connection.settimeout(60)
    with connection:
        data = connection.recv(1 << 16)
        first = now_ns()
        while b"\r\n\r\n" not in data:
            more = connection.recv(1 << 16)
            if not more:
                return
            data += more
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        got = len(body)
        while got < length:
            more = connection.recv(1 << 20)
            if not more:
                return
            got += len(more)
        whole = now_ns()
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                           b"Connection: close\r\n\r\nok")
        with lock:
            print(f"request {number} accepted {accepted} first {first} whole {whole} "
                  f"bytes {len(head) + 4 + got}", flush=True)


def _serve(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    print(f"serve listening {port}", flush=True)
    lock = threading.Lock()
    number = 0
    while True:
        connection, _ = listener.accept()
        number += 1
        threading.Thread(target=_serve_one, args=(connection, number, now_ns(), lock), daemon=True).start()


if __name__ == "__main__":
    import sys
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        _serve(int(sys.argv[2]))
