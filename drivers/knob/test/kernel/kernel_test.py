#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Loads tarvi_knob into real Debian kernels under qemu-system and drives it.

usage: kernel_test.py <drivers/knob directory> <work directory>

For each architecture, 32-bit ARM (armmp kernel on qemu's virt board) first
and x86-64 after it, this builds tarvi_knob.ko and the test board module
(knob_board.c) against the kernel's own headers, builds the guest program
(knob_guest.c) statically as the whole user space, boots the kernel with
them in an initramfs and collects the guest's result lines from the serial
console. It prints them per architecture and ends with "N passed, M failed";
the exit status is 0 only when nothing failed.

The kernels, their headers and the kernel build tools come from Debian's
packages: `apt-get download`, unpacked into a private root under the work
directory and kept there for later runs. As root it adds the armhf dpkg
architecture and updates the package lists when it has to. The kernel ABI
comes from the meta-packages, so every kernel matches its headers.
"""

import os
import re
import selectors
import shutil
import subprocess
import sys
import time

# A kernel message may land on the console in the middle of a guest line.
RESULT = re.compile(r"KNOB (PASS|FAIL|ARCH|END) (.*)")
END = re.compile(r"(\d+) passed, (\d+) failed")

BOOT_TIMEOUT = 300  # seconds for one boot, test included
BOOT_ARGS = "panic=-1 oops=panic cryptomgr.notests quiet rdinit=/init"
APT_LOCK = ["-o", "DPkg::Lock::Timeout=900"]

ARCHES = [
    {
        "name": "arm",
        "flavour": "armmp",
        "dpkg_arch": "armhf",
        "make": ["ARCH=arm", "CROSS_COMPILE=arm-linux-gnueabihf-"],
        "cc": "arm-linux-gnueabihf-gcc",
        "qemu": ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15",
                 "-m", "512", "-smp", "1"],
        "console": "ttyAMA0",
    },
    {
        "name": "x86-64",
        "flavour": "amd64",
        "dpkg_arch": "amd64",
        "make": [],
        "cc": "gcc",
        "qemu": ["qemu-system-x86_64", "-accel", "tcg", "-m", "512",
                 "-smp", "1"],
        "console": "ttyS0",
    },
]


def log(text):
    print(text, flush=True)


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, **kwargs)


def is_root():
    return os.geteuid() == 0


# Debian packages

def apt_update():
    log("updating the package lists")
    run(["apt-get", *APT_LOCK, "update", "-qq"])


def ensure_armhf_architecture():
    foreign = subprocess.run(["dpkg", "--print-foreign-architectures"],
                             capture_output=True, text=True,
                             check=True).stdout.split()
    if "armhf" in foreign:
        return
    if not is_root():
        sys.exit("dpkg has no armhf architecture: as root, run "
                 "dpkg --add-architecture armhf && apt-get update")
    log("adding the armhf dpkg architecture")
    run(["dpkg", "--add-architecture", "armhf"])
    apt_update()


def kernel_abi(arch):
    """The ABI (e.g. 6.1.0-59) that the flavour's meta-package points at."""
    meta = "linux-image-%s:%s" % (arch["flavour"], arch["dpkg_arch"])
    pattern = re.compile(r"linux-image-(\d[^\s,:]*)-%s\b" % arch["flavour"])
    for attempt in (1, 2):
        out = subprocess.run(["apt-cache", "show", "--no-all-versions", meta],
                             capture_output=True, text=True)
        for line in out.stdout.splitlines():
            if line.startswith("Depends:"):
                found = pattern.search(line)
                if found:
                    return found.group(1)
        if attempt == 1 and is_root():
            apt_update()
    sys.exit("cannot find the kernel that %s depends on" % meta)


def fetch_kernels(work, abis):
    """A private root holding both kernels, their headers and kbuild."""
    key = "+".join(abis[a["name"]] for a in ARCHES)
    root = os.path.join(work, "kernels", key)
    stamp = os.path.join(root, ".complete")
    if os.path.exists(stamp):
        point_headers(root, abis)
        return root

    series = ".".join(abis["x86-64"].split(".")[:2])
    packages = ["linux-kbuild-%s" % series]
    images = []
    for arch in ARCHES:
        abi, flavour, dpkg_arch = abis[arch["name"]], arch["flavour"], arch["dpkg_arch"]
        images.append("linux-image-%s-%s:%s" % (abi, flavour, dpkg_arch))
        packages.append("linux-headers-%s-%s:%s" % (abi, flavour, dpkg_arch))
        common = "linux-headers-%s-common" % abi
        if common not in packages:
            packages.append(common)

    debs = os.path.join(work, "kernels", "debs")
    shutil.rmtree(debs, ignore_errors=True)
    os.makedirs(debs)
    download = ["apt-get", "download", "-q"]
    if is_root():
        # the download directory need not be reachable by the _apt user
        download += ["-o", "APT::Sandbox::User=root"]
    log("downloading: " + " ".join(images + packages))
    for attempt in (1, 2):
        done = subprocess.run(download + images + packages, cwd=debs)
        if done.returncode == 0:
            break
        if attempt == 2 or not is_root():
            sys.exit("apt-get download failed")
        apt_update()

    staging = root + ".partial"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    for deb in sorted(os.listdir(debs)):
        path = os.path.join(debs, deb)
        if deb.startswith("linux-image-"):
            # only the kernel and evdev: the rest of the modules is not used
            tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", path],
                                   stdout=subprocess.PIPE)
            run(["tar", "-x", "-C", staging, "--wildcards", "./boot/vmlinuz-*",
                 "./lib/modules/*/kernel/drivers/input/evdev.ko"],
                stdin=tar.stdout)
            if tar.wait() != 0:
                sys.exit("cannot unpack " + deb)
        else:
            run(["dpkg-deb", "-x", path, staging])
    shutil.rmtree(debs)

    # kernels of earlier ABIs are not needed any more
    kernels = os.path.dirname(root)
    for old in os.listdir(kernels):
        if old != os.path.basename(staging):
            shutil.rmtree(os.path.join(kernels, old), ignore_errors=True)
    os.rename(staging, root)
    point_headers(root, abis)
    open(stamp, "w").close()
    return root


