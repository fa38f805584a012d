# SPDX-License-Identifier: MIT
"""Damage sweeps over the sample archives of every coder, coder graph and
header kind (fuzz/samples.py): every bit of the signature header and of the
header flipped, every byte of the packed data changed, and the archive cut
at every length. Each damaged archive is extracted; no run may crash, hang,
write to the error stream, or write bytes other than the archive's own (all
samples carry CRCs for their data, so "quelmar OK." must mean a whole and
exact tree). Where the machine has too few cores for all points in a few
minutes (qemu-arm runs cost about three times a host run) the sweep takes
an even sample of them; QUELMAR_DAMAGE_FULL=1 runs them all. Leaks are left
to the allocation sweep and the fuzzers: the leak check at exit would
triple the cost of each run here."""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

from e2e_support import BANNER, BINARY, KIND, ROOT, command

sys.path.insert(0, os.path.join(ROOT, "fuzz"))
import samples  # noqa: E402
from samples import read_tree  # noqa: E402

JOBS = len(os.sched_getaffinity(0))
RUN_TIMEOUT = 60
SIGNATURE_HEADER_SIZE = 32
NEXT_OFFSET_FIELD = slice(12, 20)
OK_LINE = b"\nquelmar OK.\n"
# Runs per core in about a minute: a host run under the sanitizers costs
# about 15 ms, one under qemu-arm about 60 ms.
RUNS_PER_CORE = {"host": 4500, "armhf": 700}
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def damages(data):
    """(label, damaged bytes) for every damage of the sweep."""
    header_pos = SIGNATURE_HEADER_SIZE + int.from_bytes(data[NEXT_OFFSET_FIELD], "little")
    regions = [("signature bit", 0, SIGNATURE_HEADER_SIZE), ("header bit", header_pos, len(data))]
    for name, start, end in regions:
        for bit in range(8 * start, 8 * end):
            damaged = bytearray(data)
            damaged[bit // 8] ^= 1 << (bit % 8)
            yield "%s %d" % (name, bit), bytes(damaged)
    for i in range(SIGNATURE_HEADER_SIZE, header_pos):
        damaged = bytearray(data)
        damaged[i] ^= 0xFF
        yield "packed byte %d" % i, bytes(damaged)
    for n in range(len(data)):
        yield "cut at %d" % n, data[:n]


def check(sample, label, data):
    """Problems of one damaged run (a list of strings)."""
    work = tempfile.mkdtemp(prefix="quelmar-damage-")
    try:
        archive = os.path.join(work, "a.7z")
        with open(archive, "wb") as f:
            f.write(data)
        out = os.path.join(work, "out")
        os.mkdir(out)
        where = "%s, %s" % (sample.name, label)
        try:
            proc = subprocess.run(command(BINARY, ["x", archive]), cwd=out, env=ENV, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            return ["%s: no end within %d s" % (where, RUN_TIMEOUT)]
        problems = []
        if proc.stderr:
            problems.append("%s: error stream %r" % (where, proc.stderr[-300:]))
        if proc.returncode not in (0, 1) or not proc.stdout.startswith(BANNER):
            problems.append("%s: exit %d, %r" % (where, proc.returncode, proc.stdout[-200:]))
        ok = proc.returncode == 0 and proc.stdout.endswith(OK_LINE)
        tree = read_tree(out)
        # Whatever was written is the archive's own, whether the run then
        # failed or not; a run that says OK made all of it.
        wrong = sorted(n for n, kind in tree.items() if sample.tree.get(n) != kind)
        if wrong:
            problems.append("%s: wrote %s unlike the archive (exit %d)" % (where, wrong, proc.returncode))
        elif ok and tree != sample.tree:
            problems.append("%s: OK with %s missing" % (where, sorted(set(sample.tree) - set(tree))))
        return problems
    finally:
        for dirpath, dirnames, _ in os.walk(work):
            for d in dirnames:
                p = os.path.join(dirpath, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o700)
        shutil.rmtree(work, ignore_errors=True)


def check_point(point):
    return check(*point)


class DamageSweep(unittest.TestCase):
    def test_damaged_samples_fail_cleanly_or_extract_exactly(self):
        points = [(s, label, data) for s in samples.samples() for label, data in damages(s.data)]
        stride = 1
        if os.environ.get("QUELMAR_DAMAGE_FULL") != "1":
            stride = max(1, -(-len(points) // (RUNS_PER_CORE.get(KIND, RUNS_PER_CORE["armhf"]) * JOBS)))
        # Every stride-th point, from an offset that moves with the input, so
        # the sample spreads over all damage kinds of all archives.
        offset = zlib.crc32(b"".join(s.data for s in samples.samples())) % stride
        chosen = points[offset::stride]
        # Processes rather than threads: the bookkeeping of each run is Python.
        with concurrent.futures.ProcessPoolExecutor(JOBS) as pool:
            problems = [p for found in pool.map(check_point, chosen, chunksize=16) for p in found]
        print("\n%s: %d damaged archives run of %d (every %d.)" % (KIND, len(chosen), len(points), stride))
        self.assertEqual(problems[:20], [])


if __name__ == "__main__":
    unittest.main()
