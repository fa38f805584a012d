#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the device binary on the device's own kernel, Linux 3.4.112, booted
under qemu-system-arm on the vexpress-a9 board.

usage: quelmar_guest_test.py <armhf quelmar> <kernels directory> <work directory>

The kernels directory (../shared/kernels beside the repository, read only)
holds the 3.4.112 zImage. The guest's user space is busybox-static:armhf as
its shell (fetched with apt-get download into the work directory, kept
there), Debian's armhf C library from the cross toolchain
(/usr/arm-linux-gnueabihf) and an installer that tools/quelmar-pack makes
here of a small tree: directories with set-ID, sticky and owner-only modes,
set-ID and owner-only files, an empty file, links, and a folder over 1 MiB.
The listing of that tree, made here, is what the guest holds every result
to (guest_init.sh, which runs as /init, describes the runs). It prints the
guest's results and ends with "N passed, M failed"; the kernel may log no
oops, BUG or WARNING.
"""

import hashlib
import os
import random
import re
import selectors
import shutil
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ZIMAGE = "zImage-3.4.112-vexpress"
SYSROOT = "/usr/arm-linux-gnueabihf/lib"
BUSYBOX_PACKAGE = "busybox-static:armhf"
# A bound against a hung guest, not a time goal: here the boot and every run
# take 10-20 s, but a loaded machine with two cores runs qemu several times
# slower.
BOOT_TIMEOUT = 240  # seconds, boot and every run included
QEMU = ["qemu-system-arm", "-M", "vexpress-a9", "-m", "256", "-display", "none",
        "-monitor", "none", "-serial", "stdio", "-nic", "none",
        "-audiodev", "none,id=silent", "-no-reboot"]
BOOT_ARGS = "console=ttyAMA0 quiet panic=-1 oops=panic rdinit=/init"

RESULT = re.compile(r"QUELMAR (PASS|FAIL|END) (.*)")
END = re.compile(r"(\d+) passed, (\d+) failed")
COMPLAINTS = ["Oops", "BUG", "WARNING", "Kernel panic"]

# The tree: (path, mode, contents, or a link target for mode None);
# directories have contents None. Modification times are per entry.
BIG_SIZE = (1 << 20) + (1 << 18)  # a folder over 1 MiB


def big_contents():
    rng = random.Random(34112)
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randrange(2, 9)))
             for _ in range(400)]
    out = bytearray()
    while len(out) < BIG_SIZE:
        out += rng.choice(words) + b" "
    return bytes(out[:BIG_SIZE])


TREE = [
    ("bin", 0o755, None),
    ("bin/tool", 0o755, b"#!/bin/sh\necho tool\n"),
    ("bin/suid", 0o4755, b"#!/bin/sh\necho set-user-ID\n"),
    ("bin/sgid", 0o2755, b"#!/bin/sh\necho set-group-ID\n"),
    ("bin/start", None, "tool"),
    ("etc", 0o755, None),
    ("etc/secret.conf", 0o600, b"key=value\n"),
    ("etc/empty", 0o644, b""),
    ("etc/dangling", None, "../nowhere"),
    ("private", 0o700, None),
    ("private/key", 0o400, b"private key\n"),
    ("share", 0o2775, None),
    ("share/doc", 0o755, None),
    ("share/doc/README", 0o644, b"read me\n" * 300),
    ("share/big.bin", 0o644, None),  # big_contents()
    ("share/drop", 0o1777, None),
    ("share/drop/note", 0o664, b"note\n"),
]


def log(text):
    print(text, flush=True)


def make_tree(src):
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    for i, (name, mode, data) in enumerate(TREE):
        path = os.path.join(src, name)
        if mode is None:
            os.symlink(data, path)
            continue
        if data is None and name != "share/big.bin":
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(big_contents() if data is None else data)
            t = 1600000000 + 86400 * i
            os.utime(path, (t, t))
    # modes last: a directory without the owner-write bit takes no entries
    for name, mode, data in reversed(TREE):
        if mode is not None:
            os.chmod(os.path.join(src, name), mode)


def listing(root):
    """What the guest's list() writes for the tree below root."""
    lines = []
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = "./" + os.path.relpath(path, root)
            st = os.lstat(path)
            mode = stat.filemode(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                line = "%s %s -> %s" % (rel, mode, os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.md5(f.read()).hexdigest()
                line = "%s %s %d %d %d %s" % (rel, mode, st.st_nlink, st.st_size,
                                              int(st.st_mtime), digest)
            else:
                line = "%s %s" % (rel, mode)
            lines.append((rel, line))
    return "".join(line + "\n" for rel, line in sorted(lines))


def busybox(work):
    """The armhf busybox binary, fetched once."""
    path = os.path.join(work, "busybox", "bin", "busybox")
    if os.path.exists(path):
        return path
    debs = os.path.join(work, "debs")
    shutil.rmtree(debs, ignore_errors=True)
    os.makedirs(debs)
    download = ["apt-get", "download", "-q"]
    if os.geteuid() == 0:
        # the download directory need not be reachable by the _apt user
        download += ["-o", "APT::Sandbox::User=root"]
    done = subprocess.run(download + [BUSYBOX_PACKAGE], cwd=debs)
    if done.returncode != 0:
        raise SystemExit("FAIL: apt-get download %s (the armhf dpkg architecture "
                         "and its package lists are needed: tools/install-deps.sh)"
                         % BUSYBOX_PACKAGE)
    staging = os.path.join(work, "busybox.partial")
    shutil.rmtree(staging, ignore_errors=True)
    for deb in os.listdir(debs):
        subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb), staging], check=True)
    shutil.rmtree(debs)
    shutil.rmtree(os.path.join(work, "busybox"), ignore_errors=True)
    os.rename(staging, os.path.join(work, "busybox"))
    return path


