#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Licensing of every file: `reuse lint` (Debian's reuse) passes, and every
source file git tracks names its licence in an SPDX-License-Identifier line
of its own near its top. .reuse/dep5 gives every file its copyright and a
default licence, so reuse alone would pass a new file without a line; this
check does not. Files that cannot carry a comment (binary archives,
fuzzing inputs, JSON, licence texts) and the documentation are left to
dep5.

usage: reuse_check.py <source directory>"""

import fnmatch
import os
import shutil
import subprocess
import sys
import unittest

SOURCE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))
# Left to .reuse/dep5: no comment syntax, or documentation.
EXEMPT = ["LICENSE", "*/LICENSE", "LICENSES/*", ".reuse/*", "*.json", "*.7z", "*.md", ".gitignore",
          "*/.gitignore", "fuzz/seeds/*", "fuzz/regressions/*", ".ci/*"]
HEAD_LINES = 5
# Files that lack their line and lie in folders another branch is changing:
# each gets its line there. Listed so that this check runs meanwhile; a
# file listed here that has its line fails the check, so the list empties.
PENDING = []


def tracked():
    done = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True, check=True)
    return [name for name in done.stdout.decode().split("\0") if name]


class Licensing(unittest.TestCase):
    @unittest.skipUnless(shutil.which("reuse"), "reuse is not installed (tools/install-deps.sh)")
    def test_reuse_lint(self):
        done = subprocess.run(["reuse", "--root", SOURCE, "lint"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr)

    def test_every_source_file_names_its_licence(self):
        missing = []
        for name in tracked():
            if any(fnmatch.fnmatch(name, pattern) for pattern in EXEMPT):
                continue
            path = os.path.join(SOURCE, name)
            if not os.path.isfile(path):
                continue  # deleted in the worktree, not yet in the index
            with open(path, "rb") as f:
                head = f.read(4096)
            if b"\0" in head:
                missing.append(name + " (binary: give it a .reuse/dep5 entry)")
            elif b"SPDX-License-Identifier: " not in b"\n".join(head.split(b"\n")[:HEAD_LINES]):
                missing.append(name)
        self.assertEqual(sorted(set(missing) - set(PENDING)), [],
                         "files without an SPDX-License-Identifier line in their first %d lines"
                         % HEAD_LINES)
        self.assertEqual(sorted(set(PENDING) - set(missing)), [],
                         "files in PENDING that have their line now (or are gone): remove them there")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