def point_headers(root, abis):
    """The flavour headers include the common ones by absolute path: make
    that path the private root's (also after the work directory moved)."""
    for arch in ARCHES:
        makefile = os.path.join(root, "usr", "src", "linux-headers-%s-%s" % (
            abis[arch["name"]], arch["flavour"]), "Makefile")
        with open(makefile) as f:
            text = f.read()
        fixed = re.sub(r"(?m)^include .*?/usr/src/",
                       "include %s/usr/src/" % root, text)
        if fixed != text:
            with open(makefile, "w") as f:
                f.write(fixed)


# initramfs

def cpio_entry(ino, name, mode, data=b"", rdev=(0, 0)):
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1],
              len(name) + 1, 0]
    head = b"070701" + b"".join(b"%08x" % f for f in fields)
    out = head + name.encode() + b"\0"
    out += b"\0" * (-len(out) % 4)
    out += data + b"\0" * (-len(data) % 4)
    return out


def write_initramfs(path, init, modules):
    """An uncompressed newc archive: /init, /modules/*.ko, a console."""
    entries = [(d, 0o040755, b"", (0, 0))
               for d in ("dev", "proc", "sys", "modules")]
    # the kernel opens the console for init before anything is mounted
    entries.append(("dev/console", 0o020600, b"", (5, 1)))
    with open(init, "rb") as f:
        entries.append(("init", 0o100755, f.read(), (0, 0)))
    for module in modules:
        with open(module, "rb") as f:
            entries.append(("modules/" + os.path.basename(module), 0o100644,
                            f.read(), (0, 0)))
    entries.append(("TRAILER!!!", 0, b"", (0, 0)))
    with open(path, "wb") as f:
        for ino, (name, mode, data, rdev) in enumerate(entries, 1):
            f.write(cpio_entry(ino, name, mode, data, rdev))


# one architecture

def build(arch, src, root, abi, work):
    kdir = os.path.join(root, "usr", "src",
                        "linux-headers-%s-%s" % (abi, arch["flavour"]))
    mod = os.path.join(work, "modules")
    shutil.rmtree(mod, ignore_errors=True)
    os.makedirs(mod)
    for name in ("tarvi_knob.c", "script.h"):
        shutil.copy(os.path.join(src, name), mod)
    here = os.path.dirname(os.path.abspath(__file__))
    shutil.copy(os.path.join(here, "knob_board.c"), mod)
    with open(os.path.join(mod, "Kbuild"), "w") as f:
        f.write("obj-m := tarvi_knob.o knob_board.o\n")
    with open(os.path.join(work, "build.log"), "w") as build_log:
        run(["make", "-C", kdir, "M=" + mod, "KCFLAGS=-Werror", *arch["make"],
             "modules"], stdout=build_log, stderr=subprocess.STDOUT)

    init = os.path.join(work, "init")
    run([arch["cc"], "-static", "-O2", "-Wall", "-Wextra", "-Werror", "-o",
         init, os.path.join(here, "knob_guest.c")])

    evdev = os.path.join(root, "lib", "modules", "%s-%s" % (abi, arch["flavour"]),
                         "kernel", "drivers", "input", "evdev.ko")
    initrd = os.path.join(work, "initramfs.cpio")
    write_initramfs(initrd, init, [evdev, os.path.join(mod, "knob_board.ko"),
                                   os.path.join(mod, "tarvi_knob.ko")])
    kernel = os.path.join(root, "boot", "vmlinuz-%s-%s" % (abi, arch["flavour"]))
    return kernel, initrd


