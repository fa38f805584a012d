#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Branch filters and BCJ2: `quelmar t` against `xz -t` on machine code.

Corpora (built in the work directory, never committed):
  x86  ELF programs from /usr/bin, in name order, until --mib MiB (40);
  arm  the armhf shared libraries of Debian's cross toolchain
       (/usr/arm-linux-gnueabihf/lib, /usr/lib/gcc-cross/arm-linux-gnueabihf);
  txt  plain data for the scans: C headers from /usr/include, up to 8 MiB.

Archives, one solid folder with file CRCs, written with tools/make7z.py at
LZMA/LZMA2 preset 6 (8 MiB dictionary):
  x86-bcj2   BCJ2, main, call and jump streams each LZMA
  x86-x86    x86 filter chained before LZMA2
  arm-arm    ARM filter chained before LZMA2
and for the filters' own share of the work, the same corpora as
  x86-lzma2, arm-lzma2       LZMA2 without a filter (what the filters gain),
  x86-copy, x86-x86copy, x86-bcj2copy, arm-copy, arm-armcopy,
  txt-copy, txt-x86copy, txt-bcj2copy
                             stored, with a filter or BCJ2 over stored.
The xz references are the concatenated corpus, `xz --x86 --lzma2=preset=6`
or `--arm`, CRC32 check (quelmar checks CRC-32 too), one thread.