def cpio_entry(ino, name, mode, data=b"", rdev=(0, 0)):
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
    out = b"070701" + b"".join(b"%08x" % f for f in fields) + name.encode() + b"\0"
    out += b"\0" * (-len(out) % 4)
    return out + data + b"\0" * (-len(data) % 4)


def write_initramfs(path, files):
    """An uncompressed newc archive of (name, mode, contents) entries."""
    entries = [(d, 0o040755, b"") for d in ("bin", "etc", "lib", "pkg", "expect", "dev", "proc", "sys")]
    entries.append(("dev/console", 0o020600, b""))
    entries += files
    entries.append(("TRAILER!!!", 0, b""))
    with open(path, "wb") as f:
        for ino, (name, mode, data) in enumerate(entries, 1):
            f.write(cpio_entry(ino, name, mode, data, (5, 1) if name == "dev/console" else (0, 0)))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def build(binary, work):
    src = os.path.join(work, "src")
    make_tree(src)
    installer = os.path.join(work, "installer")
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "quelmar-pack"), "-q",
                    "--level", "6", "--stub", binary, "-o", installer, src], check=True)
    files = [
        ("init", 0o100755, read(os.path.join(HERE, "guest_init.sh"))),
        ("bin/busybox", 0o100755, read(busybox(work))),
        ("lib/ld-linux-armhf.so.3", 0o100755, read(os.path.join(SYSROOT, "ld-linux-armhf.so.3"))),
        ("lib/libc.so.6", 0o100755, read(os.path.join(SYSROOT, "libc.so.6"))),
        ("pkg/installer", 0o100755, read(installer)),
        ("expect/tree.lst", 0o100644, listing(src).encode()),
    ]
    initrd = os.path.join(work, "initramfs.cpio")
    write_initramfs(initrd, files)
    return initrd


def boot(kernel, initrd, work):
    """Runs the guest; returns (console lines, seconds, finished)."""
    cmd = QEMU + ["-kernel", kernel, "-initrd", initrd, "-append", BOOT_ARGS]
    start = time.monotonic()
    lines, pending, finished = [], b"", False
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    selector = selectors.DefaultSelector()
    selector.register(qemu.stdout, selectors.EVENT_READ)
    deadline = start + BOOT_TIMEOUT
    while time.monotonic() < deadline:
        if not selector.select(deadline - time.monotonic()):
            continue
        chunk = os.read(qemu.stdout.fileno(), 65536)
        if not chunk:
            break
        pending += chunk
        *complete, pending = pending.split(b"\n")
        for raw in complete:
            line = raw.decode(errors="replace").rstrip("\r")
            lines.append(line)
            finished = finished or "QUELMAR END " in line
    if qemu.poll() is None:
        qemu.kill()
    qemu.wait()
    if pending:
        lines.append(pending.decode(errors="replace"))
    with open(os.path.join(work, "console.log"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return lines, time.monotonic() - start, finished


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__.split("\n\n")[1])
    binary, kernels, work = (os.path.abspath(a) for a in sys.argv[1:])
    kernel = os.path.join(kernels, ZIMAGE)
    if not os.path.isfile(kernel):
        raise SystemExit("FAIL: no %s (a copy of the shared folder belongs beside "
                         "the repository, as ../shared)" % kernel)
    os.makedirs(work, exist_ok=True)
    started = time.monotonic()
    initrd = build(binary, work)
    built = time.monotonic()
    lines, boot_s, finished = boot(kernel, initrd, work)

    passed = failed = others = 0
    counts = None
    for line in lines:
        found = RESULT.search(line)
        if found:
            kind, text = found.groups()
            if kind == "END":
                counts = END.match(text)
                counts = counts and tuple(map(int, counts.groups()))
                continue
            passed += kind == "PASS"
            failed += kind == "FAIL"
            log("%s %s" % (kind, text))
        elif any(c in line for c in COMPLAINTS):
            log("FAIL kernel log: " + line)
            others += 1
    if finished and counts != (passed, failed):
        # a result line was garbled on the console: it must not go unseen
        log("FAIL the guest counted %s, the console shows %d passed, %d failed"
            % (counts, passed, failed))
        others += 1
    if not finished:
        others += 1
        log("FAIL the guest stopped without its end line (crash, or the %d s "
            "bound); console tail:" % BOOT_TIMEOUT)
        for line in lines[-40:]:
            log("    " + line)
    failed += others
    log("3.4.112 guest: build %.1f s, boot and runs %.1f s (console in %s)" % (
        built - started, boot_s, os.path.join(work, "console.log")))
    log("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
