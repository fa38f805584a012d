#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""quelmar-pack's output size against bsdtar's 7z (LZMA2, level 9) and
`xz -9` of a tar of the same tree, on two trees:

  armhf  Debian's armhf libraries (/usr/arm-linux-gnueabihf/lib) plus text
         (by default the toolchain's headers, /usr/arm-linux-gnueabihf/include)
  x86    x86-64 ELF programs from /usr/bin, in name order, up to --x86-mib MiB

Goal: the packer's archive at its default level at most 0.99 of the smaller
of the two others, on both trees.  Then the armhf tree's installer (stub
build/armhf/quelmar) is extracted under qemu-arm: ARM instructions executed
(../shared/tools/armcount) and peak RSS (GNU time), less the same figures for
the installer of a one-file tree; with --xz-root (an unpacked armhf xz, see
armcount's README) armhf `xz -dc` of the tar.xz is counted as the reference.

    bench/pack_size.py [--x86-mib 48] [--text DIR] [--xz-root /tmp/armroot]

Needs bsdtar, xz, tar, qemu-user, GNU time and the armhf build.  Prints one
line per figure; exits 1 when a tree misses the goal.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PACKER = os.path.join(ROOT, "tools", "quelmar-pack")
STUB = os.path.join(ROOT, "build", "armhf", "quelmar")
ARMCOUNT = os.path.join(ROOT, "..", "shared", "tools", "armcount", "armcount.sh")
ARMHF_LIB = "/usr/arm-linux-gnueabihf/lib"
ARMHF_INCLUDE = "/usr/arm-linux-gnueabihf/include"
QEMU = ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf"]
GOAL = 0.99
EM_X86_64 = 62


def x86_tree(target, limit):
    os.makedirs(target)
    total = 0
    for name in sorted(os.listdir("/usr/bin")):
        path = os.path.join("/usr/bin", name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            head = f.read(20)
        if head[:4] != b"\x7fELF" or head[5] != 1 or int.from_bytes(head[18:20], "little") != EM_X86_64:
            continue
        size = os.path.getsize(path)
        if total + size > limit:
            continue
        shutil.copy2(path, os.path.join(target, name))
        total += size
    return total


def armhf_tree(target, text):
    os.makedirs(target)
    shutil.copytree(ARMHF_LIB, os.path.join(target, "lib"), symlinks=True)
    shutil.copytree(text, os.path.join(target, os.path.basename(text.rstrip("/"))), symlinks=True)


def tree_bytes(root):
    return sum(os.lstat(os.path.join(d, n)).st_size
               for d, dirs, files in os.walk(root) for n in files)


def timed(argv, **kw):
    start = time.monotonic()
    subprocess.run(argv, check=True, **kw)
    return time.monotonic() - start


def sizes(tree, work, name):
    ours = os.path.join(work, name + ".pack.7z")
    theirs = os.path.join(work, name + ".bsdtar.7z")
    tar_xz = os.path.join(work, name + ".tar.xz")
    t_pack = timed([sys.executable, PACKER, "-q", "--archive", "-o", ours, tree])
    t_bsdtar = timed(["bsdtar", "-cf", theirs, "--format", "7zip", "--options",
                      "compression=lzma2,compression-level=9", "-C", tree, "."])
    with open(tar_xz, "wb") as out:
        tar = subprocess.Popen(["tar", "--sort=name", "-cf", "-", "-C", tree, "."],
                               stdout=subprocess.PIPE)
        start = time.monotonic()
        subprocess.run(["xz", "-9", "-T1", "-c"], stdin=tar.stdout, stdout=out, check=True)
        tar.stdout.close()
        if tar.wait():
            raise SystemExit("tar failed")
        t_xz = time.monotonic() - start
    result = {k: os.path.getsize(p) for k, p in
              (("pack", ours), ("bsdtar", theirs), ("xz", tar_xz))}
    print("%s tree: %d bytes of files" % (name, tree_bytes(tree)))
    for key, seconds in (("pack", t_pack), ("bsdtar", t_bsdtar), ("xz", t_xz)):
        print("  %-7s %10d bytes  %6.1f s" % (key, result[key], seconds))
    ratio = result["pack"] / min(result["bsdtar"], result["xz"])
    print("  ratio to the smaller: %.4f (goal %.2f) %s" % (ratio, GOAL, "met" if ratio <= GOAL else "MISSED"))
    return ratio <= GOAL, tar_xz


def armcount(argv, cwd, env=None):
    proc = subprocess.run([ARMCOUNT] + argv, cwd=cwd, capture_output=True, check=True,
                          env=dict(os.environ, **(env or {})))
    return int(proc.stdout.split()[-1])


def peak_rss_kib(argv, cwd):
    proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, cwd=cwd, capture_output=True,
                          check=True)
    return int(proc.stderr.split()[-1])


def installer_figures(tree, work, tar_xz, xz_root):
    tiny = os.path.join(work, "tiny")
    os.makedirs(tiny)
    with open(os.path.join(tiny, "one"), "wb") as f:
        f.write(b"1")
    figures = {}
    for name, source in (("installer", tree), ("tiny", tiny)):
        installer = os.path.join(work, name + ".installer")
        subprocess.run([sys.executable, PACKER, "-q", "--stub", STUB, "-o", installer, source],
                       check=True)
        out = os.path.join(work, name + "-count")
        os.mkdir(out)
        count = armcount([installer], out)
        shutil.rmtree(out)
        os.mkdir(out)
        rss = peak_rss_kib(QEMU + [installer], out)
        shutil.rmtree(out)
        figures[name] = (count, rss)
    (count, rss), (count0, rss0) = figures["installer"], figures["tiny"]
    print("armhf installer (%d bytes): %d ARM instructions (%d less the one-file installer's);"
          " qemu-arm peak RSS %d KiB (%d KiB above the one-file installer's)"
          % (os.path.getsize(os.path.join(work, "installer.installer")), count, count - count0, rss, rss - rss0))
    if xz_root:
        xz = os.path.join(xz_root, "usr", "bin", "xz")
        env = {"ARMCOUNT_LIBPATH": os.path.join(xz_root, "lib", "arm-linux-gnueabihf")}
        xz_count = armcount([xz, "-t", tar_xz], work, env)
        print("armhf xz -t of the tar.xz: %d ARM instructions; installer / xz %.3f"
              % (xz_count, count / xz_count))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--x86-mib", type=int, default=48)
    ap.add_argument("--text", default=ARMHF_INCLUDE, help="text directory of the armhf tree")
    ap.add_argument("--xz-root", help="unpacked armhf xz-utils and liblzma5")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="quelmar-pack-bench-")
    try:
        ok = True
        arm = os.path.join(work, "armhf")
        armhf_tree(arm, args.text)
        met, arm_xz = sizes(arm, work, "armhf")
        ok &= met
        x86 = os.path.join(work, "x86")
        x86_tree(x86, args.x86_mib << 20)
        ok &= sizes(x86, work, "x86")[0]
        installer_figures(arm, work, arm_xz, args.xz_root)
    finally:
        if args.keep:
            print("work directory:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
