#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Cuts the power of the device's kernel, Linux 3.4.112 under qemu-system-arm
(vexpress-a9, SD card), while the installer updates a tree and after it says
"quelmar OK.", then checks every name the tree holds once the card is
mounted again.

usage: powercut_test.py [options] <armhf quelmar> <kernels directory> <work directory>

The installers come from tools/quelmar-pack with the given binary as stub:
v1 of a tree of about 300 files (with links, in eight directories, three
files of a few hundred KiB), and v2, in which every file has new contents
and time, a few have a new mode, links point elsewhere, and new files are
added, some in existing directories and some in a new one. Their folders
hold at most 1 MiB, so that decoding and writing alternate through a run,
as on a device with little memory. For each file
system (ext4 as the 3.4 kernel knows it, ext3 as it comes, which this
kernel mounts data=writeback) a first boot installs v1 on a card image and
times updates. Then every cut copies that card and boots with it:

  update   v2 x -y over the v1 tree, qemu ended with SIGKILL (a power cut:
           the guest's page cache is lost, what reached the card stays) at
           a random moment of the run or a random moment up to --after
           seconds after the run printed "quelmar OK."; half of them under
           a descriptor limit (ulimit -n 48) that makes the run's batches
           of replacements a few dozen, so that a cut during the run finds
           some batches in place and others not, and with the card mounted
           commit=1 (the journal committed every second)
  fresh    v2 x into an empty directory, cut up to --fresh-after seconds
           after "quelmar OK."

and a second boot mounts the card, which replays the journal, and lists the
tree. Every name then holds, of the v2 tree's object (type, mode, size,
time, contents or link target) and the v1 one, the "new" one, the "old"
one, nothing ("absent": a name v1 does not have, not made yet), or anything
else ("partial": wrong or missing contents, a v1 name gone); "leftover" are
the run's `.quelmar.*` temporary names. A cut before "quelmar OK." passes
when no name is partial (leftovers are allowed: only the run can remove
them, and it was cut off); one after it when every name is new and no
leftover remains. The file system must pass e2fsck -fn and the kernel may
log no error. Prints a line per cut and a table per file system, run and
moment; exit status 0 when every cut passed.

make check runs 20 cuts, cut at most 3 s after OK. The longer run:

    tests/linux34/powercut_test.py --cuts 200 --after 10 --fresh-after 20 --jobs 8 \
        build/armhf/quelmar ../shared/kernels /tmp/powercut

With --sync the guest runs sync after the installer and shows its output
only then: a reference for what one flush after the run gives, whatever the
binary does.
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import selectors
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import quelmar_guest_test as guest  # noqa: E402  (busybox, initramfs, qemu)

ZIMAGE = "zImage-3.4.112-vexpress-ext4"
BOOT_ARGS = "console=ttyAMA0 quiet panic=-1 oops=panic rdinit=/init"
CARD_MIB = 128
# mkfs options per file system: ext4 without the features 3.4 lacks, its
# tables written now rather than by the kernel in the background during
# the runs.
MKFS = {
    "ext4": ["mkfs.ext4", "-q", "-F", "-T", "default",
             "-O", "^metadata_csum,^64bit,^huge_file,^metadata_csum_seed,^orphan_file",
             "-E", "lazy_itable_init=0,lazy_journal_init=0"],
    "ext3": ["mkfs.ext3", "-q", "-F", "-T", "default"],
}
# A bound against a hung guest, not a time goal.
BOOT_TIMEOUT = 240
OK_LINE = "quelmar OK."
TEMP_PREFIX = ".quelmar."
COMPLAINTS = ["Oops", "BUG", "WARNING", "Kernel panic", "EXT4-fs error",
              "EXT3-fs error", "JBD", "I/O error"]

# An update's descriptor limit: as it comes (1024: batches of up to 256
# replacements, so two for this tree), and one low enough to make its
# batches about 20 (15 for this tree), so that a cut during the run meets some batches in
# place and some not. Under the low one the card is also mounted with
# commit=1: the journal is committed every second rather than every five,
# so that a rename does not wait long for the next batch's flush to reach
# the card, whether its file's data is there or not.
LIMITS = (0, 48)
MOUNT_OPTIONS = {0: "", 48: "commit=1"}

