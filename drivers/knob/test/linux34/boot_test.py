#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Loads tarvi_knob into the device's own kernel, Linux 3.4.112, booted
under qemu-system-arm on the vexpress-a9 board, and drives it.

usage: boot_test.py <drivers/knob directory> <kernels directory> <work directory>

The kernels directory (../shared/kernels beside the repository, read only)
holds the prepared 3.4.112 tree with its Module.symvers and the zImage
built from it. The tree is unpacked into the work directory once and
reused while intact. Then:

- the test board (knob_board34.c, as knob_board.ko) is built against the
  tree, exporting script_get_item with a symbol version;
- tarvi_knob.ko is built with the device command of drivers/knob/README.md,
  given the board's Module.symvers as the platform kernel's would give
  script_get_item's version;
- the guest program (test/kernel/knob_guest.c, for 3.4's syslog) is built
  statically and the kernel booted with the three in an initramfs, within
  a bound of BOOT_TIMEOUT seconds. The guest runs the checks of the 6.1
  run for each board (a line of its chip, a number no chip serves, no
  item, a line whose interrupt cannot be requested, a line exported or
  held by the board, the device name taken) and prints one line each.

It prints the results and ends with "N passed, M failed"; a kernel log on
the console with an oops, a BUG, a WARNING or a complaint of the module
loader fails the run.
"""

import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "kernel"))
sys.path.insert(0, HERE)

import kernel_test  # noqa: E402
import linux34_test  # noqa: E402

TREE = "linux-3.4.112"
TARBALL = "linux-3.4.112-vexpress-armv7.tar.xz"
ZIMAGE = "zImage-3.4.112-vexpress"
CROSS_COMPILE = "arm-linux-gnueabihf-"
VERMAGIC = "3.4.112 SMP preempt mod_unload modversions ARMv7 p2v8"
# A bound against a hung guest, not a time goal (a boot with its checks takes
# a few seconds here; a loaded two-core machine is several times slower).
BOOT_TIMEOUT = 240
ARCH = {
    "name": "3.4.112",
    "qemu": ["qemu-system-arm", "-M", "vexpress-a9", "-m", "256",
             "-audiodev", "none,id=silent"],
    "console": "ttyAMA0",
}

# What must never reach the kernel log, on the console as in the guest.
COMPLAINTS = ["Oops", "BUG", "WARNING", "unknown relocation",
              "Unknown symbol", "disagrees about version"]

log = kernel_test.log


def make(module_dir, tree, extra=()):
    """The README's device build of module_dir; returns make's output."""
    cmd = ["make", "-C", module_dir, "KDIR=" + tree, "ARCH=arm",
           "CROSS_COMPILE=" + CROSS_COMPILE, *extra]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=linux34_test.build_env(), text=True,
                          errors="replace")
    with open(os.path.join(module_dir, "build.log"), "w") as f:
        f.write("$ %s\n%s" % (" ".join(cmd), done.stdout))
    if done.returncode != 0:
        raise SystemExit("FAIL: make in %s:\n%s" % (module_dir, done.stdout))
    return done.stdout


def fresh(path, files, kbuild=None):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for src, name in files:
        shutil.copy(src, os.path.join(path, name))
    if kbuild:
        with open(os.path.join(path, "Kbuild"), "w") as f:
            f.write(kbuild)
    return path


def build(src, tree, work):
    board = fresh(os.path.join(work, "board"), [
        (os.path.join(HERE, "knob_board34.c"), "knob_board.c"),
        (os.path.join(src, "script.h"), "script.h"),
        (os.path.join(src, "Makefile"), "Makefile")],
        "obj-m := knob_board.o\n")
    make(board, tree)
    symvers = os.path.join(board, "Module.symvers")
    with open(symvers) as f:
        if not re.search(r"^0x[0-9a-f]+\tscript_get_item\t", f.read(), re.M):
            raise SystemExit("FAIL: the board exports script_get_item "
                             "without a symbol version")

    knob = fresh(os.path.join(work, "tarvi_knob"), [
        (os.path.join(src, n), n)
        for n in ("tarvi_knob.c", "script.h", "Kbuild", "Makefile")])
    output = make(knob, tree, ["KBUILD_EXTRA_SYMBOLS=" + symvers])
    if "undefined!" in output:
        raise SystemExit("FAIL: modpost left symbols undefined:\n" + output)
    ko = os.path.join(knob, "tarvi_knob.ko")
    vermagic = subprocess.run(["modinfo", "-F", "vermagic", ko], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()
    if vermagic != VERMAGIC:
        raise SystemExit("FAIL: vermagic '%s', expected '%s'" % (vermagic,
                                                                 VERMAGIC))

    init = os.path.join(work, "init")
    subprocess.run([CROSS_COMPILE + "gcc", "-static", "-O2", "-Wall", "-Wextra",
                    "-Werror", "-DKNOB_SYSLOG", "-o", init,
                    os.path.join(HERE, "..", "kernel", "knob_guest.c")],
                   check=True)
    initrd = os.path.join(work, "initramfs.cpio")
    kernel_test.write_initramfs(initrd, init, [
        os.path.join(board, "knob_board.ko"), ko])
    return initrd


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__.split("\n\n")[1])
    src, kernels, work = (os.path.abspath(a) for a in sys.argv[1:])
    tarball = os.path.join(kernels, TARBALL)
    zimage = os.path.join(kernels, ZIMAGE)
    for path in (tarball, zimage):
        if not os.path.isfile(path):
            raise SystemExit("FAIL: no %s (a copy of the shared folder "
                             "belongs beside the repository, as ../shared)"
                             % path)
    started = time.monotonic()
    os.makedirs(work, exist_ok=True)
    tree, _ = linux34_test.prepare_tree(tarball, work, TREE)
    initrd = build(src, tree, work)
    built = time.monotonic()

    lines, boot_s, test_s, finished = kernel_test.boot(
        ARCH, zimage, initrd, work, BOOT_TIMEOUT)
    passed, failed = kernel_test.tally(ARCH["name"], lines, finished,
                                       BOOT_TIMEOUT)
    for line in lines:
        if "KNOB " not in line and any(c in line for c in COMPLAINTS):
            log("[%s] FAIL kernel log: %s" % (ARCH["name"], line))
            failed += 1
    log("[%s] build %.1f s, boot %.1f s, test %.1f s (console in %s)" % (
        ARCH["name"], built - started, boot_s, test_s,
        os.path.join(work, "console.log")))
    log("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
