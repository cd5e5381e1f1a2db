#!/usr/bin/env python3
"""Where the upload time goes: the bare Qt uploader in variants, next to the
daemon, interleaved round by round on the same collector and file.
Usage: upload_study.py [rounds] [size-MiB] [collector|raw]"""
import os
import statistics

import benchlib as b
import upload

ROUNDS = upload.ROUNDS


def main():
    path = b.log_data(upload.SIZE)
    collector = b.Collector(sink=upload.SINK)
    daemon = b.Daemon(log_file=path)
    daemon.wait_listening()
    env_qt = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    variants = {
        "bare Qt (QCoreApplication)": [],
        "bare Qt --gui (QApplication)": ["--gui"],
        "bare Qt --unbuffered file": ["--unbuffered"],
        "bare Qt --gui, QT_NO_GLIB=1": ["--gui"],
        "curl": None,
    }
    seconds = {name: [] for name in ["daemon", *variants]}
    for round_ in range(ROUNDS):
        written = b.send(daemon.socket, b.crash_message(f"study {round_}"))
        arrived, _ = collector.wait_upload(600)
        seconds["daemon"].append((arrived - written) / 1e9)
        for name, options in variants.items():
            env = dict(env_qt, QT_NO_GLIB="1") if "QT_NO_GLIB" in name else env_qt
            command = (upload.curl_command(path, collector.url) if options is None
                       else [b.binary("bare-upload"), *options, collector.url, path])
            took, _, _, _ = upload.timed_process(command, collector, env)
            seconds[name].append(took)
        print(f"round {round_}: " + ", ".join(f"{n} {v[-1]:.2f}" for n, v in seconds.items()), flush=True)
    daemon.quit()
    collector.stop()
    mib = upload.SIZE / (1 << 20)
    base = mib / statistics.median(seconds["bare Qt (QCoreApplication)"])
    print(b.machine())
    for name, values in seconds.items():
        rate = mib / statistics.median(values)
        print(f"  {name:32s} {rate:7.1f} MiB/s  ratio to bare Qt {rate / base:.3f}")


if __name__ == "__main__":
    main()
