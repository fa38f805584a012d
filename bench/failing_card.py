#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The long run of tests/linux34/failcard_test.py: the installer on a
failing card (the wfail module on Linux 3.4.112 under qemu-system-arm),
every run of it --rounds times, with the table of results per run.

usage: failing_card.py [--rounds 10] [--jobs 8] [--runs RUNS] [--kernels DIR]
                       [--workdir /tmp/quelmar-failcard] [armhf quelmar]

The binary defaults to build/armhf/quelmar. Exit status 0 when every run
passed (failcard_test.py's usage text says what a run checks)."""

import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "armhf", "quelmar"))
    parser.add_argument("--kernels", default=os.path.join(os.path.dirname(ROOT), "shared", "kernels"))
    parser.add_argument("--workdir", default="/tmp/quelmar-failcard")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--runs", help="as failcard_test.py takes them (default all)")
    args = parser.parse_args()
    cmd = [sys.executable, os.path.join(ROOT, "tests", "linux34", "failcard_test.py"),
           "--rounds", str(args.rounds), "--jobs", str(args.jobs)]
    if args.runs:
        cmd += ["--runs", args.runs]
    return subprocess.run(cmd + [args.binary, args.kernels, args.workdir]).returncode


if __name__ == "__main__":
    sys.exit(main())
