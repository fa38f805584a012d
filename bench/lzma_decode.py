#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""LZMA2 decoding: `quelmar t` against `xz -t` on the same data and settings.

For a text-like corpus (the C headers below /usr/include) and a code-like
one (the shared libraries below /usr/lib/x86_64-linux-gnu), each cut to
--mib MiB (default 48) in sorted path order, it writes with Python's lzma at
preset 6 one raw LZMA2 stream and an .xz file (CRC-32 check) of the same
data, and from that stream two one-folder, one-file archives with
tools/make7z.py: one without any CRC and one with the file's CRC. Then:

1. decoder alone: `quelmar t` of the CRC-free archive against
   `xz -t --ignore-check`, alternating, --rounds rounds; the median wall and
   CPU (user + system) times and the ratio of the medians. Host release
   build.
2. the device's processor: the same two runs of the armhf binary and of
   Debian's armhf xz under qemu-arm, counted in ARM instructions executed
   with ../shared/tools/armcount, less each program's count on a one-byte
   input (start-up); instructions per output byte and the ratio.
3. the whole `t` with the CRC against `xz -t`, host and armhf, with the
   share the CRC takes of quelmar's time (and instructions).
4. peak RSS of `quelmar t` (GNU time) against the folder's output plus the
   probability table plus 256 KiB above the same binary's peak for a one-byte
   archive; exits 1 when it is over.

Debian's armhf xz is unpacked into a private root first (not installed):

    mkdir -p /tmp/armroot && cd /tmp/armroot &&
    apt-get download xz-utils:armhf liblzma5:armhf &&
    for d in *.deb; do dpkg -x "$d" /tmp/armroot; done

Usage: bench/lzma_decode.py [--mib 48] [--rounds 7] [--workdir DIR]
           [--binary build/release/quelmar] [--armhf build/armhf/quelmar]
           [--armroot /tmp/armroot] [--no-armcount] [--cpu N]
Every run is pinned to one CPU (--cpu, default the last one allowed).
The corpora and archives are kept in --workdir (default /tmp/quelmar-lzma-bench)
and reused when they are there; building them takes a few minutes.
"""

import argparse
import lzma
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import make7z  # noqa: E402

MIB = 1 << 20
ARMCOUNT = os.path.join(os.path.dirname(ROOT), "shared", "tools", "armcount", "armcount.sh")
PROB_TABLE_BYTES = (1846 + 768 * 16) * 2  # LZMA2's table: lc + lp up to 4
RSS_SLACK_KIB = 256
PRESET = 6
ARMHF_GOALS = {"text": 0.81, "code": 0.76}  # decoder alone, of armhf xz's instructions

CORPORA = [
    ("text", "C headers below /usr/include", "/usr/include", lambda name: name.endswith(".h")),
    ("code", "shared libraries below /usr/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
     lambda name: ".so" in name),
]


def gather(root, wanted, size):
    """The first size bytes of the matching regular files below root, in
    sorted path order (repeated if there are too few)."""
    out = bytearray()
    while len(out) < size:
        before = len(out)
        for directory, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(directory, name)
                if wanted(name) and not os.path.islink(path) and os.path.isfile(path):
                    try:
                        with open(path, "rb") as f:
                            out += f.read()
                    except OSError:
                        continue
                if len(out) >= size:
                    return bytes(out[:size])
        if len(out) == before:
            raise SystemExit("no files for the corpus below " + root)
    return bytes(out[:size])


def stored_stream(stream):
    """A make7z method that hands out an LZMA2 stream made beforehand."""
    def method(data):
        return make7z.FolderCoding([make7z.Coder(make7z.METHOD_LZMA2, bytes([make7z.lzma2_prop(8 << 20)]))],
                                   [], [0], [len(data)], [stream])
    return method


def prepare(workdir, name, root, wanted, size):
    paths = {kind: os.path.join(workdir, "%s-%s" % (name, kind)) for kind in ("nocrc.7z", "crc.7z", "data.xz")}
    paths["tiny.7z"] = os.path.join(workdir, "tiny-%s.7z" % name)
    paths["tiny.xz"] = os.path.join(workdir, "tiny-%s.xz" % name)
    stamp = os.path.join(workdir, "%s-%d.done" % (name, size))
    if not os.path.exists(stamp):
        data = gather(root, wanted, size)
        filters = [{"id": lzma.FILTER_LZMA2, "preset": PRESET}]
        stream = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
        entries = [make7z.Entry.file(name, data)]
        with open(paths["nocrc.7z"], "wb") as f:
            f.write(make7z.make_archive(entries, method=stored_stream(stream), file_crcs=False,
                                        header_folder_crcs=False))
        with open(paths["crc.7z"], "wb") as f:
            f.write(make7z.make_archive(entries, method=stored_stream(stream)))
        with open(paths["data.xz"], "wb") as f:
            f.write(lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32, filters=filters))
        tiny = b"x"
        with open(paths["tiny.7z"], "wb") as f:
            f.write(make7z.make_archive([make7z.Entry.file(name, tiny)], method=make7z.Lzma2(preset=PRESET)))
        with open(paths["tiny.xz"], "wb") as f:
            f.write(lzma.compress(tiny, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32, filters=filters))
        open(stamp, "w").close()
    return paths


def timed(argv):
    """(wall seconds, user + system seconds) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def alternate(runs, rounds):
    """Median wall and CPU time of each named command, run in turn."""
    times = {name: [] for name, _ in runs}
    for _ in range(rounds):
        for name, argv in runs:
            times[name].append(timed(argv))
    return {name: (statistics.median(t[0] for t in ts), statistics.median(t[1] for t in ts))
            for name, ts in times.items()}