def boot(arch, kernel, initrd, work, bound=None):
    """Runs the guest, killed after bound seconds (BOOT_TIMEOUT); returns
    (console lines, boot s, test s, finished)."""
    cmd = arch["qemu"] + [
        "-display", "none", "-monitor", "none", "-serial", "stdio", "-nic", "none",
        "-no-reboot", "-kernel", kernel, "-initrd", initrd,
        "-append", "console=%s %s" % (arch["console"], BOOT_ARGS)]
    start = time.monotonic()
    first = end = None
    lines, pending = [], b""
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    selector = selectors.DefaultSelector()
    selector.register(qemu.stdout, selectors.EVENT_READ)
    deadline = start + (bound or BOOT_TIMEOUT)
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        if not selector.select(left):
            continue
        chunk = os.read(qemu.stdout.fileno(), 65536)
        if not chunk:
            break
        pending += chunk
        *complete, pending = pending.split(b"\n")
        for raw in complete:
            line = raw.decode(errors="replace").rstrip("\r")
            lines.append(line)
            if "KNOB " in line and first is None:
                first = time.monotonic()
            if "KNOB END " in line:
                end = time.monotonic()
    if qemu.poll() is None:
        qemu.kill()
    qemu.wait()
    if pending:
        lines.append(pending.decode(errors="replace"))
    with open(os.path.join(work, "console.log"), "w") as f:
        f.write("\n".join(lines) + "\n")
    stop = time.monotonic()
    boot_s = (first or stop) - start
    test_s = ((end or stop) - first) if first else 0.0
    return lines, boot_s, test_s, end is not None


def tally(name, lines, finished, bound):
    """Prints the guest's result lines; returns (passed, failed), counting
    a garbled count, a missing end line and a complaint of the kernel on
    the console as failures."""
    passed = failed = 0
    guest_counts = None
    for line in lines:
        found = RESULT.search(line)
        if not found:
            continue
        kind, text = found.groups()
        if kind == "PASS":
            passed += 1
        elif kind == "FAIL":
            failed += 1
        elif kind == "END":
            counts = END.match(text)
            guest_counts = counts and tuple(map(int, counts.groups()))
            continue
        log("[%s] %s" % (name, text if kind == "ARCH" else kind + " " + text))
    if finished and guest_counts != (passed, failed):
        # a result line was garbled on the console: it must not go unseen
        log("[%s] FAIL the guest counted %s, the console shows %d passed, "
            "%d failed" % (name, guest_counts, passed, failed))
        failed += 1
    if not finished:
        failed += 1
        log("[%s] FAIL the guest stopped without its end line (crash, or "
            "the %d s bound); console tail:" % (name, bound))
        for line in lines[-60:]:
            log("    " + line)
    return passed, failed


def test_arch(arch, src, root, abi, work):
    """Returns (passed, failed) for one architecture."""
    os.makedirs(work, exist_ok=True)
    name = arch["name"]
    started = time.monotonic()
    try:
        kernel, initrd = build(arch, src, root, abi, work)
    except subprocess.CalledProcessError as error:
        log("[%s] FAIL build: %s (see %s/build.log)" % (name, error, work))
        return 0, 1
    built = time.monotonic()
    lines, boot_s, test_s, finished = boot(arch, kernel, initrd, work)
    passed, failed = tally(name, lines, finished, BOOT_TIMEOUT)
    log("[%s] kernel %s: build %.1f s, boot %.1f s, test %.1f s; "
        "%d passed, %d failed" % (name, os.path.basename(kernel),
                                  built - started, boot_s, test_s, passed,
                                  failed))
    return passed, failed


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, work = (os.path.abspath(a) for a in sys.argv[1:])
    os.makedirs(work, exist_ok=True)
    started = time.monotonic()

    ensure_armhf_architecture()
    abis = {arch["name"]: kernel_abi(arch) for arch in ARCHES}
    root = fetch_kernels(work, abis)
    log("kernels ready in %.1f s: %s" % (
        time.monotonic() - started,
        ", ".join("%s %s" % (a["name"], abis[a["name"]]) for a in ARCHES)))

    passed = failed = 0
    for arch in ARCHES:
        p, f = test_arch(arch, src, root, abis[arch["name"]],
                         os.path.join(work, arch["name"]))
        passed += p
        failed += f
    log("total %.1f s" % (time.monotonic() - started))
    log("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
