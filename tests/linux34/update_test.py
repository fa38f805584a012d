#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tools/quelmar-update on the device's kernel, Linux 3.4.112 under
qemu-system-arm (vexpress-a9, ext4 SD card), run by busybox sh: its steps
one by one, then power cuts during an update and during switches.

usage: update_test.py [--cuts N] [--jobs N] [--seed N] <armhf quelmar> <kernels directory> <work directory>

The releases are the power-cut test's trees (tests/linux34/powercut_test.py,
about 300 files) packed with the given binary as stub: v1 with a
post-install step, v2 with a check and a post-install step, v3 with a
post-install step that fails. A first boot runs, on the card, install v1,
update to v2, rollback, rollback, the failing v3 and status, and the host
holds each tree reached through the link to the release it should be;
then it leaves /mnt/app with v1 and /mnt/s with v1 and v2 (timing that
update), the starting point of every cut. Each cut boots a copy of that
card and ends qemu with SIGKILL at a random moment of

  update   quelmar-update install v2 on /mnt/app (the whole run, up to a
           second after it); every other one with the card mounted
           commit=1, so that the journal reaches the card every second and
           a cut during the install finds part of it there
  flip     quelmar-update rollback on /mnt/s, over and over (each run a
           switch of the link)

and a second boot mounts the card (which replays the journal), shows where
each link leads and what is there, runs the tool again to finish the job
(install v2 on /mnt/app unless it is current, a rollback on /mnt/s) and
shows both again. A cut passes when each link leads to a release that is
the v1 or the v2 tree whole (v2 on /mnt/app once the update had ended with
status 0: its end means on storage), nothing else is kept but the tool's own
leftovers, the run after it succeeds and leaves /mnt/app at v2 and /mnt/s
switched to its other release with no leftover, e2fsck -fn passes and the
kernel logs no error. make check runs 8 cuts; the longer run
(bench/README.md):

    tests/linux34/update_test.py --cuts 100 --jobs 8 build/armhf/quelmar ../shared/kernels /tmp/update-cuts
