#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the fuzz targets of build/fuzz: first every input of the regression
corpus (fuzz/regressions/<target>/) and the seeds once, then each target for
a bounded time, as many at once as the machine has cores. New corpus inputs
go to build/fuzz/corpus/<target>/, findings to build/fuzz/findings/.

usage: run_fuzz.py [--seconds N] [--total-seconds T] [--targets a,b]
  --seconds N        time of each target (default 12)
  --total-seconds T  instead: T seconds of target time shared by the targets
Exit status 1 when any target reports a finding (a crash, a sanitizer
report, a leak, an input over the memory or the time limit)."""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "fuzz")
TARGETS = ["fuzz_run", "fuzz_lzma", "fuzz_lzma2", "fuzz_bcj2", "fuzz_branch"]

# A few hundred bytes that make the program take this much memory, or this
# long for one input, are findings.
RSS_LIMIT_MB = 2048
TIMEOUT_SECONDS = 10
MAX_LEN = 4096
# The device is a 32-bit system with little memory: a folder that claims
# hundreds of MiB gets null from malloc there, and the run must end with
# "can not allocate memory". The same here, which also keeps the sanitizer
# from poisoning gigabytes of claimed buffer for each such input.
ALLOCATION_LIMIT_MB = 256
ENV = dict(os.environ,
           ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=%d:detect_leaks=1" % ALLOCATION_LIMIT_MB,
           UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")

STAT = re.compile(r"stat::(\w+):\s+(\d+)")


def limits():
    return ["-rss_limit_mb=%d" % RSS_LIMIT_MB, "-timeout=%d" % TIMEOUT_SECONDS]


def corpus_files(directory):
    if not os.path.isdir(directory):
        return []
    return sorted(os.path.join(directory, f) for f in os.listdir(directory))


def scratch_env(target):
    """The environment of one target's run, with TMPDIR a fresh directory
    below build/fuzz/scratch for the scratch directories of fuzz_run."""
    scratch = os.path.join(BUILD, "scratch", target)
    # An input may have left a directory without access for its owner.
    for dirpath, dirnames, _ in os.walk(scratch):
        for d in dirnames:
            if not os.path.islink(os.path.join(dirpath, d)):
                os.chmod(os.path.join(dirpath, d), 0o700)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch, exist_ok=True)
    return dict(ENV, TMPDIR=scratch)


def replay(target):
    """Runs every regression and seed input once; (ok, count, log)."""
    files = corpus_files(os.path.join(HERE, "regressions", target)) + corpus_files(os.path.join(HERE, "seeds", target))
    if not files:
        return True, 0, ""
    proc = subprocess.run([os.path.join(BUILD, target)] + limits() + files, env=scratch_env(target),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=BUILD)
    return proc.returncode == 0, len(files), proc.stdout.decode(errors="replace")


def fuzz(target, seconds):
    """Fuzzes one target; (ok, executions, corpus size, log)."""
    corpus = os.path.join(BUILD, "corpus", target)
    findings = os.path.join(BUILD, "findings")
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(findings, exist_ok=True)
    argv = [os.path.join(BUILD, target), "-max_total_time=%d" % seconds, "-max_len=%d" % MAX_LEN,
            "-print_final_stats=1", "-artifact_prefix=%s/%s-" % (findings, target)] + limits()
    argv += [corpus, os.path.join(HERE, "seeds", target)]
    proc = subprocess.run(argv, env=scratch_env(target), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=BUILD)
    log = proc.stdout.decode(errors="replace")
    stats = dict((k, int(v)) for k, v in STAT.findall(log))
    return proc.returncode == 0, stats.get("number_of_executed_units", 0), len(os.listdir(corpus)), log


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=12)
    ap.add_argument("--total-seconds", type=int)
    ap.add_argument("--targets", default=",".join(TARGETS))
    args = ap.parse_args()
    targets = args.targets.split(",")
    seconds = args.seconds
    if args.total_seconds:
        seconds = max(1, args.total_seconds // len(targets))
    jobs = max(1, min(len(targets), len(os.sched_getaffinity(0))))

    # Each target's replay and its fuzzing count as one check each, summed up
    # in a closing "N passed, M failed" line.
    failed = False
    replays_failed = 0
    for target in targets:
        ok, count, log = replay(target)
        print("%-12s replayed %d regression and seed inputs: %s" % (target, count, "ok" if ok else "FAILED"))
        if not ok:
            print(log[-4000:])
            failed = True
            replays_failed += 1
    if failed:
        print("fuzz: %d passed, %d failed" % (len(targets) - replays_failed, replays_failed))
        return 1

    print("fuzzing %d targets for %d s each, %d at a time" % (len(targets), seconds, jobs))
    total = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda t: (t,) + fuzz(t, seconds), targets))
    for target, ok, execs, corpus, log in results:
        total += execs
        print("%-12s %9d executions, corpus %d inputs: %s" % (target, execs, corpus, "ok" if ok else "FINDING"))
        if not ok:
            print(log[-6000:])
            failed = True
    print("total %d executions" % total)
    findings = sum(1 for result in results if not result[1])
    print("fuzz: %d passed, %d failed" % (2 * len(targets) - findings, findings))
    if failed:
        print("findings are in %s; fix the cause, then add the input to fuzz/regressions/<target>/"
              % os.path.join(BUILD, "findings"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
