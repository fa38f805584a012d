# SPDX-License-Identifier: MIT
"""Shared helpers of the end-to-end tests.

Every test module here runs twice under CTest: against the host binary and
against the device binary under qemu-arm. The environment says which:
QUELMAR_BINARY is the program, QUELMAR_RUNNER the command that runs it
(empty for the host build), QUELMAR_KIND "host" or "armhf".
"""

import atexit
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))

BINARY = os.path.abspath(os.environ.get("QUELMAR_BINARY", os.path.join(ROOT, "build", "host", "quelmar")))
RUNNER = shlex.split(os.environ.get("QUELMAR_RUNNER", ""))
KIND = os.environ.get("QUELMAR_KIND", "host")

# An unprivileged account for permission tests (CI runs as root).
NOBODY_UID = 65534
NOBODY_GID = 65534

BANNER = b"Quelmar 9.22+vrd5\n"


def command(program, args):
    return RUNNER + [program] + list(args)


def command_as(program, argv0, args):
    """(argv, executable) that run program with argv[0] set to argv0, as a
    shell does for a program found through PATH; qemu-arm takes it as -0."""
    if RUNNER:
        return RUNNER + ["-0", argv0, program] + list(args), None
    return [argv0] + list(args), program


_unprivileged_copies = {}


def unprivileged_copy(program):
    """A copy of program that the unprivileged user can read and run: the
    checkout may lie below a directory only root may enter (/root), and
    qemu-arm has to open the program itself."""
    if program not in _unprivileged_copies:
        directory = tempfile.mkdtemp(prefix="quelmar-bin-")
        os.chmod(directory, 0o755)
        atexit.register(shutil.rmtree, directory, True)
        copy = os.path.join(directory, os.path.basename(program))
        shutil.copyfile(program, copy)
        os.chmod(copy, 0o755)
        _unprivileged_copies[program] = copy
    return _unprivileged_copies[program]


def run(args, cwd=None, program=None, user=None, umask=None, env=None, argv0=None, file_blocks=None, timeout=600):
    """Runs the program (BINARY unless given) with args; returns
    (exit status, stdout bytes, stderr bytes). user="nobody" runs it through
    setpriv as an unprivileged user; umask sets the process mask first;
    file_blocks sets a file size limit of that many 512-byte blocks (with
    SIGXFSZ ignored, so that a write past it fails rather than kills);
    argv0 replaces the program's argv[0] (not together with the others)."""
    assert argv0 is None or (user is None and umask is None and file_blocks is None)
    program = program or BINARY
    if user == "nobody":
        program = unprivileged_copy(program)
    executable = None
    if argv0 is not None:
        argv, executable = command_as(program, argv0, args)
    else:
        argv = command(program, args)
    if user == "nobody":
        argv = ["setpriv", "--reuid=%d" % NOBODY_UID, "--regid=%d" % NOBODY_GID, "--clear-groups"] + argv
    if umask is not None:
        argv = ["sh", "-c", "umask %03o && exec \"$@\"" % umask, "sh"] + argv
    if file_blocks is not None:
        argv = ["sh", "-c", "trap '' XFSZ && ulimit -f %d && exec \"$@\"" % file_blocks, "sh"] + argv
    proc = subprocess.run(argv, executable=executable, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr



def tree_state(root):
    """name -> (mode, inode, mtime in ns, bytes or link target), for every
    object below root: a run that touches nothing leaves all of it exactly
    as it was, directories included."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            what = None
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = f.read()
            state[os.path.relpath(path, root)] = (st.st_mode, st.st_ino, st.st_mtime_ns, what)
    return state

def build_tree(root, layout, mtime_ns, step_ns):
    """Makes the tree layout describes below root, a new directory: entries
    (relative path, kind "d", "f" or "l", mode, bytes or link target) in
    order, the files' modification times from mtime_ns on, step_ns apart.
    Modes are set deepest first, so that a read-only directory is filled
    before it is sealed."""
    os.mkdir(root)
    mtime = mtime_ns
    for rel, kind, mode, data in layout:
        p = os.path.join(root, rel)
        if kind == "d":
            os.mkdir(p)
        elif kind == "f":
            with open(p, "wb") as f:
                f.write(data)
            os.utime(p, ns=(mtime, mtime))
            mtime += step_ns
        else:
            os.symlink(data, p)
    for rel, kind, mode, _ in reversed(layout):
        if kind != "l":
            os.chmod(os.path.join(root, rel), mode)


class TempDirCase(unittest.TestCase):
    """A test case with a fresh temporary directory per test (self.tmp)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quelmar-e2e-")
        self.addCleanup(self._remove_tmp)

    def _remove_tmp(self):
        # Tests may leave read-only directories behind.
        for dirpath, dirnames, _ in os.walk(self.tmp):
            for d in dirnames:
                p = os.path.join(dirpath, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o700)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write_bytes(self, name, data):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        return p