"""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import powercut_test as pc  # noqa: E402  (trees, card, boot, listing)
import quelmar_guest_test as guest  # noqa: E402  (busybox, initramfs)

FS = "ext4"
STEP_TIME = 1700003600
STEPS_LOG = "/mnt/steps.log"
STEPS = {
    1: {"post-install": 'echo "post-install v1 $QUELMAR_PREVIOUS" >> %s' % STEPS_LOG},
    2: {"check": 'test -f share/data/big0.bin && echo "check v2" >> %s' % STEPS_LOG,
        "post-install": 'echo "post-install v2 $QUELMAR_PREVIOUS" >> %s' % STEPS_LOG},
    3: {"post-install": 'echo "post-install v3 $QUELMAR_PREVIOUS" >> %s; exit 1' % STEPS_LOG},
}
LINK = re.compile(r"QUELMAR LINK (\S+) ?(\S*)$")
KEPT = re.compile(r"QUELMAR KEPT (\S+) ?(.*)$")
STEP = re.compile(r"QUELMAR STEP (\S+) (\d+)$")
# what a cut-off run may leave: a half-made or half-removed release, a
# link under its temporary name
LEFTOVER = re.compile(r"^(\.new\.|\.gone\.)|\.new$")


def release_tree(version):
    entries = pc.tree(2 if version == 3 else version)
    entries["update.d"] = ("dir", 0o755)
    for name, body in STEPS[version].items():
        entries["update.d/" + name] = ("file", 0o755, STEP_TIME, ("#!/bin/sh\n%s\n" % body).encode())
    return entries


def build(binary, work):
    files = pc.card_guest_files(work, "update_init.sh") + [
        ("pkg/quelmar-update", 0o100755, guest.read(os.path.join(ROOT, "tools", "quelmar-update"))),
    ]
    expected = {}
    for version in (1, 2, 3):
        entries = release_tree(version)
        src = os.path.join(work, "v%d" % version)
        pc.write_tree(entries, src)
        installer = os.path.join(work, "installer-v%d" % version)
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "quelmar-pack"), "-q",
                        "--level", "6", "--max-folder", "1", "--stub", binary, "-o", installer, src],
                       check=True)
        files.append(("pkg/v%d" % version, 0o100755, guest.read(installer)))
        shutil.rmtree(src)
        expected[version] = pc.objects(entries)
    initrd = os.path.join(work, "initramfs.cpio")
    guest.write_initramfs(initrd, files)
    return initrd, expected


def markers(lines):
    links = {m.group(1): m.group(2) for m in map(LINK.search, lines) if m}
    kept = {m.group(1): m.group(2).split() for m in map(KEPT.search, lines) if m}
    steps = {m.group(1): int(m.group(2)) for m in map(STEP.search, lines) if m}
    return links, kept, steps


def markers_after(lines, label):
    """The markers after the line that reports step label."""
    for i, line in enumerate(lines):
        if line.startswith("QUELMAR STEP %s " % label):
            return markers(lines[i + 1:])
    return {}, {}, {}


def which(found, expected):
    """The version whose tree the listing is, or None."""
    for version, tree in expected.items():
        if found == tree:
            return version
    return None


def first(lines, pattern, label):
    """The marker's value on the first line after step label's report."""
    after = False
    for line in lines:
        if line.startswith("QUELMAR STEP %s " % label):
            after = True
        elif after:
            m = pattern.search(line)
            if m:
                return m.group(2)
    return None


def check_prep(rec, expected):
    """The step-by-step run's faults, as texts."""
    lines = rec["lines"]
    problems = [line for line in lines if "QUELMAR FAIL" in line]
    problems += ["kernel: " + line for line in pc.complaints(lines)]
    _, _, steps = markers(lines)
    listed = pc.parse_listings(lines)
    releases = "/mnt/f.releases/"
    # step, its status, where the link leads after it, the tree there, the names kept
    want = [("install-v1", 0, "v1", 1, ["v1"]),
            ("update-v2", 0, "v2", 2, [".previous", "v1", "v2"]),
            ("rollback-1", 0, "v1", 1, [".previous", "v1", "v2"]),
            ("rollback-2", 0, "v2", None, [".previous", "v1", "v2"]),
            ("update-v3", 1, "v2", 2, [".previous", "v1", "v2"])]
    lists = {"install-v1": "f-v1", "update-v2": "f-v2", "rollback-1": "f-rollback-1",
             "update-v3": "f-v3"}
    for label, status, target, version, kept in want:
        if steps.get(label) != status:
            problems.append("%s ended with status %s, not %d" % (label, steps.get(label), status))
        link = first(lines, LINK, label)
        if link != releases + target:
            problems.append("after %s the link leads to %r, not %s" % (label, link, releases + target))
        names = first(lines, KEPT, label)
        if names is None or sorted(names.split()) != kept:
            problems.append("after %s the releases are %r, not %s" % (label, names, kept))
        if version is not None:
            found = listed.get(lists[label])
            if found != expected[version]:
                problems.append("after %s the link does not lead to the v%d tree (%s)" % (
                    label, version, "no complete listing" if found is None else
                    "%d names differ" % len(set(found.items()) ^ set(expected[version].items()))))
    if steps.get("status") != 0:
        problems.append("status ended with %s" % steps.get("status"))
    order = ("post-install v1 |check v2|post-install v2 v1|post-install v1 v2|post-install v2 v1|"
             "post-install v3 v2|post-install v2 v1|")
    logged = [line.split(" ", 2)[2] for line in lines if line.startswith("QUELMAR STEPS ")]
    if logged != [order]:
        problems.append("the release steps ran as %r, not %r" % (logged, order))
    for label in ("app-v1", "s-v1"):
        if steps.get(label) != 0:
            problems.append("%s ended with status %s" % (label, steps.get(label)))
    runs = rec["runs"]
    if not rec["ended"] or len(runs) != 1 or runs[0]["status"] != "0":
        problems.append("the timed update did not end with status 0 (%s)" % runs)
    return problems


def judge_link(link, target, kept, found, expected):
    """Faults of one link after a cut: where it leads, the tree there, what is kept."""
    problems = []
    releases = link + ".releases/"
    version = None
    if not target.startswith(releases) or target[len(releases):] not in ("v1", "v2"):
        problems.append("%s leads to %r" % (link, target))
    else:
        version = which(found, expected)
        if version is None or "v%d" % version != target[len(releases):]:
            problems.append("%s -> %s holds %s" % (
                link, target, "no complete listing" if found is None else
                "a tree that is neither v1 nor v2" if version is None else "the v%d tree" % version))
    stray = [n for n in kept if n not in ("v1", "v2", ".previous") and not LEFTOVER.search(n)]
    if stray:
        problems.append("%s.releases holds %s" % (link, stray))
    return version, problems


