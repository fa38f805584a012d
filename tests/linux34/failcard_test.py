#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the installer on a failing card: Linux 3.4.112 under qemu-system-arm
(vexpress-a9, ext4 on the SD card) with the wfail module, which completes
chosen writes to the card with EIO, as a worn card does.

usage: failcard_test.py [options] <armhf quelmar> <kernels directory> <work directory>

The installers are those of powercut_test.py (v1, a tree of about 300
files, and v2, every file new, in folders of at most 1 MiB). A first boot
installs v1 on a card image; the host then reads where the card's journal
lies and which blocks are free (debugfs, dumpe2fs). Each run copies that
card, boots with wfail loaded, arms it and runs v2, then shuts down
cleanly (sync, umount); a second boot mounts the card again and lists the
tree. The runs (--runs picks them, comma-separated, each as often as
--rounds says):

  update      x -y over v1, the new files' data failed: every write to the
              blocks that were free, but those that an unfaulted run of
              it took for anything else (directories, extent blocks)
  update48    the same under ulimit -n 48 (batches of a few dozen)
  fresh       x into an empty directory, its files' data failed the same way
  late        x -y over v1, the data failed the same way in the upper half
              of those blocks alone (about the later half of the files)
  late48      the same under ulimit -n 48
  latefresh   x into an empty directory, the upper half of its data failed
  updatemeta  x -y over v1, every write to the blocks that were free failed
  journal     x -y over v1, every write to the journal failed (the first
              commit of the run aborts it: the first batch's flush)
  jfresh      x into an empty directory, the journal's writes failed (a
              run shorter than the 5 s commit interval: the closing flush
              aborts it)
  random      x -y over v1, one write in 20 failed, at random
  randfresh   x into an empty directory, one write in 20 failed

A run passes when: it did not print "quelmar OK." or exit 0 if wfail
failed any write while it ran (and it did print OK, exit 0, if none
failed); after the reboot every name of v1 holds its old or its complete
new object, never zeros or a part; after OK every name is new and no
`.quelmar.*` name is left. A failed run may leave `.quelmar.*` names (the
card refused their removal too) and names v1 lacks in any state (a new
file written in place whose data never reached the card): those are
counted ("zeros": the new size, neither old nor new contents), not
failed. Prints a line per run and exits 0
when every run passed.

make check runs each run once, random and randfresh three times. The longer run (bench/README.md):

    tests/linux34/failcard_test.py --rounds 10 --jobs 8 build/armhf/quelmar ../shared/kernels /tmp/failcard

--probe runs wfail_probe.c's cases instead (one boot each) and prints
what each system call returned.
"""

import argparse
import concurrent.futures
import os
import re
import selectors
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import quelmar_guest_test as guest  # noqa: E402  (busybox, initramfs, qemu)
import powercut_test as pc  # noqa: E402  (the trees, the card, the listing)

ZIMAGE = "zImage-3.4.112-vexpress-ext4"
WFAIL = os.path.join("wfail", "wfail-3.4.112-vexpress.ko")
BOOT_ARGS = "console=ttyAMA0 quiet panic=-1 oops=panic rdinit=/init"
BOOT_TIMEOUT = 300  # against a hung guest, not a time goal
OK_LINE = "quelmar OK."
# The kernel's command line holds at most 1024 bytes: of the extents wfail
# is to fail, the largest, as many as fit.
MAX_RANGES = 24

# name: (installer run, descriptor limit, what wfail fails)
RUNS = {
    "update": ("update", 0, "data"),
    "update48": ("update", 48, "data"),
    "fresh": ("fresh", 0, "data"),
    "late": ("update", 0, "late"),
    "late48": ("update", 48, "late"),
    "latefresh": ("fresh", 0, "late"),
    "updatemeta": ("update", 0, "free"),
    "journal": ("update", 0, "journal"),
    "jfresh": ("fresh", 0, "journal"),
    "random": ("update", 0, "random"),
    "randfresh": ("fresh", 0, "random"),
}
RANDOM_ONE_IN = 20

PROBE_CASES = ["d_fsync", "d_fdatasync", "d_sfr", "d_sfr_before", "d_syncfs", "d_sync",
               "d_close", "d_new", "d_new_syncfs", "j_syncfs", "j_syncfs_file", "j_fsync",
               "j_fdatasync", "j_dir", "j_olddir", "j_sfr", "j_access", "j_ro_first", "j_window", "clean"]


def log(text):
    print(text, flush=True)


def build(binary, work, max_folder=1):
    """The installers' files for the initramfs (folders of at most
    max_folder MiB), and the trees' objects."""
    trees = {1: pc.tree(1), 2: pc.tree(2)}
    probe = os.path.join(work, "wfail_probe")
    subprocess.run(["arm-linux-gnueabihf-gcc", "-O2", "-Wall", "-Werror", "-o", probe,
                    os.path.join(HERE, "wfail_probe.c")], check=True)
    files = pc.card_guest_files(work, "failcard_init.sh") + [
        ("pkg/wfail_probe", 0o100755, guest.read(probe)),
    ]
    for version, entries in trees.items():
        src = os.path.join(work, "v%d" % version)
        pc.write_tree(entries, src)
        installer = os.path.join(work, "installer-v%d" % version)
        subprocess.run([sys.executable, os.path.join(pc.ROOT, "tools", "quelmar-pack"), "-q",
                        "--level", "6", "--max-folder", str(max_folder), "--stub", binary, "-o", installer,
                        src], check=True)
        files.append(("pkg/v%d" % version, 0o100755, guest.read(installer)))
        shutil.rmtree(src)
    return files, {v: pc.objects(e) for v, e in trees.items()}


