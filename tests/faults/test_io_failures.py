# SPDX-License-Identifier: MIT
"""I/O failures: the archive's reads and seeks, the output files' writes and
every output-tree call of the platform layer fail at their Nth call, for
every N a full run reaches, over every sample archive; reads and writes
also move fewer bytes than asked. A failure ends the run with the message
its code has (exit status 1), a time that cannot be set prints "can not set
mtime" and the run goes on to exit 0, a short read or write changes nothing;
never a crash, a hang, a leak, or "quelmar OK." after a lost write. With
-y over an older tree, every name holds its old object or the complete new
one, and no other name is left."""

import os
import signal
import unittest

from fault_support import Workspace, read_tree, run, samples, sweep_calls, tree_problems

OK_LINE = b"\nquelmar OK.\n"
NOT_AN_ARCHIVE = ("input file is not a .7z archive", None)
READ_ERROR = (None, 8)

# The message of a failing output-tree call, by the kind of entry being
# written when it failed.
WRITER_MESSAGES = {
    "open_dir": {"dir": "can not create output dir", "file": "can not open output file",
                 "link": "can not create symlink"},
    "make_dir": {"dir": "can not create output dir", "file": "can not create output dir",
                 "link": "can not create output dir"},
    "create_file": {"file": "can not open output file"},
    "make_symlink": {"link": "can not create symlink"},
    "remove": {"file": "can not open output file", "link": "can not create symlink"},
    "rename": {"file": "can not open output file", "link": "can not create symlink"},
    "read_link": {"link": "can not create symlink"},
    "sync": {"file": "can not write output file", "dir": "can not write output file",
             "link": "can not write output file"},
    "wait": {"file": "can not write output file", "dir": "can not write output file",
             "link": "can not write output file"},
    "read_only": {"file": "can not write output file", "dir": "can not write output file",
                  "link": "can not write output file"},
    "set_mode": {"dir": "can not chmod output dir", "file": "can not chmod output file"},
    "write": {"file": "can not write output file"},
    "close": {"file": "can not write output file"},
}
WRITER_SAMPLES = ("copy_per_file", "bcj2_lzma")
TREE_CALLS = ["open_dir", "make_dir", "create_file", "make_symlink", "set_mode", "write", "close", "set_times",
              "wait", "read_only"]


def expected_errors(sample, call, n, r):
    """The error lines a run with call n failing must end with."""
    if call == "read":
        # The first read is the signature search's, which reports any
        # failure as no archive found.
        return [NOT_AN_ARCHIVE if n == 1 else READ_ERROR]
    if call == "seek":
        return [READ_ERROR]
    if call == "set_times":
        return [("can not set mtime", None)]
    if call == "close":
        # Only an output file's close can lose data.
        return [("can not write output file", None)] if r.note == ["output"] else []
    kind = sample.tree.get(r.last_entry() or "", ("none",))[0]
    return [(WRITER_MESSAGES[call].get(kind, "(%s of a %s entry)" % (call, kind)), None)]


def age_tree(root, tree):
    """Gives every file and link of an extracted tree other contents than
    the archive's; returns the tree as it is then."""
    old = dict(tree)
    for name, kind in tree.items():
        path = os.path.join(root, name)
        if kind[0] == "file":
            old[name] = ("file", b"old " + name.encode())
            with open(path, "wb") as f:
                f.write(old[name][1])
        elif kind[0] == "link":
            old[name] = ("link", b"old-target")
            os.unlink(path)
            os.symlink(old[name][1], path)
    return old


def check_run(sample, args, call, n, mode, overwrite_existing=False):
    ws = Workspace(sample.data)
    try:
        old = None
        if overwrite_existing:
            first = run(["x", ws.archive], ws.out)
            assert first.rc == 0, first.out
            old = age_tree(ws.out, sample.tree)
        r = run(list(args) + [ws.archive], ws.out, call, n, mode)
        label = "%s %s, %s %d %s" % (sample.name, " ".join(args), call, n, mode)
        problems = []
        if r.err:
            problems.append("%s: error stream %r" % (label, r.err[-400:]))
        ok = r.rc == 0 and r.out.endswith(OK_LINE)
        complete = False
        if not r.injected or mode == "short":
            # Nothing failed: the run is the plain run.
            complete = True
            if not ok or r.errors:
                problems.append("%s: exit %d, errors %r" % (label, r.rc, r.errors))
        elif call == "set_times" or (call == "close" and r.note != ["output"]):
            complete = True
            if not ok or r.errors != expected_errors(sample, call, n, r):
                problems.append("%s: exit %d, errors %r" % (label, r.rc, r.errors))
        else:
            want = expected_errors(sample, call, n, r)
            if r.rc != 1 or r.errors != want:
                problems.append("%s: exit %d, errors %r, expected %r" % (label, r.rc, r.errors, want))
        problems += ["%s: %s" % (label, p) for p in ws.stray()]
        if args[0] == "x" and old is not None and not complete:
            # A replacement is whole or not made at all.
            tree = read_tree(ws.out)
            problems += ["%s: %s is %r, neither the old nor the new" % (label, name, tree.get(name))
                         for name in sorted(set(tree) | set(old)) if tree.get(name) not in (old[name], sample.tree[name])]
        elif args[0] == "x":
            tree = read_tree(ws.out)
            if not complete and r.injected and call in ("write", "close", "create_file", "set_mode"):
                # The file being written when the fault came stays as far
                # as it got.
                tree.pop(r.last_entry(), None)
            problems += tree_problems(label, tree, sample.tree, complete)
        return r.injected, problems
    finally:
        ws.remove()