V1_TIME = 1600000000
V2_TIME = 1700000000


def log(text):
    print(text, flush=True)


# ---------------------------------------------------------------- the trees

WORDS = None


def words():
    global WORDS
    if WORDS is None:
        rng = random.Random(29)
        WORDS = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randrange(2, 10)))
                 for _ in range(2000)]
    return WORDS


def contents(name, version, size):
    """Text-like bytes of one version of one file (compresses about 3:1)."""
    rng = random.Random("%s/%d" % (name, version))
    vocabulary = words()
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choices(vocabulary, k=64)) + b"\n"
    return bytes(out[:size])


# (directory, files, smallest and largest size, mode)
LAYOUT = [
    ("bin", 24, 2048, 40960, 0o755),
    ("lib", 40, 4096, 65536, 0o644),
    ("etc", 30, 64, 2048, 0o644),
    ("etc/conf.d", 20, 64, 1024, 0o600),
    ("share/doc", 80, 256, 8192, 0o644),
    ("share/data", 80, 1024, 16384, 0o644),
    ("share/icons", 23, 512, 4096, 0o644),
]
BIG = [("share/data/big0.bin", 262144), ("share/data/big1.bin", 393216),
       ("share/data/big2.bin", 524288)]
# v1's link targets and v2's
LINKS = [("bin/start", "file000", "file003"),
         ("lib/libmain.so", "file001", "file001"),
         ("etc/current", "conf.d/file002", "conf.d/file007")]
NEW_IN_OLD = ["bin/added0", "lib/added1", "etc/added2", "share/doc/added3",
              "share/data/added4", "share/icons/added5"]
NEW_DIR = "share/new"
NEW_DIR_FILES = 6
MODE_CHANGES = {"etc/file000": 0o600, "bin/file001": 0o700, "share/doc/file000": 0o444}


