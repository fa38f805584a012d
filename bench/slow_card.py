#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Time to "quelmar OK." on a slow card: the device's kernel, Linux 3.4.112
under qemu-system-arm (vexpress-a9, ext4 on the SD card), with the card's
writes throttled by qemu (`throttling.bps-write` on the drive).

usage: slow_card.py [options] <armhf quelmar> [<other armhf quelmar> ...]

The installers are those of tests/linux34/powercut_test.py (v1, a tree of
about 300 files, 3.1 MB, and v2, every file new, in LZMA folders of at most
1 MiB, so that decoding and writing alternate), made with each binary as
stub. A first boot installs v1 on an unthrottled card. Then each timed boot
copies that card, syncs, and runs v2 once (--scale N: every file N times
its size, both trees):

  update   x -y over the v1 tree
  fresh    x into an empty directory

and the host takes the time from the guest's mark just before the run to
the run's "quelmar OK." on the console, and from the run's last
"Extracting" line to it (the closing flush, and for an update the last
batch's). Rounds alternate between the binaries. Prints a table of medians
per card speed, run and binary.

    make armhf && bench/slow_card.py --rounds 5 build/armhf/quelmar OTHER/build/armhf/quelmar

The first binary's own tree builds its installers; --kernels names the
kernels folder (default ../shared/kernels beside the repository).
"""

import argparse
import concurrent.futures
import os
import shutil
import statistics
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "linux34"))
import failcard_test as fc  # noqa: E402  (installers, card, boot)
import powercut_test as pc  # noqa: E402

RUNS = ("update", "fresh")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--kernels", default=os.path.join(os.path.dirname(ROOT), "shared", "kernels"))
    parser.add_argument("--mbps", default="2,8",
                        help="card write speeds, MB/s, 0 for unthrottled (default 2,8)")
    parser.add_argument("--rounds", type=int, default=5, help="per speed, run and binary (default 5)")
    parser.add_argument("--jobs", type=int, default=4, help="guests at once (default 4)")
    parser.add_argument("--cpus", type=int, default=1,
                        help="the guest's processors (default 1; the device has 2)")
    parser.add_argument("--scale", type=int, default=1,
                        help="every file of both trees that many times its size (default 1)")
    parser.add_argument("--workdir", default="/tmp/quelmar-slow-card")
    args = parser.parse_args()
    if args.scale != 1:
        pc.LAYOUT = [(d, n, low * args.scale, high * args.scale, mode)
                     for d, n, low, high, mode in pc.LAYOUT]
        pc.BIG = [(name, size * args.scale) for name, size in pc.BIG]
    kernel = os.path.join(os.path.abspath(args.kernels), fc.ZIMAGE)
    wfail_ko = os.path.join(os.path.abspath(args.kernels), fc.WFAIL)
    work = os.path.abspath(args.workdir)
    os.makedirs(work, exist_ok=True)
    binaries = [os.path.abspath(b) for b in args.binaries]
    setups = []
    for i, binary in enumerate(binaries):
        where = os.path.join(work, "b%d" % i)
        os.makedirs(where, exist_ok=True)
        # folders of 1 MiB, or enough for the largest file (v2's are up
        # to 1/8 larger)
        biggest = max(size for _, size in pc.BIG) * 9 // 8
        files, _ = fc.build(binary, where, max(1, -(-biggest // (1 << 20))))
        initrd = fc.write_initrd(where, files, wfail_ko)
        card, _ = fc.prepare(kernel, initrd, where)
        setups.append((binary, initrd, card))
    speeds = [float(s) for s in args.mbps.split(",")]
    jobs = [(r, mbps, run, b) for r in range(args.rounds) for mbps in speeds for run in RUNS
            for b in range(len(binaries))]
    times, lock = {}, threading.Lock()

    def one(job):
        number = jobs.index(job)
        _, mbps, run, b = job
        binary, initrd, card_v1 = setups[b]
        where = os.path.join(work, "t%03d" % number)
        shutil.rmtree(where, ignore_errors=True)
        os.makedirs(where)
        card = os.path.join(where, "card.img")
        pc.copy_card(card_v1, card)
        rec = fc.boot(kernel, initrd, card, {"step": "time", "run": run, "limit": 0},
                      os.path.join(where, "console.log"), throttle=int(mbps * 1e6),
                      cpus=args.cpus)
        timed = rec["runs"][0] if rec["runs"] else None
        if not timed or timed["OK"] is None or timed["status"] != "0" or fc.problems_of(rec):
            raise SystemExit("FAIL: %s %s at %g MB/s did not end with OK (console in %s)"
                             % (binary, run, mbps, where))
        last = max(i for i, line in enumerate(rec["lines"]) if line.startswith("Extracting"))
        with lock:
            times.setdefault((mbps, run, b), []).append(
                (timed["OK"] - timed["GO"], timed["OK"] - rec["stamps"][last]))
            sys.stdout.write(".")
            sys.stdout.flush()
        shutil.rmtree(where)

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(one, jobs))
    print()
    print("| card | run | binary | to OK (median, s) | range | last Extracting to OK |")
    print("|---|---|---|---|---|---|")
    for mbps in speeds:
        for run in RUNS:
            for b, binary in enumerate(binaries):
                got = times[(mbps, run, b)]
                total = [t for t, _ in got]
                tail = [c for _, c in got]
                print("| %s | %s | %s | %.2f | %.2f-%.2f | %.2f (%.0f %%) |" % (
                    "%g MB/s" % mbps if mbps else "unthrottled", run, args.binaries[b],
                    statistics.median(total), min(total), max(total), statistics.median(tail),
                    100 * statistics.median(tail) / statistics.median(total)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
