#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Time `quelmar x` of a stored archive against `cat` of the same bytes.

Writes a one-file stored archive (default 256 MiB of random bytes, one
folder, file CRC on) with tools/make7z.py, plus the same archive without a
CRC, then in one run alternates:

    quelmar x archive        (extract into a fresh directory)
    cat payload > file       (the same bytes into a file)
    quelmar t archive        (read + CRC, no output)
    quelmar t archive-nocrc  (read only)

and prints the median of the per-round ratio x / cat, the median time of
each step, the split of quelmar's time into reading, CRC-32 and writing, and
quelmar's peak RSS against the folder size (peak must stay within one
folder's output plus one byte plus a few hundred KiB above what the same
binary needs for a one-byte archive).

Then a tree of many small files (default 3000 files of 100 to 4000 bytes in
60 directories, one stored folder) against bsdtar extracting the same
archive (Debian's libarchive-tools), alternating in one run:

    quelmar x archive      / bsdtar -xf archive    into an empty directory
    quelmar x -y archive   / bsdtar -xf archive    over the tree each made
                           / bsdtar -x --safe-writes -f archive (where bsdtar has it)

and then times, under strace, the flush with which each run of quelmar x
ends (its file system brought to storage before it says OK).

Every timed run starts after a sync, so that each one finds the tree it
replaces on disk rather than in the page cache's dirty list, as an
installer does. Prints the medians and the median per-round ratio of each
case; the goals against plain bsdtar are at most 1.2 into an empty
directory and 1.3 for `x -y`, which writes each replacement beside the old
file, brings a batch of them to storage with one flush of the file system
and only then renames them over the old ones (bsdtar's safe writes rename
without a flush).

Usage: bench/extract_stored.py [--binary build/release/quelmar] [--mib 256]
                               [--rounds 7] [--workdir DIR]
                               [--tree-files 3000] [--part all|stored|tree]
Peak RSS comes from GNU time (/usr/bin/time -f %M), so that the launcher's
own memory is not counted. The work directory should be on the file system
to measure (ext4 on the device; the default temporary directory may be a
tmpfs): pass --workdir.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAYLOAD_NAME = "payload.bin"
RSS_SLACK_KIB = 384  # "a few hundred KiB" above the one-byte-archive run
MIB = 1 << 20


def make_archives(workdir, size):
    """Runs in a child process so that this process stays small while it
    measures (a forked launcher's memory would otherwise blur the RSS)."""
    code = f"""
import os, sys
sys.path.insert(0, {os.path.join(ROOT, 'tools')!r})
import make7z
data = os.urandom({size})
with open(os.path.join({workdir!r}, {PAYLOAD_NAME!r}), "wb") as f:
    f.write(data)
entries = [make7z.Entry.file({PAYLOAD_NAME!r}, data)]
for name, crcs in (("stored.7z", True), ("stored-nocrc.7z", False)):
    with open(os.path.join({workdir!r}, name), "wb") as f:
        f.write(make7z.make_archive(entries, file_crcs=crcs))
tiny = [make7z.Entry.file({PAYLOAD_NAME!r}, b"x")]
with open(os.path.join({workdir!r}, "tiny.7z"), "wb") as f:
    f.write(make7z.make_archive(tiny))
"""
    subprocess.run([sys.executable, "-c", code], check=True)


def timed(argv, cwd, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, stdout=stdout, check=True)
    return time.perf_counter() - start


def peak_rss_kib(argv, cwd):
    out = os.path.join(cwd, "rss.txt")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + argv, cwd=cwd,
                   stdout=subprocess.DEVNULL, check=True)
    with open(out) as f:
        value = int(f.read().split()[-1])
    os.unlink(out)
    return value


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)
    return path


TREE_DIRS = 30          # each with a subdirectory: 60 directories
TREE_MIN_BYTES = 100
TREE_MAX_BYTES = 4000
TREE_GOAL = 1.2          # into an empty directory
TREE_REPLACE_GOAL = 1.3  # -y over the tree


def make_tree_archive(workdir, files):
    """A tree of small random files and its stored one-folder archive."""
    code = f"""
import os, random, sys
sys.path.insert(0, {os.path.join(ROOT, 'tools')!r})
import make7z
rng = random.Random(1)
entries = []
for d in range({TREE_DIRS}):
    top = "d%02d" % d
    entries += [make7z.Entry.directory(top), make7z.Entry.directory(top + "/sub")]
for i in range({files}):
    d = i % {TREE_DIRS}
    name = "d%02d/%sf%05d" % (d, "sub/" if i % 2 else "", i)
    data = rng.randbytes(rng.randint({TREE_MIN_BYTES}, {TREE_MAX_BYTES}))
    entries.append(make7z.Entry.file(name, data, attrib=make7z.unix_attrib(0o100644),
                                     mtime=make7z.unix_to_ticks(1700000000 + i)))
with open(os.path.join({workdir!r}, "tree.7z"), "wb") as f:
    f.write(make7z.make_archive(entries))
"""
    subprocess.run([sys.executable, "-c", code], check=True)
    return os.path.join(workdir, "tree.7z")