def tree(version):
    """{name: object}: ("dir", mode), ("file", mode, time, data) or
    ("link", target)."""
    rng = random.Random(29)
    entries = {"share": ("dir", 0o755)}
    files = []
    for directory, count, low, high, mode in LAYOUT:
        entries[directory] = ("dir", 0o755)
        for i in range(count):
            size = int(low * (high / low) ** rng.random())
            files.append(("%s/file%03d" % (directory, i), size, mode))
    files += [(name, size, 0o644) for name, size in BIG]
    if version == 2:
        entries[NEW_DIR] = ("dir", 0o755)
        files += [(name, 3000 + 500 * i, 0o644) for i, name in enumerate(NEW_IN_OLD)]
        files += [("%s/file%03d" % (NEW_DIR, i), 2000 + 700 * i, 0o644)
                  for i in range(NEW_DIR_FILES)]
    base = V1_TIME if version == 1 else V2_TIME
    for i, (name, size, mode) in enumerate(files):
        if version == 2:
            size += rng.randrange(-size // 8, size // 8 + 1)
            mode = MODE_CHANGES.get(name, mode)
        entries[name] = ("file", mode, base + 60 * i, contents(name, version, size))
    for name, old, new in LINKS:
        entries[name] = ("link", old if version == 1 else new)
    return entries


def write_tree(entries, root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for name in sorted(entries):
        path = os.path.join(root, name)
        kind = entries[name][0]
        if kind == "dir":
            os.makedirs(path, exist_ok=True)
        elif kind == "link":
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(entries[name][1], path)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(entries[name][3])
    for name, entry in entries.items():
        path = os.path.join(root, name)
        if entry[0] == "file":
            os.chmod(path, entry[1])
            os.utime(path, (entry[2], entry[2]))
        elif entry[0] == "dir":
            os.chmod(path, entry[1])


def objects(entries):
    """What the guest's listing gives for each name: (kind, fields)."""
    out = {}
    for name, entry in entries.items():
        if entry[0] == "dir":
            out[name] = ("dir", entry[1])
        elif entry[0] == "link":
            out[name] = ("link", entry[1])
        else:
            mode, mtime, data = entry[1:]
            out[name] = ("file", mode, len(data), mtime, hashlib.md5(data).hexdigest())
    return out


# ------------------------------------------------------------- the listing

LISTING = re.compile(r"QUELMAR LIST (\S+)$")
LISTED = re.compile(r"QUELMAR LISTED (\S+) (\d+)$")
KINDS = {"regular file": "file", "directory": "dir", "symbolic link": "link"}


def parse_listings(lines):
    """{directory: {name: object}} from a boot's console; a listing whose
    line count does not match what the guest counted (a line lost or
    garbled on the console) is None."""
    found, current, raw = {}, None, []
    for line in lines:
        start = LISTING.search(line)
        if start:
            current, raw = start.group(1), []
            continue
        end = LISTED.search(line)
        if end and current == end.group(1):
            found[current] = listing_objects(raw) if len(raw) == int(end.group(2)) else None
            current = None
            continue
        if current is not None and line.startswith("QL "):
            raw.append(line)
    return found


def listing_objects(raw):
    stats, digests, targets = {}, {}, {}
    for line in raw:
        tag, rest = line[3:5], line[5:]
        name, _, value = rest.partition(" ")
        name = name[2:] if name.startswith("./") else name
        if tag == "S ":
            kind, mode, size, mtime = value.rsplit("|", 3)
            stats[name] = (KINDS.get(kind, kind), int(mode, 8), int(size), int(mtime))
        elif tag == "M ":
            digests[name] = value
        elif tag == "L ":
            targets[name] = value
    out = {}
    for name, (kind, mode, size, mtime) in stats.items():
        if kind == "file":
            out[name] = ("file", mode, size, mtime, digests.get(name))
        elif kind == "link":
            out[name] = ("link", targets.get(name))
        elif kind == "dir":
            out[name] = ("dir", mode)
        else:
            out[name] = (kind, mode, size)
    return out


CATEGORIES = ("new", "old", "absent", "partial", "leftover")
# the order in which a cut's faults are shown
ORDER = ("stray", "partial", "old", "absent", "leftover")


def classify(found, old, new):
    """Counts of each category over the names that differ between the
    trees, the names that are not new (in order of gravity) and the partial
    ones, described."""
    counts = dict.fromkeys(CATEGORIES + ("stray",), 0)
    not_new, partial = [], []
    for name in sorted(set(old) | set(new) | set(found)):
        held = found.get(name)
        base = name.rsplit("/", 1)[-1]
        if name not in old and name not in new:
            kind = "leftover" if base.startswith(TEMP_PREFIX) else "stray"
        elif held == new.get(name):
            kind = "new"
        elif held is not None and held == old.get(name):
            kind = "old"
        elif held is None and name not in old:
            kind = "absent"
        else:
            kind = "partial"
        if kind == "new" and name in old and old[name] == new[name]:
            continue  # a directory both trees have as it is: no news either way
        counts[kind] += 1
        if kind != "new":
            not_new.append((ORDER.index(kind), "%s %s" % (kind, name)))
        if kind in ("partial", "stray"):
            partial.append("%s: %s" % (name, describe(held, new.get(name), old.get(name))))
    return counts, [text for _, text in sorted(not_new)], partial


def describe(held, new, old):
    if held is None:
        return "missing"
    if held[0] == "file" and new and new[0] == "file":
        size = held[2]
        if size == 0:
            return "zero length"
        if old and old[0] == "file" and size not in (old[2], new[2]):
            return "size %d (old %d, new %d)" % (size, old[2], new[2])
        if held[4] != new[4] and (not old or held[4] != old[4]):
            return "contents neither old nor new"
    return "holds %r" % (held[:4],)


# ---------------------------------------------------------------- the guest

def make_card(fs, path):
    with open(path, "wb") as f:
        f.truncate(CARD_MIB << 20)
    subprocess.run(MKFS[fs] + [path], check=True)


def copy_card(src, dst):
    subprocess.run(["cp", "--sparse=always", src, dst], check=True)


def fsck(card):
    done = subprocess.run(["e2fsck", "-fn", card], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode == 0:
        return None
    return "e2fsck -fn exit %d: %s" % (done.returncode,
                                       " | ".join(done.stdout.strip().splitlines()[-6:]))


def boot(kernel, initrd, card, fs, step, limit=0, cut=None, console=None, sync=False):
    """Boots the guest with the card. cut = (mark, seconds): qemu gets
    SIGKILL that many seconds after the console shows the mark of the
    first run ("GO" for QUELMAR GO, "OK" for the run's "quelmar OK.");
    without it the guest powers off by itself. Returns a record: console
    lines, for each run the monotonic times its marks were seen and its
    exit status, the kill time, and whether the guest finished its step."""
    options = MOUNT_OPTIONS[limit] if step in ("update", "fresh") else ""
    cmd = guest.QEMU + ["-kernel", kernel, "-initrd", initrd,
                        "-drive", "if=sd,file=%s,format=raw,cache=writeback" % card,
                        "-append", "%s qfs=%s qstep=%s qlimit=%d qsync=%d qmount=%s" % (
                            BOOT_ARGS, fs, step, limit, sync, options or "defaults")]
    start = time.monotonic()
    rec = {"lines": [], "runs": [], "killed": None, "ended": False}
    pending = b""
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    selector = selectors.DefaultSelector()
    selector.register(qemu.stdout, selectors.EVENT_READ)
    deadline = start + BOOT_TIMEOUT
    kill_at = None

    def take(chunk, now):
        nonlocal pending, kill_at
        pending += chunk
        *complete, pending = pending.split(b"\n")
        for raw in complete:
            line = raw.decode(errors="replace").replace("\0", "").rstrip("\r")
            rec["lines"].append(line)
            runs = rec["runs"]
            if line == "QUELMAR GO":
                runs.append({"GO": now, "OK": None, "status": None})
                if cut and cut[0] == "GO" and len(runs) == 1:
                    kill_at = now + cut[1]
            elif line == OK_LINE and runs and runs[-1]["OK"] is None:
                runs[-1]["OK"] = now
                if cut and cut[0] == "OK" and len(runs) == 1:
                    kill_at = now + cut[1]
            elif line.startswith("QUELMAR DONE ") and runs:
                runs[-1]["status"] = line.split()[2]
            elif line == "QUELMAR END":
                rec["ended"] = True

    while True:
        now = time.monotonic()
        limit = deadline if kill_at is None else min(deadline, kill_at)
        if now >= limit:
            break
        if not selector.select(limit - now):
            continue
        chunk = os.read(qemu.stdout.fileno(), 65536)
        if not chunk:
            break
        take(chunk, time.monotonic())
    if qemu.poll() is None:
        qemu.kill()
        rec["killed"] = time.monotonic()
    # What qemu wrote before it died was printed before the cut.
    while True:
        chunk = os.read(qemu.stdout.fileno(), 65536)
        if not chunk:
            break
        take(chunk, rec["killed"] or time.monotonic())
    qemu.wait()
    if pending:
        rec["lines"].append(pending.decode(errors="replace"))
    if console:
        with open(console, "w") as f:
            f.write("\n".join(rec["lines"]) + "\n")
    rec["seconds"] = time.monotonic() - start
    return rec


def complaints(lines):
    return [line for line in lines if any(c in line for c in COMPLAINTS)]


def card_guest_files(work, init):
    """The initramfs files every SD-card guest boots with: its /init (init,
    a file of this folder), the shared part it sources, busybox and the C
    library."""
    return [
        ("init", 0o100755, guest.read(os.path.join(HERE, init))),
        ("card_init.sh", 0o100644, guest.read(os.path.join(HERE, "card_init.sh"))),
        ("bin/busybox", 0o100755, guest.read(guest.busybox(work))),
        ("lib/ld-linux-armhf.so.3", 0o100755,
         guest.read(os.path.join(guest.SYSROOT, "ld-linux-armhf.so.3"))),
        ("lib/libc.so.6", 0o100755, guest.read(os.path.join(guest.SYSROOT, "libc.so.6"))),
    ]


def build(binary, work):
    """The installers, the trees' expected objects and the initramfs."""
    trees = {1: tree(1), 2: tree(2)}
    files = card_guest_files(work, "powercut_init.sh")
    for version, entries in trees.items():
        src = os.path.join(work, "v%d" % version)
        write_tree(entries, src)
        installer = os.path.join(work, "installer-v%d" % version)
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "quelmar-pack"), "-q",
                        "--level", "6", "--max-folder", "1", "--stub", binary, "-o", installer, src],
                       check=True)
        files.append(("pkg/v%d" % version, 0o100755, guest.read(installer)))
        shutil.rmtree(src)
    initrd = os.path.join(work, "initramfs.cpio")
    guest.write_initramfs(initrd, files)
    return initrd, {v: objects(e) for v, e in trees.items()}