def write_initrd(work, files, wfail_ko):
    initrd = os.path.join(work, "initramfs.cpio")
    guest.write_initramfs(initrd, files + [("pkg/wfail.ko", 0o100644, guest.read(wfail_ko))])
    return initrd


def boot(kernel, initrd, card, params, console, throttle=0, cpus=1):
    """Boots the guest with the card and the given q* parameters; returns
    the console lines, each run's marks (monotonic times of GO and OK,
    status, failed writes) and whether the guest ended its step."""
    drive = "if=sd,file=%s,format=raw,cache=writeback" % card
    if throttle:
        drive += ",throttling.bps-write=%d" % throttle
    append = BOOT_ARGS + "".join(" q%s=%s" % item for item in sorted(params.items()))
    if len(append) >= 1024:
        raise SystemExit("FAIL: kernel command line too long (%d bytes)" % len(append))
    cmd = guest.QEMU + ["-smp", str(cpus), "-kernel", kernel, "-initrd", initrd, "-drive", drive,
                        "-append", append]
    rec = {"lines": [], "stamps": [], "runs": [], "ended": False}
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    selector = selectors.DefaultSelector()
    selector.register(qemu.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + BOOT_TIMEOUT
    pending = b""
    try:
        while time.monotonic() < deadline:
            if not selector.select(deadline - time.monotonic()):
                continue
            chunk = os.read(qemu.stdout.fileno(), 65536)
            if not chunk:
                break
            now = time.monotonic()
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for raw in complete:
                line = raw.decode(errors="replace").replace("\0", "").rstrip("\r")
                rec["lines"].append(line)
                rec["stamps"].append(now)
                if line == "QUELMAR GO":
                    rec["runs"].append({"GO": now, "OK": None, "status": None, "failed": None})
                elif line == OK_LINE and rec["runs"]:
                    rec["runs"][-1]["OK"] = now
                elif line.startswith("QUELMAR DONE ") and rec["runs"]:
                    fields = line.split()
                    rec["runs"][-1]["status"] = fields[2]
                    rec["runs"][-1]["failed"] = fields[3] if len(fields) > 3 else None
                elif line == "QUELMAR END":
                    rec["ended"] = True
    finally:
        if qemu.poll() is None:
            qemu.kill()
        qemu.wait()
    if pending:
        rec["lines"].append(pending.decode(errors="replace"))
        rec["stamps"].append(time.monotonic())
    with open(console, "w") as f:
        f.write("\n".join(rec["lines"]) + "\n")
    return rec


def problems_of(rec):
    return [line for line in rec["lines"] if "QUELMAR FAIL" in line] + (
        [] if rec["ended"] else ["the guest stopped without its end line"])


def debugfs_blocks(card, what):
    done = subprocess.run(["debugfs", "-R", "blocks %s" % what, card], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, check=True)
    return [int(b) for b in done.stdout.split()]


def block_size(card):
    done = subprocess.run(["dumpe2fs", "-h", card], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, check=True)
    return int(re.search(r"^Block size:\s+(\d+)", done.stdout, re.M).group(1))


def extents(blocks):
    """[start, end) runs of consecutive block numbers."""
    runs = []
    for b in sorted(blocks):
        if runs and runs[-1][1] == b:
            runs[-1][1] = b + 1
        else:
            runs.append([b, b + 1])
    return runs


def free_extents(card):
    done = subprocess.run(["dumpe2fs", card], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, check=True)
    runs = []
    for line in done.stdout.splitlines():
        line = line.strip()
        if line.startswith("Free blocks: "):
            for part in line[len("Free blocks: "):].split(","):
                part = part.strip()
                if part:
                    low, _, high = part.partition("-")
                    runs.append([int(low), int(high or low) + 1])
    return runs


def sector_param(runs, bsize):
    per = bsize // 512
    return ":".join("%d:%d" % (s * per, e * per) for s, e in runs)


def file_blocks(card, names):
    """The data blocks of the regular files of names (paths on the card)."""
    script = "".join("blocks %s\n" % n for n in names)
    done = subprocess.run(["debugfs", "-f", "-", card], input=script, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, check=True)
    return {int(b) for line in done.stdout.splitlines() if not line.startswith("debugfs")
            for b in line.split() if b.isdigit()}


def split_at(runs, blocks):
    """The runs with the given blocks taken out."""
    out = []
    for start, end in runs:
        for b in sorted(x for x in blocks if start <= x < end):
            if b > start:
                out.append([start, b])
            start = b + 1
        if end > start:
            out.append([start, end])
    return out


def largest(runs):
    runs = sorted(runs, key=lambda r: r[0] - r[1])[:MAX_RANGES]
    return sorted(runs)


def card_layout(card, references, expected):
    """wfail's r= values (sectors, ':'-joined for the command line) for the
    journal, for the largest free extents of the prepared card, and for
    each run's file data: the blocks that were free less those that an
    unfaulted run of it (references: {run: card after}) took for anything
    but its files' data (directories, extent blocks)."""
    bsize = block_size(card)
    journal = extents(debugfs_blocks(card, "<8>"))
    free = free_extents(card)
    layout = {"journal": sector_param(journal, bsize), "free": sector_param(largest(free), bsize),
              "block_size": bsize}
    free_set = {b for s, e in free for b in range(s, e)}
    for kind, after in references.items():
        top = "/t/" if kind == "update" else "/f/"
        names = [top + n for n, o in expected[2].items() if o[0] == "file"]
        data = file_blocks(after, names)
        still_free = {b for s, e in free_extents(after) for b in range(s, e)}
        other = (free_set - still_free) - data
        runs = largest(split_at(free, other))
        layout["data-" + kind] = sector_param(runs, bsize)
        # the later half: the blocks above the middle of the run's data
        middle = sorted(data)[len(data) // 2]
        late = [[max(s, middle), e] for s, e in split_at(free, other) if e > middle]
        layout["late-" + kind] = sector_param(largest(late), bsize)
        layout["covered-" + kind] = (len(data & {b for s, e in runs for b in range(s, e)}),
                                     len(data), len(other))
    return layout


def prepare(kernel, initrd, work, references=()):
    """The v1 card, and for each run kind of references a copy of it after
    an unfaulted run."""
    card = os.path.join(work, "card-v1.img")
    pc.make_card("ext4", card)
    rec = boot(kernel, initrd, card, {"step": "prep"}, os.path.join(work, "prep.log"))
    problems = problems_of(rec)
    if problems:
        raise SystemExit("FAIL preparing the card (console in %s): %s" % (
            os.path.join(work, "prep.log"), "; ".join(problems)))
    after = {}
    for kind in references:
        ref = os.path.join(work, "card-%s.img" % kind)
        pc.copy_card(card, ref)
        rec = boot(kernel, initrd, ref, {"step": "time", "run": kind, "limit": 0},
                   os.path.join(work, "reference-%s.log" % kind))
        runs = rec["runs"]
        if problems_of(rec) or not runs or runs[0]["status"] != "0" or runs[0]["OK"] is None:
            raise SystemExit("FAIL: the unfaulted %s did not end with OK (console in %s)" % (
                kind, os.path.join(work, "reference-%s.log" % kind)))
        after[kind] = ref
    return card, after


def wfail_settings(kind, fault, layout):
    if fault == "random":
        return "mode=2,n=%d" % RANDOM_ONE_IN
    return "mode=0,invert=0,r=%s" % layout[fault if fault in ("free", "journal") else fault + "-" + kind]


def zero_filled(found, new):
    """Files of the new tree that are there with the new size and neither
    old nor new contents (zeros, where the card lost the data)."""
    return sum(1 for name, held in found.items()
               if held[0] == "file" and name in new and new[name][0] == "file"
               and held[2] == new[name][2] and held[4] != new[name][4])


def one_run(number, name, kernel, initrd, card_v1, layout, work, expected, keep):
    kind, limit, fault = RUNS[name]
    where = os.path.join(work, "run%03d-%s" % (number, name))
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    card = os.path.join(where, "card.img")
    pc.copy_card(card_v1, card)
    params = {"step": "run", "run": kind, "limit": limit, "wfail": wfail_settings(kind, fault, layout)}
    rec = boot(kernel, initrd, card, params, os.path.join(where, "run.log"))
    check = boot(kernel, initrd, card, {"step": "check"}, os.path.join(where, "check.log"))
    result = {"number": number, "name": name, "dir": where, "problems": problems_of(rec)}
    result["problems"] += problems_of(check)
    run = rec["runs"][0] if rec["runs"] else None
    if run is None or run["status"] is None:
        result["problems"].append("the run never ended")
        run = {"OK": None, "status": None, "failed": None}
    failed = int(run["failed"]) if (run["failed"] or "").isdigit() else None
    said_ok = run["OK"] is not None
    result.update(status=run["status"], ok=said_ok, failed=failed)
    if failed is None:
        result["problems"].append("no count of failed writes")
    elif failed > 0 and (said_ok or run["status"] == "0"):
        result["problems"].append("%d writes failed, yet the run said %s and exit %s" % (
            failed, "OK" if said_ok else "nothing", run["status"]))
    elif failed == 0 and (not said_ok or run["status"] != "0"):
        result["problems"].append("no write failed, yet the run ended with exit %s%s" % (
            run["status"], "" if said_ok else ", no OK"))
    listed = pc.parse_listings(check["lines"])
    directory = "/mnt/t" if kind == "update" else "/mnt/f"
    found = listed.get(directory)
    if found is None:
        result["problems"].append("no complete listing of %s after the reboot" % directory)
        found = {}
    old = expected[1] if kind == "update" else {}
    counts, not_new, partial = pc.classify(found, old, expected[2])
    result["counts"] = counts
    result["zeros"] = zero_filled(found, expected[2])
    if said_ok and run["status"] == "0":
        wrong = not_new
    else:
        # after a failed run a name v1 lacks may hold anything the run
        # left (as a new file written in place when the card lost its
        # data); a name v1 has, its old or its complete new object
        wrong = [p for p in partial if p.split(": ")[0] in old]
    if wrong:
        result["problems"].append("%d names: %s" % (len(wrong), "; ".join(wrong[:5])))
    result["passed"] = not result["problems"]
    if result["passed"] and not keep:
        shutil.rmtree(where)
    return result


def run_line(result):
    c = result["counts"] if "counts" in result else dict.fromkeys(pc.CATEGORIES + ("stray",), 0)
    text = "%-9s exit %s %-5s failed writes %-4s new %d old %d absent %d partial %d (zeros %d) " \
           "leftover %d" % (result["name"], result["status"], "OK" if result["ok"] else "no OK",
                            result["failed"], c["new"], c["old"], c["absent"],
                            c["partial"] + c["stray"], result["zeros"], c["leftover"])
    if result["passed"]:
        return "PASS " + text
    return "FAIL %s: %s (in %s)" % (text, " | ".join(result["problems"]), result["dir"])


def table(results):
    """One row per run: runs, passed, runs that said OK, failed writes
    (fewest-most), and the names after the reboot summed over the runs."""
    rows = ["| run | runs | passed | said OK | failed writes | new | old | absent | partial "
            "(zeros) | leftover |", "|---|---|---|---|---|---|---|---|---|---|"]
    for name in RUNS:
        group = [r for r in results if r["name"] == name and "counts" in r]
        if not group:
            continue
        writes = [r["failed"] for r in group if r["failed"] is not None] or [0]
        sums = {k: sum(r["counts"][k] for r in group) for k in pc.CATEGORIES + ("stray",)}
        rows.append("| %s | %d | %d | %d | %d-%d | %d | %d | %d | %d (%d) | %d |" % (
            name, len(group), sum(r["passed"] for r in group), sum(r["ok"] for r in group),
            min(writes), max(writes), sums["new"], sums["old"], sums["absent"],
            sums["partial"] + sums["stray"], sum(r["zeros"] for r in group), sums["leftover"]))
    return "\n".join(rows)


PROBE_LINE = re.compile(r"^PROBE (\S+) (.*)$")


def probe(kernel, initrd, card_v1, layout, work, jobs, cases, rounds):
    def one(item):
        number, case = item
        where = os.path.join(work, "probe-%s-%d" % (case, number))
        shutil.rmtree(where, ignore_errors=True)
        os.makedirs(where)
        card = os.path.join(where, "card.img")
        pc.copy_card(card_v1, card)
        rec = boot(kernel, initrd, card, {"step": "probe", "case": case,
                                          "journal": layout["journal"]},
                   os.path.join(where, "console.log"))
        lines = [m.group(2) for m in map(PROBE_LINE.search, rec["lines"]) if m]
        klog = [line.split("QUELMAR KLOG ", 1)[1] for line in rec["lines"] if "QUELMAR KLOG " in line]
        mount = [line for line in rec["lines"] if line.startswith("QUELMAR MOUNT ")]
        return case, lines, klog, mount, problems_of(rec)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(one, [(r, c) for c in cases for r in range(rounds)]))
    bad = 0
    for case, lines, klog, mount, problems in results:
        log("== %s  (%s)" % (case, mount[0][len("QUELMAR MOUNT "):] if mount else "?"))
        for line in lines:
            log("   " + line)
        for line in klog[-4:]:
            log("   kernel: " + line)
        for p in problems:
            log("   PROBLEM " + p)
            bad += 1
    return 1 if bad else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("kernels")
    parser.add_argument("work")
    parser.add_argument("--runs", default=",".join(RUNS), help="runs (default all: %s)" % ",".join(RUNS))
    parser.add_argument("--rounds", type=int, default=1, help="of each run (default 1)")
    parser.add_argument("--jobs", type=int, default=6, help="guests at once (default 6)")
    parser.add_argument("--keep", action="store_true", help="keep the cards of passed runs")
    parser.add_argument("--probe", metavar="CASES",
                        help="run the system-call probe's cases instead (comma-separated, or all),"
                             " each --rounds times")
    args = parser.parse_args()
    binary, kernels, work = (os.path.abspath(a) for a in (args.binary, args.kernels, args.work))
    kernel = os.path.join(kernels, ZIMAGE)
    wfail_ko = os.path.join(kernels, WFAIL)
    for path in (kernel, wfail_ko):
        if not os.path.isfile(path):
            raise SystemExit("FAIL: no %s (a copy of the shared folder belongs beside "
                             "the repository, as ../shared)" % path)
    names = args.runs.split(",")
    for name in names:
        if name not in RUNS:
            raise SystemExit("no run %r (runs: %s)" % (name, ", ".join(RUNS)))
    os.makedirs(work, exist_ok=True)
    for old in os.listdir(work):
        if old.startswith(("run", "probe-")):
            shutil.rmtree(os.path.join(work, old))
    started = time.monotonic()
    files, expected = build(binary, work)
    initrd = write_initrd(work, files, wfail_ko)
    card_v1, references = prepare(kernel, initrd, work, ("update", "fresh"))
    layout = card_layout(card_v1, references, expected)
    log("%s: card prepared; journal sectors %s" % (binary, layout["journal"].replace(":", ",")))
    for kind in references:
        hit, data, other = layout["covered-" + kind]
        log("data runs of %s: wfail fails %d of the %d data blocks an unfaulted run wrote, "
            "and none of the %d other blocks it took" % (kind, hit, data, other))
    if args.probe:
        cases = args.probe.split(",") if args.probe != "all" else PROBE_CASES
        return probe(kernel, initrd, card_v1, layout, work, args.jobs, cases, args.rounds)
    jobs = [(i, name) for i, name in enumerate(n for _ in range(args.rounds) for n in names)]
    results, lock = [], threading.Lock()

    def work_on(job):
        result = one_run(job[0], job[1], kernel, initrd, card_v1, layout, work, expected, args.keep)
        with lock:
            results.append(result)
            log(run_line(result))

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(work_on, jobs))
    failed = sum(not r["passed"] for r in results)
    log("")
    log(table(results))
    log("")
    log("%d runs, %d passed, %d failed (%.0f s)" % (len(results), len(results) - failed, failed,
                                                    time.monotonic() - started))
    return 0 if failed == 0 and results else 1


if __name__ == "__main__":
    sys.exit(main())