def remove_every(tree, n):
    """Removes every n-th file of the tree (in name order), so that an update
    over it finds those names new; n 0 removes none."""
    if n <= 0:
        return
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs)
    for path in files[n - 1::n]:
        os.remove(path)


def synced_run(argv, cwd):
    subprocess.run(["sync"], check=True)
    return timed(argv, cwd)


def closing_flush(argv, cwd):
    """(seconds of the run's last flush, seconds of the whole run) of one
    synced run under strace, which times the flushes alone (0 when it has
    none); None without strace."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    log = os.path.join(cwd, os.pardir, "flush-trace")
    subprocess.run(["sync"], check=True)
    whole = timed([strace, "-f", "-qq", "--seccomp-bpf", "-T", "-e", "trace=syncfs,sync", "-o", log] + argv, cwd)
    with open(log) as f:
        flushes = [line for line in f if "sync" in line]
    os.remove(log)
    return float(flushes[-1].rsplit("<", 1)[1].rstrip(">\n")) if flushes else 0.0, whole


def bench_tree(args, binary, workdir):
    bsdtar = shutil.which("bsdtar")
    if bsdtar is None:
        sys.exit("bsdtar not found (Debian package libarchive-tools)")
    archive = make_tree_archive(workdir, args.tree_files)
    q_dir = os.path.join(workdir, "tree-quelmar")
    b_dir = os.path.join(workdir, "tree-bsdtar")
    quelmar_x = [binary, "x", archive]
    quelmar_xy = [binary, "x", "-y", archive]
    bsdtar_x = [bsdtar, "-xf", archive]
    bsdtar_safe = [bsdtar, "-x", "--safe-writes", "-f", archive]
    s_dir = os.path.join(workdir, "tree-bsdtar-safe")

    # Check once that both make the same tree.
    timed(quelmar_x, fresh_dir(q_dir))
    timed(bsdtar_x, fresh_dir(b_dir))
    diff = subprocess.run(["diff", "-r", q_dir, b_dir], stdout=subprocess.PIPE, text=True)
    if diff.returncode != 0:
        sys.exit("quelmar and bsdtar made different trees:\n" + diff.stdout[:2000])

    safe = subprocess.run(bsdtar_safe, cwd=fresh_dir(s_dir), stderr=subprocess.DEVNULL).returncode == 0
    empty = {"q": [], "b": [], "ratio": []}
    over = {"q": [], "b": [], "ratio": []}
    over_safe = {"q": [], "b": [], "ratio": []}
    for _ in range(args.rounds):
        q = synced_run(quelmar_x, fresh_dir(q_dir))
        b = synced_run(bsdtar_x, fresh_dir(b_dir))
        empty["q"].append(q)
        empty["b"].append(b)
        empty["ratio"].append(q / b)
        remove_every(q_dir, args.new_every)
        remove_every(b_dir, args.new_every)
        q = synced_run(quelmar_xy, q_dir)
        b = synced_run(bsdtar_x, b_dir)
        over["q"].append(q)
        over["b"].append(b)
        over["ratio"].append(q / b)
        if safe:
            remove_every(s_dir, args.new_every)
            b = synced_run(bsdtar_safe, s_dir)
            over_safe["q"].append(q)
            over_safe["b"].append(b)
            over_safe["ratio"].append(q / b)
    # The flush that ends a run of x, timed on its own in runs of their own.
    flushes = {"empty": [], "over": []}
    for _ in range(args.rounds):
        flushes["empty"].append(closing_flush(quelmar_x, fresh_dir(q_dir)))
        remove_every(q_dir, args.new_every)
        flushes["over"].append(closing_flush(quelmar_xy, q_dir))

    med = statistics.median
    print(f"tree: {args.tree_files} files of {TREE_MIN_BYTES} to {TREE_MAX_BYTES} bytes in "
          f"{2 * TREE_DIRS} directories, one stored folder, {args.rounds} rounds, medians"
          + (f"; every {args.new_every}th file new to -y" if args.new_every > 0 else ""))
    cases = [("into an empty directory", empty), ("over the extracted tree (-y)", over)]
    for (label, case), goal in zip(cases, (TREE_GOAL, TREE_REPLACE_GOAL)):
        ratio = med(case["ratio"])
        verdict = "met" if ratio <= goal else "NOT met"
        print(f"  {label:<30} quelmar {med(case['q']) * 1000:7.1f} ms  bsdtar {med(case['b']) * 1000:7.1f} ms"
              f"  ratio {ratio:.2f} (goal {goal}: {verdict})")
    if safe:
        print(f"  {'... bsdtar --safe-writes':<30} quelmar {med(over_safe['q']) * 1000:7.1f} ms  "
              f"bsdtar {med(over_safe['b']) * 1000:7.1f} ms  ratio {med(over_safe['ratio']):.2f}")
    else:
        print("  (this bsdtar has no --safe-writes)")
    for label, key in (("into an empty directory", "empty"), ("over the extracted tree (-y)", "over")):
        runs = [f for f in flushes[key] if f is not None]
        if runs:
            print(f"  closing flush, {label:<28} {med(f[0] for f in runs) * 1000:7.1f} ms"
                  f" of a run of {med(f[1] for f in runs) * 1000:7.1f} ms (under strace)")
        else:
            print("  (no strace: the closing flush is not timed)")


def run_tree_bench(args, binary):
    """The tree benchmark in --workdir, or in a temporary directory it removes."""
    workdir = os.path.abspath(args.workdir) if args.workdir else tempfile.mkdtemp(prefix="quelmar-bench-")
    os.makedirs(workdir, exist_ok=True)
    try:
        bench_tree(args, binary, workdir)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=os.path.join(ROOT, "build/release/quelmar"))
    ap.add_argument("--mib", type=int, default=256, help="payload size in MiB (256 or more)")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--workdir", help="where to put the archives (default: a temporary directory)")
    ap.add_argument("--tree-files", type=int, default=3000, help="files in the tree benchmark")
    ap.add_argument("--part", choices=("all", "stored", "tree"), default="all")
    ap.add_argument("--new-every", type=int, default=0, metavar="N",
                    help="tree: remove every N-th file before each -y run, so an update adds them")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    if args.part == "tree":
        run_tree_bench(args, binary)
        return 0
    if args.mib < 256:
        print(f"note: {args.mib} MiB is below the 256 MiB the figures are meant for")
    size = args.mib * MIB

    workdir = os.path.abspath(args.workdir) if args.workdir else tempfile.mkdtemp(prefix="quelmar-bench-")
    os.makedirs(workdir, exist_ok=True)
    try:
        make_archives(workdir, size)
        payload = os.path.join(workdir, PAYLOAD_NAME)
        archive = os.path.join(workdir, "stored.7z")
        archive_nocrc = os.path.join(workdir, "stored-nocrc.7z")
        out_dir = os.path.join(workdir, "out")
        cat_out = os.path.join(workdir, "cat.out")

        # Warm the page cache and check the output once.
        timed([binary, "x", archive], fresh_dir(out_dir))
        with open(payload, "rb") as a, open(os.path.join(out_dir, PAYLOAD_NAME), "rb") as b:
            if a.read() != b.read():
                sys.exit("quelmar x wrote other bytes than the payload")
        with open(cat_out, "wb") as f:
            timed(["cat", payload], workdir, stdout=f)

        x_times, cat_times, t_times, t_nocrc_times, ratios = [], [], [], [], []
        for _ in range(args.rounds):
            fresh_dir(out_dir)
            x = timed([binary, "x", archive], out_dir)
            if os.path.exists(cat_out):
                os.unlink(cat_out)
            with open(cat_out, "wb") as f:
                c = timed(["cat", payload], workdir, stdout=f)
            t = timed([binary, "t", archive], workdir)
            t0 = timed([binary, "t", archive_nocrc], workdir)
            x_times.append(x)
            cat_times.append(c)
            t_times.append(t)
            t_nocrc_times.append(t0)
            ratios.append(x / c)

        fresh_dir(out_dir)
        peak = peak_rss_kib([binary, "x", archive], out_dir)
        tiny = peak_rss_kib([binary, "x", os.path.join(workdir, "tiny.7z")], fresh_dir(out_dir))
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    med = statistics.median
    mib = size / MIB

    def line(name, secs):
        return f"  {name:<26} {med(secs) * 1000:8.1f} ms  {mib / med(secs):8.0f} MiB/s"

    print(f"stored archive: one folder of {size} bytes ({mib:.0f} MiB), {args.rounds} rounds, medians")
    print(line("quelmar x", x_times))
    print(line("cat > file", cat_times))
    print(line("quelmar t (CRC)", t_times))
    print(line("quelmar t (no CRC)", t_nocrc_times))
    print(f"  ratio x / cat (median of rounds): {med(ratios):.2f}")
    read = med(t_nocrc_times)
    crc = med(t_times) - read
    write = med(x_times) - med(t_times)
    total = med(x_times)
    print("  where quelmar x's time goes (from the differences of the medians):")
    print(f"    read into the folder buffer  {read * 1000:8.1f} ms  {100 * read / total:5.1f} %")
    print(f"    CRC-32, table-free           {crc * 1000:8.1f} ms  {100 * crc / total:5.1f} %  "
          f"({mib / crc if crc > 0 else float('inf'):.0f} MiB/s)")
    print(f"    write of the file            {write * 1000:8.1f} ms  {100 * write / total:5.1f} %")

    folder_kib = size / 1024
    over = peak - folder_kib
    budget = tiny + RSS_SLACK_KIB
    verdict = "within" if over <= budget else "OVER"
    print(f"peak RSS of quelmar x: {peak} KiB; folder output {folder_kib:.0f} KiB (+1 byte)")
    print(f"  above the folder: {over:.0f} KiB; a one-byte archive takes {tiny} KiB in all; "
          f"budget {tiny} + {RSS_SLACK_KIB} KiB: {verdict}")
    if args.part == "all":
        run_tree_bench(args, binary)
    return 0 if over <= budget else 1


if __name__ == "__main__":
    sys.exit(main())