def prepare(kernel, initrd, work, fs, expected, sync):
    """The v1 card of one file system and the seconds an update takes on
    it, for each descriptor limit of LIMITS."""
    card = os.path.join(work, "card-%s.img" % fs)
    make_card(fs, card)
    rec = boot(kernel, initrd, card, fs, "prep", LIMITS[1],
               console=os.path.join(work, "prep-%s.log" % fs), sync=sync)
    problems = [line for line in rec["lines"] if "QUELMAR FAIL" in line]
    problems += ["kernel: " + line for line in complaints(rec["lines"])]
    runs = rec["runs"]
    if not rec["ended"] or len(runs) != len(LIMITS) or any(
            r["status"] != "0" or r["OK"] is None for r in runs):
        problems.append("the updates did not end with %r (%s, guest finished: %s)"
                        % (OK_LINE, runs, rec["ended"]))
    listed = parse_listings(rec["lines"])
    # (the scratch tree's second listing, after the update under the low
    # limit, is the one that counts)
    for directory, version in (("/mnt/t", 1), ("/mnt/s", 2)):
        got = listed.get(directory)
        if got is None:
            problems.append("no complete listing of %s" % directory)
            continue
        wrong = sorted(n for n in set(got) | set(expected[version])
                       if got.get(n) != expected[version].get(n))
        if wrong:
            problems.append("%s is not the v%d tree: %s" % (
                directory, version, "; ".join("%s %r / %r" % (n, got.get(n), expected[version].get(n))
                                              for n in wrong[:4])))
    fault = fsck(card)
    if fault:
        problems.append(fault)
    if problems:
        raise SystemExit("FAIL preparing the %s card (console in %s):\n  %s" % (
            fs, os.path.join(work, "prep-%s.log" % fs), "\n  ".join(problems)))
    return card, {limit: r["OK"] - r["GO"] for limit, r in zip(LIMITS, runs)}


