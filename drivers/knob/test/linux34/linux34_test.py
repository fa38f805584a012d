#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Builds tarvi_knob.ko for the device's kernel series against a prepared
3.4 ARM tree, and holds script.h to the platform's own header.

usage: linux34_test.py <drivers/knob directory> <tree tarball> <work directory>

The tarball is a 3.4.39 ARMv7 vendor tree prepared for external modules
(the device runs 3.4.112 of the same configuration). It is unpacked once
into the work directory and reused while it is intact. Then:

- the module is built through drivers/knob/Makefile in the device's form
  (ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-) with warnings as errors,
  except the tree's own -Wattributes warning in include/linux/log2.h under
  GCC 12, and the log may hold no other warning than kbuild's notes on
  KCFLAGS and on the missing Module.symvers;
- the module must be ARMv7 soft-float code, have only relocations that
  the 3.4 ARM module loader applies, carry the vermagic of the device's
  configuration, and import nothing but the kernel calls the
  driver makes, with script_get_item left to the platform;
- script_check.c, built the same way, compiles only if our board
  configuration item agrees with mach/sys_config.h;
- the builds must leave the tree as it was.

Nothing here runs a 3.4 kernel: this shows that the module builds for one.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import time

TREE = "linux-3.4.39"
CROSS_COMPILE = "arm-linux-gnueabihf-"
KCFLAGS = "-Werror -Wno-error=attributes"

# What the driver calls, gpio_request among it, and the ARM EABI unwinder's
# personality routine that every function's unwind entry refers to.
KERNEL_CALLS = {
    "input_allocate_device", "input_register_device", "input_free_device",
    "input_unregister_device", "input_event", "_set_bit", "script_get_item",
    "__gpio_to_irq", "__gpio_get_value", "gpio_request", "gpio_free",
    "request_threaded_irq", "free_irq", "device_register",
    "device_unregister", "printk", "sprintf", "param_ops_int",
    "__aeabi_unwind_cpp_pr0",
}

# Every relocation type that arch/arm/kernel/module.c of 3.4 applies: it
# refuses a module with any other ("unknown relocation"), such as the
# R_ARM_REL32 of position-independent code.
LOADER_RELOCATIONS = {
    "R_ARM_NONE", "R_ARM_ABS32", "R_ARM_PC24", "R_ARM_CALL", "R_ARM_JUMP24",
    "R_ARM_V4BX", "R_ARM_PREL31", "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS",
    "R_ARM_THM_CALL", "R_ARM_THM_JUMP24", "R_ARM_THM_MOVW_ABS_NC",
    "R_ARM_THM_MOVT_ABS",
}

VERMAGIC = re.compile(r"3\.4\.39 SMP preempt mod_unload modversions ARMv7( |$)")

# Lines of a build log that say "warning" and are not about our code.
ALLOWED_WARNINGS = [
    # GCC 12 on the tree's own header
    re.compile(r"include/linux/log2\.h:\d+:\d+: warning: .*\[-Wattributes\]$"),
    # kbuild notes the KCFLAGS given here
    re.compile(r'Makefile:\d+: "WARNING: Appending \$KCFLAGS \(.*\) from '
               r'command line to kernel \$CFLAGS"$'),
    # the tree has no Module.symvers (see drivers/knob/README.md)
    re.compile(r"\s*WARNING: Symbol version dump .*/Module\.symvers$"),
]

failures = []


def log(text):
    print(text, flush=True)


def fail(text):
    log("FAIL: " + text)
    failures.append(text)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def manifest(tree):
    """Every file of the tree with its size and modification time."""
    lines = []
    for top, dirs, files in os.walk(tree):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(top, name)
            st = os.lstat(path)
            lines.append("%s %d %d" % (os.path.relpath(path, tree),
                                       st.st_size, st.st_mtime_ns))
    return "\n".join(lines) + "\n"