def before_steps(lines):
    return lines[:next((i for i, line in enumerate(lines) if line.startswith("QUELMAR STEP ")),
                       len(lines))]


def b_links_all(lines):
    return markers(before_steps(lines))[0]


def b_kept_all(lines):
    return markers(before_steps(lines))[1]


def phase(kind, finished, links, kept):
    """Where the cut found the run, from what it left."""
    if kind == "flip":
        return "between ln and mv" if any(n.endswith(".new") for n in kept.get("/mnt/s", [])) else \
            "between switches"
    app = kept.get("/mnt/app", [])
    if finished:
        return "after the run"
    if any(n.startswith(".new.") for n in app):
        return "installing"
    if links.get("/mnt/app", "").endswith("/v2"):
        return "switched"
    if "v2" in app:
        return "named, not switched"
    return "nothing of it on the card"


def one_cut(number, job, kernel, initrd, card0, work, expected, keep):
    kind, seconds, commit = job
    where = os.path.join(work, "cut%03d" % number)
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    card = os.path.join(where, "card.img")
    pc.copy_card(card0, card)
    # commit=1 (the powercut test's low-limit mount) commits the journal
    # every second, so that a cut during the install finds part of it on
    # the card
    rec = pc.boot(kernel, initrd, card, FS, kind, limit=pc.LIMITS[1] if commit else 0,
                  cut=("GO", seconds), console=os.path.join(where, "run.log"))
    check = pc.boot(kernel, initrd, card, FS, "check", console=os.path.join(where, "check.log"))
    result = {"number": number, "kind": kind, "seconds": seconds, "dir": where, "problems": [],
              "commit": commit}
    run = rec["runs"][0] if rec["runs"] else {"status": None, "GO": None}
    result["finished"] = run["status"] is not None
    if run["GO"] is None or rec["killed"] is None:
        result["problems"].append("the run did not start, or ended before the cut")
    if run["status"] not in (None, "0"):
        result["problems"].append("the update ended with status %s" % run["status"])
    lines = check["lines"]
    listed = pc.parse_listings(lines)
    _, _, steps = markers(lines)
    versions = {}
    for link in ("/mnt/app", "/mnt/s"):
        before = lines[:next((i for i, line in enumerate(lines)
                              if line.startswith("QUELMAR STEP ")), len(lines))]
        b_links, b_kept, _ = markers(before)
        version, problems = judge_link(link, b_links.get(link, ""), b_kept.get(link, []),
                                       listed.get(link), expected)
        versions[link] = version
        result["problems"] += problems
    result["app"], result["s"] = versions["/mnt/app"], versions["/mnt/s"]
    if kind == "update" and result["finished"] and versions["/mnt/app"] != 2:
        result["problems"].append("the update had ended with status 0, yet /mnt/app leads to v%s"
                                  % versions["/mnt/app"])
    result["phase"] = phase(kind, result["finished"], b_links_all(lines), b_kept_all(lines))
    for label in ("finish-app", "finish-s"):
        if steps.get(label) != 0:
            result["problems"].append("%s after the cut ended with status %s" % (label, steps.get(label)))
    a_links, a_kept, _ = markers_after(lines, "finish-s")
    for link, version in (("/mnt/app", 2), ("/mnt/s", {1: 2, 2: 1}.get(versions["/mnt/s"]))):
        target = a_links.get(link, "")
        if version is None or target != "%s.releases/v%d" % (link, version) \
                or listed.get(link + "-after") != expected[version]:
            result["problems"].append("after the run that finishes the job %s leads to %r (%s)" % (
                link, target, "the tree there is not v%s" % version))
        left = [n for n in a_kept.get(link, []) if n not in ("v1", "v2", ".previous")]
        if left:
            result["problems"].append("after the run that finishes the job %s.releases holds %s"
                                      % (link, left))
    result["problems"] += [line for line in rec["lines"] + lines if "QUELMAR FAIL" in line]
    result["problems"] += ["kernel: " + line for line in pc.complaints(rec["lines"] + lines)]
    if not check["ended"]:
        result["problems"].append("the check boot did not finish")
    fault = pc.fsck(card)
    if fault:
        result["problems"].append(fault)
    result["passed"] = not result["problems"]
    if result["passed"] and not keep:
        shutil.rmtree(where)
    return result