# ------------------------------------------------------------------ the cuts

def plan(cuts, systems, rng, run_seconds, after, fresh_after):
    """(fs, kind, limit, mark, seconds) for each cut: per file system two
    fifths during an update, two fifths after one (each half under either
    descriptor limit), one fifth after a fresh install."""
    jobs = []
    per_fs = [cuts // len(systems) + (i < cuts % len(systems)) for i in range(len(systems))]
    for fs, count in zip(systems, per_fs):
        fresh = count // 5
        during = (count - fresh + 1) // 2
        for i in range(count):
            limit = LIMITS[i % 2]
            if i < during:
                jobs.append((fs, "update", limit, "GO", rng.uniform(0, run_seconds[fs][limit])))
            elif i < count - fresh:
                jobs.append((fs, "update", limit, "OK", rng.uniform(0, after)))
            else:
                jobs.append((fs, "fresh", 0, "OK", rng.uniform(0, fresh_after)))
    rng.shuffle(jobs)
    return jobs


def one_cut(number, job, kernel, initrd, cards, work, expected, keep, sync):
    fs, kind, limit, mark, seconds = job
    where = os.path.join(work, "cut%03d" % number)
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    card = os.path.join(where, "card.img")
    copy_card(cards[fs], card)
    rec = boot(kernel, initrd, card, fs, kind, limit, (mark, seconds),
               os.path.join(where, "run.log"), sync)
    check = boot(kernel, initrd, card, fs, "check", console=os.path.join(where, "check.log"))
    result = {"number": number, "fs": fs, "kind": kind, "limit": limit, "problems": [],
              "dir": where}
    run = rec["runs"][0] if rec["runs"] else {"GO": None, "OK": None, "status": None}
    killed = rec["killed"]
    if run["GO"] is None:
        result["problems"].append("the run never started")
    if killed is None:
        result["problems"].append("the guest stopped before the cut")
        killed = time.monotonic()
    if run["status"] not in (None, "0"):
        result["problems"].append("the run ended with status %s" % run["status"])
    result["after"] = run["OK"] is not None
    result["moment"] = max(0.0, killed - (run["OK"] or run["GO"] or killed))
    listed = parse_listings(check["lines"])
    directory = "/mnt/t" if kind == "update" else "/mnt/f"
    found = listed.get(directory)
    if not check["ended"] or found is None:
        result["problems"].append("no complete listing of %s after the cut" % directory)
        found = {}
    result["problems"] += [line for line in rec["lines"] + check["lines"] if "QUELMAR FAIL" in line]
    result["problems"] += ["kernel: " + line for line in complaints(rec["lines"] + check["lines"])]
    fault = fsck(card)
    if fault:
        result["problems"].append(fault)
    old = expected[1] if kind == "update" else {}
    counts, not_new, partial = classify(found, old, expected[2])
    result["counts"] = counts
    if result["after"]:
        wrong = not_new
    else:
        wrong = partial
    if wrong:
        result["problems"].append("%d names: %s" % (len(wrong), "; ".join((partial or wrong)[:5])))
    result["passed"] = not result["problems"]
    if result["passed"] and not keep:
        shutil.rmtree(where)
    return result


def cut_line(result, total):
    c = result["counts"]
    when = ("%.2f s after OK" if result["after"] else "%.2f s into the run") % result["moment"]
    run = result["kind"] + (" -n %d" % result["limit"] if result["limit"] else "")
    if MOUNT_OPTIONS[result["limit"]]:
        run += " " + MOUNT_OPTIONS[result["limit"]]
    text = "cut %3d/%d %s %-21s %-20s new %d old %d absent %d partial %d leftover %d" % (
        result["number"] + 1, total, result["fs"], run, when,
        c["new"], c["old"], c["absent"], c["partial"] + c["stray"], c["leftover"])
    if result["passed"]:
        return "PASS " + text
    return "FAIL %s: %s (in %s)" % (text, " | ".join(result["problems"]), result["dir"])


def table(results, systems):
    """One row per file system, run and moment: cuts, cuts passed, cuts
    that found old and new names side by side, the names of each category
    over all the cuts (those that differ between the trees: about 315 per
    cut), and the latest cut after OK that failed."""
    rows = ["| fs | run | cut | cuts | passed | mixed | new | old | absent | partial | leftover "
            "| latest failed after OK |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    runs = [("update", limit) for limit in LIMITS] + [("fresh", 0)]
    for fs in systems:
        for kind, limit in runs:
            for after in (False, True):
                group = [r for r in results if (r["fs"], r["kind"], r["limit"], r["after"])
                         == (fs, kind, limit, after)]
                if not group:
                    continue
                sums = {k: sum(r["counts"][k] for r in group) for k in CATEGORIES}
                sums["partial"] += sum(r["counts"]["stray"] for r in group)
                mixed = sum(r["counts"]["new"] > 0 and r["counts"]["old"] > 0 for r in group)
                late = [r["moment"] for r in group if after and not r["passed"]]
                moments = [r["moment"] for r in group]
                label = "x -y" if kind == "update" else "x, empty dir"
                if limit:
                    label += ", ulimit -n %d" % limit
                if MOUNT_OPTIONS[limit]:
                    label += ", " + MOUNT_OPTIONS[limit]
                rows.append("| %s | %s | %s %.1f-%.1f s | %d | %d | %d | %d | %d | %d | %d | %d | %s |" % (
                    fs, label, "after OK" if after else "into the run", min(moments), max(moments),
                    len(group), sum(r["passed"] for r in group), mixed, sums["new"], sums["old"],
                    sums["absent"], sums["partial"], sums["leftover"],
                    ("%.2f s" % max(late)) if late else "-"))
    return "\n".join(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("kernels")
    parser.add_argument("work")
    parser.add_argument("--cuts", type=int, default=20, help="cuts in all (default 20)")
    parser.add_argument("--jobs", type=int, default=6, help="guests at once (default 6)")
    parser.add_argument("--fs", default="ext4,ext3", help="file systems (default ext4,ext3)")
    parser.add_argument("--after", type=float, default=3.0,
                        help="latest cut after OK of an update, seconds (default 3)")
    parser.add_argument("--fresh-after", type=float, default=3.0,
                        help="latest cut after OK of a fresh install, seconds (default 3)")
    parser.add_argument("--seed", type=int, help="of the cut moments (default: random)")
    parser.add_argument("--keep", action="store_true", help="keep the cards of passed cuts")
    parser.add_argument("--sync", action="store_true",
                        help="a reference: the guest runs sync after the installer and shows "
                             "the installer's output only then, so that OK comes after it")
    args = parser.parse_args()
    binary, kernels, work = (os.path.abspath(a) for a in (args.binary, args.kernels, args.work))
    kernel = os.path.join(kernels, ZIMAGE)
    if not os.path.isfile(kernel):
        raise SystemExit("FAIL: no %s (a copy of the shared folder belongs beside "
                         "the repository, as ../shared)" % kernel)
    systems = args.fs.split(",")
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    os.makedirs(work, exist_ok=True)
    for old in os.listdir(work):
        if old.startswith("cut"):
            shutil.rmtree(os.path.join(work, old))
    started = time.monotonic()
    initrd, expected = build(binary, work)
    with concurrent.futures.ThreadPoolExecutor(len(systems)) as pool:
        prepared = dict(zip(systems, pool.map(
            lambda fs: prepare(kernel, initrd, work, fs, expected, args.sync), systems)))
    cards = {fs: card for fs, (card, _) in prepared.items()}
    run_seconds = {fs: seconds for fs, (_, seconds) in prepared.items()}
    log("%s%s: %d names in v1, %d in v2; an update takes %s (seed %d)" % (
        binary, " with a sync after each run" if args.sync else "", len(expected[1]),
        len(expected[2]), ", ".join("%.1f s on %s (%.1f s under ulimit -n %d)" % (
            run_seconds[fs][0], fs, run_seconds[fs][LIMITS[1]], LIMITS[1]) for fs in systems),
        seed))
    jobs = plan(args.cuts, systems, random.Random(seed), run_seconds, args.after,
                args.fresh_after)
    results, lock = [], threading.Lock()

    def work_on(item):
        number, job = item
        result = one_cut(number, job, kernel, initrd, cards, work, expected, args.keep,
                         args.sync)
        with lock:
            results.append(result)
            log(cut_line(result, len(jobs)))

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(work_on, enumerate(jobs)))
    results.sort(key=lambda r: r["number"])
    failed = sum(not r["passed"] for r in results)
    log("")
    log(table(results, systems))
    log("")
    log("%d cuts, %d passed, %d failed (%.0f s, seed %d)" % (
        len(results), len(results) - failed, failed, time.monotonic() - started, seed))
    return 0 if failed == 0 and results else 1


if __name__ == "__main__":
    sys.exit(main())