def armcount(argv, libpath=None):
    env = dict(os.environ, ARMCOUNT_QUIET="1")
    if libpath:
        env["ARMCOUNT_LIBPATH"] = libpath
    out = subprocess.run([ARMCOUNT] + argv, env=env, stdout=subprocess.PIPE, check=True).stdout
    return int(out.split()[-1])


def peak_rss_kib(argv):
    proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=True)
    return int(proc.stderr.split()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--mib", type=int, default=48)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--workdir", default="/tmp/quelmar-lzma-bench")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "quelmar"))
    ap.add_argument("--armhf", default=os.path.join(ROOT, "build", "armhf", "quelmar"))
    ap.add_argument("--armroot", default="/tmp/armroot")
    ap.add_argument("--no-armcount", action="store_true")
    ap.add_argument("--cpu", type=int, default=None,
                    help="run everything on this one CPU (default: the last one this process may use)")
    args = ap.parse_args()
    # One CPU for every run: migrations between cores of a shared machine
    # blur the times more than anything the programs do.
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    print("all runs on CPU %d" % cpu)
    os.makedirs(args.workdir, exist_ok=True)
    size = args.mib * MIB
    arm_xz = os.path.join(args.armroot, "usr", "bin", "xz")
    arm_lib = os.path.join(args.armroot, "lib", "arm-linux-gnueabihf") + ":" + \
        os.path.join(args.armroot, "usr", "lib", "arm-linux-gnueabihf")
    counting = not args.no_armcount
    if counting and not os.path.exists(arm_xz):
        print("no armhf xz in %s (see the usage text); counting skipped" % args.armroot)
        counting = False

    over = False
    for name, what, root, wanted in CORPORA:
        p = prepare(args.workdir, name, root, wanted, size)
        print("== %s: %d MiB of %s; LZMA2 preset %d, %d bytes packed (%.1f:1)"
              % (name, args.mib, what, PRESET, os.path.getsize(p["data.xz"]),
                 size / os.path.getsize(p["data.xz"])))
        q, x = args.binary, "xz"
        m = alternate([("quelmar t, no CRC", [q, "t", p["nocrc.7z"]]),
                       ("xz -t --ignore-check", [x, "-t", "--ignore-check", p["data.xz"]]),
                       ("quelmar t, CRC", [q, "t", p["crc.7z"]]),
                       ("xz -t", [x, "-t", p["data.xz"]])], args.rounds)
        for k, (wall, cpu) in m.items():
            print("  host %-22s wall %7.3f s  cpu %7.3f s" % (k, wall, cpu))
        alone = m["quelmar t, no CRC"][0] / m["xz -t --ignore-check"][0]
        alone_cpu = m["quelmar t, no CRC"][1] / m["xz -t --ignore-check"][1]
        whole = m["quelmar t, CRC"][0] / m["xz -t"][0]
        crc_share = 1 - m["quelmar t, no CRC"][1] / m["quelmar t, CRC"][1]
        print("  host decoder alone: ratio %.3f (wall), %.3f (cpu)   [goal <= 0.9]" % (alone, alone_cpu))
        print("  host whole t with CRC: ratio %.3f (wall); CRC share of quelmar's cpu time %.0f %%"
              % (whole, 100 * crc_share))

        if counting:
            base_q = armcount([args.armhf, "t", p["tiny.7z"]])
            base_x = armcount([arm_xz, "-t", "--ignore-check", p["tiny.xz"]], arm_lib)
            base_xc = armcount([arm_xz, "-t", p["tiny.xz"]], arm_lib)
            cq = armcount([args.armhf, "t", p["nocrc.7z"]]) - base_q
            cx = armcount([arm_xz, "-t", "--ignore-check", p["data.xz"]], arm_lib) - base_x
            cqc = armcount([args.armhf, "t", p["crc.7z"]]) - base_q
            cxc = armcount([arm_xz, "-t", p["data.xz"]], arm_lib) - base_xc
            print("  armhf quelmar t, no CRC   %13d instructions (%.2f per byte)" % (cq, cq / size))
            print("  armhf xz -t --ignore-check %12d instructions (%.2f per byte)" % (cx, cx / size))
            print("  armhf decoder alone: ratio %.3f   [goal <= %s]" % (cq / cx, ARMHF_GOALS[name]))
            print("  armhf quelmar t, CRC      %13d instructions; xz -t %d; ratio %.3f; CRC share %.0f %%"
                  % (cqc, cxc, cqc / cxc, 100 * (cqc - cq) / cqc))

        tiny = peak_rss_kib([q, "t", p["tiny.7z"]])
        peak = peak_rss_kib([q, "t", p["crc.7z"]])
        limit = tiny + (size + PROB_TABLE_BYTES) // 1024 + RSS_SLACK_KIB
        print("  peak RSS %d KiB: %d KiB above the one-byte archive's %d KiB; output %d KiB + table %d KiB"
              " + %d KiB allows %d KiB above it%s"
              % (peak, peak - tiny, tiny, size // 1024, PROB_TABLE_BYTES // 1024, RSS_SLACK_KIB,
                 limit - tiny, "" if peak <= limit else "  OVER"))
        over = over or peak > limit
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