def prepare_tree(tarball, work, name=TREE):
    """The unpacked tree (the tarball's top folder name), reused when the
    stamp written after the last unpacking names this tarball and every
    file is as it was."""
    tree = os.path.join(work, name)
    stamp = os.path.join(work, name + ".stamp")
    digest = sha256(tarball)
    try:
        with open(stamp) as f:
            recorded = f.read()
    except FileNotFoundError:
        recorded = None
    if recorded is not None and os.path.isdir(tree):
        if recorded == digest + "\n" + manifest(tree):
            log("reusing the tree unpacked in %s" % tree)
            return tree, stamp
        log("the unpacked tree changed since it was unpacked: unpacking again")

    start = time.monotonic()
    os.makedirs(work, exist_ok=True)
    if os.path.exists(stamp):
        os.remove(stamp)
    staging = tree + ".part"
    for path in (tree, staging):
        shutil.rmtree(path, ignore_errors=True)
    os.makedirs(staging)
    with tarfile.open(tarball, "r:xz") as archive:
        if hasattr(tarfile, "tar_filter"):
            archive.extractall(staging, filter="tar")
        else:
            archive.extractall(staging)
    unpacked = os.path.join(staging, name)
    if not os.path.isfile(os.path.join(unpacked, "Makefile")):
        shutil.rmtree(staging)
        raise SystemExit("FAIL: %s does not hold %s/Makefile" % (tarball, name))
    os.rename(unpacked, tree)
    os.rmdir(staging)
    with open(stamp + ".part", "w") as f:
        f.write(digest + "\n" + manifest(tree))
    os.rename(stamp + ".part", stamp)
    log("unpacked %s into %s in %.1f s" % (os.path.basename(tarball), work,
                                            time.monotonic() - start))
    return tree, stamp


def build_env():
    """The caller's make and kbuild settings stay out of the tree's build."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("MAKE", "MFLAGS", "KBUILD_"))
           and k not in ("KCFLAGS", "KCPPFLAGS", "KAFLAGS", "KDIR", "INSTALL_MOD_PATH")}
    env["LC_ALL"] = "C"
    return env


def build(tree, scratch, sources, kbuild):
    """Builds in a fresh copy of the sources, through drivers/knob/Makefile
    in the device's form; returns whether make succeeded."""
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    for path in sources:
        shutil.copy(path, scratch)
    if kbuild is not None:
        with open(os.path.join(scratch, "Kbuild"), "w") as f:
            f.write(kbuild)
    cmd = ["make", "-C", scratch, "KDIR=" + tree, "ARCH=arm",
           "CROSS_COMPILE=" + CROSS_COMPILE, "KCFLAGS=" + KCFLAGS]
    log("$ " + " ".join(cmd))
    start = time.monotonic()
    result = subprocess.run(cmd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=build_env(),
                            text=True, encoding="utf-8", errors="replace")
    log(result.stdout.rstrip())
    log("(%.1f s)" % (time.monotonic() - start))
    name = os.path.basename(scratch)
    if result.returncode != 0:
        fail("%s does not build against %s" % (name, TREE))
        return False
    others = [line for line in result.stdout.splitlines()
              if re.search("warning", line, re.IGNORECASE)
              and not any(p.match(line) for p in ALLOWED_WARNINGS)]
    if others:
        fail("warnings in the build of %s:\n  %s" % (name, "\n  ".join(others)))
    return True


def tool_output(cmd):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE,
                          text=True).stdout


def check_module(ko):
    attributes = tool_output([CROSS_COMPILE + "readelf", "-A", ko])
    arch = re.search(r"^\s*Tag_CPU_arch: (.*)$", attributes, re.MULTILINE)
    arch = arch.group(1) if arch else "(none)"
    if arch != "v7":
        fail("Tag_CPU_arch is %s, not v7" % arch)
    # kernel code passes no arguments in VFP registers
    if "Tag_ABI_VFP_args" in attributes:
        fail("the module uses the hard-float calling convention")
    log("Tag_CPU_arch: %s" % arch)

    relocations = set(re.findall(r"^\s*[0-9a-f]+\s+[0-9a-f]+\s+(R_ARM_\w+)",
                                 tool_output([CROSS_COMPILE + "readelf", "-rW", ko]),
                                 re.MULTILINE))
    if not relocations:
        fail("readelf -r shows no relocations in the module")
    refused = sorted(relocations - LOADER_RELOCATIONS)
    if refused:
        fail("relocations the 3.4 module loader refuses: %s" % " ".join(refused))
    log("relocations: %s" % " ".join(sorted(relocations)))

    vermagic = tool_output(["modinfo", "-F", "vermagic", ko]).strip()
    if not VERMAGIC.match(vermagic):
        fail("vermagic is '%s', expected '%s'" % (vermagic, VERMAGIC.pattern))
    log("vermagic: %s" % vermagic)

    undefined = set(tool_output([CROSS_COMPILE + "nm", "-u", "--format=just-symbols",
                                 ko]).split())
    others = sorted(undefined - KERNEL_CALLS)
    if others:
        fail("the module imports more than the driver's kernel calls: %s"
             % " ".join(others))
    if "script_get_item" not in undefined:
        fail("script_get_item is not left undefined for the platform")
    log("undefined: %s" % " ".join(sorted(undefined)))