Measures, in one run:
  host   the release build's `quelmar t` against `xz -t`, alternating,
         --rounds times; median time of each and median ratio per round;
  device ARM instructions with ../shared/tools/armcount of the armhf
         quelmar and of Debian's armhf xz (unpacked under --armroot, see
         that tool's README), less each program's count on a tiny input;
         per byte of output, and the differences that isolate the x86 and
         ARM filters and BCJ2 (over stored, so LZMA's cost stays out).

Usage: bench/filters.py [--mib 40] [--rounds 5] [--binary build/release/quelmar]
                        [--armhf build/armhf/quelmar] [--armroot build/armroot]
                        [--workdir DIR] [--no-armcount]
With --workdir the directory is kept, and archives found there are used
again (delete them after changing make7z).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import make7z  # noqa: E402

MIB = 1 << 20
ARMCOUNT = os.path.join(os.path.dirname(ROOT), "shared", "tools", "armcount", "armcount.sh")
ARM_LIB_DIRS = ["/usr/arm-linux-gnueabihf/lib", "/usr/lib/gcc-cross/arm-linux-gnueabihf"]


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def x86_corpus(limit):
    files, total = [], 0
    for name in sorted(os.listdir("/usr/bin")):
        path = os.path.join("/usr/bin", name)
        if os.path.islink(path) or not os.path.isfile(path) or not is_elf(path):
            continue
        files.append(path)
        total += os.path.getsize(path)
        if total >= limit:
            break
    return files


def txt_corpus(limit):
    files, total = [], 0
    for dirpath, dirnames, names in os.walk("/usr/include"):
        dirnames.sort()
        for name in sorted(names):
            path = os.path.join(dirpath, name)
            if not name.endswith(".h") or os.path.islink(path) or not os.path.isfile(path):
                continue
            files.append(path)
            total += os.path.getsize(path)
            if total >= limit:
                return files
    return files


def arm_corpus():
    seen, files = set(), []
    for top in ARM_LIB_DIRS:
        for dirpath, _, names in os.walk(top):
            for name in sorted(names):
                path = os.path.join(dirpath, name)
                if ".so" not in name or os.path.islink(path) or not os.path.isfile(path):
                    continue
                real = os.path.realpath(path)
                if real in seen or not is_elf(path):
                    continue
                seen.add(real)
                files.append(path)
    return sorted(files)


def write_archives(workdir, corpora):
    lzma, lzma2 = make7z.Lzma(preset=6), make7z.Lzma2(preset=6)
    methods = {
        "x86-bcj2": ("x86", make7z.Bcj2(lzma, lzma, lzma)),
        "x86-x86": ("x86", make7z.BranchFilter(make7z.METHOD_BCJ_X86, lzma2)),
        "arm-arm": ("arm", make7z.BranchFilter(make7z.METHOD_BCJ_ARM, lzma2)),
        "x86-lzma2": ("x86", lzma2),
        "arm-lzma2": ("arm", lzma2),
        "x86-copy": ("x86", make7z.COPY),
        "x86-x86copy": ("x86", make7z.BranchFilter(make7z.METHOD_BCJ_X86)),
        "x86-bcj2copy": ("x86", make7z.Bcj2()),
        "arm-copy": ("arm", make7z.COPY),
        "arm-armcopy": ("arm", make7z.BranchFilter(make7z.METHOD_BCJ_ARM)),
        "txt-copy": ("txt", make7z.COPY),
        "txt-x86copy": ("txt", make7z.BranchFilter(make7z.METHOD_BCJ_X86)),
        "txt-bcj2copy": ("txt", make7z.Bcj2()),
    }
    entries = {}
    for kind, files in corpora.items():
        entries[kind] = [make7z.Entry.file("f%04d" % i, open(p, "rb").read()) for i, p in enumerate(files)]
        with open(os.path.join(workdir, kind + ".bin"), "wb") as f:
            for e in entries[kind]:
                f.write(e.data)
    paths = {}
    for name, (kind, method) in methods.items():
        t = time.monotonic()
        path = os.path.join(workdir, name + ".7z")
        paths[name] = path
        if os.path.exists(path):  # kept from an earlier run with --workdir
            continue
        with open(path + ".part", "wb") as f:
            f.write(make7z.make_archive(entries[kind], method=method))
        os.rename(path + ".part", path)
        print("  %-13s %9d bytes  (%.0f s)" % (name, os.path.getsize(path), time.monotonic() - t), flush=True)
    with open(os.path.join(workdir, "tiny.7z"), "wb") as f:
        f.write(make7z.make_archive([make7z.Entry.file("f0000", b"x")], method=lzma2))
    paths["tiny"] = os.path.join(workdir, "tiny.7z")
    for kind, flag in (("x86", "--x86"), ("arm", "--arm")):
        src = os.path.join(workdir, kind + ".bin")
        out = os.path.join(workdir, kind + ".xz")
        with open(src, "rb") as fin, open(out, "wb") as fout:
            subprocess.run(["xz", "-c", "-T1", "--check=crc32", flag, "--lzma2=preset=6"], stdin=fin,
                           stdout=fout, check=True)
        paths[kind + ".xz"] = out
    tiny = os.path.join(workdir, "tiny.xz")
    with open(tiny, "wb") as fout:
        subprocess.run(["xz", "-c", "-T1", "--check=crc32", "--x86", "--lzma2=preset=6"], input=b"x",
                       stdout=fout, check=True)
    paths["tiny.xz"] = tiny
    return paths


def timed(argv):
    t = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t


def host_times(binary, paths, rounds):
    print("\nhost, median of %d rounds (quelmar t | xz -t | ratio):" % rounds)
    for name, kind in (("x86-bcj2", "x86"), ("x86-x86", "x86"), ("arm-arm", "arm")):
        q, x, r = [], [], []
        for _ in range(rounds):
            a = timed([binary, "t", paths[name]])
            b = timed(["xz", "-t", "-T1", paths[kind + ".xz"]])
            q.append(a)
            x.append(b)
            r.append(a / b)
        print("  %-9s %7.0f ms | %7.0f ms (%s) | %.2f" % (name, 1000 * statistics.median(q),
                                                          1000 * statistics.median(x), kind + ".xz",
                                                          statistics.median(r)))


def armcount(argv, libpath=None):
    env = dict(os.environ, ARMCOUNT_QUIET="1")
    if libpath:
        env["ARMCOUNT_LIBPATH"] = libpath
    out = subprocess.run([ARMCOUNT] + argv, stdout=subprocess.PIPE, env=env, check=True).stdout
    return int(out.split()[-1])


def device_counts(armhf, armroot, paths, sizes):
    xz = os.path.join(armroot, "usr", "bin", "xz")
    libpath = os.path.join(armroot, "lib", "arm-linux-gnueabihf")
    base_q = armcount([armhf, "t", paths["tiny"]])
    base_x = armcount([xz, "-t", paths["tiny.xz"]], libpath)
    print("\ndevice, ARM instructions less start-up (quelmar %d, xz %d):" % (base_q, base_x))
    counts = {}
    for name in ("x86-bcj2", "x86-x86", "arm-arm", "x86-lzma2", "arm-lzma2", "x86-copy", "x86-x86copy",
                 "x86-bcj2copy", "arm-copy", "arm-armcopy", "txt-copy", "txt-x86copy", "txt-bcj2copy"):
        counts[name] = armcount([armhf, "t", paths[name]]) - base_q
        kind = name[:3]
        print("  quelmar %-13s %13d  %6.2f per byte" % (name, counts[name], counts[name] / sizes[kind]),
              flush=True)
    for kind in ("x86", "arm"):
        n = armcount([xz, "-t", paths[kind + ".xz"]], libpath) - base_x
        counts[kind + ".xz"] = n
        print("  xz      %-13s %13d  %6.2f per byte" % (kind + ".xz", n, n / sizes[kind]), flush=True)
    print("\nratios quelmar / xz: x86-bcj2 %.2f, x86-x86 %.2f, arm-arm %.2f" % (
        counts["x86-bcj2"] / counts["x86.xz"], counts["x86-x86"] / counts["x86.xz"],
        counts["arm-arm"] / counts["arm.xz"]))
    print("filters' own work per byte (over stored): x86 %.2f, BCJ2 %.2f, ARM %.2f on code; "
          "x86 %.2f, BCJ2 %.2f on plain data" % (
              (counts["x86-x86copy"] - counts["x86-copy"]) / sizes["x86"],
              (counts["x86-bcj2copy"] - counts["x86-copy"]) / sizes["x86"],
              (counts["arm-armcopy"] - counts["arm-copy"]) / sizes["arm"],
              (counts["txt-x86copy"] - counts["txt-copy"]) / sizes["txt"],
              (counts["txt-bcj2copy"] - counts["txt-copy"]) / sizes["txt"]))
    print("stored with CRC (read + CRC-32): %.2f per byte" % (counts["x86-copy"] / sizes["x86"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--mib", type=int, default=40)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "quelmar"))
    ap.add_argument("--armhf", default=os.path.join(ROOT, "build", "armhf", "quelmar"))
    ap.add_argument("--armroot", default=os.path.join(ROOT, "build", "armroot"))
    ap.add_argument("--workdir")
    ap.add_argument("--no-armcount", action="store_true")
    args = ap.parse_args()

    workdir = args.workdir or tempfile.mkdtemp(prefix="quelmar-bench-filters-")
    try:
        corpora = {"x86": x86_corpus(args.mib * MIB), "arm": arm_corpus(), "txt": txt_corpus(8 * MIB)}
        sizes = {k: sum(os.path.getsize(p) for p in v) for k, v in corpora.items()}
        for k, v in corpora.items():
            print("%s corpus: %d files, %d bytes" % (k, len(v), sizes[k]))
        print("writing archives in %s" % workdir, flush=True)
        paths = write_archives(workdir, corpora)
        host_times(args.binary, paths, args.rounds)
        if not args.no_armcount:
            device_counts(args.armhf, args.armroot, paths, sizes)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