def cut_line(result, total):
    text = "cut %3d/%d %-15s %5.2f s: %s, /mnt/app v%s, /mnt/s v%s" % (
        result["number"] + 1, total, result["kind"] + (" commit=1" if result["commit"] else ""),
        result["seconds"], result.get("phase"),
        result["app"], result["s"])
    if result["passed"]:
        return "PASS " + text
    return "FAIL %s: %s (in %s)" % (text, " | ".join(result["problems"]), result["dir"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("kernels")
    parser.add_argument("work")
    parser.add_argument("--cuts", type=int, default=8, help="cuts in all, half of each kind (default 8)")
    parser.add_argument("--jobs", type=int, default=4, help="guests at once (default 4)")
    parser.add_argument("--seed", type=int, help="of the cut moments (default: random)")
    parser.add_argument("--keep", action="store_true", help="keep the cards of passed cuts")
    args = parser.parse_args()
    binary, kernels, work = (os.path.abspath(a) for a in (args.binary, args.kernels, args.work))
    kernel = os.path.join(kernels, pc.ZIMAGE)
    if not os.path.isfile(kernel):
        raise SystemExit("FAIL: no %s (a copy of the shared folder belongs beside "
                         "the repository, as ../shared)" % kernel)
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    os.makedirs(work, exist_ok=True)
    for old in os.listdir(work):
        if old.startswith("cut"):
            shutil.rmtree(os.path.join(work, old))
    started = time.monotonic()
    initrd, expected = build(binary, work)
    # v3 never stays current
    expected = {1: expected[1], 2: expected[2]}
    card0 = os.path.join(work, "card.img")
    pc.make_card(FS, card0)
    rec = pc.boot(kernel, initrd, card0, FS, "prep", console=os.path.join(work, "prep.log"))
    problems = check_prep(rec, expected) + ([pc.fsck(card0)] if pc.fsck(card0) else [])
    for line in problems:
        pc.log("FAIL step by step: %s" % line)
    if problems:
        pc.log("console in %s" % os.path.join(work, "prep.log"))
        return 1
    run = rec["runs"][0]
    update_seconds = run["OK"] - run["GO"] if run.get("OK") else 3.0
    pc.log("PASS step by step: install, update, rollback twice, a failing post-install step; "
           "an update takes %.1f s (seed %d)" % (update_seconds, seed))
    rng = random.Random(seed)
    jobs = [("update", rng.uniform(0, update_seconds + 1.0), i % 4 == 2) if i % 2 == 0 else
            ("flip", rng.uniform(0.5, 4.0), False) for i in range(args.cuts)]
    results, lock = [], threading.Lock()

    def work_on(item):
        number, job = item
        result = one_cut(number, job, kernel, initrd, card0, work, expected, args.keep)
        with lock:
            results.append(result)
            pc.log(cut_line(result, len(jobs)))

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(work_on, enumerate(jobs)))
    failed = sum(not r["passed"] for r in results)
    phases = {}
    for r in results:
        phases.setdefault((r["kind"] + (" commit=1" if r["commit"] else ""), r["phase"]), []).append(
            r["passed"])
    for (kind, where), passed in sorted(phases.items()):
        pc.log("%s, %s: %d cuts, %d passed" % (kind, where, len(passed), sum(passed)))
    for kind in ("update", "flip"):
        group = [r for r in results if r["kind"] == kind]
        if group:
            pc.log("%s: %d cuts, %d passed; /mnt/app at v1 %d, at v2 %d; /mnt/s at v1 %d, at v2 %d"
                   % (kind, len(group), sum(r["passed"] for r in group),
                      sum(r["app"] == 1 for r in group), sum(r["app"] == 2 for r in group),
                      sum(r["s"] == 1 for r in group), sum(r["s"] == 2 for r in group)))
    pc.log("%d cuts, %d passed, %d failed (%.0f s, seed %d)" % (
        len(results), len(results) - failed, failed, time.monotonic() - started, seed))
    return 0 if failed == 0 and results else 1


if __name__ == "__main__":
    sys.exit(main())
