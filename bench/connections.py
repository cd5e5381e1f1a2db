#!/usr/bin/env python3
"""Connections: COUNT sequential connections, each writing a short non-crash
text and waiting for the server to close, against the daemon, a bare
QLocalServer read loop and a plain Python Unix-socket loop, all running at
once and timed by hyperfine in one run. Usage: connections.py [count] [runs]"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import benchlib as b

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5


def main():
    folder = tempfile.mkdtemp(prefix="pelnora-conn-")
    daemon = b.Daemon()
    daemon.wait_listening()
    bare_path = os.path.join(folder, "bare.sock")
    gui_path = os.path.join(folder, "gui.sock")
    py_path = os.path.join(folder, "py.sock")
    here = os.path.dirname(os.path.abspath(__file__))
    bare = subprocess.Popen([b.binary("bare-localserver"), bare_path])
    gui = subprocess.Popen([b.binary("bare-localserver"), "--gui", gui_path],
                           env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    python = subprocess.Popen([sys.executable, os.path.join(here, "py-localserver.py"), py_path])
    b.wait_accepting(bare_path, b.now_ns())
    b.wait_accepting(gui_path, b.now_ns())
    b.wait_accepting(py_path, b.now_ns())

    client = b.binary("conn-client")
    export = os.path.join(folder, "hyperfine.json")
    subprocess.run(["hyperfine", "-N", "--warmup", "1", "--runs", str(RUNS), "--export-json", export,
                    "-n", "daemon", f"{client} {daemon.socket} {COUNT}",
                    "-n", "bare Qt", f"{client} {bare_path} {COUNT}",
                    "-n", "bare Qt, QApplication", f"{client} {gui_path} {COUNT}",
                    "-n", "python", f"{client} {py_path} {COUNT}"], check=True)
    with open(export) as results:
        medians = {r["command"]: r["median"] for r in json.load(results)["results"]}

    daemon.quit()
    for path, process in ((bare_path, bare), (gui_path, gui), (py_path, python)):
        b.send(path, b"quit")
        process.wait(10)
    shutil.rmtree(folder, ignore_errors=True)
    rate = {name: COUNT / seconds for name, seconds in medians.items()}
    print(b.machine())
    print(f"  {COUNT} sequential connections, median of {RUNS} runs:")
    for name in rate:
        print(f"  {name:22s} {rate[name]:8.0f} connections/s ({medians[name]:.3f} s)")
    print(f"  daemon / bare Qt = {rate['daemon'] / rate['bare Qt']:.3f}   (target >= 0.9)")
    print(f"  daemon / python  = {rate['daemon'] / rate['python']:.3f}")
    print(f"  bare Qt / python = {rate['bare Qt'] / rate['python']:.3f}")
    print(f"  daemon / bare Qt under QApplication = {rate['daemon'] / rate['bare Qt, QApplication']:.3f}")


if __name__ == "__main__":
    main()
