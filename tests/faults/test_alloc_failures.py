# SPDX-License-Identifier: MIT
"""Allocation failures, as SQLite injects them: for every sample archive
(every coder, coder graph and header kind) and for t and x, the Nth call of
mem_alloc fails, for N = 1 up to the number of allocations a full run makes.
Every run either succeeds or ends with "can not allocate memory" and exit
status 1; nothing leaks (LeakSanitizer), nothing crashes, nothing appears
outside the extraction directory, and what was extracted before the failure
is whole."""

import unittest

from fault_support import Workspace, read_tree, run, samples, sweep_calls, tree_problems

OK_LINE = b"\nquelmar OK.\n"


def check_run(sample, command, n):
    ws = Workspace(sample.data)
    try:
        r = run([command, ws.archive], ws.out, "alloc", n)
        label = "%s %s, allocation %d" % (sample.name, command, n)
        problems = []
        if r.err:
            problems.append("%s: error stream %r" % (label, r.err[-400:]))
        if r.rc == 0:
            if not r.out.endswith(OK_LINE) or r.errors:
                problems.append("%s: exit 0 without the OK line alone: %r" % (label, r.out[-200:]))
        elif r.rc != 1 or r.errors != [("can not allocate memory", None)]:
            problems.append("%s: exit %d, errors %r" % (label, r.rc, r.errors))
        if not r.injected and r.rc != 0:
            problems.append("%s: fails without a fault" % label)
        problems += ["%s: %s" % (label, p) for p in ws.stray()]
        if command == "x":
            problems += tree_problems(label, read_tree(ws.out), sample.tree, complete=r.rc == 0)
        return r.injected, problems
    finally:
        ws.remove()


class AllocationFailures(unittest.TestCase):
    def test_every_allocation_of_t_and_x_fails_cleanly(self):
        covered = {}
        for sample in samples.samples():
            for command in ("t", "x"):
                with self.subTest(sample=sample.name, command=command):
                    count, problems = sweep_calls(lambda n, s=sample, c=command: check_run(s, c, n))
                    self.assertEqual(problems, [])
                    covered[(sample.name, command)] = count
        print("\nallocation points covered: %d over %d sample runs: %s" % (
            sum(covered.values()), len(covered),
            ", ".join("%s %s %d" % (s, c, n) for (s, c), n in sorted(covered.items()))))
        # Every sample with data allocates (its folder buffer at least).
        self.assertTrue(all(n > 0 for (s, c), n in covered.items() if s != "empty"), covered)


if __name__ == "__main__":
    unittest.main()