def check_killed(sample, call, n):
    """x -y over an older tree, killed just before call n: every name holds
    its old object or the complete new one; besides them only hidden
    temporary names may be left."""
    ws = Workspace(sample.data)
    try:
        first = run(["x", ws.archive], ws.out)
        assert first.rc == 0, first.out
        old = age_tree(ws.out, sample.tree)
        r = run(["x", "-y", ws.archive], ws.out, call, n, "kill")
        label = "%s x -y, killed before %s %d" % (sample.name, call, n)
        problems = ["%s: %s" % (label, p) for p in ws.stray()]
        if r.injected and r.rc != -signal.SIGKILL:
            problems.append("%s: exit %d" % (label, r.rc))
        tree = {name: kind for name, kind in read_tree(ws.out).items()
                if not os.path.basename(name).startswith(".quelmar.")}
        problems += ["%s: %s is %r, neither the old nor the new" % (label, name, tree.get(name))
                     for name in sorted(set(tree) | set(old)) if tree.get(name) not in (old[name], sample.tree[name])]
        return r.injected, problems
    finally:
        ws.remove()


class IoFailures(unittest.TestCase):
    def sweep(self, calls, args, modes=("fail",), overwrite_existing=False, kinds=None):
        covered = {}
        for sample in samples.samples():
            if kinds is not None and sample.name not in kinds:
                continue
            for call in calls:
                for mode in modes:
                    if mode == "short" and call not in ("read", "write"):
                        continue
                    with self.subTest(sample=sample.name, args=args, call=call, mode=mode):
                        count, problems = sweep_calls(
                            lambda n, s=sample, c=call, m=mode: check_run(s, args, c, n, m, overwrite_existing))
                        self.assertEqual(problems, [])
                        covered[(call, mode)] = covered.get((call, mode), 0) + count
        print("\n%s: points covered: %s" % (" ".join(args), ", ".join(
            "%s %s %d" % (c, m, n) for (c, m), n in sorted(covered.items()))))
        return covered

    # Reads depend on how each coder takes its input; the output tree is the
    # same for every sample, so two folder layouts cover the writer.
    def test_archive_reads_and_seeks_fail_or_come_short(self):
        covered = self.sweep(["read", "seek"], ["t"], modes=("fail", "short"))
        self.assertGreater(covered[("read", "fail")], 0)
        self.assertGreater(covered[("read", "short")], 0)
        self.assertGreater(covered[("seek", "fail")], 0)

    def test_every_output_call_fails_or_comes_short(self):
        covered = self.sweep(["read"] + TREE_CALLS, ["x"], modes=("fail", "short"), kinds=WRITER_SAMPLES)
        for call in TREE_CALLS:
            self.assertGreater(covered[(call, "fail")], 0, call)
        self.assertGreater(covered[("write", "short")], 0)

    def test_every_output_call_fails_over_an_existing_tree_with_y(self):
        covered = self.sweep(TREE_CALLS + ["rename", "sync", "read_link"], ["x", "-y"], overwrite_existing=True,
                             kinds=WRITER_SAMPLES)
        for call in ("create_file", "make_symlink", "write", "rename", "sync", "read_link", "wait", "read_only"):
            self.assertGreater(covered[(call, "fail")], 0, call)

    def test_a_run_killed_at_any_output_call_over_an_existing_tree(self):
        covered = {}
        for sample in samples.samples():
            if sample.name not in WRITER_SAMPLES:
                continue
            for call in TREE_CALLS + ["rename", "sync", "remove", "status", "status_at"]:
                with self.subTest(sample=sample.name, call=call):
                    count, problems = sweep_calls(lambda n, s=sample, c=call: check_killed(s, c, n))
                    self.assertEqual(problems, [])
                    covered[call] = covered.get(call, 0) + count
        print("\nx -y killed: points covered: %s" % ", ".join("%s %d" % kv for kv in sorted(covered.items())))
        for call in ("create_file", "write", "rename", "sync", "status_at"):
            self.assertGreater(covered[call], 0, call)


if __name__ == "__main__":
    unittest.main()
