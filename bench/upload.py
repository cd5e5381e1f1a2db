#!/usr/bin/env python3
"""Large log: the daemon uploading a 1 GiB log to a collector that discards the
body, against the bare Qt uploader and curl -F with the same file and fields
to the same server, interleaved round by round. Throughput runs from the
moment the upload is asked for until the collector has read the whole
request. Usage: upload.py [rounds] [size-MiB] [collector|raw]"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib as b

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
SIZE = (int(sys.argv[2]) if len(sys.argv) > 2 else 1024) * 1024 * 1024
SINK = sys.argv[3] if len(sys.argv) > 3 else "collector"
FIELDS = ["clientVersion", "customerCode", "dongleID", "osVersion", "remarks", "remoteID"]


def curl_command(path, url):
    # No "Expect: 100-continue" pause: Qt does not send it either.
    command = ["curl", "-sS", "-o", "/dev/null", "-H", "Expect:", "-F", f"log=@{path};type=text/plain"]
    for field in FIELDS:
        command += ["-F", f"{field}=bench;type=text/plain"]
    return command + [url]


def timed_process(command, collector, env=None):
    with tempfile.NamedTemporaryFile("r") as rss:
        start = b.now_ns()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", rss.name] + command,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        arrived, line = collector.wait_upload(600)
        process.wait(600)
        if process.returncode != 0:
            raise SystemExit(f"{command[0]} failed: {process.returncode}")
        peak, user, system = rss.read().split()[-3:]
        return (arrived - start) / 1e9, int(peak), float(user) + float(system), line


def main():
    path = b.log_data(SIZE)
    collector = b.Collector(sink=SINK)
    daemon = b.Daemon(log_file=path)
    daemon.wait_listening()
    time.sleep(1.0)
    idle = b.proc_status(daemon.pid)["VmRSS"]

    curl = curl_command(path, collector.url)

    seconds = {"daemon": [], "bare Qt": [], "curl": []}
    cpu = {"daemon": [], "bare Qt": [], "curl": []}
    peak = {"bare Qt": 0, "curl": 0}
    for round_ in range(ROUNDS):
        ticks = b.cpu_ticks(daemon.pid)
        written = b.send(daemon.socket, b.crash_message(f"upload {round_}"))
        arrived, line = collector.wait_upload(600)
        seconds["daemon"].append((arrived - written) / 1e9)
        time.sleep(0.2)  # the answer and the clean-up, then count the CPU time
        cpu["daemon"].append((b.cpu_ticks(daemon.pid) - ticks) / os.sysconf("SC_CLK_TCK"))
        print(f"round {round_}: daemon {seconds['daemon'][-1]:.2f} s ({line})", flush=True)

        took, rss, used, line = timed_process([b.binary("bare-upload"), collector.url, path], collector)
        seconds["bare Qt"].append(took)
        cpu["bare Qt"].append(used)
        peak["bare Qt"] = max(peak["bare Qt"], rss)
        print(f"round {round_}: bare Qt {took:.2f} s ({line})", flush=True)

        took, rss, used, line = timed_process(curl, collector)
        seconds["curl"].append(took)
        cpu["curl"].append(used)
        peak["curl"] = max(peak["curl"], rss)
        print(f"round {round_}: curl {took:.2f} s ({line})", flush=True)

    status = b.proc_status(daemon.pid)
    daemon.quit()
    collector.stop()

    mib = SIZE / (1 << 20)
    rate = {name: mib / statistics.median(values) for name, values in seconds.items()}
    print(f"\n{b.machine()}")
    print(f"{SIZE >> 20} MiB log, {ROUNDS} rounds, sink {SINK}, median throughput:")
    for name in seconds:
        print(f"  {name:8s} {rate[name]:8.1f} MiB/s  (times {', '.join(f'{s:.2f}' for s in seconds[name])} s; "
              f"median CPU {statistics.median(cpu[name]):.2f} s)")
    print(f"  daemon / bare Qt = {rate['daemon'] / rate['bare Qt']:.3f}   (target >= 0.95)")
    print(f"  daemon / curl    = {rate['daemon'] / rate['curl']:.3f}")
    print(f"  CPU time per upload, bare Qt / daemon = "
          f"{statistics.median(cpu['bare Qt']) / statistics.median(cpu['daemon']):.3f}")
    print(f"  daemon RSS: idle {idle / 1024:.1f} MiB, peak {status['VmHWM'] / 1024:.1f} MiB, "
          f"peak - idle {(status['VmHWM'] - idle) / 1024:.1f} MiB (target <= 32)")
    print(f"  bare Qt peak RSS {peak['bare Qt'] / 1024:.1f} MiB, curl peak RSS {peak['curl'] / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
