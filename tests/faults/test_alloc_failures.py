# SPDX-License-Identifier: MIT
"""Allocation failures, as SQLite injects them: for every sample archive
(every coder, coder graph and header kind) and for t and x, the Nth call of
mem_alloc fails, for N = 1 up to the number of allocations a full run makes.
Every run either succeeds or ends with "can not allocate memory" and exit
status 1; nothing leaks (LeakSanitizer), nothing crashes, nothing appears
outside the extraction directory, and what was extracted before the failure
is whole."""

import os
import unittest

from fault_support import Workspace, read_tree, run, samples, sweep_calls, tree_problems, tree_state
import make7z  # fault_support puts tools/ on the path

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


def limit_archive(big_method, big_data):
    """A directory, two small folders, the large one, a small one after it:
    under a limit that the small ones fit, a run that took the memory folder
    by folder would have made the directory and the first two files."""
    small = make7z.Lzma2(dict_size=1 << 12)
    ticks = 130_000_000_000_000_000
    entries = [make7z.Entry.directory("d", ticks),
               make7z.Entry.file("d/one", b"one\n" * 50, ticks),
               make7z.Entry.file("d/two", b"two\n" * 50, ticks),
               make7z.Entry.file("d/big", big_data, ticks),
               make7z.Entry.file("d/three", b"three\n" * 50, ticks)]
    return make7z.make_archive(entries, folders=[1, 1, 1, 1], method=[small, small, big_method, small],
                               folder_crcs=True), {e.name: e for e in entries}


# The held bytes besides the folder's block (database, header, name
# buffer, a probability table) stay well below this.
SMALL_NEEDS = 128 << 10
BIG = 3 << 20


class MemoryLimit(unittest.TestCase):
    """Under a limit on the memory held at once that the small folders fit
    and the large one does not, the run ends with "can not allocate memory"
    before anything is made or changed; with room for the large one it
    completes."""

    def cases(self):
        # The large folder's output alone takes it over the limit.
        plain = limit_archive(make7z.Lzma2(dict_size=1 << 20), bytes(range(251)) * (BIG // 251))
        # BCJ2: the output fits, with its side buffers it does not.
        code = samples.x86_code(1 << 20)
        coding = make7z.Bcj2().encode(code)
        side = coding.unpack_sizes[0] + coding.unpack_sizes[1] + len(coding.pack_streams[1])
        self.assertGreater(side, 2 * SMALL_NEEDS)
        bcj2 = limit_archive(make7z.Bcj2(), code)
        return [("output", plain[0], BIG - SMALL_NEEDS, BIG + 2 * SMALL_NEEDS),
                ("bcj2 side buffers", bcj2[0], len(code) + SMALL_NEEDS, len(code) + side + 2 * SMALL_NEEDS)]

    def test_the_large_folder_is_refused_before_anything_is_touched(self):
        for label, data, refused, enough in self.cases():
            ws = Workspace(data)
            try:
                with self.subTest(case=label, into="an empty directory"):
                    r = run(["x", ws.archive], ws.out, "alloc", refused, "limit")
                    self.assertEqual((r.rc, r.errors, r.err), (1, [("can not allocate memory", None)], b""), r.out)
                    self.assertNotIn(b"Extracting", r.out)
                    self.assertEqual(os.listdir(ws.out), [])
                with self.subTest(case=label, into="an installed tree"):
                    ws.reset_out()
                    r = run(["x", ws.archive], ws.out, "alloc", enough, "limit")
                    self.assertEqual((r.rc, r.errors, r.injected), (0, [], False), r.out)
                    installed = tree_state(ws.out)
                    self.assertEqual(len(installed), 5)
                    r = run(["x", "-y", ws.archive], ws.out, "alloc", refused, "limit")
                    self.assertEqual((r.rc, r.errors), (1, [("can not allocate memory", None)]), r.out)
                    self.assertNotIn(b"Extracting", r.out)
                    self.assertEqual(tree_state(ws.out), installed)
            finally:
                ws.remove()


if __name__ == "__main__":
    unittest.main()
