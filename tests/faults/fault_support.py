# SPDX-License-Identifier: MIT
"""Shared helpers of the fault sweeps: running quelmar_faults with one fault
planned, and reading what a run left behind."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "fuzz"))
import samples  # noqa: E402  (puts tools/ on the path as well)
from samples import read_tree  # noqa: E402,F401  (the sweeps import it from here)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from e2e_support import tree_state  # noqa: E402,F401  (the sweeps import it from here)

BINARY = os.environ.get("QUELMAR_FAULT_BINARY", os.path.join(ROOT, "build", "host", "tests", "faults", "quelmar_faults"))
JOBS = len(os.sched_getaffinity(0))
RUN_TIMEOUT = 60
# No run may go on after the fault forever; far fewer calls than this are made.
MAX_POINTS = 10000

ERROR_LINE = re.compile(rb"\nERROR: ([^\n]+)\n|\nERROR #(\d+)\n")
# The environment of the sanitizers: a leak is a run that fails.
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="halt_on_error=1")


class Run:
    """One run: exit status, output, error stream, whether the planned fault
    was injected, and the error lines ((message or None, number or None))."""

    def __init__(self, rc, out, err, report):
        self.rc, self.out, self.err = rc, out, err
        self.injected = report != ""
        self.note = report.split()[2:]  # ["output"] for the close of an output file
        self.errors = [(m.group(1).decode() if m.group(1) else None, int(m.group(2)) if m.group(2) else None)
                       for m in ERROR_LINE.finditer(out)]

    def last_entry(self):
        """Name on the last "Extracting "/"Testing " line, or None."""
        names = re.findall(rb"\n(?:Extracting |Testing    )([^\n]*?)(?=\nERROR|\n|$)", self.out)
        return names[-1].decode(errors="replace").rstrip("/") if names else None


def run(args, cwd, call=None, at=None, mode="fail"):
    env = dict(ENV)
    report = None
    if call is not None:
        fd, report = tempfile.mkstemp(prefix="quelmar-fault-")
        os.close(fd)
        env.update(QUELMAR_FAULT_CALL=call, QUELMAR_FAULT_AT=str(at), QUELMAR_FAULT_MODE=mode,
                   QUELMAR_FAULT_REPORT=report)
    proc = subprocess.run([BINARY] + list(args), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    note = ""
    if report is not None:
        with open(report) as f:
            note = f.read()
        os.unlink(report)
    return Run(proc.returncode, proc.stdout, proc.stderr, note)


class Workspace:
    """A scratch directory with the archive in in/ and the extraction
    directory out/; anything else that appears in it was written outside
    the extraction directory."""

    def __init__(self, data):
        self.root = tempfile.mkdtemp(prefix="quelmar-sweep-")
        os.mkdir(os.path.join(self.root, "in"))
        self.archive = os.path.join(self.root, "in", "a.7z")
        self.data = data
        with open(self.archive, "wb") as f:
            f.write(data)
        self.out = os.path.join(self.root, "out")
        os.mkdir(self.out)

    def reset_out(self):
        shutil.rmtree(self.out)
        os.mkdir(self.out)

    def stray(self):
        """Problems outside out/: other objects, a changed archive."""
        problems = sorted(set(os.listdir(self.root)) - {"in", "out"})
        if os.listdir(os.path.join(self.root, "in")) != ["a.7z"]:
            problems.append("in/ changed")
        with open(self.archive, "rb") as f:
            if f.read() != self.data:
                problems.append("archive changed")
        return problems

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def sweep(points, job):
    """Runs job(point) for every point, JOBS at a time; returns the list of
    problems (strings) the jobs report."""
    problems = []
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        for result in pool.map(job, points):
            problems.extend(result)
    return problems


def count_calls(sample, args, call, prepare=None):
    """The number of calls of one kind a run over the sample makes: the
    smallest N whose fault is never reached, less one."""
    n = 1
    while n < MAX_POINTS:
        ws = Workspace(sample.data)
        try:
            if prepare:
                prepare(ws)
            if not run(list(args) + [ws.archive], ws.out, call, n).injected:
                return n - 1
        finally:
            ws.remove()
        n += 1
    raise AssertionError("%s: more than %d %s calls" % (sample.name, MAX_POINTS, call))


def sweep_calls(job):
    """Runs job(n) for n = 1, 2, ... (JOBS at a time) until a run makes
    fewer than n calls of its kind; job returns (injected, problems).
    Returns (calls covered, problems)."""
    problems = []
    n = 1
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        while n < MAX_POINTS:
            batch = list(range(n, n + JOBS))
            for k, (injected, found) in zip(batch, pool.map(job, batch)):
                if not injected:
                    return k - 1, problems
                problems.extend(found)
            n += JOBS
    raise AssertionError("more than %d calls" % MAX_POINTS)


def tree_problems(label, tree, expected, complete):
    """Entries that differ from what the archive holds; with complete, also
    the entries that are missing."""
    problems = ["%s: %s is %r, not in the archive as such" % (label, name, kind)
                for name, kind in sorted(tree.items()) if expected.get(name) != kind]
    if complete:
        problems += ["%s: %s missing" % (label, name) for name in sorted(set(expected) - set(tree))]
    return problems