def check_install(tree, module, root):
    """make install with INSTALL_MOD_PATH puts the module below the staged
    root, in lib/modules/<release>/extra/."""
    shutil.rmtree(root, ignore_errors=True)
    cmd = ["make", "-C", module, "KDIR=" + tree, "ARCH=arm", "CROSS_COMPILE=" + CROSS_COMPILE,
           "INSTALL_MOD_PATH=" + root, "install"]
    log("$ " + " ".join(cmd))
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=build_env(),
                            text=True, encoding="utf-8", errors="replace")
    log(result.stdout.rstrip())
    installed = [os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files]
    want = "lib/modules/%s/extra/tarvi_knob.ko" % TREE.split("-")[1]
    if result.returncode != 0 or want not in installed:
        fail("make install put %s below INSTALL_MOD_PATH, not %s" % (installed, want))
    elif sha256(os.path.join(root, want)) != sha256(os.path.join(module, "tarvi_knob.ko")):
        fail("the installed module is not the one built")


def check_no_default_tree(module):
    """A device build without KDIR stops at once and says which tree to give,
    rather than building against this machine's headers."""
    result = subprocess.run(["make", "-C", module, "ARCH=arm", "CROSS_COMPILE=" + CROSS_COMPILE],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=build_env(),
                            text=True, encoding="utf-8", errors="replace")
    if result.returncode == 0 or "give one with KDIR=" not in result.stdout:
        fail("a device build without KDIR: %s" % result.stdout.strip()[-300:])


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__.split("\n\n")[1])
    src, tarball, work = (os.path.abspath(a) for a in sys.argv[1:])
    if not os.path.isfile(tarball):
        raise SystemExit(
            "FAIL: no 3.4 tree at %s (a copy of the shared folder belongs "
            "beside the repository, as ../shared)" % tarball)
    tools = ["make", CROSS_COMPILE + "gcc", CROSS_COMPILE + "readelf",
             CROSS_COMPILE + "nm", "modinfo"]
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise SystemExit("FAIL: missing %s (Debian packages make, "
                         "gcc-arm-linux-gnueabihf, kmod)" % " ".join(missing))

    tree, stamp = prepare_tree(tarball, work)
    here = os.path.dirname(os.path.abspath(__file__))

    module = os.path.join(work, "tarvi_knob")
    if build(tree, module, [os.path.join(src, n) for n in
                            ("tarvi_knob.c", "script.h", "Kbuild", "Makefile")],
             None):
        check_module(os.path.join(module, "tarvi_knob.ko"))
        check_install(tree, module, os.path.join(work, "staged-root"))
        check_no_default_tree(module)

    if build(tree, os.path.join(work, "script_check"),
             [os.path.join(src, "script.h"), os.path.join(src, "Makefile"),
              os.path.join(here, "script_check.c")],
             "obj-m := script_check.o\n"):
        log("script.h agrees with mach/sys_config.h")

    with open(stamp) as f:
        if f.read().split("\n", 1)[1] != manifest(tree):
            fail("the builds changed files in %s" % tree)
            os.remove(stamp)

    if failures:
        log("%d check(s) failed" % len(failures))
        return 1
    log("PASS: tarvi_knob builds for %s ARMv7" % TREE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
