#!/usr/bin/env python3
"""Checks that ctest's TIMEOUT is the one bound on every QtTest program.

Qt 5.15's watchdog misses the start of a data row or test function that
follows another at once, and then times on from the earlier one: its
QTEST_FUNCTION_TIMEOUT bounds a whole run, not one function. A run longer
than it ends as "Test function timed out" though every function was quick.
So each QtTest program's QTEST_FUNCTION_TIMEOUT must exceed its TIMEOUT.

Usage: qtest_bounds.py CTEST BUILD_DIR
"""

import json
import subprocess
import sys

# What a QtTest program holds: Qt's test library by name (a shared Qt), or
# the watchdog's variable (a static Qt).
QTEST_MARKS = (b"libQt5Test.so", b"QTEST_FUNCTION_TIMEOUT")
PROGRAM_MAGICS = (b"\x7fELF", b"MZ")


def is_qtest_program(path):
    try:
        with open(path, "rb") as program:
            data = program.read()
    except OSError:
        return False
    return data.startswith(PROGRAM_MAGICS) and any(mark in data for mark in QTEST_MARKS)


def properties(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def watchdog_ms(environment):
    """The value the program sees: ctest sets the entries in order."""
    found = None
    for entry in environment or []:
        name, _, value = entry.partition("=")
        if name == "QTEST_FUNCTION_TIMEOUT":
            found = int(value) if value.isdigit() else None
    return found


def problems(tests):
    found = []
    for test in tests:
        command = test.get("command") or []
        if not any(is_qtest_program(part) for part in command):
            continue
        props = properties(test)
        timeout_s = float(props.get("TIMEOUT", 1500))
        bound = watchdog_ms(props.get("ENVIRONMENT"))
        if bound is None or bound <= timeout_s * 1000:
            found.append("%s: ctest's TIMEOUT is %g s, QTEST_FUNCTION_TIMEOUT %s"
                         % (test["name"], timeout_s, "Qt's default" if bound is None else "%d ms" % bound))
    return found


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    listing = subprocess.run([argv[1], "--show-only=json-v1"], cwd=argv[2], check=True,
                             stdout=subprocess.PIPE, timeout=120).stdout
    tests = json.loads(listing).get("tests", [])
    found = problems(tests)
    for line in found:
        print(line)
    qtests = sum(1 for t in tests if any(is_qtest_program(p) for p in t.get("command") or []))
    if qtests == 0:
        print("no QtTest program among the tests: nothing was checked")
        return 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
